// MCS screen-format definitions: header, checked reads and the record classes.
#include "KivMcsField.h"

#include <cctype>
#include <ctime>
#include <memory>
#include <new>

#include "common/log.h"

namespace {
const char* const kSource = "McsField";
}

// --- run-time class records ---------------------------------------------

const CRuntimeClass CObject::classCObject = {"CObject", (int)sizeof(CObject), 0xFFFF, nullptr, nullptr,
                                             nullptr};
const CRuntimeClass* CObject::GetRuntimeClass() const { return &classCObject; }

// Gives null both for a class registered without a creator and for a constructor that throws, so
// callers have one failure to test. The caller owns the new object.
CObject* CRuntimeClass::CreateObject() const {
    if (!m_pfnCreateObject)
        return nullptr;
    try {
        return m_pfnCreateObject();
    } catch (...) {
        return nullptr;
    }
}

// The walk starts at the class itself, so a class counts as derived from itself. It ends at
// CObject, whose base is null.
bool CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const {
    for (const CRuntimeClass* c = this; c; c = c->m_pBaseClass)
        if (c == base)
            return true;
    return false;
}

// A lambda without captures converts to the plain function pointer that the class record stores.
#define MCS_CREATOR(cls) \
    [](void)->CObject* { return new cls; }

// The second argument links each record to its base for IsDerivedFrom. A null creator marks a
// class that only serves as a base, so CreateObject gives null for it.
KIV_IMPLEMENT_RUNTIME(CKivMcsField, CObject, nullptr)
KIV_IMPLEMENT_RUNTIME(CKivMcsDataField, CKivMcsField, nullptr)
KIV_IMPLEMENT_RUNTIME(CKivMcsUpperCaseAlphaField, CKivMcsDataField, MCS_CREATOR(CKivMcsUpperCaseAlphaField))
KIV_IMPLEMENT_RUNTIME(CKivMcsAlphaOnlyField, CKivMcsUpperCaseAlphaField, MCS_CREATOR(CKivMcsAlphaOnlyField))
KIV_IMPLEMENT_RUNTIME(CKivMcsUpperLowerAlphaField, CKivMcsDataField, MCS_CREATOR(CKivMcsUpperLowerAlphaField))
KIV_IMPLEMENT_RUNTIME(CKivMcsNumericField, CKivMcsDataField, MCS_CREATOR(CKivMcsNumericField))
KIV_IMPLEMENT_RUNTIME(CKivMcsNumericZeroSuppressedField, CKivMcsNumericField,
                      MCS_CREATOR(CKivMcsNumericZeroSuppressedField))
KIV_IMPLEMENT_RUNTIME(CKivMcsNumericEditedField, CKivMcsNumericField, MCS_CREATOR(CKivMcsNumericEditedField))
KIV_IMPLEMENT_RUNTIME(CKivMcsHeadingTextField, CKivMcsField, MCS_CREATOR(CKivMcsHeadingTextField))
KIV_IMPLEMENT_RUNTIME(CKivMcsSpecialField, CKivMcsHeadingTextField, nullptr)
KIV_IMPLEMENT_RUNTIME(CKivMcsYearMonthDayField, CKivMcsSpecialField, MCS_CREATOR(CKivMcsYearMonthDayField))
KIV_IMPLEMENT_RUNTIME(CKivMcsMonthDayYearField, CKivMcsSpecialField, MCS_CREATOR(CKivMcsMonthDayYearField))
KIV_IMPLEMENT_RUNTIME(CKivMcsHourMinuteField, CKivMcsSpecialField, MCS_CREATOR(CKivMcsHourMinuteField))
KIV_IMPLEMENT_RUNTIME(CKivMcsUserIdField, CKivMcsSpecialField, MCS_CREATOR(CKivMcsUserIdField))
KIV_IMPLEMENT_RUNTIME(CKivMcsTerminalIdField, CKivMcsSpecialField, MCS_CREATOR(CKivMcsTerminalIdField))
KIV_IMPLEMENT_RUNTIME(CKivMcsFormatNameField, CKivMcsSpecialField, MCS_CREATOR(CKivMcsFormatNameField))
KIV_IMPLEMENT_RUNTIME(CKivMcsTransactionIdField, CKivMcsSpecialField, MCS_CREATOR(CKivMcsTransactionIdField))
KIV_IMPLEMENT_RUNTIME(CKivMcsDayMonthYearField, CKivMcsSpecialField, MCS_CREATOR(CKivMcsDayMonthYearField))
KIV_IMPLEMENT_RUNTIME(CKivMcsRepeatCharacterField, CKivMcsSpecialField, MCS_CREATOR(CKivMcsRepeatCharacterField))
KIV_IMPLEMENT_RUNTIME(CKivMcsHeadingSpacesField, CKivMcsRepeatCharacterField,
                      MCS_CREATOR(CKivMcsHeadingSpacesField))
