// Drawable fields of a converted screen format: headings, run-time tokens,
// security markers, data and numeric input fields and error-message areas,
// each with its 0-based position, length, attributes and colour.
//
// CKivLYTDrawableField::CreateField turns one MCS field record into a
// drawable field (or records what the record means for the whole format and
// returns none).  The factory keeps class-wide state between the records of
// one definition; ResetReadingState starts a new definition.  One definition
// is read at a time in a process.
//
// The page writer and the MCS record writer extend the family through the
// virtual operations WriteHtml (with GenerateHtmlTypeField) and
// SaveIntoBuffer / DoSaveIntoBuffer: their bodies live in source files of
// their own (FieldHtml.cpp, FieldRecordWriter.cpp).
#ifndef KIV_LYT_DRAWABLE_FIELD_H
#define KIV_LYT_DRAWABLE_FIELD_H

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "KivLYTEditMask.h"
#include "KivObject.h"
#include "ZwBuffer.h"
#include "ZwName.h"

// Pointers and references to these types are enough for the declarations below, so the record and
// format headers stay out of every file that includes this one. A source file that uses their
// members must include those headers itself.
class CKivMcsField;
class CKivMcsHeadingTextField;
class CKivMcsSpecialField;
class CKivMcsLogicalFieldBeginField;
class CKivMcsRpgSfsIndicatorField;
class CKivLYTFormat;
class CKivLYTFormatHdrPeeker;
class CKivLYTFormatSaver;
class CKivLYTDrawableFieldMeta;

// The run-time tokens that special fields show.
extern const char* const g_sS_MMDDYY_S;
extern const char* const g_sS_DDMMMYY_S;
extern const char* const g_sS_YYMMDD_S;
extern const char* const g_sS_HHMM_S;
extern const char* const g_sS_USERID_S;
extern const char* const g_sS_TID_S;
extern const char* const g_sS_FRMTID_S;
extern const char* const g_sS_TRANID_S;

// Field ids: a signed 32-bit value, -1 undefined; and the sequence that
// hands them out (the first id is 0; the counter wraps past the maximum).
class CKivCountId {
public:
    // A default-built id is -1 and therefore undefined. The value sorts as a signed number, so an
    // undefined id comes before 0 and all other valid ids. CKivLYTFldSetOrder relies on this order
    // to separate fields that start at the same row and column.
    class Id_t {
    public:
        Id_t() {}
        explicit Id_t(int32_t v) : m_v(v) {}
        bool IsUndefined() const { return m_v == -1; }
        void SetUndefined() { m_v = -1; }
        int32_t GetValue() const { return m_v; }
        bool operator==(const Id_t& o) const { return m_v == o.m_v; }
        bool operator!=(const Id_t& o) const { return m_v != o.m_v; }
        bool operator<(const Id_t& o) const { return m_v < o.m_v; }
        operator BasicSafeString() const;
        Id_t& operator=(const BasicSafeString& s);

    private:
        int32_t m_v = -1;
    };

    Id_t Next();

private:
    // Starts undefined at -1, so one step up gives the first id, 0.
    Id_t m_counter;
};

// An MCS colour 0-15, or 255 for undefined.
class CKivLYTColor {
public:
    CKivLYTColor() {}
    // Not explicit, so a plain number can be passed wherever a colour is taken. Anything above 15
    // collapses to 255: 7 stays 7, while 16 becomes undefined. A negative int also ends up
    // undefined, because it converts to a very large unsigned value before the test.
    CKivLYTColor(unsigned int c) : m_c(c > 15 ? 255 : (uint8_t)c) {}
    bool IsUndefined() const { return m_c == 255; }
    bool operator==(const CKivLYTColor& o) const { return m_c == o.m_c; }
    bool operator!=(const CKivLYTColor& o) const { return m_c != o.m_c; }
    uint8_t GetMcsColor() const { return m_c; }
    static uint32_t RgbColorFromMcsColor(int colour);

private:
    uint8_t m_c = 255;
};

