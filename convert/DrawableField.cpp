// Drawable fields: the root class, ids, colours, SFS indicator data and the
// factory that turns MCS field records into drawable fields.
#include "KivLYTDrawableField.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "KivLYTFieldMeta.h"
#include "KivLYTFormat.h"
#include "KivMcsField.h"
#include "common/log.h"

// --- ids and colours -------------------------------------------------------

CKivCountId::Id_t::operator BasicSafeString() const {
    // The longest value, "-2147483648", needs 11 characters and a terminator.
    char text[16];
    snprintf(text, sizeof text, "%" PRId32, m_v);
    return text;
}

CKivCountId::Id_t& CKivCountId::Id_t::operator=(const BasicSafeString& s) {
    // Text that does not start with a number gives id 0, not the undefined id -1.
    m_v = (int32_t)strtol(s.c_str(), nullptr, 10);
    return *this;
}

CKivCountId::Id_t CKivCountId::Next() {
    // Wraps to 0 past the largest value; -1 stays reserved for "undefined".
    int32_t v = m_counter.GetValue();
    // The limit is tested before adding, because INT32_MAX + 1 would overflow a signed integer. A
    // counter at -1 moves on to 0.
    m_counter = Id_t(v == INT32_MAX ? 0 : v + 1);
    return m_counter;
}

uint32_t CKivLYTColor::RgbColorFromMcsColor(int colour) {
    static const uint32_t rgb[8] = {0, 200, 51200, 51400, 13107200, 13107400, 13158400, 0xFFFFFF};
    // A colour outside 0 to 7, negative ones included, gives 0, the same result as colour 0.
    return (colour >= 0 && colour < 8) ? rgb[colour] : 0;
}

// --- SFS indicator data ---------------------------------------------------------

CKivLYTSFSIndicatorData::CKivLYTSFSIndicatorData(const CKivMcsRpgSfsIndicatorField& rec)
    : m_ucIndicator((uint8_t)rec.GetIndicatorNumber()),
      m_ucColour(rec.GetColour()),
      m_bModifyColour(rec.IsModifyColour() ? 1 : 0),
      m_bSetCursorPosition(rec.IsSetCursorPosition() ? 1 : 0),
      m_bSetProtection(rec.IsSetProtection() ? 1 : 0),
      m_bDisplayOff(rec.IsDisplayOffProtect() ? 1 : 0),
      m_bBlankWhenBlank(rec.IsBlankWhenBlank() ? 1 : 0),
      m_bNotIndicator(rec.IsNotIndicator() ? 1 : 0) {}

// The flags are compared through their packed byte, so a flag added to the class takes part in
// equality only once GetIndicFlagsByte packs it.
bool CKivLYTSFSIndicatorData::operator==(const CKivLYTSFSIndicatorData& o) const {
    return m_ucIndicator == o.m_ucIndicator && m_ucColour == o.m_ucColour && GetIndicFlagsByte() == o.GetIndicFlagsByte();
}

// Packs the six flags from the top bit down and leaves the two lowest bits 0. For example, modify
// colour together with not-indicator gives 0x80 | 0x04 = 0x84.
uint8_t CKivLYTSFSIndicatorData::GetIndicFlagsByte() const {
    return (uint8_t)((m_bModifyColour ? 0x80 : 0) | (m_bSetCursorPosition ? 0x40 : 0) | (m_bSetProtection ? 0x20 : 0) |
                     (m_bDisplayOff ? 0x10 : 0) | (m_bBlankWhenBlank ? 0x08 : 0) | (m_bNotIndicator ? 0x04 : 0));
}

// Appends instead of replacing: the elements already held stay, and a clone of each element of the
// source is added, so the two vectors do not share objects. A caller that wants a replacement must
// call DeleteAllObjects first, as SetSFSIndData does.
VectorOfSFSIndDataPtrs_t& VectorOfSFSIndDataPtrs_t::operator=(const VectorOfSFSIndDataPtrs_t& o) {
    // Without this test a self-assignment would push into the vector it is iterating over and
    // invalidate the loop's iterators.
    if (this != &o)
        for (const CKivLYTSFSIndicatorData* d : o)
            push_back(d->Clone());
    return *this;
}

// The vector holds raw pointers that it owns, so the objects are deleted before the pointers are
// dropped. Pointers to the elements kept elsewhere dangle afterwards.
void VectorOfSFSIndDataPtrs_t::DeleteAllObjects() {
    for (CKivLYTSFSIndicatorData* d : *this)
        delete d;
    clear();
}

// --- root --------------------------------------------------------------------------