KIV_IMPLEMENT_RUNTIME(CKivMcsContinuedField, CKivMcsField, MCS_CREATOR(CKivMcsContinuedField))
KIV_IMPLEMENT_RUNTIME(CKivMcsRpgSfsIndicatorField, CKivMcsField, MCS_CREATOR(CKivMcsRpgSfsIndicatorField))
KIV_IMPLEMENT_RUNTIME(CKivMcsErrorField, CKivMcsField, MCS_CREATOR(CKivMcsErrorField))
KIV_IMPLEMENT_RUNTIME(CKivMcsNewLineField, CKivMcsField, MCS_CREATOR(CKivMcsNewLineField))
KIV_IMPLEMENT_RUNTIME(CKivMcsSectionDuplicateField, CKivMcsField, MCS_CREATOR(CKivMcsSectionDuplicateField))
KIV_IMPLEMENT_RUNTIME(CKivMcsLogicalFieldBeginField, CKivMcsField, MCS_CREATOR(CKivMcsLogicalFieldBeginField))
KIV_IMPLEMENT_RUNTIME(CKivMcsDefineColoursField, CKivMcsField, MCS_CREATOR(CKivMcsDefineColoursField))
KIV_IMPLEMENT_RUNTIME(CKivMcsRepeatSpacesField, CKivMcsField, MCS_CREATOR(CKivMcsRepeatSpacesField))
KIV_IMPLEMENT_RUNTIME(CKivMcsDefinitionField, CKivMcsField, MCS_CREATOR(CKivMcsDefinitionField))
KIV_IMPLEMENT_RUNTIME(CKivMcsOutputIndicatorField, CKivMcsDefinitionField, MCS_CREATOR(CKivMcsOutputIndicatorField))
KIV_IMPLEMENT_RUNTIME(CKivMcsInputIndicatorField, CKivMcsDefinitionField, MCS_CREATOR(CKivMcsInputIndicatorField))
KIV_IMPLEMENT_RUNTIME(CKivMcsErrorIndicatorField, CKivMcsDefinitionField, MCS_CREATOR(CKivMcsErrorIndicatorField))
KIV_IMPLEMENT_RUNTIME(CKivMcsBidirectionalNonDisplayField, CKivMcsDefinitionField,
                      MCS_CREATOR(CKivMcsBidirectionalNonDisplayField))
KIV_IMPLEMENT_RUNTIME(CKivMcsInputOnlyNonDisplayField, CKivMcsDefinitionField,
                      MCS_CREATOR(CKivMcsInputOnlyNonDisplayField))

const CKivMcsField::RuntimeClassEntry CKivMcsField::_runtimeClassEntries[] = {
    {1, &CKivMcsUpperCaseAlphaField::classCKivMcsUpperCaseAlphaField},
    {2, &CKivMcsUpperLowerAlphaField::classCKivMcsUpperLowerAlphaField},
    {3, &CKivMcsContinuedField::classCKivMcsContinuedField},
    {4, &CKivMcsAlphaOnlyField::classCKivMcsAlphaOnlyField},
    {9, &CKivMcsNumericField::classCKivMcsNumericField},
    {10, &CKivMcsNumericZeroSuppressedField::classCKivMcsNumericZeroSuppressedField},
    {12, &CKivMcsNumericEditedField::classCKivMcsNumericEditedField},
    {16, &CKivMcsRpgSfsIndicatorField::classCKivMcsRpgSfsIndicatorField},
    {17, &CKivMcsHeadingSpacesField::classCKivMcsHeadingSpacesField},
    {18, &CKivMcsErrorField::classCKivMcsErrorField},
    {19, &CKivMcsHeadingTextField::classCKivMcsHeadingTextField},
    {20, &CKivMcsNewLineField::classCKivMcsNewLineField},
    {21, &CKivMcsSectionDuplicateField::classCKivMcsSectionDuplicateField},
    {22, &CKivMcsYearMonthDayField::classCKivMcsYearMonthDayField},
    {23, &CKivMcsMonthDayYearField::classCKivMcsMonthDayYearField},
    {24, &CKivMcsHourMinuteField::classCKivMcsHourMinuteField},
    {25, &CKivMcsUserIdField::classCKivMcsUserIdField},
    {26, &CKivMcsTerminalIdField::classCKivMcsTerminalIdField},
    {27, &CKivMcsFormatNameField::classCKivMcsFormatNameField},
    {28, &CKivMcsTransactionIdField::classCKivMcsTransactionIdField},
    {29, &CKivMcsDayMonthYearField::classCKivMcsDayMonthYearField},
    {30, &CKivMcsLogicalFieldBeginField::classCKivMcsLogicalFieldBeginField},
    {31, &CKivMcsDefineColoursField::classCKivMcsDefineColoursField},
    {128, &CKivMcsRepeatCharacterField::classCKivMcsRepeatCharacterField},
    {192, &CKivMcsRepeatSpacesField::classCKivMcsRepeatSpacesField},
    {241, &CKivMcsOutputIndicatorField::classCKivMcsOutputIndicatorField},
    {242, &CKivMcsInputIndicatorField::classCKivMcsInputIndicatorField},
    {243, &CKivMcsErrorIndicatorField::classCKivMcsErrorIndicatorField},
    {244, &CKivMcsBidirectionalNonDisplayField::classCKivMcsBidirectionalNonDisplayField},
    {245, &CKivMcsInputOnlyNonDisplayField::classCKivMcsInputOnlyNonDisplayField},
    {-1, nullptr},
};

