// Field meta information of a converted format: the kind of a drawable
// field, its page and field-table name and its field-table picture.  One
// meta object belongs to each format read.
//
// CKivLYTZatwebFilesInfo holds the paths of the two files of one conversion
// (field table and page template) and the page's function-key map.
#ifndef KIV_LYT_FIELD_META_H
#define KIV_LYT_FIELD_META_H

#include <cstddef>
#include <vector>

#include "ZwName.h"

class CKivLYTFormat;
class CKivLYTDrawableField;

// File extensions of a converted format and the two named function keys.
extern const char* const g_ZatwebT3IExt;   // ".t3i"
extern const char* const g_ZatwebHTXExt;   // ".htx"
extern const char* const g_TransmitName;   // "Transmit"
extern const char* const g_MsgWaitName;    // "MsgWait"
extern const char* const g_sFormatFileExt; // ".t3z", by convention only

class CKivLYTDrawableFieldMeta {
public:
    enum FieldType_t { Other = 0, Heading = 1, Data = 2, Error = 3, Numeric = 4, Special = 5, Security = 6 };

    explicit CKivLYTDrawableFieldMeta(CKivLYTFormat* format) : m_pFormat(format) {}
    CKivLYTFormat* GetFormat() const { return m_pFormat; }

    // Kind of a field by its class (numeric before data); 0 for none.
    static FieldType_t GetType(const CKivLYTDrawableField* field);
    // The field's name in the page and the field table: its HTML name made
    // C-safe, else "field_" and n with at least three digits.
    static BasicSafeString GetFieldNameCStyle(const CKivLYTDrawableField* field, int n);
    // The field-table picture of a data or numeric field (A(8), U, 9(5),
    // SZ(5)9.99, $ZZ,ZZ9); empty for every other field.
    static BasicSafeString GetFieldPicAX9(const CKivLYTDrawableField* field);

    // Operations of the format designer.
    static BasicSafeString GetFieldNameCobolStyle(const CKivLYTDrawableField* field, int n);
    static BasicSafeString GetFieldPic(const CKivLYTDrawableField* field);
    FieldType_t GetTypeFromText(const char* text) const;
    static FieldType_t IsParenLenShortcut(BasicSafeString text, int* length);
    CKivLYTDrawableField* ExpandParenLenShortcut(BasicSafeString text) const;
    // A new field of the kind (owned by the caller), or from's clone when
    // from already is of that kind; from's id, text, position and SFS
    // indicators carry over.
    CKivLYTDrawableField* CreateField(FieldType_t type, const CKivLYTDrawableField* from) const;
    static bool IsAlphanumericCharacter(char c);
    static bool IsNumericCharacter(char c);

private:
    CKivLYTFormat* m_pFormat;
};

class CKivLYTZatwebFilesInfo {
public:
    struct FKey_t {
        BasicSafeString m_sLabel;
        BasicSafeString m_sToolTip;
        BasicSafeString m_sName;
    };
    typedef size_t FKeyMapPos_t;

    CKivLYTZatwebFilesInfo() {}
    CKivLYTZatwebFilesInfo(const CKivLYTZatwebFilesInfo&) = delete;
    CKivLYTZatwebFilesInfo& operator=(const CKivLYTZatwebFilesInfo&) = delete;
    virtual ~CKivLYTZatwebFilesInfo() { RemoveAllFKeys(); }

    void SetT3IPath(const BasicSafeString& p) { m_sT3IPath = p; }
    const BasicSafeString& GetT3IPath() const { return m_sT3IPath; }
    void SetHTXPath(const BasicSafeString& p) { m_sHTXPath = p; }
    const BasicSafeString& GetHTXPath() const { return m_sHTXPath; }
    // The T3I path after its last slash or backslash.
    BasicSafeString GetT3INameExt() const;
    // The T3I path after its last "/", cut before its last ".".
    BasicSafeString GetT3IName() const;

    int GetFKeyMapSize() const { return (int)m_keys.size(); }
    FKeyMapPos_t FKeyMapStartPos() const { return 0; }
    bool FKeyMapIsPosAtEnd(FKeyMapPos_t& p) const { return p >= m_keys.size(); }
    bool FKeyMapNextPos(FKeyMapPos_t& p) const { ++p; return FKeyMapIsPosAtEnd(p); }
    BasicSafeString GetLabelFromPos(FKeyMapPos_t& p) const { return m_keys[p]->m_sLabel; }
    BasicSafeString GetToolTipFromPos(FKeyMapPos_t& p) const { return m_keys[p]->m_sToolTip; }
    BasicSafeString GetNameFromPos(FKeyMapPos_t& p) const { return m_keys[p]->m_sName; }
    FKey_t* GetFKey(unsigned int i) const { return i < m_keys.size() ? m_keys[i] : nullptr; }
    FKey_t* GetFKey(const char* name) const;
    void AddFKey(const char* name, const FKey_t& key);
    // Appends a named copy only when no entry has that name.
    void AddNewFKey(const char* name, const FKey_t& key);
    void InsertFKey(unsigned int i, const char* name, const FKey_t& key);
    void RemoveFKey(unsigned int i);
    void RemoveFKey(const char* name);
    void RemoveAllFKeys();

    static int GetFKeyIdxFromName(const char* name);
    static BasicSafeString GetFKeyNameFromIdx(int i);
    BasicSafeString GetFKeyStringForHTML(BasicSafeString name) const;

private:
    int FindFKey(const char* name) const;

    BasicSafeString m_sT3IPath;
    BasicSafeString m_sHTXPath;
    BasicSafeString m_sUnused1;
    BasicSafeString m_sUnused2;
    std::vector<FKey_t*> m_keys;
};

#endif