const CRuntimeClass CKivLYTDrawableField::classCKivLYTDrawableField = {
    "CKivLYTDrawableField", (int)sizeof(CKivLYTDrawableField), 0xFFFF, nullptr, &CObject::classCObject, nullptr};
const CRuntimeClass* CKivLYTDrawableField::GetRuntimeClass() const { return &classCKivLYTDrawableField; }

// Source of the field ids, shared by all drawable fields.
CKivCountId CKivLYTDrawableField::sm_CountIdSeq;
// Indicators read from the records just before a field; Setup gives the field its own clones of
// them.
std::vector<CKivLYTSFSIndicatorData> CKivLYTDrawableField::sm_StaticSFSIndData;
// 1 while sm_StaticSFSIndData holds indicators that wait for a field.
int CKivLYTDrawableField::sm_bWasMcsSFSIndField = 0;
// 1 tells CreateField to drop the waiting indicators at its next call; 0 keeps them for one more
// call.
int CKivLYTDrawableField::sm_bShouldClearMcsSFSFlag = 1;
// 1 makes CreateField consume the next record without creating a field. OnSfsIndicator sets it
// after a match with the error indicator.
int CKivLYTDrawableField::s_bSkipNextField = 0;

CKivLYTDrawableField::CKivLYTDrawableField(CKivMcsField* mcsField, CKivLYTFormat* format)
    : m_bBlinking(0), m_bChanged(0), m_bNumericBlankWhenBlank(0), m_bRuntimeField(0), m_bTabStop(0), m_bProtected(0) {
    Setup(mcsField, format);
}

CKivLYTDrawableField::CKivLYTDrawableField(CKivLYTDrawableField& other)
    : m_bBlinking(0), m_bChanged(0), m_bNumericBlankWhenBlank(0), m_bRuntimeField(0), m_bTabStop(0), m_bProtected(0) {
    operator=(other);
}

CKivLYTDrawableField::~CKivLYTDrawableField() {}

CKivLYTDrawableField* CKivLYTDrawableField::Clone() const {
    // With a null record Setup returns before it attaches waiting indicators, so the assignment
    // below appends to an empty list. The id drawn by Setup is overwritten with the source's id.
    CKivLYTDrawableField* f = new CKivLYTDrawableField(nullptr, nullptr);
    *f = *this;
    return f;
}

// Copies the id too, so source and copy have the same one, and both point to the same format. The
// text in m_sText is not copied here; CKivLYTHeadingTextField::operator= carries it over for the
// fields that store their text.
CKivLYTDrawableField& CKivLYTDrawableField::operator=(const CKivLYTDrawableField& o) {
    if (this == &o)
        return *this;
    m_pFormat = o.m_pFormat;
    m_bFormatSet = o.m_bFormatSet;
    m_nRow = o.m_nRow;
    m_nColumn = o.m_nColumn;
    m_nLength = o.m_nLength;
    m_bBlinking = o.m_bBlinking;
    m_bChanged = o.m_bChanged;
    m_bNumericBlankWhenBlank = o.m_bNumericBlankWhenBlank;
    m_bRuntimeField = o.m_bRuntimeField;
    m_bTabStop = o.m_bTabStop;
    m_bProtected = o.m_bProtected;
    m_id = o.m_id;
    m_color = o.m_color;
    m_sHelpId = o.m_sHelpId;
    m_nCursorEndPosOffset = o.m_nCursorEndPosOffset;
    m_nHtmlType = o.m_nHtmlType;
    m_sfsIndData = o.m_sfsIndData;   // appends clones
    return *this;
}

CKivLYTColor CKivLYTDrawableField::GetColor() const { return m_color.IsUndefined() ? GetDefaultColor() : m_color; }

CKivLYTColor CKivLYTDrawableField::GetDefaultColor() const {
    CKivLYTFormatHdrPeeker* hdr = GetFormatHdrPeeker();
    // Without a format there is no header to ask, and colour 2 stands in.
    return hdr ? CKivLYTColor(hdr->GetHeadingIntensity()) : CKivLYTColor(2);
}

// The length follows the text: setting "TOTAL" makes the field 5 long, whatever its length was
// before.
void CKivLYTDrawableField::SetTextRoot(const char* s) {
    m_sText = s;
    SetLength((int)m_sText.size());
}

void CKivLYTDrawableField::SetText(const char* s) { SetTextRoot(s); }

// Null when the field has no format; callers have to test the result.
CKivLYTFormatHdrPeeker* CKivLYTDrawableField::GetFormatHdrPeeker() const {
    CKivLYTFormat* f = GetFormat();
    return f ? f->GetHdrPeeker() : nullptr;
}