// --- checked reads ----------------------------------------------------------

void McsRead::Fail(const char* source, int line) {
    // Control does not come back from here: the thrown int unwinds the whole walk. The checked
    // reads rely on this and have no error return of their own.
    logPrintf("%s Line %d Something asserted\n", source, line);
    throw 0;
}

void McsRead::Refuse(const CKivMcsFormatHdr& hdr, const std::string& why, const char* source, int line) {
    // The name as the converted format takes it: up to its first blank (or
    // any other character that would not print).
    std::string name;
    for (char c : hdr.m_sName) {
        if (!isgraph((unsigned char)c))
            break;
        name += c;
    }
    // This line gives the reason in terms of the format; Fail then logs the source position and
    // throws.
    logPrintf("#%s: format %s %s; not read\n", source, name.c_str(), why.c_str());
    Fail(source, line);
}

// Checks without consuming anything. The test for a negative n matters because a plain comparison
// with the remaining length would let it through.
void McsRead::Need(CBuffer& buf, int n, const char* source, int line) {
    if (n < 0 || buf.GetLength() < n)
        Fail(source, line);
}

unsigned char McsRead::Byte(CBuffer& buf) {
    Need(buf, 1, kSource, __LINE__);
    unsigned char c = 0;
    buf >> c;
    return c;
}

uint16_t McsRead::Word(CBuffer& buf) {
    Need(buf, 2, kSource, __LINE__);
    unsigned short v = 0;
    buf >> v;
    return v;
}

// A length of zero is valid and gives an empty string without touching the buffer; a negative one
// fails in Need.
BasicSafeString McsRead::Text(CBuffer& buf, int n) {
    Need(buf, n, kSource, __LINE__);
    BasicSafeString out;
    if (n > 0)
        buf.GetCobolString(out, n, 1);
    return out;
}

// Both target and floor are absolute offsets, while SetOffset is handed a signed distance: from
// offset 100 to target 60 it gets -40. A target right at the end of the data is accepted, one
// before floor is not.
void McsRead::JumpTo(CBuffer& buf, int target, int floor) {
    if (target < floor || target > buf.GetOffset() + buf.GetLength())
        Fail(kSource, __LINE__);
    buf.SetOffset(target - buf.GetOffset());
}

// --- the screen a walk is held to ------------------------------------------------

McsScreen::McsScreen(const CKivMcsFormatHdr& hdr)
    : m_hdr(hdr),
      m_nRows(hdr.m_ucRows ? hdr.m_ucRows : 24),
      m_nColumns(hdr.m_ucColumns ? hdr.m_ucColumns : 80),
      m_nStartRow(hdr.GetStartRowByte()) {}