// One SFS indicator definition attached to a field.
class CKivLYTSFSIndicatorData {
public:
    // The bit-fields carry no initialisers of their own, so this list has to clear each of them; a
    // flag added below must be added here too, or it starts with an arbitrary value. The two byte
    // members are set at their declarations.
    CKivLYTSFSIndicatorData()
        : m_bModifyColour(0), m_bSetCursorPosition(0), m_bSetProtection(0), m_bDisplayOff(0),
          m_bBlankWhenBlank(0), m_bNotIndicator(0) {}
    explicit CKivLYTSFSIndicatorData(const CKivMcsRpgSfsIndicatorField& rec);
    // The caller owns the result. A memberwise copy is enough because the class holds plain values
    // and no pointers; a pointer member would make clones share its target.
    CKivLYTSFSIndicatorData* Clone() const { return new CKivLYTSFSIndicatorData(*this); }
    bool operator==(const CKivLYTSFSIndicatorData& o) const;
    uint8_t GetIndicFlagsByte() const;

    uint8_t m_ucIndicator = 0;
    uint8_t m_ucColour = 0;
    // Each flag is one bit wide and keeps just the lowest bit of what is assigned: storing 2 gives
    // 0, not 1. Reduce a masked value to 0 or 1 before assigning it.
    unsigned m_bModifyColour : 1;
    unsigned m_bSetCursorPosition : 1;
    unsigned m_bSetProtection : 1;
    unsigned m_bDisplayOff : 1;
    unsigned m_bBlankWhenBlank : 1;
    unsigned m_bNotIndicator : 1;
};

// Owned pointers to indicator definitions; copies hold clones.
class VectorOfSFSIndDataPtrs_t : public std::vector<CKivLYTSFSIndicatorData*> {
public:
    VectorOfSFSIndDataPtrs_t() {}
    // Starts from an empty base vector and leaves the work to the assignment, which appends
    // clones. Copying the base instead would put the same pointers into both vectors, and both
    // destructors would then delete them. As assignment appends, a target that already has entries
    // keeps them in front of the new ones.
    VectorOfSFSIndDataPtrs_t(const VectorOfSFSIndDataPtrs_t& o) : std::vector<CKivLYTSFSIndicatorData*>() { *this = o; }
    // Ownership lives in this class alone. The inherited erase, clear and pop_back drop pointers
    // without deleting them, and std::vector has no virtual destructor, so an object of this class
    // must not be deleted through a pointer to its base.
    ~VectorOfSFSIndDataPtrs_t() { DeleteAllObjects(); }
    // Appends clones of o's entries.
    VectorOfSFSIndDataPtrs_t& operator=(const VectorOfSFSIndDataPtrs_t& o);
    void DeleteAllObjects();
};

// Holds the state common to all field kinds; the derived classes differ through the virtual
// operations. Some of them compute their answer instead of returning the member, so outside code
// should ask GetText, GetColor or GetCobolLength and not assume that they mirror what was stored.
class CKivLYTDrawableField {
public:
    static const CRuntimeClass classCKivLYTDrawableField;
    virtual const CRuntimeClass* GetRuntimeClass() const;
    // Goes through the virtual GetRuntimeClass, so the answer follows the real class of the object
    // even when it is reached through a pointer to the root. A derived field also counts as each
    // of its bases, so code that tells kinds apart has to test the most derived class first.
    bool IsKindOf(const CRuntimeClass* cls) const { return GetRuntimeClass()->IsDerivedFrom(cls); }

    enum HtmlType_t { HtmlTypeDefault = 0, HtmlTypeFull = 5, HtmlTypeLimited = 10 };

    // The record may be null: CKivLYTSFSErrorField is built without one.
    CKivLYTDrawableField(CKivMcsField* mcsField, CKivLYTFormat* format);
    // Takes a non-const reference, so a const field cannot be copied this way. Use Clone, which is
    // const and also keeps the derived class.
    CKivLYTDrawableField(CKivLYTDrawableField& other);
    virtual ~CKivLYTDrawableField();

