// MCS screen-format definitions: the 48-byte header, the reading state of a
// field-record stream and the classes that hold one parsed record.
//
// A definition is a 48-byte header, FormatSize bytes of field records and an
// optional help block.  Every integer is unsigned big-endian.  Rows and
// columns in the records are 1-based.
//
// Every read is bounds-checked: a record, text or header that runs past the
// bytes of the buffer, or a back jump before the start of the stream, ends
// the read by throwing the int 0 (the reader's exception) after the
// consistency-check log line.  Nothing ever reads outside the buffer.
#ifndef KIV_MCS_FIELD_H
#define KIV_MCS_FIELD_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KivObject.h"
#include "ZwBuffer.h"
#include "ZwName.h"

class CKivMcsFormatHdr;

// Checked reads from a definition (the only place that takes bytes from it).
namespace McsRead {
// Throws the reader's exception unless n unread bytes are there.
void Need(CBuffer& buf, int n, const char* source, int line);
unsigned char Byte(CBuffer& buf);
uint16_t Word(CBuffer& buf);
// n bytes of text, read as a fixed-width field (stops at a NUL, blank padded).
BasicSafeString Text(CBuffer& buf, int n);
// Moves the read offset to `target`, which must not lie before `floor`.
void JumpTo(CBuffer& buf, int target, int floor);
// Writes the consistency-check line and throws the reader's exception.
[[noreturn]] void Fail(const char* source, int line);
// Writes "#<source>: format <name> <why>; not read", then fails as Fail does.
[[noreturn]] void Refuse(const CKivMcsFormatHdr& hdr, const std::string& why, const char* source, int line);
}

class CKivMcsFormatHdr {
public:
    CKivMcsFormatHdr();
    // Reads the 48 header bytes at the read position and moves past them.
    CKivMcsFormatHdr(CBuffer& buf, int unused);
    virtual ~CKivMcsFormatHdr() {}

    uint16_t m_usDpsLength = 0;
    uint8_t m_ucSFSIndicators = 0;
    uint16_t m_usOutputCount = 0;
    uint16_t m_usInputCount = 0;
    uint8_t m_ucRows = 0;
    uint8_t m_ucColumns = 0;
    uint16_t m_usUnused10 = 0;
    BasicSafeString m_sName2;   // upper-cased, nothing uses it
    BasicSafeString m_sName;    // upper-cased
    // Bytes 28-33: flags, flags 2, type, start row, cursor-end row and column.
    uint8_t m_ucFlags[6] = {0, 0, 0, 0, 0, 0};
    uint16_t m_usDataBytes = 0;
    uint16_t m_usErrorBytes = 0;
    uint16_t m_usFormatSize = 0;
    // Bytes 40-47: heading, data, negative and error intensity, 4 unused.
    uint8_t m_ucIntensity[8] = {0, 0, 0, 0, 0, 0, 0, 0};

    enum : uint8_t {
        FlagEraseScreen = 0x01,
        FlagColorFormat = 0x20,
        FlagAllDataUnprotected = 0x40,
        FlagProceedDataWithTab = 0x80,
        Flag2SFSEmulation = 0x20,
    };

    bool IsSfsEmulationFormat() const { return (m_ucFlags[1] & Flag2SFSEmulation) != 0; }
    bool IsColorFormat() const { return (m_ucFlags[0] & FlagColorFormat) != 0; }
    uint8_t GetTypeByte() const { return m_ucFlags[2]; }
    uint8_t GetStartRowByte() const { return m_ucFlags[3]; }
    uint8_t GetCursorEndRowByte() const { return m_ucFlags[4]; }
    uint8_t GetCursorEndColumnByte() const { return m_ucFlags[5]; }
};

// Running state of one stream walk; handed to every record that is read.
struct _tagMCSFIELDINFO {
    int lastDataIndex = 0;
    int row = 1;
    int column = 1;
    int dataOffset = 0;
    int errorOffset = 0;
    int lineStart = 0;
    int isSfsFormat = 0;
    int exactSecurity = 0;
    uint8_t securityLevel = 255;
    uint8_t sectionRepeat = 0;
    uint8_t lineRepeat = 0;
    uint8_t carryLength = 0;
    uint8_t headingIntensity = 0;
    uint8_t dataIntensity = 0;
    uint8_t negativeIntensity = 0;
    uint8_t errorIntensity = 0;
    // Read offset of the first stream byte: no jump may go before it.
    int streamStart = 0;

