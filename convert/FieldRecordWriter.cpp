// MCS field records of a converted format: the saver walks the fields in
// page order and writes new-line records, blank runs and each field's own
// records (SaveIntoBuffer / DoSaveIntoBuffer), in the byte format the
// format reader reads.  It also keeps the header's byte and field counters
// in step with what it wrote.
#include <algorithm>
#include <set>

#include "KivLYTDrawableField.h"
#include "KivLYTFieldMeta.h"
#include "KivLYTFormat.h"
#include "KivLYTFormatSaver.h"
#include "common/log.h"

namespace {

// Equal values belong to different bytes or record types: 0x20 is blank-when-blank or exact
// security in a type byte but input-only in a colour byte, and 0x40 is the tab stop or the
// default-data mark. The record types stay below 32, which leaves the three high bits of the type
// byte for flags.
enum : uint8_t {
    kProtected = 0x80,
    kTabStop = 0x40,
    kBlankWhenBlank = 0x20,
    kInputOnly = 0x20,
    kDefaultData = 0x40,
    kBlink = 0x10,
    kDefinition = 31,
    kNewLine = 20,
    kSfsIndicator = 16,
    kHeading = 19,
    kSecurity = 30,
    kExactSecurity = 0x20,
    kBlankRun = 0xC0,
};

bool SfsFormat(const CKivLYTDrawableField* f) {
    CKivLYTFormatHdrPeeker* hdr = f->GetFormatHdrPeeker();
    return hdr && hdr->GetSFSEmulationFormat();
}

// Only the low four bits hold the colour; the callers put their own flags in the high half of the
// same byte.
uint8_t Colour(const CKivLYTDrawableField* f) { return (uint8_t)(f->GetColor().GetMcsColor() & 0x0F); }

uint8_t Flags(const CKivLYTDrawableField* f, bool tab) {
    return (uint8_t)((f->IsProtected() ? kProtected : 0) | (tab && f->IsTabStop() ? kTabStop : 0));
}

void Bytes(CBuffer& buf, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes)
        buf << (unsigned char)b;
}

// The numeric record type of an edit mask: all "Z" 10, all "9" or "2" 9,
// any other mix 12 (edited), empty 0.
int NumFldType(const BasicSafeString& mask) {
    // The empty mask must be caught first: the searches below find no foreign character in it
    // either and would return 10. As examples, "ZZZ" gives 10, "992" gives 9 and "ZZ9" gives 12.
    if (mask.empty())
        return 0;
    if (mask.find_first_not_of('Z') == BasicSafeString::npos)
        return 10;
    if (mask.find_first_not_of("92") == BasicSafeString::npos)
        return 9;
    return 12;
}

// The sign style takes bits 0x10 to 0x40 of the first edit byte, leaving the low four bits to the
// decimal point and 0x80 to the floating currency.
uint8_t SignStyleBits(CKivLYTEditMask::EMNegative_t n) {
    switch (n) {
    case CKivLYTEditMask::LeadingMinus: return 0x10;
    case CKivLYTEditMask::TrailingMinus: return 0x20;
    case CKivLYTEditMask::Parentheses: return 0x30;
    case CKivLYTEditMask::Credit: return 0x40;
    case CKivLYTEditMask::Debit: return 0x50;
    default: return 0;
    }
}

}  // namespace

// --- the fields' own records -------------------------------------------------------------

int CKivLYTDrawableField::SaveIntoBuffer(CBuffer& buf) {
    // Returns all bytes the field added, indicator records included, because the saver adds the
    // result to its byte count. The indicator records have to precede the record they apply to,
    // and one without flags is left out.
    int before = buf.GetLength();
    if (SfsFormat(this))
        for (const CKivLYTSFSIndicatorData* d : m_sfsIndData) {
            uint8_t flags = d->GetIndicFlagsByte();
            if (flags)
                Bytes(buf, {d->m_ucIndicator, kSfsIndicator, d->m_ucColour, flags});
        }
    DoSaveIntoBuffer(buf);
    return buf.GetLength() - before;
}

int CKivLYTDrawableField::DoSaveIntoBuffer(CBuffer&) { return 0; }