    // Virtual operations in slot order.
    virtual CKivLYTDrawableField* Clone() const;
    // The derived classes declare assignments from their own type, which are new virtual functions
    // and not overrides of this one. An assignment through two root references therefore lands
    // here, whatever the real classes are, and does not reach the derived versions.
    virtual CKivLYTDrawableField& operator=(const CKivLYTDrawableField& o);
    virtual BasicSafeString GetAutomationFieldType() const { return BasicSafeString(); }
    virtual int GetLength() const { return m_nLength; }
    // Equals the shown length unless a class says otherwise. A numeric field answers with the
    // digit count of its mask, so separators make the two lengths differ: "ZZ,ZZ9" has six
    // characters but five digit positions.
    virtual int GetCobolLength() const { return GetLength(); }
    virtual void SetLength(int n) { m_nLength = n; }
    virtual CKivLYTColor GetColor() const;
    virtual CKivLYTColor GetDefaultColor() const;
    virtual void SetColor(CKivLYTColor c) { m_color = c; }
    virtual int GetIndex() const { return 0; }
    virtual int NewFieldSetup() { return 1; }
    // Returned by value because some classes build the text on each call and have no stored string
    // to refer to.
    virtual BasicSafeString GetText() const { return m_sText; }
    virtual void SetText(const char* s);
    // No class declared here overrides this one; what differs between the kinds goes into
    // DoSaveIntoBuffer. Keep that split when adding a kind of field.
    virtual int SaveIntoBuffer(CBuffer& buf);
    virtual int DoSaveIntoBuffer(CBuffer& buf);
    virtual BasicSafeString GetDefaultHtmlClass() const { return BasicSafeString(); }
    virtual void WriteHtml(std::ostream& out, CKivLYTFormatSaver& saver);

    // The factory: a new field for the record (owned by the caller), or none.
    static CKivLYTDrawableField* CreateField(CKivMcsField* mcsField, CKivLYTFormat* format);
    // Starts a new definition: forgets collected indicators and skip flags.
    static void ResetReadingState();

    void Setup(CKivMcsField* mcsField, CKivLYTFormat* format);
    void GenerateNewId();

    // Builds the page piece of this field into out (page writer).
    void GenerateHtmlTypeField(const BasicSafeString& text, const BasicSafeString& style, int length,
                               int dataCount, int detail, int indent, BasicSafeString& out);

    int GetRow() const { return m_nRow; }
    int GetColumn() const { return m_nColumn; }
    int IsProtected() const { return m_bProtected; }
    int IsTabStop() const { return m_bTabStop; }
    int IsBlinking() const { return m_bBlinking; }
    int IsChanged() const { return m_bChanged; }
    int IsNumericBlankWhenBlank() const { return m_bNumericBlankWhenBlank; }
    int IsRuntimeField() const { return m_bRuntimeField; }
    // The test folds any non-zero value to 1 before it reaches the one-bit member. Stored
    // directly, an even value such as 2 would lose its set bit and read back as 0. The two setters
    // below do the same.
    void SetProtected(int b) { m_bProtected = b ? 1 : 0; }
    void SetTabStop(int b) { m_bTabStop = b ? 1 : 0; }
    void SetBlinking(int b) { m_bBlinking = b ? 1 : 0; }
    // Gives null until SetFormat or setup has marked the pointer as set, so callers need a null
    // check. SetFormat marks it as set even for a null argument, and the result is then still
    // null.
    CKivLYTFormat* GetFormat() const { return m_bFormatSet ? m_pFormat : nullptr; }
    void SetFormat(CKivLYTFormat* f) { m_pFormat = f; m_bFormatSet = 1; }
    CKivLYTFormatHdrPeeker* GetFormatHdrPeeker() const;
    CKivLYTDrawableFieldMeta* GetFieldMetaObject() const;
    CKivCountId::Id_t GetId() const { return m_id; }
    // The id is the last part of the sort key of SetOfPointers_t. Do not change it while the field
    // is in such a set. Two fields with the same position and the same id count as equivalent, and
    // inserting the second one returns false.
    void SetId(CKivCountId::Id_t id) { m_id = id; }
    const BasicSafeString& GetHelpId() const { return m_sHelpId; }
    void SetHelpId(const BasicSafeString& id) { m_sHelpId = id; }
    const VectorOfSFSIndDataPtrs_t& GetSFSIndData() const { return m_sfsIndData; }
    void SetSFSIndData(const VectorOfSFSIndDataPtrs_t* data);
    int GetCursorEndPosOffset() const { return m_nCursorEndPosOffset; }
    void SetCursorEndPosOffset(int n) { m_nCursorEndPosOffset = n; }
    int GetHtmlType() const { return m_nHtmlType; }
    // Stored as a plain int and not checked against HtmlType_t.
    void SetHtmlType(int t) { m_nHtmlType = t; }
    // The colour as stored (255 when undefined), without the default.
    CKivLYTColor GetOwnColor() const { return m_color; }

