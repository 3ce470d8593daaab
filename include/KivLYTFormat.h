// A converted screen format: the definition's header, the drawable fields in
// the order their records came, the SFS indicator records, the help
// settings, the colour table, the page options chosen by the converter and
// the FCC-modification level.
//
// ReadFromBuffer reads one MCS screen-format definition (see KivMcsField.h).
// Every definition starts from the same state: the SFS indicator records,
// colour table and help settings are reset, and so is the field factory's
// class-wide state, so a conversion never depends on the ones before it.
// A definition the reader cannot read ends ReadFromBuffer with the reader's
// exception (the int 0).
#ifndef KIV_LYT_FORMAT_H
#define KIV_LYT_FORMAT_H

#include <cstdint>
#include <set>
#include <vector>

#include "KivLYTCollections.h"
#include "KivLYTDrawableField.h"
#include "KivMcsField.h"

// Holds one screen format in memory between the MCS reader that fills it and the code that draws,
// edits or saves it. ReadFromBuffer starts the data path: the header lands in a
// CKivLYTFormatHdrPeeker, the drawable fields in a list, and the palette and help settings in
// members held by value. The queries and designer operations then work on that list by index, by
// id or by screen position. The header steers the rest: its colour flag decides whether callers
// see the palette at all. The header pointer starts out null, so code that may run before a header
// is in place has to test it.
class CKivLYTFormat;
class CKivMcsDefineColoursField;
class CKivLYTDrawableFieldMeta;

// 0 none, 1 limited, 2 full.
typedef int FccModsLevel;

// Gives names to the raw header bytes that the base class holds. Each inline setter changes just
// its own byte, word or bit, without a range check and without adjusting related header values.
class CKivLYTFormatHdrPeeker : public CKivMcsFormatHdr {
public:
    explicit CKivLYTFormatHdrPeeker(CKivLYTFormat* format);   // the default header
    CKivLYTFormatHdrPeeker(CBuffer& buf, CKivLYTFormat* format);
    // The caller owns the new object. The copy keeps the same m_pFormat pointer, so both headers
    // refer to one format and the format itself is not duplicated.
    CKivLYTFormatHdrPeeker* Clone() const { return new CKivLYTFormatHdrPeeker(*this); }

    const BasicSafeString& GetName() const { return m_sName; }
    unsigned char GetRows() const { return m_ucRows; }
    void SetRows(unsigned char v) { m_ucRows = v; }
    unsigned char GetColumns() const { return m_ucColumns; }
    void SetColumns(unsigned char v) { m_ucColumns = v; }
    // m_ucFlags starts at header byte 28, so index 3 is byte 31; the cursor-end row and column
    // follow at bytes 32 and 33.
    unsigned char GetStartRow() const { return m_ucFlags[3]; }
    bool SetStartRow(unsigned char r);
    unsigned char GetCursorEndRow() const { return m_ucFlags[4]; }
    bool SetCursorEndRow(unsigned char r);
    unsigned char GetCursorEndColumn() const { return m_ucFlags[5]; }
    bool SetCursorEndColumn(unsigned char c);
    unsigned short GetFormatSize() const { return m_usFormatSize; }
    // The four intensities are header bytes 40 to 43, in the order heading, data, negative, error.
    // The setters below must keep to the same indexes.
    unsigned char GetHeadingIntensity() const { return m_ucIntensity[0]; }
    unsigned char GetDataIntensity() const { return m_ucIntensity[1]; }
    unsigned char GetNegativeIntensity() const { return m_ucIntensity[2]; }
    unsigned char GetErrorIntensity() const { return m_ucIntensity[3]; }
    void SetHeadingIntensity(unsigned char v) { m_ucIntensity[0] = v; }
    void SetDataIntensity(unsigned char v) { m_ucIntensity[1] = v; }
    void SetNegativeIntensity(unsigned char v) { m_ucIntensity[2] = v; }
    void SetErrorIntensity(unsigned char v) { m_ucIntensity[3] = v; }
    bool GetColorFormat() const { return IsColorFormat(); }
    // Tests bit 0x40 of the first flag byte. The comparison with 0 turns the masked value, 0x40 or
    // 0, into a plain bool.
    bool GetAllDataUnprotected() const { return (m_ucFlags[0] & FlagAllDataUnprotected) != 0; }
    void SetAllDataUnprotected(int b) { SetFlag(FlagAllDataUnprotected, b); }
    void SetEraseScreen(int b) { SetFlag(FlagEraseScreen, b); }
    void SetProceedDataWithTab(int b) { SetFlag(FlagProceedDataWithTab, b); }
    // This flag sits in the second flag byte but has the value 0x20, the same as the colour flag
    // in the first. SetFlag therefore must not be used for it: it would switch the colour format
    // instead.
    bool GetSFSEmulationFormat() const { return IsSfsEmulationFormat(); }
    void SetType(unsigned char t) { m_ucFlags[2] = t; }
    void SetDpsLength(unsigned short v) { m_usDpsLength = v; }
    void SetSFSIndicators(unsigned char v) { m_ucSFSIndicators = v; }
    // The counts and byte totals here are stored header values, not sums taken from the field
    // list. Code that changes the fields cannot expect these getters to notice.
    unsigned short GetOutputCount() const { return m_usOutputCount; }
    unsigned short GetInputCount() const { return m_usInputCount; }
    unsigned short GetDataBytes() const { return m_usDataBytes; }
    unsigned short GetErrorBytes() const { return m_usErrorBytes; }
    void SetOutputCount(unsigned short v) { m_usOutputCount = v; }
    void SetInputCount(unsigned short v) { m_usInputCount = v; }
    void SetDataBytes(unsigned short v) { m_usDataBytes = v; }
    void SetErrorBytes(unsigned short v) { m_usErrorBytes = v; }
    CKivLYTFormat* GetFormat() const { return m_pFormat; }

private:
    // Works on the first flag byte alone and leaves its other bits as they are; any non-zero value
    // of on sets the bit. With the byte at 0x41, clearing 0x40 gives 0x41 & ~0x40 = 0x01, so the
    // erase-screen bit survives.
    void SetFlag(uint8_t bit, int on) { m_ucFlags[0] = on ? (m_ucFlags[0] | bit) : (m_ucFlags[0] & ~bit); }
    // Not owned: destroying the header leaves the format alone. The format must outlive any use of
    // this pointer.
    CKivLYTFormat* m_pFormat;
};