// Holds one record to the screen and counts it. It returns quietly when the record fits and leaves
// through Refuse when it does not. Records that are not placed are neither checked nor counted.
void McsScreen::Place(const CKivMcsField& rec, const char* source, int line) {
    if (!rec.IsPlaced())
        return;
    // Built on demand, so the text is put together only when a record is refused.
    auto screen = [this] {
        return "its screen of " + std::to_string(m_nRows) + " rows from row " + std::to_string(m_nStartRow) +
               " and " + std::to_string(m_nColumns) + " columns";
    };
    int row = 0, column = 0;
    rec.GetFieldPosition(row, column);
    // A record without a length takes no cell: it may follow a field that
    // ran on past the last column, or stand on the row the last line's new
    // line leaves the walk on, but no further down.
    const bool cell = rec.GetLength() > 0;
    // With 24 rows from row 1, a record with a length is refused from row 25 on, and one without a
    // length from row 26 on. Only the starting column is compared, so a field may start in the
    // last column and run past it.
    if (row >= m_nStartRow + m_nRows + (cell ? 0 : 1) || (cell && column > m_nColumns))
        McsRead::Refuse(m_hdr,
                        "has a field at row " + std::to_string(row) + " column " + std::to_string(column) +
                            ", past " + screen(),
                        source, line);
    // New-line and section repeats replay the same records, so a short definition can place very
    // many fields. The cap ends such a walk: on 24 rows by 80 columns the 1921st placed record is
    // refused. Records of zero length count too.
    if (++m_nPlaced > (long)m_nRows * m_nColumns)
        McsRead::Refuse(m_hdr, "places more fields than " + screen() + " has cells", source, line);
}

// --- header ------------------------------------------------------------------

CKivMcsFormatHdr::CKivMcsFormatHdr() {}

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char above 0x7F may be.
static BasicSafeString UpperName(CBuffer& buf) {
    BasicSafeString s = McsRead::Text(buf, 8);
    for (char& c : s)
        c = (char)toupper((unsigned char)c);
    return s;
}

CKivMcsFormatHdr::CKivMcsFormatHdr(CBuffer& buf, int) {
    // A definition shorter than its header is refused whole, before any field.
    McsRead::Need(buf, 48, kSource, __LINE__);
    // The reads follow the header layout, so their order must not change. The two length and
    // indicator items fill bytes 0 to 2, the counts bytes 4 to 7, rows and columns bytes 8 and 9,
    // and the two names start at bytes 12 and 20.
    m_usDpsLength = McsRead::Word(buf);
    m_ucSFSIndicators = McsRead::Byte(buf);
    // Byte 3 is read and dropped just to keep the following reads in place.
    McsRead::Byte(buf);
    m_usOutputCount = McsRead::Word(buf);
    m_usInputCount = McsRead::Word(buf);
    m_ucRows = McsRead::Byte(buf);
    m_ucColumns = McsRead::Byte(buf);
    m_usUnused10 = McsRead::Word(buf);
    m_sName2 = UpperName(buf);
    m_sName = UpperName(buf);
    for (uint8_t& b : m_ucFlags)
        b = McsRead::Byte(buf);
    m_usDataBytes = McsRead::Word(buf);
    m_usErrorBytes = McsRead::Word(buf);
    m_usFormatSize = McsRead::Word(buf);
    for (uint8_t& b : m_ucIntensity)
        b = McsRead::Byte(buf);
}

// Call this with the buffer standing on the first record, after the header has been read. That
// offset becomes both the start of the first line and streamStart, the floor below which no repeat
// may jump back.
_tagMCSFIELDINFO _tagMCSFIELDINFO::ForStream(const CKivMcsFormatHdr& hdr, const CBuffer& buf) {
    _tagMCSFIELDINFO s;
    s.row = hdr.GetStartRowByte();
    s.column = 1;
    s.lineStart = buf.GetOffset();
    s.streamStart = buf.GetOffset();
    s.isSfsFormat = hdr.IsSfsEmulationFormat() ? 1 : 0;
    s.headingIntensity = hdr.m_ucIntensity[0];
    s.dataIntensity = hdr.m_ucIntensity[1];
    s.negativeIntensity = hdr.m_ucIntensity[2];
    s.errorIntensity = hdr.m_ucIntensity[3];
    return s;
}

// --- type codes and construction ---------------------------------------------

int CKivMcsField::PeekMcsFieldType(unsigned char b0, unsigned char b1, unsigned char b2) {
    // A first byte with its high bit set decides the type alone: 0x85 gives 128 and 0xC5 gives
    // 192. The other two bytes are not looked at, as a run of spaces has only this one.
    if (b0 >= 128)
        return b0 >= 192 ? 192 : 128;
    // Code 31 is shared. With a length of zero it stays 31, the colour definition; otherwise the
    // low four bits of b2 choose the record, so b0 = 4, b1 = 0x1F, b2 = 0x02 gives 242, the input
    // indicator.
    if ((b1 & 0x1F) == 31 && b0 != 0)
        return 240 + (b2 & 15);
    return b1 & 0x1F;
}