    const BasicSafeString& GetHtmlName() const { return m_sHtmlName; }
    const BasicSafeString& GetHtmlDescription() const { return m_sHtmlDescription; }
    const std::vector<BasicSafeString>& GetHtmlComboBoxValues() const { return m_htmlComboBoxValues; }
    int GetHtmlAutolabel() const { return m_bHtmlAutolabel; }
    // A class name of the field's own wins; otherwise the virtual default is asked on every call.
    // The default is not stored, so it follows later changes of the field, such as its protection.
    BasicSafeString GetHtmlClass() const { return m_sHtmlClass.empty() ? GetDefaultHtmlClass() : m_sHtmlClass; }
    int GetHtmlKeepWithNext() const { return m_bHtmlKeepWithNext; }
    int GetHtmlNewTableCell() const { return m_bHtmlNewTableCell; }
    int GetHtmlBeginDetail() const { return m_bHtmlBeginDetail; }
    int GetHtmlEndDetail() const { return m_bHtmlEndDetail; }
    int GetHtmlPasswordField() const { return m_bHtmlPasswordField; }

    // Editing operations of a format designer.
    int RepositionField(int row, int column) { m_nRow = row; m_nColumn = column; return 1; }
    // Row and column are the leading parts of the sort key of SetOfPointers_t. Moving a field
    // while it is in such a set breaks the order the set searches by, so erase it first, move it,
    // then insert it again. An unchanged row returns 1 without calling RepositionField.
    int SetRow(int row) { return row == m_nRow ? 1 : RepositionField(row, m_nColumn); }
    int SetColumn(int column) { return column == m_nColumn ? 1 : RepositionField(m_nRow, column); }
    int CheckFieldPosition(int row, int column) const;
    uint32_t GetFgRGBColor() const;
    uint32_t GetBgRGBColor() const;

    static const int MaxSavedTextLength = 63;
    static const int MaxSavedSpacesLength = 63;

protected:
    // Stores the text and sets the length from it (non-virtual root form).
    void SetTextRoot(const char* s);

    CKivLYTFormat* m_pFormat = nullptr;
    int32_t m_bFormatSet = 0;
    CKivCountId::Id_t m_id;
    int32_t m_nRow = 0;
    int32_t m_nColumn = 0;
    int32_t m_nLength = 0;
    // These bits have no initialisers, so every constructor has to give them a value before a
    // getter reads them.
    unsigned m_bBlinking : 1;
    unsigned m_bChanged : 1;
    unsigned m_bNumericBlankWhenBlank : 1;
    unsigned m_bRuntimeField : 1;
    unsigned m_bTabStop : 1;
    unsigned m_bProtected : 1;
    CKivLYTColor m_color;
    BasicSafeString m_sText;
    VectorOfSFSIndDataPtrs_t m_sfsIndData;
    BasicSafeString m_sHelpId;
    int32_t m_nCursorEndPosOffset = -1;
    int32_t m_nHtmlType = 0;
    BasicSafeString m_sHtmlName;
    BasicSafeString m_sHtmlDescription;
    std::vector<BasicSafeString> m_htmlComboBoxValues;
    int32_t m_bHtmlAutolabel = 0;
    BasicSafeString m_sHtmlClass;
    int32_t m_bHtmlKeepWithNext = 0;
    // The one HTML flag that starts set: a field begins a new table cell unless something clears
    // this.
    int32_t m_bHtmlNewTableCell = 1;
    int32_t m_bHtmlBeginDetail = 0;
    int32_t m_bHtmlEndDetail = 0;
    int32_t m_bHtmlPasswordField = 0;