// Plain settings with no link between them: storing a key, rectangle or help id does not turn
// m_bHelpPresent on, so the flag has to be set separately.
class CKivLYTHelp {
public:
    int m_bHelpPresent = 0;
    CRect m_rect;
    int m_nSystemHelpFKey = 1;
    int m_nScreenHelpFKey = 2;
    int m_nFieldHelpFKey = 3;
    unsigned int m_uFrameAttr = 0;
    unsigned int m_uTextAttr = 0;
    BasicSafeString m_sSystemHelpId;
    BasicSafeString m_sScreenHelpId;

    int GetHelpPresent() const { return m_bHelpPresent; }
    void SetHelpPresent(int b) { m_bHelpPresent = b; }
    void SetHelpRect(const CRect& r) { m_rect = r; }
    void SetSystemHelpFKey(int k) { m_nSystemHelpFKey = k; }
    void SetScreenHelpFKey(int k) { m_nScreenHelpFKey = k; }
    void SetFieldHelpFKey(int k) { m_nFieldHelpFKey = k; }
    void SetHelpFrameAttr(unsigned int a) { m_uFrameAttr = a; }
    void SetHelpTextAttr(unsigned int a) { m_uTextAttr = a; }
    void SetSystemHelpId(const BasicSafeString& s) { m_sSystemHelpId = s; }
    void SetScreenHelpId(const BasicSafeString& s) { m_sScreenHelpId = s; }
};

// Palette of a colour format: 16 foreground colours, then 16 background ones.
class CKivLYTColorTable : public CKivLYTDrawableField {
    KIV_LYT_DECLARE_RUNTIME(CKivLYTColorTable)
public:
    explicit CKivLYTColorTable(const CKivMcsDefineColoursField* palette = nullptr);
    ~CKivLYTColorTable() override {}
    using CKivLYTDrawableField::operator=;
    // The base assignments brought in above cannot stand in for this class's own copy assignment,
    // so it is declared separately; the base overloads stay callable beside it.
    CKivLYTColorTable& operator=(const CKivLYTColorTable& o);
    BasicSafeString GetAutomationFieldType() const override { return BasicSafeString(); }
    // Appends 0, 31, 0 and one byte per colour; returns 19.
    int DoSaveIntoBuffer(CBuffer& buf) override;