    // The state at the start of the stream that begins at the read offset.
    static _tagMCSFIELDINFO ForStream(const CKivMcsFormatHdr& hdr, const CBuffer& buf);
};

class CKivMcsField : public CObject {
    KIV_DECLARE_RUNTIME(CKivMcsField)
public:
    ~CKivMcsField() override {}
    // The common head (three bytes), then OnCreate.  Returns 0 when the
    // record cannot be used.
    virtual int Create(CBuffer& buf, _tagMCSFIELDINFO* state, int advance);
    virtual int OnCreate(CBuffer& buf, _tagMCSFIELDINFO* state, int advance);
    virtual void InitializeAttributes();

    // Type code of a record from its first three bytes (0 when unknown is
    // decided by GetRuntimeClass).  A first byte of 128 or more decides alone.
    static int PeekMcsFieldType(unsigned char b0, unsigned char b1, unsigned char b2);
    // Record of a type code; null for an unknown code.
    static const CRuntimeClass* GetRuntimeClass(int type);
    // Reads one record at the read position; the caller owns the result.
    // Null (after the log line) for an unknown type code.
    static CKivMcsField* ConstructFromBuffer(CBuffer& buf, _tagMCSFIELDINFO* state);

    struct RuntimeClassEntry {
        int type;
        const CRuntimeClass* cls;
    };
    static const RuntimeClassEntry _runtimeClassEntries[];

    int GetFieldIndex() const { return m_nFieldIndex; }
    void GetFieldPosition(int& row, int& column) const { row = m_nRow; column = m_nColumn; }
    uint8_t GetLength() const { return m_ucLength; }
    int IsRuntimeField() const { return m_bRuntimeField; }
    // Whether the record stands at a place on the screen and moves the
    // column on by its length (0 for the records that only steer the walk
    // or describe the format: continued, SFS indicator, new line, section
    // duplicate, colour palette and SFS definitions).
    int IsPlaced() const { return m_bPlaced; }
    int IsProtected() const { return m_bProtected; }
    int IsTabStop() const { return m_bTabStop; }
    int IsChanged() const { return m_bChanged; }
    int IsBlinking() const { return (m_ucColourByte & 0x10) != 0; }
    int IsNumericBlankWhenBlank() const { return (m_ucTypeByte & 0x20) != 0; }
    uint8_t GetColour() const { return m_ucColour; }
    int GetExactSecurity() const { return m_bExactSecurity; }
    uint8_t GetSecurityLevel() const { return m_ucSecurityLevel; }
    int IsNumeric() const { return m_bNumeric; }
    int IsAlphaOnly() const { return m_bAlphaOnly; }
    uint8_t GetTypeByte() const { return m_ucTypeByte; }
    uint8_t GetColourByte() const { return m_ucColourByte; }
    bool InField(const CPoint& pt) const {
        return pt.y == m_nRow && m_nColumn <= pt.x && pt.x < m_nColumn + m_ucLength;
    }

protected:
    CKivMcsField() {}
    // Blank runs and new lines: protected, every other flag clear.
    void SetLayoutAttributes();

    int m_bRuntimeField = 1;
    int m_bPlaced = 1;
    int m_nFieldIndex = 0;
    int m_nRow = 0;
    int m_nColumn = 0;
    int m_bProtected = 0;
    int m_bNumeric = 0;
    int m_bAlphaOnly = 0;
    int m_bTabStop = 0;
    int m_bChanged = 0;
    uint8_t m_ucColour = 0;
    int m_bExactSecurity = 0;
    uint8_t m_ucSecurityLevel = 255;
    uint8_t m_ucLength = 0;
    uint8_t m_ucTypeByte = 0;
    uint8_t m_ucColourByte = 0;
};

class CKivMcsDataField : public CKivMcsField {
    KIV_DECLARE_RUNTIME(CKivMcsDataField)
public:
    int OnCreate(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) override;
    virtual int GetDataLength() const { return m_ucLength; }