    static CKivCountId sm_CountIdSeq;
    // Kept by value, unlike m_sfsIndData, which owns a separate heap object for each entry.
    static std::vector<CKivLYTSFSIndicatorData> sm_StaticSFSIndData;
    // This flag and the two below carry information from one record to a later one. Records must
    // therefore pass through CreateField in the order of the definition, with ResetReadingState
    // before the first, or a leftover flag affects the next format.
    static int sm_bWasMcsSFSIndField;
    static int sm_bShouldClearMcsSFSFlag;
    static int s_bSkipNextField;

private:
    // Neither handler returns a field: what these records say goes into the class-wide state or
    // the format.
    static void OnSfsIndicator(CKivMcsRpgSfsIndicatorField* rec, CKivLYTFormat* format);
    static void OnDefinition(CKivMcsField* rec, CKivLYTFormat* format);
};

// Pastes "class" in front of the name, so CKivLYTDataField gets a static member
// classCKivLYTDataField, which needs a definition in a source file. The macro supplies its own
// final semicolon and leaves the access at public.
#define KIV_LYT_DECLARE_RUNTIME(cls)                 \
public:                                              \
    static const CRuntimeClass class##cls;           \
    const CRuntimeClass* GetRuntimeClass() const override;

// Also the base of special and security fields, so IsKindOf with this class is true for them as
// well. Test for those two before treating a field as a plain heading.
class CKivLYTHeadingTextField : public CKivLYTDrawableField {
    KIV_LYT_DECLARE_RUNTIME(CKivLYTHeadingTextField)
public:
    CKivLYTHeadingTextField(CKivMcsHeadingTextField* rec, CKivLYTFormat* format);
    // A class derived from this one needs its own override; with the inherited one its clone would
    // come back as a plain heading field without the derived members.
    CKivLYTDrawableField* Clone() const override;
    using CKivLYTDrawableField::operator=;
    // Declaring this would hide the inherited assignment from a root reference; the using line
    // above keeps both available. The other field classes repeat the pattern.
    virtual CKivLYTHeadingTextField& operator=(const CKivLYTHeadingTextField& o);
    BasicSafeString GetAutomationFieldType() const override { return "headingtextfield"; }
    int DoSaveIntoBuffer(CBuffer& buf) override;
    BasicSafeString GetDefaultHtmlClass() const override;
    void WriteHtml(std::ostream& out, CKivLYTFormatSaver& saver) override;
};

class CKivLYTSpecialField : public CKivLYTHeadingTextField {
    KIV_LYT_DECLARE_RUNTIME(CKivLYTSpecialField)
public:
    // Counting starts at 1, which leaves 0, the initial m_nSpecialType, free to mean that no type
    // has been set.
    enum SpecialType_t {
        MonthDayYear = 1,
        DayMonthYear = 2,
        YearMonthDay = 3,
        HourMinute = 4,
        UserId = 5,
        TerminalId = 6,
        FormatName = 7,
        TransactionId = 8,
    };