// The scan ends at the entry with type -1, which must stay last. Codes without an entry, such as 5
// or 240, give null.
const CRuntimeClass* CKivMcsField::GetRuntimeClass(int type) {
    for (const RuntimeClassEntry* e = _runtimeClassEntries; e->type != -1; ++e)
        if (e->type == type)
            return e->cls;
    return nullptr;
}

// Picks the class by peeking, so that Create still finds the record's first byte unread. Data that
// runs out throws, while an unknown type, a failed construction or a Create that returns 0 gives
// null. The caller owns the result.
CKivMcsField* CKivMcsField::ConstructFromBuffer(CBuffer& buf, _tagMCSFIELDINFO* state) {
    McsRead::Need(buf, 1, kSource, __LINE__);
    unsigned char b0 = (unsigned char)buf.GetAt(0), b1 = 0, b2 = 0;
    if (b0 < 128) {
        McsRead::Need(buf, 3, kSource, __LINE__);
        b1 = (unsigned char)buf.GetAt(1);
        b2 = (unsigned char)buf.GetAt(2);
    }
    const CRuntimeClass* cls = GetRuntimeClass(PeekMcsFieldType(b0, b1, b2));
    if (!cls) {
        logPrintf("%s Line %d Something asserted\n", kSource, __LINE__);
        return nullptr;
    }
    // The unique_ptr frees the record when Create throws on short data or returns 0; release hands
    // it over only on success.
    std::unique_ptr<CKivMcsField> field(static_cast<CKivMcsField*>(cls->CreateObject()));
    if (!field || !field->Create(buf, state, 1))
        return nullptr;
    return field.release();
}

// --- common head ----------------------------------------------------------------

int CKivMcsField::Create(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) {
    // The head shared by nearly all records is length, type and colour, one byte each. The record
    // takes its position from state before the column moves on, so m_nColumn is where it starts.
    McsRead::Need(buf, 3, kSource, __LINE__);
    unsigned char b0 = McsRead::Byte(buf);
    m_ucTypeByte = McsRead::Byte(buf);
    m_ucColourByte = McsRead::Byte(buf);
    // Must come after the type and colour bytes are stored, since the flags are decoded from them.
    InitializeAttributes();
    m_bExactSecurity = state->exactSecurity;
    m_ucSecurityLevel = state->securityLevel;
    m_nRow = state->row;
    m_nColumn = state->column;
    // A continued record before this one left its length in carryLength: 100 carried plus 50 here
    // makes a field of 150. Clearing the carry keeps it from reaching the record after this one as
    // well.
    m_ucLength = (uint8_t)(b0 + state->carryLength);
    state->carryLength = 0;
    // With advance 0 the column stays put, either because the record takes no cells or because the
    // caller corrects the length first and moves the column itself.
    if (advance)
        state->column += m_ucLength;
    // The hook runs with the head decoded and the buffer just past it, so an override reads what
    // follows the three bytes.
    return OnCreate(buf, state, advance);
}

int CKivMcsField::OnCreate(CBuffer&, _tagMCSFIELDINFO*, int) { return 1; }

void CKivMcsField::InitializeAttributes() {
    // The type byte gives protection and tab stop in its top two bits. The colour byte holds the
    // changed flag in bit 0x80 and the colour in its low four bits, so 0x83 means changed, colour
    // 3.
    m_bProtected = (m_ucTypeByte & 0x80) != 0;
    m_bTabStop = (m_ucTypeByte & 0x40) != 0;
    m_bChanged = (m_ucColourByte & 0x80) != 0;
    m_ucColour = m_ucColourByte & 0x0F;
    m_bNumeric = 0;
    m_bAlphaOnly = 0;
}

// The base call comes first because it clears m_bAlphaOnly; the other way round the flag would be
// lost.
void CKivMcsAlphaOnlyField::InitializeAttributes() {
    CKivMcsUpperCaseAlphaField::InitializeAttributes();
    m_bAlphaOnly = 1;
}

// As with the alphabetic class, the flag is set after the base call that resets it.
void CKivMcsNumericField::InitializeAttributes() {
    CKivMcsDataField::InitializeAttributes();
    m_bNumeric = 1;
}