    // Must agree with the bound in Valid and the size of both colour arrays. If one of them grows,
    // all of them have to.
    static int GetColorTableSize() { return 16; }
    // An index outside 0 to 15 yields a default-constructed colour, so the arrays are never read
    // past their end; the setters ignore such an index silently.
    CKivLYTColor GetFgColor(int i) const { return Valid(i) ? m_fg[i] : CKivLYTColor(); }
    CKivLYTColor GetBgColor(int i) const { return Valid(i) ? m_bg[i] : CKivLYTColor(); }
    void SetFgColor(int i, const CKivLYTColor& c) { if (Valid(i)) m_fg[i] = c; }
    void SetBgColor(int i, const CKivLYTColor& c) { if (Valid(i)) m_bg[i] = c; }
    // From a palette record; without one every colour is 7 on 0.
    void Setup(const CKivMcsDefineColoursField* palette);
    // Goes through GetFgColor, so a bad index converts the default colour and needs no check of
    // its own.
    uint32_t GetRgbFgColor(int i) const { return CKivLYTColor::RgbColorFromMcsColor(GetFgColor(i).GetMcsColor()); }
    uint32_t GetRgbBgColor(int i) const { return CKivLYTColor::RgbColorFromMcsColor(GetBgColor(i).GetMcsColor()); }
    static BasicSafeString GetColorDescr(int i) { return (i >= 0 && i < 16) ? "some color..." : ""; }

private:
    static bool Valid(int i) { return i >= 0 && i < 16; }
    // The two arrays run in parallel: entry i of each together makes up palette colour i.
    CKivLYTColor m_fg[16];
    CKivLYTColor m_bg[16];
};

class CKivLYTFormat {
public:
    struct SFSErrIndData_t {
        int m_nIndicator = 0;   // the indicator character; defined when not 0
        int m_nRow = 0;
        int m_bRepeat = 0;
    };
    struct SFSNonDispIndData_t {
        BasicSafeString m_sIndicator;   // defined when not empty
        int m_bBidirectional = 1;
    };
    // The choice is stored as a plain int, and SetZatwebFileHTMLType accepts any number, so
    // callers must keep to these three values.
    enum HtmlContentsType_t { RowTables = 0, AbsolutePositions = 1, SimpleTable = 2 };

    CKivLYTFormat();
    explicit CKivLYTFormat(CBuffer& buf);
    virtual ~CKivLYTFormat();
    // A memberwise copy would share the raw header, field and meta pointers between two formats,
    // and the header's back pointer would still name the first one.
    CKivLYTFormat(const CKivLYTFormat&) = delete;
    CKivLYTFormat& operator=(const CKivLYTFormat&) = delete;

    void ReadFromBuffer(CBuffer& buf);
    void ReadHelpDataFromBuffer(CBuffer& buf);
    void ClearFormat();

    // Null while no header is in place. Otherwise this is the live header, so a setter called
    // through it changes the format at once, including what GetColorTable returns.
    CKivLYTFormatHdrPeeker* GetHdrPeeker() const { return m_pHdr; }
    int GetFieldCount() const { return (int)m_fields.size(); }
    // Any index outside the list gives null: with three fields, 0 to 2 are valid while -1 and 3
    // return null.
    CKivLYTDrawableField* GetFieldByIdx(int i) const {
        return (i >= 0 && i < GetFieldCount()) ? m_fields[i] : nullptr;
    }
    const BasicSafeString& GetFormatName() const { return m_sFormatName; }
    void SetFormatName(const BasicSafeString& name);
    bool GetColorFormat() const { return m_pHdr && m_pHdr->GetColorFormat(); }
    // The palette member exists in every format, but it is handed out only while the header's
    // colour flag is set; callers must handle null. The pointer leads into this object, so it must
    // not be deleted.
    CKivLYTColorTable* GetColorTable() { return GetColorFormat() ? &m_colorTable : nullptr; }
    // Returned by value: changing the result does not touch the format until it is passed back to
    // SetSFSErrIndData. The non-display data works the same way.
    SFSErrIndData_t GetSFSErrIndData() const { return m_sfsErrInd; }
    void SetSFSErrIndData(const SFSErrIndData_t& d) { m_sfsErrInd = d; }
    SFSNonDispIndData_t GetSFSNonDispIndData() const { return m_sfsNonDispInd; }
    void SetSFSNonDispIndData(const SFSNonDispIndData_t& d) { m_sfsNonDispInd = d; }
    std::set<uint8_t> GetSFSOutputInds() const;
    CKivLYTHelp& GetHelpData() { return m_help; }
    const CKivLYTHelp& GetHelpDataConst() const { return m_help; }
    CKivLYTDrawableFieldMeta* GetFieldMetaObject() const { return m_pMeta; }
    // The left edge is fixed at 0, so the page width comes to right + 1: a right edge of 79 gives
    // 80 columns.
    int GetFormatLeft() const { return 0; }
    int GetFormatTop() const;
    int GetFormatRight() const;
    int GetFormatBottom() const;
    // Columns of the page: right - left + 1, or 80 when that is not positive
    // (no header, or a header with no columns).
    int GetFormatWidth() const;
    int GetTotalLengthOfDataFields() const;
    void SetFccModsStyle(FccModsLevel level) { m_nFccModsLevel = level; }
    FccModsLevel GetFccModsStyle() const { return m_nFccModsLevel; }
    void SetZatwebFileHTMLType(int t) { m_nHtmlContentsType = t; }
    int GetZatwebFileHTMLType() const { return m_nHtmlContentsType; }
    void SetHtmlUseStyleSheet(int b) { m_bUseStyleSheet = b; }
    int GetHtmlUseStyleSheet() const { return m_bUseStyleSheet; }
    void SetHtmlStyleSheetPath(const char* p) { m_sStyleSheetPath = p; }
    const BasicSafeString& GetHtmlStyleSheetPath() const { return m_sStyleSheetPath; }