int CKivLYTHeadingTextField::DoSaveIntoBuffer(CBuffer& buf) {
    int before = buf.GetLength();
    BasicSafeString text = GetText();
    uint8_t type = (uint8_t)(kHeading | Flags(this, true));
    // A long text becomes several records, each with its own length, type and colour.
    // MaxSavedTextLength must fit in the one length byte, and an empty text writes no record at
    // all.
    for (size_t at = 0; at < text.size(); at += MaxSavedTextLength) {
        size_t n = std::min(text.size() - at, (size_t)MaxSavedTextLength);
        Bytes(buf, {(uint8_t)n, type, Colour(this)});
        buf.AddCobolString(text.substr(at, n).c_str(), (int)n);
    }
    return buf.GetLength() - before;
}

int CKivLYTSpecialField::DoSaveIntoBuffer(CBuffer& buf) {
    // Each row holds the length and record type of one special type. Type 4 gives length 5 and
    // type 24, written as 24 | 0x80 = 152 because special fields are saved as protected; a type
    // outside 1 to 8 gives zeros for both.
    static const uint8_t kRecord[9][2] = {{0, 0}, {8, 23}, {9, 29}, {8, 22}, {5, 24},
                                          {8, 25}, {4, 26}, {8, 27}, {8, 28}};
    int t = m_nSpecialType >= 1 && m_nSpecialType <= 8 ? m_nSpecialType : 0;
    uint8_t type = t ? (uint8_t)(kRecord[t][1] | kProtected) : 0;
    Bytes(buf, {kRecord[t][0], type, Colour(this)});
    return 3;
}

int CKivLYTSecurityField::DoSaveIntoBuffer(CBuffer& buf) {
    uint8_t type = (uint8_t)(kSecurity | (m_bMustBeEqual ? kExactSecurity : 0) | (IsProtected() ? kProtected : 0));
    // The third byte is the security level here, not a colour. With an exact match required and
    // the field protected, the type byte is 30 | 0x20 | 0x80 = 0xBE.
    Bytes(buf, {(uint8_t)GetLength(), type, (uint8_t)m_nSecurityLevel});
    return 3;
}

int CKivLYTDataErrorField::DoSaveIntoBuffer(CBuffer& buf) {
    int before = buf.GetLength();
    uint8_t len = (uint8_t)(GetLength() & 0x7F);
    uint8_t code = m_nType == UpperLower ? 2 : m_nType == Error ? 18 : m_nType == AlphaOnly ? 4 : 1;
    // An error area is written as protected and without a tab stop, whatever the field's own
    // settings say.
    uint8_t type = (uint8_t)(code | (m_nType == Error || IsProtected() ? kProtected : 0) |
                             (m_nType != Error && IsTabStop() ? kTabStop : 0));
    // The default data goes with the record whenever there is any, and the
    // blink bit only with a blinking field (so a format reads back as it
    // was written).
    bool withDefault = !m_sDefaultText.empty();
    uint8_t colour = (uint8_t)(Colour(this) | (m_bInputOnly && SfsFormat(this) ? kInputOnly : 0) |
                               (withDefault ? kDefaultData : 0) | (IsBlinking() ? kBlink : 0));
    // The first byte gives the length of the field and also of the default data, which is why the
    // text is added with len and not with its own size.
    Bytes(buf, {len, type, colour});
    if (withDefault)
        buf.AddCobolString(m_sDefaultText.c_str(), len);
    return buf.GetLength() - before;
}

int CKivLYTNumericField::DoSaveIntoBuffer(CBuffer& buf) {
    int before = buf.GetLength();
    int numType = NumFldType(m_editMask.GetEditMaskText());
    uint8_t type = (uint8_t)(numType | Flags(this, true) | (m_editMask.GetBlankWhenBlank() ? kBlankWhenBlank : 0));
    uint8_t colour = (uint8_t)(Colour(this) | (m_bInputOnly && SfsFormat(this) ? kInputOnly : 0));
    Bytes(buf, {(uint8_t)GetLength(), type, colour});
    // Only an edited mask needs more than the three bytes: two edit bytes and the mask text
    // follow.
    if (numType == 12) {
        // For example, a trailing minus, decimal point value 2 and a floating currency give 0x20 |
        // 0x02 | 0x80 = 0xA2.
        uint8_t edit1 = (uint8_t)(SignStyleBits(m_editMask.GetWhenNegative()) | (m_editMask.GetDecimalPoint() & 0x0F) |
                                  (m_editMask.GetFloatingCurrency() ? 0x80 : 0));
        Bytes(buf, {edit1, (uint8_t)(m_editMask.GetNumberOfDigits() & 0x3F)});
        buf.AddCobolString(m_editMask.GetEditMaskTextForSave().c_str(), GetLength());
    }
    return buf.GetLength() - before;
}