    int IsDefaultData() const { return (m_ucColourByte & 0x40) != 0; }
    int IsInputOnly() const { return m_bInputOnly; }
    const BasicSafeString& GetDefaultData() const { return m_sDefaultData; }
    int GetDataOffset() const { return m_nDataOffset; }

    // Field-control characters of screen data (no caller in the system).
    int ProcessRealFccM(unsigned char c);
    int ProcessRealFccN(unsigned char c);
    int ProcessFccModN(unsigned char c, int lower);

protected:
    BasicSafeString m_sDefaultData;
    int m_bInputOnly = 0;
    int m_nDataOffset = 0;
    // The three further flags of ProcessRealFccN.
    int m_nFccFlags[3] = {0, 0, 0};
};

class CKivMcsUpperCaseAlphaField : public CKivMcsDataField {
    KIV_DECLARE_RUNTIME(CKivMcsUpperCaseAlphaField)
};

class CKivMcsAlphaOnlyField : public CKivMcsUpperCaseAlphaField {
    KIV_DECLARE_RUNTIME(CKivMcsAlphaOnlyField)
public:
    CKivMcsAlphaOnlyField() { m_bAlphaOnly = 1; }
    void InitializeAttributes() override;
};

class CKivMcsUpperLowerAlphaField : public CKivMcsDataField {
    KIV_DECLARE_RUNTIME(CKivMcsUpperLowerAlphaField)
};

class CKivMcsNumericField : public CKivMcsDataField {
    KIV_DECLARE_RUNTIME(CKivMcsNumericField)
public:
    CKivMcsNumericField() { m_bNumeric = 1; }
    void InitializeAttributes() override;
};

class CKivMcsNumericZeroSuppressedField : public CKivMcsNumericField {
    KIV_DECLARE_RUNTIME(CKivMcsNumericZeroSuppressedField)
};

class CKivMcsNumericEditedField : public CKivMcsNumericField {
    KIV_DECLARE_RUNTIME(CKivMcsNumericEditedField)
public:
    int OnCreate(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) override;
    int GetDataLength() const override { return GetDigits(); }

    int GetDecimalPlaces() const { return m_ucEdit1 & 0x0F; }
    int GetSignType() const { return m_ucEdit1 & 0x70; }
    int IsFloatingCurrencySymbol() const { return (m_ucEdit1 & 0x80) != 0; }
    int GetDigits() const { return m_ucEdit2 & 0x3F; }
    const BasicSafeString& GetMask() const { return m_sMask; }
    uint8_t GetNegativeIntensity() const { return m_ucNegativeIntensity; }

protected:
    uint8_t m_ucEdit1 = 0;
    uint8_t m_ucEdit2 = 0;
    BasicSafeString m_sMask;
    uint8_t m_ucColourCopy = 0;
    uint8_t m_ucNegativeIntensity = 0;
};

class CKivMcsHeadingTextField : public CKivMcsField {
    KIV_DECLARE_RUNTIME(CKivMcsHeadingTextField)
public:
    int Create(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) override;
    virtual void GetText(BasicSafeString& out) const { out = m_sText; }

protected:
    BasicSafeString m_sText;
};

// Base of the run-time tokens and of the two run records; no text of its own.
class CKivMcsSpecialField : public CKivMcsHeadingTextField {
    KIV_DECLARE_RUNTIME(CKivMcsSpecialField)
public:
    int Create(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) override;
    // Local time formatted with pattern (no caller in the system).
    void LoadDate(const char* pattern, int cut);
};

class CKivMcsYearMonthDayField : public CKivMcsSpecialField {
    KIV_DECLARE_RUNTIME(CKivMcsYearMonthDayField)
};
class CKivMcsMonthDayYearField : public CKivMcsSpecialField {
    KIV_DECLARE_RUNTIME(CKivMcsMonthDayYearField)
};
class CKivMcsHourMinuteField : public CKivMcsSpecialField {
    KIV_DECLARE_RUNTIME(CKivMcsHourMinuteField)
};
class CKivMcsUserIdField : public CKivMcsSpecialField {
    KIV_DECLARE_RUNTIME(CKivMcsUserIdField)
};
class CKivMcsTerminalIdField : public CKivMcsSpecialField {
    KIV_DECLARE_RUNTIME(CKivMcsTerminalIdField)
};
class CKivMcsFormatNameField : public CKivMcsSpecialField {
    KIV_DECLARE_RUNTIME(CKivMcsFormatNameField)
};
class CKivMcsTransactionIdField : public CKivMcsSpecialField {
    KIV_DECLARE_RUNTIME(CKivMcsTransactionIdField)
};
class CKivMcsDayMonthYearField : public CKivMcsSpecialField {
    KIV_DECLARE_RUNTIME(CKivMcsDayMonthYearField)
};