CKivLYTDrawableFieldMeta* CKivLYTDrawableField::GetFieldMetaObject() const {
    CKivLYTFormat* f = GetFormat();
    return f ? f->GetFieldMetaObject() : nullptr;
}

// Replaces the indicators with clones of the given ones. The old ones are deleted first because
// the vector's assignment only appends. A null argument is logged and leaves the field without
// indicators.
void CKivLYTDrawableField::SetSFSIndData(const VectorOfSFSIndDataPtrs_t* data) {
    m_sfsIndData.DeleteAllObjects();
    if (!data) {
        logPrintf("%s Line %d Something asserted\n", "DrawableField", __LINE__);
        return;
    }
    m_sfsIndData = *data;
}

// Returns 1 when this field, at its current length, would fit at the zero-based position. With 80
// columns a field of length 5 may start at column 75 but not at 76. Without a header there are no
// limits to test and any position passes.
int CKivLYTDrawableField::CheckFieldPosition(int row, int column) const {
    CKivLYTFormatHdrPeeker* hdr = GetFormatHdrPeeker();
    if (!hdr)
        return 1;
    if (row >= hdr->GetRows() || column + GetLength() > hdr->GetColumns())
        return 0;
    // GetFormat cannot be null here, since the header was obtained through it.
    CKivLYTDrawableField* next = GetFormat()->GetNextFieldFromPos(row, column);
    // The next field in the row must leave at least one free column. A field of length 5 at column
    // 10 covers 10 to 14; a neighbour at 15 is refused (15 <= 10 + 5), one at 16 is accepted.
    if (next && next->GetRow() == row && next->GetColumn() >= 0 && next->GetColumn() <= column + GetLength())
        return 0;
    return 1;
}

// Shared lookup behind the two RGB getters. It goes through GetColor, so a field without a colour
// of its own is looked up with its default one. Without a format or a colour table the result is
// 0.
static uint32_t RgbOfField(const CKivLYTDrawableField* f, bool foreground) {
    CKivLYTFormat* fmt = f->GetFormat();
    CKivLYTColorTable* table = fmt ? fmt->GetColorTable() : nullptr;
    if (!table)
        return 0;
    int c = f->GetColor().GetMcsColor();
    return foreground ? table->GetRgbFgColor(c) : table->GetRgbBgColor(c);
}

uint32_t CKivLYTDrawableField::GetFgRGBColor() const { return RgbOfField(this, true); }
uint32_t CKivLYTDrawableField::GetBgRGBColor() const { return RgbOfField(this, false); }

void CKivLYTDrawableField::GenerateNewId() { m_id = sm_CountIdSeq.Next(); }

// Common initialisation from a record. Each call draws a new id and, when a record is given,
// attaches the waiting indicators, so a second call with a record during construction would attach
// them twice.
void CKivLYTDrawableField::Setup(CKivMcsField* mcs, CKivLYTFormat* format) {
    m_pFormat = format;
    m_bFormatSet = 1;
    m_nCursorEndPosOffset = -1;
    m_nHtmlType = 0;
    m_color = CKivLYTColor();
    GenerateNewId();
    // A field made without a record gets only the values above; position, length and flags are
    // left to the caller or the derived constructor.
    if (!mcs)
        return;
    int row = 0, column = 0;
    mcs->GetFieldPosition(row, column);
    // The record counts rows and columns from 1, the field from 0: row 1, column 1 becomes 0, 0.
    m_nRow = row - 1;
    m_nColumn = column - 1;
    m_nLength = mcs->GetLength();
    m_bChanged = mcs->IsChanged() ? 1 : 0;
    m_bNumericBlankWhenBlank = mcs->IsNumericBlankWhenBlank() ? 1 : 0;
    m_bProtected = mcs->IsProtected() ? 1 : 0;
    m_bRuntimeField = mcs->IsRuntimeField() ? 1 : 0;
    m_bTabStop = mcs->IsTabStop() ? 1 : 0;
    m_bBlinking = mcs->IsBlinking() ? 1 : 0;
    // The field gets clones because the static list is cleared later. Setting the flag makes the
    // next CreateField call drop the list, so the indicators do not reach a second field.
    if (sm_bWasMcsSFSIndField) {
        for (const CKivLYTSFSIndicatorData& d : sm_StaticSFSIndData)
            m_sfsIndData.push_back(d.Clone());
        sm_bShouldClearMcsSFSFlag = 1;
    }
    m_color = CKivLYTColor(mcs->GetColour());
}

// --- factory ---------------------------------------------------------------------------