    CKivLYTSpecialField(CKivMcsSpecialField* rec, CKivLYTFormat* format, int type);
    CKivLYTDrawableField* Clone() const override;
    using CKivLYTHeadingTextField::operator=;
    virtual CKivLYTSpecialField& operator=(const CKivLYTSpecialField& o);
    BasicSafeString GetAutomationFieldType() const override { return "specialfield"; }
    // Overridden because the text of a special field is tied to its type: GetSpecialTypeFromText
    // and GetTokenOfType translate between the two.
    void SetText(const char* s) override;
    int DoSaveIntoBuffer(CBuffer& buf) override;
    BasicSafeString GetDefaultHtmlClass() const override { return "SPECIAL"; }
    void WriteHtml(std::ostream& out, CKivLYTFormatSaver& saver) override;

    void SetSpecialType(int t);
    int GetSpecialType() const { return m_nSpecialType; }
    // The token of a type ("" for an unknown one), and the type of a token.
    static const char* GetTokenOfType(int t);
    static int GetSpecialTypeFromText(const char* s);

private:
    void SetTextRaw(const char* s);
    int32_t m_nSpecialType = 0;
};

class CKivLYTSecurityField : public CKivLYTHeadingTextField {
    KIV_LYT_DECLARE_RUNTIME(CKivLYTSecurityField)
public:
    CKivLYTSecurityField(CKivMcsLogicalFieldBeginField* rec, CKivLYTFormat* format);
    CKivLYTDrawableField* Clone() const override;
    using CKivLYTHeadingTextField::operator=;
    virtual CKivLYTSecurityField& operator=(const CKivLYTSecurityField& o);
    BasicSafeString GetAutomationFieldType() const override { return "securityfield"; }
    // Replaces the colour lookup itself and not just the default, so a colour given to SetColor
    // need not be the one returned here. GetOwnColor still gives the stored one.
    CKivLYTColor GetColor() const override;
    void SetText(const char* s) override;
    int DoSaveIntoBuffer(CBuffer& buf) override;

    void SetSecurityLevel(int n);
    void SetMustBeEqual(int f);
    int GetSecurityLevel() const { return m_nSecurityLevel; }
    int GetMustBeEqual() const { return m_bMustBeEqual; }
    void SetSecurityText();
    // "$<n", "$=n" (n below 256) or "$>"; 1 and the outputs set when valid.
    static int ParseSecurityText(const char* text, int* level, int* flag);

private:
    // Starts at 255, the highest level that ParseSecurityText accepts, since it requires a number
    // below 256.
    int32_t m_nSecurityLevel = 255;
    int32_t m_bMustBeEqual = 0;
};

// Common base of input fields and error areas. What GetText returns is made from the type letter
// and is not the field's content; the text to show initially is kept apart in m_sDefaultText.
class CKivLYTDataErrorField : public CKivLYTDrawableField {
    KIV_LYT_DECLARE_RUNTIME(CKivLYTDataErrorField)
public:
    // Numeric is 0 and is the type without a letter of its own, which is why CKivLYTNumericField
    // replaces GetText with its mask.
    enum Type_t { Numeric = 0, UpperCase = 1, AlphaOnly = 2, UpperLower = 3, Error = 4 };

    CKivLYTDataErrorField(CKivMcsField* rec, CKivLYTFormat* format, int type, unsigned char colour,
                          const char* defaultText);
    CKivLYTDrawableField* Clone() const override;
    using CKivLYTDrawableField::operator=;
    virtual CKivLYTDataErrorField& operator=(const CKivLYTDataErrorField& o);
    CKivLYTColor GetDefaultColor() const override;
    int GetIndex() const override { return m_nIndex; }
    BasicSafeString GetText() const override;
    void SetText(const char* s) override;
    int DoSaveIntoBuffer(CBuffer& buf) override;
    void WriteHtml(std::ostream& out, CKivLYTFormatSaver& saver) override;

    int GetType() const { return m_nType; }
    void SetType(int t) { m_nType = t; }
    const BasicSafeString& GetDefaultText() const { return m_sDefaultText; }
    void SetDefaultText(const char* s) { m_sDefaultText = s; }
    int IsInputOnly() const { return m_bInputOnly; }
    void SetInputOnly(int b) { m_bInputOnly = b ? 1 : 0; }
    void SetIndex(int i) { m_nIndex = i; }
    // The letter GetText repeats for the type (0 for numeric fields).
    char GetTypeLetter() const;

protected:
    int32_t m_nType = 0;
    BasicSafeString m_sDefaultText;
    // Has no initialiser, unlike its neighbours, so the constructor must set it.
    unsigned m_bInputOnly : 1;
    int32_t m_nIndex = 0;
};