// Four-byte run of one character: (b0 + carry) & 0x7F columns.
class CKivMcsRepeatCharacterField : public CKivMcsSpecialField {
    KIV_DECLARE_RUNTIME(CKivMcsRepeatCharacterField)
public:
    int Create(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) override;
    void GetText(BasicSafeString& out) const override;

protected:
    // Trims the length to 7 bits and moves the column on by it.
    void TrimAndAdvance(_tagMCSFIELDINFO* state, int advance);
};

class CKivMcsHeadingSpacesField : public CKivMcsRepeatCharacterField {
    KIV_DECLARE_RUNTIME(CKivMcsHeadingSpacesField)
public:
    int Create(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) override;
};

class CKivMcsContinuedField : public CKivMcsField {
    KIV_DECLARE_RUNTIME(CKivMcsContinuedField)
public:
    CKivMcsContinuedField() {
        m_bRuntimeField = 0;
        m_bPlaced = 0;
    }
    int Create(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) override;
};

class CKivMcsRpgSfsIndicatorField : public CKivMcsField {
    KIV_DECLARE_RUNTIME(CKivMcsRpgSfsIndicatorField)
public:
    CKivMcsRpgSfsIndicatorField() {
        m_bRuntimeField = 0;
        m_bPlaced = 0;
    }
    int Create(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) override;

    int IsOldStyle() const { return m_ucLength == 0; }
    int IsNotIndicator() const { return Flag(0x04); }
    int IsBlankWhenBlank() const { return Flag(0x08); }
    int IsDisplayOffProtect() const { return Flag(0x10); }
    int IsSetProtection() const { return Flag(0x20); }
    int IsSetCursorPosition() const { return Flag(0x40); }
    int IsModifyColour() const { return Flag(0x80); }
    int GetIndicatorNumber() const;
    uint8_t GetFlagByte() const { return m_ucFlags; }

protected:
    int Flag(uint8_t bit) const { return !IsOldStyle() && (m_ucFlags & bit) != 0; }
    uint8_t m_ucFlags = 0;
};

class CKivMcsErrorField : public CKivMcsField {
    KIV_DECLARE_RUNTIME(CKivMcsErrorField)
public:
    int Create(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) override;
    int GetErrorOffset() const { return m_nErrorOffset; }
    uint8_t GetHeadingIntensity() const { return m_ucHeadingIntensity; }
    uint8_t GetErrorIntensity() const { return m_ucErrorIntensity; }

protected:
    uint8_t m_ucHeadingIntensity = 0;
    uint8_t m_ucErrorIntensity = 0;
    int m_nErrorOffset = 0;
};

class CKivMcsNewLineField : public CKivMcsField {
    KIV_DECLARE_RUNTIME(CKivMcsNewLineField)
public:
    CKivMcsNewLineField() { m_bPlaced = 0; }
    int Create(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) override;
    void InitializeAttributes() override;
};

class CKivMcsSectionDuplicateField : public CKivMcsField {
    KIV_DECLARE_RUNTIME(CKivMcsSectionDuplicateField)
public:
    CKivMcsSectionDuplicateField() {
        m_bRuntimeField = 0;
        m_bPlaced = 0;
    }
    int Create(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) override;
};

class CKivMcsLogicalFieldBeginField : public CKivMcsField {
    KIV_DECLARE_RUNTIME(CKivMcsLogicalFieldBeginField)
public:
    CKivMcsLogicalFieldBeginField() { m_bRuntimeField = 0; }
    int Create(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) override;
};