int CKivLYTSFSErrorField::DoSaveIntoBuffer(CBuffer& buf) {
    // Apart from the indicator the record is fixed. SaveSFSErrorField calls this method directly
    // and counts the returned 7 bytes.
    CKivLYTFormat* f = GetFormat();
    uint8_t indicator = f ? (uint8_t)f->GetSFSErrIndData().m_nIndicator : 0;
    Bytes(buf, {indicator, 16, 0, 22, 60, 130, 5});
    return 7;
}

// --- the saver's walk ----------------------------------------------------------------------

bool CKivLYTFormatSaver::IsSfsFormat() const {
    CKivLYTFormatHdrPeeker* hdr = GetFormatHdr();
    return hdr && hdr->GetSFSEmulationFormat();
}

void CKivLYTFormatSaver::SaveSFSErrorField(CBuffer& buf, int row) {
    if (!IsSfsFormat())
        return;
    CKivLYTFormat::SFSErrIndData_t err = m_pFormat->GetSFSErrIndData();
    if (!err.m_nIndicator)
        return;
    // The error row counts from 1 and row from 0, so error row 24 is written at row 23 and, when
    // it repeats, once more at row 24.
    if (err.m_nRow == row + 1 || (err.m_nRow == row && err.m_bRepeat)) {
        CKivLYTSFSErrorField field(m_pFormat);
        m_nSavedBytes += field.DoSaveIntoBuffer(buf);
    }
}

void CKivLYTFormatSaver::SaveNewLines(CBuffer& buf, int row) {
    // Each row entered gets a new-line record, with the error record, if due, ahead of it: from
    // last row 2 to row 5 that is three new lines, 9 bytes. The last row itself is not moved here;
    // the caller does that.
    for (int k = m_nLastRow + 1; k <= row; ++k) {
        SaveSFSErrorField(buf, k);
        Bytes(buf, {0, kNewLine, 0});
        m_nSavedBytes += 3;
    }
}

void CKivLYTFormatSaver::SaveFieldsIntoBuffer(CBuffer& buf) {
    if (!m_pFormat) {
        logPrintf("%s Line %d Something asserted\n", "FormatSaver", __LINE__);
        return;
    }
    // The position and byte count start afresh, so that one saver can write more than once. The
    // fields come from m_sorted, which SortFields must have filled before.
    m_nLastColumn = m_nLastRow = m_nLastLength = m_nSavedBytes = 0;
    // The counters describe what is written now, not what was read.
    if (CKivLYTFormatHdrPeeker* hdr = GetFormatHdr()) {
        hdr->SetDataBytes(0);
        hdr->SetErrorBytes(0);
        hdr->SetOutputCount(0);
        hdr->SetInputCount(0);
    }
    SaveStartFields(buf);
    for (CKivLYT::SetOfPointers_t::Pos_t p = m_sorted.GetStartPos(); !m_sorted.IsPosAtEnd(p); ++p)
        SaveFieldIntoBuffer(buf, m_sorted.GetAtPos(p));
    if (IsSfsFormat()) {
        CKivLYTFormat::SFSErrIndData_t err = m_pFormat->GetSFSErrIndData();
        // An error row below the last field has not been reached by the walk, so the missing lines
        // are written here. With the last field at row 20 and error row 24, rows 21 to 23 follow,
        // the error record going before the new line of row 23.
        if (err.m_nIndicator && m_nLastRow < err.m_nRow - 1) {
            SaveNewLines(buf, err.m_nRow - 1);
            m_nLastRow = err.m_nRow - 1;
            if (err.m_bRepeat) {
                Bytes(buf, {0, kNewLine, 0});
                m_nSavedBytes += 3;
            }
        }
    }
}