// --- data fields -------------------------------------------------------------------

int CKivMcsDataField::OnCreate(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) {
    // Data fields are numbered in walk order, and a field in a repeated line gets a new number on
    // each pass. Without advance the number is worked out but not used up.
    m_nFieldIndex = state->lastDataIndex + 1;
    if (advance)
        state->lastDataIndex = m_nFieldIndex;
    if (IsDefaultData())
        m_sDefaultData = McsRead::Text(buf, m_ucLength);
    // Only an SFS format gives bit 0x20 of the colour byte this meaning. Such a field takes no
    // room in the data area, so dataOffset does not move and the next field gets the place it
    // would have had.
    m_bInputOnly = state->isSfsFormat && (m_ucColourByte & 0x20) != 0;
    if (!m_bInputOnly) {
        m_nDataOffset = state->dataOffset;
        if (advance)
            state->dataOffset += GetDataLength();
    }
    return 1;
}

int CKivMcsNumericEditedField::OnCreate(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) {
    // The two edit bytes and the mask, which is as long as the field, come before any default
    // data. They have to be read before the base OnCreate, which reads that data next.
    m_ucEdit1 = McsRead::Byte(buf);
    m_ucEdit2 = McsRead::Byte(buf);
    m_sMask = McsRead::Text(buf, m_ucLength);
    m_ucColourCopy = m_ucColour;
    m_ucNegativeIntensity = state->negativeIntensity;
    return CKivMcsNumericField::OnCreate(buf, state, advance);
}

int CKivMcsDataField::ProcessRealFccM(unsigned char c) {
    // A code outside 0x30 to 0x7F returns 0 and leaves the field as it was. Bits 4 and 8 work in
    // reverse: set, they turn off changed and tab stop.
    if (c < 0x30 || c > 0x7F)
        return 0;
    m_bChanged = !(c & 4);
    m_bTabStop = !(c & 8);
    // The low two bits mean different things in the two ranges: 0x32 gives colour 3 and 0x33
    // colour 4, while 0x42 gives 3 and both 0x41 and 0x43 give 1.
    if (c < 0x40)
        m_ucColour = (c & 3) == 2 ? 3 : (c & 3) == 3 ? 4 : 2;
    else
        m_ucColour = (c & 1) ? 1 : (c & 2) ? 3 : 2;
    return 1;
}

int CKivMcsDataField::ProcessRealFccN(unsigned char c) {
    // Codes outside 0x30 to 0x5F change nothing. Within the range the values set by the field's
    // class are replaced, including numeric and alphabetic.
    if (c < 0x30 || c > 0x5F)
        return 0;
    // Both low bits together mean protected, and the alphabetic and numeric flags are then set as
    // well. Test these flags for nonzero, since they are assigned from the masked bits.
    m_bProtected = (c & 3) == 3;
    m_bAlphaOnly = c & 1;
    m_bNumeric = c & 2;
    m_nFccFlags[0] = m_bProtected ? 0 : (c & 4);
    // Every code from 0x30 to 0x3F has bit 16 set as part of its range, so bits 8 and 16 count as
    // flags only from 0x40 on.
    m_nFccFlags[1] = c >= 0x40 ? (c & 8) : 0;
    m_nFccFlags[2] = c >= 0x40 ? (c & 16) : 0;
    return 1;
}

int CKivMcsDataField::ProcessFccModN(unsigned char c, int lower) {
    // Starts at -1 because 0 is a real colour, the one for 'S'; a value still negative after the
    // switch means an unknown code, which changes nothing.
    int colour = -1;
    bool lowerCase = false;
    switch (c) {
    case 'N': colour = 2; break;
    case 'B': colour = 4; break;
    case 'F': colour = 6; break;
    case 'G': colour = 7; break;
    case 'H': colour = 8; break;
    case 'L': colour = 3; break;
    case 'O': colour = 1; break;
    case 'R': colour = 5; break;
    case 'S': colour = 0; break;
    case 'b': colour = 4; lowerCase = true; break;
    case 'h': colour = 3; lowerCase = true; break;
    case 'n': colour = 2; lowerCase = true; break;
    case 'o': colour = 1; lowerCase = true; break;
    default:
        // The digits 0 to 6 take the same colour as 'N'.
        if (c >= '0' && c <= '6')
            colour = 2;
        break;
    }
    if (colour < 0)
        return 0;
    // The colour is stored before lower is looked at. A small letter returns 1 whatever lower is,
    // with a log line when lower is 0; a capital or digit returns 1 only when lower is 0.
    m_ucColour = (uint8_t)colour;
    if (lowerCase) {
        if (!lower)
            logPrintf("%s Line %d Something asserted\n", kSource, __LINE__);
        return 1;
    }
    return lower ? 0 : 1;
}