class CKivMcsDefineColoursField : public CKivMcsField {
    KIV_DECLARE_RUNTIME(CKivMcsDefineColoursField)
public:
    CKivMcsDefineColoursField() {
        m_bRuntimeField = 0;
        m_bPlaced = 0;
    }
    int Create(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) override;
    int GetForegroundColour(int i) const { return (i >= 0 && i < 16) ? (m_ucPalette[i] & 7) : 0; }
    int GetBackgroundColour(int i) const { return (i >= 0 && i < 16) ? ((m_ucPalette[i] >> 3) & 7) : 0; }

protected:
    uint8_t m_ucPalette[16] = {};
};

// One-byte record: b0 & 0x3F blanks.
class CKivMcsRepeatSpacesField : public CKivMcsField {
    KIV_DECLARE_RUNTIME(CKivMcsRepeatSpacesField)
public:
    int Create(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) override;
    void InitializeAttributes() override;
};

// SFS definition records (types 241-245): a text that names an indicator.
class CKivMcsDefinitionField : public CKivMcsField {
    KIV_DECLARE_RUNTIME(CKivMcsDefinitionField)
public:
    CKivMcsDefinitionField() {
        m_bRuntimeField = 0;
        m_bPlaced = 0;
    }
    int Create(CBuffer& buf, _tagMCSFIELDINFO* state, int advance) override;
    const BasicSafeString& GetData() const { return m_sData; }

protected:
    BasicSafeString m_sData;
};

class CKivMcsOutputIndicatorField : public CKivMcsDefinitionField {
    KIV_DECLARE_RUNTIME(CKivMcsOutputIndicatorField)
};
class CKivMcsInputIndicatorField : public CKivMcsDefinitionField {
    KIV_DECLARE_RUNTIME(CKivMcsInputIndicatorField)
};
class CKivMcsErrorIndicatorField : public CKivMcsDefinitionField {
    KIV_DECLARE_RUNTIME(CKivMcsErrorIndicatorField)
};
class CKivMcsBidirectionalNonDisplayField : public CKivMcsDefinitionField {
    KIV_DECLARE_RUNTIME(CKivMcsBidirectionalNonDisplayField)
};
class CKivMcsInputOnlyNonDisplayField : public CKivMcsDefinitionField {
    KIV_DECLARE_RUNTIME(CKivMcsInputOnlyNonDisplayField)
};

// Walks the field-record stream that starts at the read position (the
// header already read): every record is read, then each is handed to `visit`
// in stream order and deleted at the end of the walk.
//
// `visit` takes the record as std::unique_ptr<CKivMcsField>& and may keep it
// by releasing it.  An unknown type code ends the walk with the reader's
// exception (after the log line of `source`, with the caller's `line`, so
// that the line names the file the source names), as does a record that
// runs past the bytes; either once the records read before it have been
// handed on.
//
// A walk is held to the screen its header declares (McsScreen), and to
// cm_nMaxRecords records in all: a record placed past the screen, more
// placed records than the screen has cells, or more records than the cap end
// the walk with the reader's exception before any record is handed on,
// after a log line that names the format.  Repeats that re-read one another
// can make a few hundred bytes place tens of thousands of fields, or never
// end; reading to the end first makes such a stream cost the bare records
// alone, not the fields built from them (most of the work of a read).
struct McsStreamWalk {
    static const int cm_nMaxRecords = 65536;
    template <class Visit>
    static void Run(CBuffer& buf, const CKivMcsFormatHdr& hdr, _tagMCSFIELDINFO& state,
                    const char* source, int line, Visit visit);
};

// The screen a definition declares: Rows rows from its start row on and
// Columns columns (each at most 255; a header that gives no rows or no
// columns counts as the terminal's 24 or 80, as the page takes a format
// without columns as 80 wide).  A placed record (IsPlaced) with a length
// starts on one of its cells; zero-length records take no cell (they may
// stand past the last column, or on the row after the last), but every
// placed record counts, and a walk places at most as many records as the
// screen has cells.  A format drawn on its screen never comes near either
// bound; fields that run on past the last column are left as they are.
class McsScreen {
public:
    explicit McsScreen(const CKivMcsFormatHdr& hdr);
    // Takes the next record the walk has read; one that breaks a bound ends
    // the walk (McsRead::Refuse).
    void Place(const CKivMcsField& rec, const char* source, int line);

private:
    const CKivMcsFormatHdr& m_hdr;
    int m_nRows, m_nColumns, m_nStartRow;
    long m_nPlaced = 0;
};