class CKivLYTDataField : public CKivLYTDataErrorField {
    KIV_LYT_DECLARE_RUNTIME(CKivLYTDataField)
public:
    CKivLYTDataField(CKivMcsField* rec, CKivLYTFormat* format, int type, unsigned char colour,
                     const char* defaultText);
    CKivLYTDrawableField* Clone() const override;
    using CKivLYTDataErrorField::operator=;
    virtual CKivLYTDataField& operator=(const CKivLYTDataField& o);
    BasicSafeString GetAutomationFieldType() const override { return "datafield"; }
    // Decided at each call from the current protection: SetProtected(1) turns DATA_NORMAL into
    // DATA_READONLY at once, unless the field has an HTML class of its own.
    BasicSafeString GetDefaultHtmlClass() const override {
        return IsProtected() ? "DATA_READONLY" : "DATA_NORMAL";
    }
};

// The edit mask is the source of the text and of the COBOL length, while GetLength still returns
// the stored m_nLength. Length and mask therefore have to be changed together, which is why
// SetLength and SetText are overridden here.
class CKivLYTNumericField : public CKivLYTDataField {
    KIV_LYT_DECLARE_RUNTIME(CKivLYTNumericField)
public:
    CKivLYTNumericField(CKivMcsField* rec, CKivLYTFormat* format, const char* mask);
    CKivLYTDrawableField* Clone() const override;
    using CKivLYTDataField::operator=;
    virtual CKivLYTNumericField& operator=(const CKivLYTNumericField& o);
    BasicSafeString GetAutomationFieldType() const override { return "numericfield"; }
    int GetCobolLength() const override { return m_editMask.GetCobolLength(); }
    void SetLength(int n) override;
    BasicSafeString GetText() const override { return m_editMask.GetEditMaskText(); }
    void SetText(const char* s) override;
    int DoSaveIntoBuffer(CBuffer& buf) override;

    void SetEditMask(const char* text);
    BasicSafeString GetEditMaskText() const { return m_editMask.GetEditMaskText(); }
    const CKivLYTEditMask& GetEditMask() const { return m_editMask; }
    // Changes made through this reference show at once in GetText and GetCobolLength but do not
    // touch m_nLength. The caller has to bring the length into line afterwards.
    CKivLYTEditMask& GetEditMaskForChange() { return m_editMask; }

private:
    CKivLYTEditMask m_editMask;
};

class CKivLYTErrorField : public CKivLYTDataErrorField {
    KIV_LYT_DECLARE_RUNTIME(CKivLYTErrorField)
public:
    CKivLYTErrorField(CKivMcsField* rec, CKivLYTFormat* format, unsigned char colour);
    CKivLYTDrawableField* Clone() const override;
    using CKivLYTDataErrorField::operator=;
    virtual CKivLYTErrorField& operator=(const CKivLYTErrorField& o);
    BasicSafeString GetAutomationFieldType() const override { return "errorfield"; }
    BasicSafeString GetDefaultHtmlClass() const override { return "ERROR"; }
};

// The SFS error-indicator area of a format (written by the record writer).
class CKivLYTSFSErrorField : public CKivLYTDrawableField {
    KIV_LYT_DECLARE_RUNTIME(CKivLYTSFSErrorField)
public:
    // Derives straight from the root and not from CKivLYTErrorField, so IsKindOf with the error
    // field class is false for it. There is no record to read, hence the null pointer.
    CKivLYTSFSErrorField(CKivLYTFormat* format) : CKivLYTDrawableField(nullptr, format) {}
    int DoSaveIntoBuffer(CBuffer& buf) override;
};

#endif