// --- headings, specials and runs -------------------------------------------------

int CKivMcsHeadingTextField::Create(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) {
    // The text directly follows the head and is m_ucLength long, including any length carried over
    // from a continued record.
    CKivMcsField::Create(buf, state, advance);
    m_sText = McsRead::Text(buf, m_ucLength);
    return 1;
}

// Goes past the heading class's Create on purpose of the layout: a special record has no text of
// its own in the stream, and reading some would swallow the start of the next record.
int CKivMcsSpecialField::Create(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) {
    return CKivMcsField::Create(buf, state, advance);
}

void CKivMcsSpecialField::LoadDate(const char* pattern, int cut) {
    m_sText.clear();
    if (!pattern)
        return;
    // The buffer starts out zeroed, so if the local time cannot be worked out the text is simply
    // empty. localtime_r fills a local struct instead of the shared one that localtime uses.
    char out[101] = {0};
    time_t now = time(nullptr);
    struct tm tmv;
    if (localtime_r(&now, &tmv))
        strftime(out, sizeof out, pattern, &tmv);
    m_sText = out;
    if (cut > 0 && (int)m_sText.size() > m_ucLength && cut <= (int)m_sText.size()) {
        int keep = (int)m_ucLength - cut;
        BasicSafeString head = keep > 0 ? m_sText.substr(0, keep) : std::string();
        m_sText = head + m_sText.substr(cut);
    }
}

// Strips the high bit that marks a run, so 0x85 becomes 5 cells. Callers run the base Create with
// advance 0, because otherwise the column would move by 133.
void CKivMcsRepeatCharacterField::TrimAndAdvance(_tagMCSFIELDINFO* state, int advance) {
    m_ucLength &= 0x7F;
    if (advance)
        state->column += m_ucLength;
}

int CKivMcsRepeatCharacterField::Create(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) {
    CKivMcsField::Create(buf, state, 0);
    TrimAndAdvance(state, advance);
    // A single character follows the head; GetText repeats it, so a length of 5 with '*' gives
    // "*****".
    m_sText = McsRead::Text(buf, 1);
    return 1;
}

void CKivMcsRepeatCharacterField::GetText(BasicSafeString& out) const {
    // Falls back to blanks when no character has been stored.
    out.assign(m_ucLength, m_sText.empty() ? ' ' : m_sText[0]);
}

int CKivMcsHeadingSpacesField::Create(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) {
    CKivMcsField::Create(buf, state, 0);
    TrimAndAdvance(state, advance);
    // The blank is implied by the type, so no character byte is read as it is in the base class.
    m_sText = " ";
    return 1;
}

// This record is one byte long, so it cannot use the base Create, which demands three. Position
// and security are copied from state by hand, and the low six bits give the length: 0xC5 is 5
// spaces.
int CKivMcsRepeatSpacesField::Create(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) {
    unsigned char b0 = McsRead::Byte(buf);
    InitializeAttributes();
    m_ucLength = b0 & 0x3F;
    m_nRow = state->row;
    m_nColumn = state->column;
    m_bExactSecurity = state->exactSecurity;
    m_ucSecurityLevel = state->securityLevel;
    // There is no colour byte to decode, so the heading colour from the format header is used.
    m_ucColour = state->headingIntensity;
    if (advance)
        state->column += m_ucLength;
    return 1;
}

void CKivMcsField::SetLayoutAttributes() {
    // Fixed attributes for records that only shape the layout: protected and no tab stop, whatever
    // bits the stream holds.
    m_bProtected = 1;
    m_bTabStop = 0;
    m_bChanged = 0;
    m_bNumeric = 0;
    m_bAlphaOnly = 0;
}

void CKivMcsRepeatSpacesField::InitializeAttributes() { SetLayoutAttributes(); }

// --- format records -------------------------------------------------------------

int CKivMcsContinuedField::Create(CBuffer& buf, _tagMCSFIELDINFO* state, int) {
    // The base Create has already added any earlier carry to m_ucLength and cleared it, so a chain
    // of continued records adds up. The column stays, and the next field starts here with the
    // whole length.
    CKivMcsField::Create(buf, state, 0);
    state->carryLength = (uint8_t)(state->carryLength + m_ucLength);
    return 1;
}