// The help block of a definition, read by the stand-alone reader.
class CKivMcsHelpField {
public:
    explicit CKivMcsHelpField(CBuffer& buf);
    int GetRow() const { return m_ucRow + 1; }
    int GetColumn() const { return m_ucColumn + 1; }
    int GetLength() const { return m_ucLength; }
    const BasicSafeString& GetHelpId() const { return m_sHelpId; }
    // Stored 1-based values as read.
    uint8_t m_ucRow = 0;
    uint8_t m_ucColumn = 0;
    uint8_t m_ucLength = 0;
    BasicSafeString m_sHelpId;
};

class CKivMcsHelp {
public:
    explicit CKivMcsHelp(CBuffer& buf);
    ~CKivMcsHelp();
    CKivMcsHelp(const CKivMcsHelp&) = delete;
    CKivMcsHelp& operator=(const CKivMcsHelp&) = delete;

    uint8_t m_ucKeys[3] = {0, 0, 0};     // system, screen, field help keys
    BasicSafeString m_sSystemHelpId;
    BasicSafeString m_sScreenHelpId;
    uint8_t m_ucRect[4] = {0, 0, 0, 0};  // top, left, bottom, right (1-based)
    uint8_t m_ucFrameAttr = 0;
    uint8_t m_ucTextAttr = 0;
    CKivMcsHelpField** m_pEntries = nullptr;
    int m_nEntries = 0;
};

// Stand-alone reader of a definition that keeps the screen's runtime
// records (no caller in the system).
class CKivMcsFormat : public CKivMcsFormatHdr {
public:
    CKivMcsFormat(CBuffer& buf, int unused);
    ~CKivMcsFormat() override;
    CKivMcsFormat(const CKivMcsFormat&) = delete;
    CKivMcsFormat& operator=(const CKivMcsFormat&) = delete;

    void LoadHelpFromBuffer(CBuffer& buf);
    int FieldIndexFromPosition(const CPoint& pt) const;
    bool GetHelpKeys(unsigned char& system, unsigned char& screen, unsigned char& field) const;
    BasicSafeString GetSystemHelpId() const;
    BasicSafeString GetScreenHelpId() const;
    BasicSafeString GetFieldHelpId(CPoint& pt, int& length) const;

    int GetFieldCount() const { return m_nFields; }
    const CKivMcsField* GetField(int i) const { return (i >= 0 && i < m_nFields) ? m_pFields[i] : nullptr; }

private:
    CKivMcsField** m_pFields = nullptr;
    int m_nFields = 0;
    int m_nLastDataRow = 0;
    int m_nLastDataColumn = 0;
    int m_nLastDataLength = 0;
    CKivMcsHelp* m_pHelp = nullptr;
};

// --- template body -------------------------------------------------------

template <class Visit>
void McsStreamWalk::Run(CBuffer& buf, const CKivMcsFormatHdr& hdr, _tagMCSFIELDINFO& state,
                        const char* source, int line, Visit visit) {
    std::vector<std::unique_ptr<CKivMcsField>> records;
    auto handOn = [&records, &visit] {
        for (auto& rec : records)
            visit(rec);
    };
    state = _tagMCSFIELDINFO::ForStream(hdr, buf);
    McsScreen screen(hdr);
    const int end = state.streamStart + hdr.m_usFormatSize;
    while (buf.GetOffset() < end) {
        if ((int)records.size() == cm_nMaxRecords)
            McsRead::Refuse(hdr, "has more than " + std::to_string(cm_nMaxRecords) +
                                     " field records (repeats that re-read one another)",
                            source, line);
        std::unique_ptr<CKivMcsField> rec;
        try {
            rec.reset(CKivMcsField::ConstructFromBuffer(buf, &state));
        } catch (...) {
            handOn();
            throw;
        }
        if (!rec) {
            handOn();
            McsRead::Fail(source, line);
        }
        screen.Place(*rec, source, line);
        records.push_back(std::move(rec));
    }
    handOn();
}

#endif