void CKivLYTDrawableField::ResetReadingState() {
    s_bSkipNextField = 0;
    sm_StaticSFSIndData.clear();
    sm_bWasMcsSFSIndField = 0;
    sm_bShouldClearMcsSFSFlag = 1;
}

// Handles one indicator record. If its number is that of the format's error indicator, the record
// only updates the error data and the record after it is skipped. Otherwise the indicator joins
// the list for the next field.
void CKivLYTDrawableField::OnSfsIndicator(CKivMcsRpgSfsIndicatorField* rec, CKivLYTFormat* format) {
    CKivLYTFormat::SFSErrIndData_t err = format->GetSFSErrIndData();
    if (err.m_nIndicator != 0 && err.m_nIndicator == rec->GetIndicatorNumber()) {
        int row = 0, column = 0;
        rec->GetFieldPosition(row, column);
        // A negative row, as set by OnDefinition, means that no match has been seen. A first match
        // at row 5 stores 6 with repeat 0; a second match keeps the 6 and sets repeat to 1.
        if (err.m_nRow < 0) {
            err.m_nRow = row + 1;
            err.m_bRepeat = 0;
        } else {
            err.m_bRepeat = 1;
        }
        // err is a local copy, so the changes have to be handed back to the format.
        format->SetSFSErrIndData(err);
        s_bSkipNextField = 1;
        return;
    }
    sm_StaticSFSIndData.push_back(CKivLYTSFSIndicatorData(*rec));
    sm_bWasMcsSFSIndField = 1;
    // CreateField set this to 1 on its way here. Back at 0, it lets the list survive the next
    // call, so several indicator records in a row add up.
    sm_bShouldClearMcsSFSFlag = 0;
}

void CKivLYTDrawableField::OnDefinition(CKivMcsField* rec, CKivLYTFormat* format) {
    // The cast relies on CreateField having tested the record for the definition class.
    const BasicSafeString& data = static_cast<CKivMcsDefinitionField*>(rec)->GetData();
    if (data.empty())
        return;
    if (rec->IsKindOf(&CKivMcsErrorIndicatorField::classCKivMcsErrorIndicatorField)) {
        CKivLYTFormat::SFSErrIndData_t err = format->GetSFSErrIndData();
        // The first definition wins: once an indicator is stored, later error definitions are
        // ignored. Only the first byte of the data is used.
        if (err.m_nIndicator == 0) {
            err.m_nIndicator = (unsigned char)data[0];
            err.m_nRow = -1;
            format->SetSFSErrIndData(err);
        }
    } else if (rec->IsKindOf(&CKivMcsBidirectionalNonDisplayField::classCKivMcsBidirectionalNonDisplayField) ||
               rec->IsKindOf(&CKivMcsInputOnlyNonDisplayField::classCKivMcsInputOnlyNonDisplayField)) {
        // Unlike the error indicator, each of these definitions is passed on, with no test for an
        // earlier one.
        CKivLYTFormat::SFSNonDispIndData_t nd;
        nd.m_sIndicator = data;
        nd.m_bBidirectional =
            rec->IsKindOf(&CKivMcsBidirectionalNonDisplayField::classCKivMcsBidirectionalNonDisplayField) ? 1 : 0;
        format->SetSFSNonDispIndData(nd);
    }
}