int CKivMcsRpgSfsIndicatorField::Create(CBuffer& buf, _tagMCSFIELDINFO* state, int) {
    CKivMcsField::Create(buf, state, 0);
    // A record of zero length has no flags byte, and reading one would take the first byte of the
    // next record.
    if (m_ucLength != 0)
        m_ucFlags = McsRead::Byte(buf);
    return 1;
}

int CKivMcsRpgSfsIndicatorField::GetIndicatorNumber() const {
    // The old style keeps the number in the colour byte. Otherwise the length byte holds it, with
    // bit 0x80 of the colour byte adding 128: length 5 with that bit set is indicator 133.
    if (IsOldStyle())
        return m_ucColourByte;
    return m_ucLength + ((m_ucColourByte & 0x80) ? 128 : 0);
}

int CKivMcsErrorField::Create(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) {
    CKivMcsField::Create(buf, state, advance);
    m_ucHeadingIntensity = state->headingIntensity;
    m_ucErrorIntensity = state->errorIntensity;
    // Error fields have an offset counter of their own, apart from the one for data fields.
    m_nErrorOffset = state->errorOffset;
    if (advance)
        state->errorOffset += m_ucLength;
    return 1;
}

int CKivMcsNewLineField::Create(CBuffer& buf, _tagMCSFIELDINFO* state, int) {
    CKivMcsField::Create(buf, state, 0);
    // Has to follow the base Create, during which InitializeAttributes sets the colour to 0.
    m_ucColour = state->headingIntensity;
    // The length counts extra passes over the line. With 3, the record is met with the counter
    // going to 3, 2, 1 and then 0; the first three jump back, so the line is laid out four times.
    // A length of 0 goes straight on.
    if (state->lineRepeat == 0)
        state->lineRepeat = m_ucLength;
    else
        --state->lineRepeat;
    if (state->lineRepeat != 0)
        McsRead::JumpTo(buf, state->lineStart, state->streamStart);
    else
        state->lineStart = buf.GetOffset();
    // The row moves on at each pass, jump or not, so the repeated fields land on successive rows.
    state->row += 1;
    state->column = 1;
    return 1;
}

void CKivMcsNewLineField::InitializeAttributes() {
    SetLayoutAttributes();
    m_ucColour = 0;
}

int CKivMcsSectionDuplicateField::Create(CBuffer& buf, _tagMCSFIELDINFO* state, int) {
    // Kept from before the head is read, to tell below whether this record stands first on its
    // line.
    const int start = buf.GetOffset();
    CKivMcsField::Create(buf, state, 0);
    const int distance = m_ucColourByte;
    // Counts as the new line does: a length of 2 plays the section three times in all.
    if (state->sectionRepeat == 0)
        state->sectionRepeat = m_ucLength;
    else
        --state->sectionRepeat;
    if (state->sectionRepeat != 0)
        McsRead::JumpTo(buf, buf.GetOffset() - (distance + 3), state->streamStart);
    else if (state->lineStart == start)
        state->lineStart = buf.GetOffset();
    return 1;
}

int CKivMcsLogicalFieldBeginField::Create(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) {
    CKivMcsField::Create(buf, state, advance);
    // The base Create copied the previous security into this record, so its own values replace
    // them and go into state, where they hold for the following records until the next one of this
    // kind.
    m_bExactSecurity = (m_ucTypeByte & 0x20) != 0;
    m_ucSecurityLevel = m_ucColourByte;
    state->exactSecurity = m_bExactSecurity;
    state->securityLevel = m_ucSecurityLevel;
    return 1;
}

int CKivMcsDefineColoursField::Create(CBuffer& buf, _tagMCSFIELDINFO* state, int) {
    CKivMcsField::Create(buf, state, 0);
    // Checked as a block, so a palette that is cut short fails before any of it is stored.
    McsRead::Need(buf, 16, kSource, __LINE__);
    for (uint8_t& b : m_ucPalette)
        b = McsRead::Byte(buf);
    return 1;
}

int CKivMcsDefinitionField::Create(CBuffer& buf, _tagMCSFIELDINFO* state, int) {
    // Definition records take no cells, so the column does not move. The length counts the data
    // bytes after the head, which are kept as they come for the derived indicator and non-display
    // classes.
    CKivMcsField::Create(buf, state, 0);
    m_sData = McsRead::Text(buf, m_ucLength);
    return 1;
}