    // Position queries; rows and columns 0-based.  A field covers a
    // position on its row from its column up to column + length - 1.
    CKivLYTDrawableField* GetNextFieldFromPos(int row, int column) const;
    // By the coverage rule above, a field at column 10 with length 5 covers columns 10 to 14, so
    // column 15 is already outside it. MCS records count rows and columns from 1, so positions
    // taken from them need converting first.
    CKivLYTDrawableField* GetFieldFromPos(int row, int column) const;
    CKivCountId::Id_t GetNextFieldIdFromPos(int row, int column) const;
    CKivCountId::Id_t GetFieldIdFromPos(int row, int column) const;
    CKivLYTDrawableField* GetNextUnprotectedFieldFromPos(int row, int column) const;
    CKivLYTDrawableField* GetField(CKivCountId::Id_t id) const;
    // An index is a place in the list and can shift when fields are inserted or removed. Keep the
    // id, not the index, across such changes.
    CKivCountId::Id_t GetFieldIdByIdx(int i) const;
    void SetCursorEndPos(int row, int column);

    // Format designer operations.
    int GetHelpPresent() const { return m_help.GetHelpPresent(); }
    // Changes the same flag that GetHelpData exposes, so the two routes cannot disagree.
    void SetHelpPresent(int b) { m_help.SetHelpPresent(b); }
    int GetFieldIdx(CKivCountId::Id_t id) const;
    bool IsMyField(const CKivLYTDrawableField* f) const;
    CKivLYTDrawableField* GetPrevFieldFromPos(int row, int column) const;
    CKivCountId::Id_t GetPrevFieldIdFromPos(int row, int column) const;
    CKivCountId::Id_t GetFieldIdFromExactPos(int row, int column) const;
    CKivCountId::Id_t GetFieldId(const CKivLYTDrawableField* f) const;
    int GetFieldLength(CKivCountId::Id_t id) const;
    int GetFieldColumn(CKivCountId::Id_t id) const;
    int GetFieldRow(CKivCountId::Id_t id) const;
    CRect GetCharCellBoundRect() const;
    bool IsAllUnprotectedWithTab() const;
    bool IsAllDataUnprotected() const;
    CPoint GetFirstUnprotectedPos() const;
    void GetFieldsInRectangle(const CRect& r, CKivLYT::SetOfPointers_t& out) const;
    void GetSetOfIdsFromSetOfPtrs(const CKivLYT::SetOfPointers_t& in, CKivLYT::SetOfIds_t& out) const;
    void GetSetOfPtrsFromSetOfIds(const CKivLYT::SetOfIds_t& in, CKivLYT::SetOfPointers_t& out) const;
    CKivLYTDrawableField* RemoveFieldByIdx(int i);
    CKivLYTDrawableField* RemoveField(CKivCountId::Id_t id);
    void RemoveFields(const CKivLYT::SetOfPointers_t& set);
    void RemoveFields(const CKivLYT::SetOfIds_t& set);
    void InsertField(CKivLYTDrawableField* f);
    void InsertFields(const CKivLYT::SetOfPointers_t& set);

private:
    void ResetDefinitionState();
    void ClearDefaultColors();

    CKivLYTFormatHdrPeeker* m_pHdr = nullptr;
    // Raw pointers: erasing an entry or clearing the vector does not delete the field it points
    // to.
    std::vector<CKivLYTDrawableField*> m_fields;
    SFSErrIndData_t m_sfsErrInd;
    SFSNonDispIndData_t m_sfsNonDispInd;
    CKivLYTHelp m_help;
    BasicSafeString m_sFormatName;
    CKivLYTColorTable m_colorTable;
    // The type is only forward declared here. A source file that calls into the object or deletes
    // it needs the full definition first, since deleting an incomplete type can skip its
    // destructor.
    CKivLYTDrawableFieldMeta* m_pMeta = nullptr;
    int m_nHtmlContentsType = SimpleTable;
    int m_bUseStyleSheet = 0;
    BasicSafeString m_sStyleSheetPath;
    FccModsLevel m_nFccModsLevel = 0;
};

#endif