// Turns one record into a new field that the caller owns. Null is a normal result: colour,
// indicator and definition records only update the format or the static state, and unknown kinds
// are dropped. Records must arrive in their original order, because indicator records act on the
// record that follows them.
CKivLYTDrawableField* CKivLYTDrawableField::CreateField(CKivMcsField* mcs, CKivLYTFormat* format) {
    // Comes before all other tests, so the skipped record is consumed whatever its kind.
    if (s_bSkipNextField) {
        s_bSkipNextField = 0;
        return nullptr;
    }
    // Example: an indicator record leaves the flag at 0. The next call keeps the list, sets the
    // flag to 1 and lets Setup attach the indicators; the call after that clears the list. An
    // indicator therefore applies only to the record directly behind it.
    if (sm_bShouldClearMcsSFSFlag) {
        sm_bWasMcsSFSIndField = 0;
        sm_StaticSFSIndData.clear();
    } else {
        sm_bShouldClearMcsSFSFlag = 1;
    }
    if (!mcs)
        return nullptr;

    // The eight tokens and their special types, in the order they are tested.
    struct SpecialKind {
        const CRuntimeClass* cls;
        int type;
    };
    static const SpecialKind specials[] = {
        {&CKivMcsDayMonthYearField::classCKivMcsDayMonthYearField, CKivLYTSpecialField::DayMonthYear},
        {&CKivMcsMonthDayYearField::classCKivMcsMonthDayYearField, CKivLYTSpecialField::MonthDayYear},
        {&CKivMcsYearMonthDayField::classCKivMcsYearMonthDayField, CKivLYTSpecialField::YearMonthDay},
        {&CKivMcsHourMinuteField::classCKivMcsHourMinuteField, CKivLYTSpecialField::HourMinute},
        {&CKivMcsFormatNameField::classCKivMcsFormatNameField, CKivLYTSpecialField::FormatName},
        {&CKivMcsUserIdField::classCKivMcsUserIdField, CKivLYTSpecialField::UserId},
        {&CKivMcsTerminalIdField::classCKivMcsTerminalIdField, CKivLYTSpecialField::TerminalId},
        {&CKivMcsTransactionIdField::classCKivMcsTransactionIdField, CKivLYTSpecialField::TransactionId},
    };

    if (mcs->IsKindOf(&CKivMcsDefineColoursField::classCKivMcsDefineColoursField)) {
        if (format && format->GetColorTable())
            format->GetColorTable()->Setup(static_cast<CKivMcsDefineColoursField*>(mcs));
        return nullptr;
    }
    if (mcs->IsKindOf(&CKivMcsRpgSfsIndicatorField::classCKivMcsRpgSfsIndicatorField)) {
        if (format)
            OnSfsIndicator(static_cast<CKivMcsRpgSfsIndicatorField*>(mcs), format);
        return nullptr;
    }
    if (mcs->IsKindOf(&CKivMcsDefinitionField::classCKivMcsDefinitionField)) {
        if (format)
            OnDefinition(mcs, format);
        return nullptr;
    }
    // Must come before the heading test: special records are heading records too and would
    // otherwise become plain headings with fixed text.
    for (const SpecialKind& k : specials)
        if (mcs->IsKindOf(k.cls))
            return new CKivLYTSpecialField(static_cast<CKivMcsSpecialField*>(mcs), format, k.type);
    if (mcs->IsKindOf(&CKivMcsHeadingTextField::classCKivMcsHeadingTextField))
        return new CKivLYTHeadingTextField(static_cast<CKivMcsHeadingTextField*>(mcs), format);

    struct DataKind {
        const CRuntimeClass* cls;
        int type;
    };
    static const DataKind dataKinds[] = {
        {&CKivMcsAlphaOnlyField::classCKivMcsAlphaOnlyField, CKivLYTDataErrorField::AlphaOnly},
        {&CKivMcsUpperLowerAlphaField::classCKivMcsUpperLowerAlphaField, CKivLYTDataErrorField::UpperLower},
        {&CKivMcsUpperCaseAlphaField::classCKivMcsUpperCaseAlphaField, CKivLYTDataErrorField::UpperCase},
    };
    // Colour 255 means none is given, so the field keeps the colour that Setup took from the
    // record.
    for (const DataKind& k : dataKinds)
        if (mcs->IsKindOf(k.cls))
            return new CKivLYTDataField(mcs, format, k.type, 255,
                                        static_cast<CKivMcsDataField*>(mcs)->GetDefaultData().c_str());

    // Builds one mask character per position: length 5 gives "ZZZZZ" here and "99999" for the
    // plain numeric case below. The temporary string lives until the constructor returns. The
    // plain case is tested last, so a record that also belongs to a more specific numeric class
    // keeps its own mask.
    if (mcs->IsKindOf(&CKivMcsNumericZeroSuppressedField::classCKivMcsNumericZeroSuppressedField))
        return new CKivLYTNumericField(mcs, format, std::string(mcs->GetLength(), 'Z').c_str());
    if (mcs->IsKindOf(&CKivMcsNumericEditedField::classCKivMcsNumericEditedField))
        return new CKivLYTNumericField(mcs, format, static_cast<CKivMcsNumericEditedField*>(mcs)->GetMask().c_str());
    if (mcs->IsKindOf(&CKivMcsNumericField::classCKivMcsNumericField))
        return new CKivLYTNumericField(mcs, format, std::string(mcs->GetLength(), '9').c_str());
    if (mcs->IsKindOf(&CKivMcsErrorField::classCKivMcsErrorField))
        return new CKivLYTErrorField(mcs, format, 255);
    // The start of a logical field becomes a visible security marker.
    if (mcs->IsKindOf(&CKivMcsLogicalFieldBeginField::classCKivMcsLogicalFieldBeginField))
        return new CKivLYTSecurityField(static_cast<CKivMcsLogicalFieldBeginField*>(mcs), format);
    return nullptr;
}