void CKivLYTFormatSaver::SaveStartFields(CBuffer& buf) {
    CKivLYTColorTable* colours = m_pFormat->GetColorTable();
    if (IsSfsFormat()) {
        int before = buf.GetLength();
        // The set holds each indicator once and in ascending order, which fixes the order of the
        // bytes after the definition record.
        std::set<uint8_t> outputs = m_pFormat->GetSFSOutputInds();
        if (!outputs.empty()) {
            Bytes(buf, {(uint8_t)outputs.size(), kDefinition, 1});
            for (uint8_t i : outputs)
                buf << (unsigned char)i;
        }
        CKivLYTFormat::SFSErrIndData_t err = m_pFormat->GetSFSErrIndData();
        if (err.m_nIndicator)
            Bytes(buf, {1, kDefinition, 3, (uint8_t)err.m_nIndicator});
        CKivLYTFormat::SFSNonDispIndData_t nd = m_pFormat->GetSFSNonDispIndData();
        if (!nd.m_sIndicator.empty()) {
            Bytes(buf, {(uint8_t)nd.m_sIndicator.size(), kDefinition, (uint8_t)(nd.m_bBidirectional ? 4 : 5)});
            buf.AddCobolString(nd.m_sIndicator.c_str(), (int)nd.m_sIndicator.size());
        }
        if (CKivLYTFormatHdrPeeker* hdr = GetFormatHdr())
            hdr->SetSFSIndicators((unsigned char)(outputs.size() + (err.m_nIndicator ? 1 : 0)));
        // The difference is taken before SaveSFSErrorField runs, as that method adds its own bytes
        // and they would otherwise count twice. Row 0 needs the call here because SaveNewLines
        // starts at row 1.
        m_nSavedBytes += buf.GetLength() - before;
        SaveSFSErrorField(buf, 0);
    }
    // The colour table goes out for every format that has one, not just for those with indicators.
    if (colours)
        m_nSavedBytes += colours->DoSaveIntoBuffer(buf);
}

void CKivLYTFormatSaver::SaveFieldIntoBuffer(CBuffer& buf, CKivLYTDrawableField* field) {
    int c = field->GetColumn(), r = field->GetRow(), n = field->GetLength();
    bool newRow = m_nLastRow < r;
    if (newRow)
        SaveNewLines(buf, r);
    // On a new row the blanks run from column 0, otherwise from the end of the field before. After
    // a field at column 10 of length 5, one at column 20 needs 5 blanks, the byte 0xC5.
    // Overlapping fields give a negative run and no blanks.
    int run = newRow ? c : c - (m_nLastColumn + m_nLastLength);
    while (run > 0) {
        // The count has six bits, so a run of 130 is split into 63, 63 and 4: 0xFF, 0xFF, 0xC4.
        int k = std::min(run, 63);
        buf << (unsigned char)(kBlankRun | k);
        ++m_nSavedBytes;
        run -= k;
    }
    if (CKivLYTFormatHdrPeeker* hdr = GetFormatHdr()) {
        CKivLYTDrawableFieldMeta::FieldType_t kind = CKivLYTDrawableFieldMeta::GetType(field);
        if (kind == CKivLYTDrawableFieldMeta::Error) {
            hdr->SetErrorBytes((unsigned short)(hdr->GetErrorBytes() + n));
        } else if (kind == CKivLYTDrawableFieldMeta::Data || kind == CKivLYTDrawableFieldMeta::Numeric) {
            const CKivLYTDataErrorField* d = static_cast<const CKivLYTDataErrorField*>(field);
            // Data bytes count the COBOL length, which is what the program exchanges, while error
            // bytes above count the screen length.
            hdr->SetDataBytes((unsigned short)(hdr->GetDataBytes() + field->GetCobolLength()));
            if (hdr->GetSFSEmulationFormat() && !d->IsInputOnly())
                hdr->SetOutputCount((unsigned short)(hdr->GetOutputCount() + 1));
            // Unprotected fields are counted only when the header does not already declare all
            // data unprotected.
            if (!hdr->GetAllDataUnprotected() && !field->IsProtected())
                hdr->SetInputCount((unsigned short)(hdr->GetInputCount() + 1));
        }
    }
    m_nSavedBytes += field->SaveIntoBuffer(buf);
    // Remembers the screen position and length, not the bytes written, because the next gap is
    // measured in columns.
    m_nLastColumn = c;
    m_nLastRow = r;
    m_nLastLength = n;
}
