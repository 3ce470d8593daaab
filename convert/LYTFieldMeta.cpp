// Field kinds, names and field-table pictures of drawable fields, and the
// file information of one conversion.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "KivLYTDrawableField.h"
#include "KivLYTFieldMeta.h"
#include "KivLYTFormat.h"

const char* const g_ZatwebT3IExt = ".t3i";
const char* const g_ZatwebHTXExt = ".htx";
const char* const g_TransmitName = "Transmit";
const char* const g_MsgWaitName = "MsgWait";
const char* const g_sFormatFileExt = ".t3z";

namespace {

// A null field gives false, which is why GetType answers Other for null.
bool Is(const CKivLYTDrawableField* f, const CRuntimeClass& cls) { return f && f->IsKindOf(&cls); }

// "<prefix>" and n with at least three digits, zero-filled.
BasicSafeString Numbered(const char* prefix, int n) {
    // Sixteen bytes hold any 32-bit int: at most eleven characters and the terminator.
    char num[16];
    snprintf(num, sizeof num, "%03d", n);
    return BasicSafeString(prefix) + num;
}

// The HTML name with every character that is not a letter or digit
// replaced by `fill`, upper-cased when asked.
BasicSafeString Sanitised(const BasicSafeString& name, char fill, bool upper) {
    BasicSafeString out;
    for (char c : name) {
        // The ctype functions are undefined for negative values, and a char above 127 is negative
        // where char is signed.
        unsigned char u = (unsigned char)c;
        if (!isalnum(u))
            out += fill;
        else
            out += upper ? (char)toupper(u) : c;
    }
    return out;
}

// c when n < 2, else c(n).
BasicSafeString Repeat(char c, int n) {
    // BasicSafeString takes the character first and the count second, the reverse of std::string.
    BasicSafeString s(c, 1u);
    if (n >= 2)
        s += "(" + std::to_string(n) + ")";
    return s;
}

// Runs of four or more equal characters written as c(n).
BasicSafeString Compressed(const BasicSafeString& text) {
    BasicSafeString out;
    for (size_t i = 0; i < text.size();) {
        size_t j = i;
        while (j < text.size() && text[j] == text[i])
            ++j;
        size_t run = j - i;
        // The form c(n) is at least four characters long, so shorter runs would only grow.
        // ZZZZ9.99 becomes Z(4)9.99, while ZZZ9 stays as it is.
        if (run >= 4)
            out += Repeat(text[i], (int)run);
        else
            out += BasicSafeString(text[i], (unsigned)run);
        i = j;
    }
    return out;
}

// Empty text counts as equal, so a caller that goes on to use the first character has to rule out
// empty text beforehand, as GetFieldPicAX9 does.
bool AllEqual(const BasicSafeString& s) {
    for (char c : s)
        if (c != s[0])
            return false;
    return true;
}

const char* const kRuntimeTokens[] = {g_sS_MMDDYY_S, g_sS_DDMMMYY_S, g_sS_YYMMDD_S, g_sS_HHMM_S,
                                       g_sS_USERID_S, g_sS_TID_S,      g_sS_FRMTID_S, g_sS_TRANID_S};

}  // namespace

// --- meta information ----------------------------------------------------------------------

CKivLYTDrawableFieldMeta::FieldType_t CKivLYTDrawableFieldMeta::GetType(const CKivLYTDrawableField* f) {
    if (Is(f, CKivLYTNumericField::classCKivLYTNumericField))
        return Numeric;
    if (Is(f, CKivLYTDataField::classCKivLYTDataField))
        return Data;
    if (Is(f, CKivLYTErrorField::classCKivLYTErrorField))
        return Error;
    if (Is(f, CKivLYTSpecialField::classCKivLYTSpecialField))
        return Special;
    if (Is(f, CKivLYTSecurityField::classCKivLYTSecurityField))
        return Security;
    if (Is(f, CKivLYTHeadingTextField::classCKivLYTHeadingTextField))
        return Heading;
    return Other;
}

// Takes the HTML name if there is one and otherwise builds a name from n: cust-name gives
// cust_name, and an unnamed field with n = 7 gives field_007.
BasicSafeString CKivLYTDrawableFieldMeta::GetFieldNameCStyle(const CKivLYTDrawableField* f, int n) {
    if (f && !f->GetHtmlName().empty())
        return Sanitised(f->GetHtmlName(), '_', false);
    return Numbered("field_", n);
}

// Same choice as in GetFieldNameCStyle, but with hyphens and capitals, since COBOL names take no
// underscore in the classic rules: cust_name gives CUST-NAME.
BasicSafeString CKivLYTDrawableFieldMeta::GetFieldNameCobolStyle(const CKivLYTDrawableField* f, int n) {
    if (f && !f->GetHtmlName().empty())
        return Sanitised(f->GetHtmlName(), '-', true);
    return Numbered("FIELD-", n);
}

// Builds the picture in the mask's own characters, where GetFieldPic reduces it to X, 9, S and V.
// An empty result means that the field gets no picture, which also covers null and HTML type 3.
BasicSafeString CKivLYTDrawableFieldMeta::GetFieldPicAX9(const CKivLYTDrawableField* f) {
    if (!f || f->GetHtmlType() == 3)
        return BasicSafeString();
    BasicSafeString text = f->GetText();
    int len = f->GetLength();
    switch (GetType(f)) {
    case Data: {
        // A field of length 0 has no text and nothing to carry: no picture,
        // so it gets no field-table entry and takes no room in the record.
        if (text.empty())
            return BasicSafeString();
        char c = text[0];
        // These letters share the picture character U; others, such as A and X, pass through. A
        // field of text N and length 3 yields U(3).
        if (strchr("BFGHLNORS", c))
            c = 'U';
        return Repeat(c, len);
    }
    case Numeric: {
        if (len < 1 || text.empty())
            return BasicSafeString();
        // A uniform text needs no mask analysis, so 99999 with length 5 gives 9(5). Here the count
        // comes from the field length, not from the text.
        if (AllEqual(text))
            return Repeat(text[0], len);
        const CKivLYTEditMask& mask = static_cast<const CKivLYTNumericField*>(f)->GetEditMask();
        BasicSafeString pic;
        // The kind of sign is not kept, only that there is one. A Credit mask without currency
        // whose stripped text is ZZZZ9.99 gives SZ(4)9.99.
        if (mask.GetWhenNegative() != CKivLYTEditMask::NoSign)
            pic += "S";
        if (mask.GetFloatingCurrency())
            pic += "$";
        return pic + Compressed(mask.StripEditMaskText());
    }
    default:
        return BasicSafeString();
    }
}

// Null has type Other and so reaches the default branch before anything is read from f.
BasicSafeString CKivLYTDrawableFieldMeta::GetFieldPic(const CKivLYTDrawableField* f) {
    switch (GetType(f)) {
    case Data:
        return "X(" + std::to_string(f->GetLength()) + ")";
    case Numeric: {
        BasicSafeString text = f->GetText();
        if (!text.empty() && (text.find_first_not_of('9') == BasicSafeString::npos ||
                              text.find_first_not_of('Z') == BasicSafeString::npos))
            return "9(" + std::to_string(f->GetLength()) + ")";
        const CKivLYTEditMask& mask = static_cast<const CKivLYTNumericField*>(f)->GetEditMask();
        // The digit count includes the decimals, so they are subtracted: 999.99 has five digits,
        // two of them decimals, and gives 9(3)V9(2), or S9(3)V9(2) with a sign. V is COBOL's
        // implied decimal point, so the point itself takes no room.
        int decimals = mask.GetDecimalPoint();
        int integers = mask.GetNumberOfDigits() - decimals;
        BasicSafeString pic;
        if (mask.GetWhenNegative() != CKivLYTEditMask::NoSign)
            pic += "S";
        if (integers > 0)
            pic += "9(" + std::to_string(integers) + ")";
        if (decimals > 0)
            pic += "V9(" + std::to_string(decimals) + ")";
        return pic;
    }
    default:
        return BasicSafeString();
    }
}

bool CKivLYTDrawableFieldMeta::IsAlphanumericCharacter(char c) {
    // The test of c comes first because strchr also finds the terminating zero and would accept
    // '\0'.
    return c && strchr("ABEFGHLNORSUXabefghlnorsux", c) != nullptr;
}

bool CKivLYTDrawableFieldMeta::IsNumericCharacter(char c) { return c && strchr("92Zz", c) != nullptr; }

// Recognises one letter or digit type followed by a length, such as X(10) for Data with length 10.
// The text is a copy, so the upper-casing does not reach the caller. length may be null; otherwise
// it is 0 whenever the result is Other.
CKivLYTDrawableFieldMeta::FieldType_t CKivLYTDrawableFieldMeta::IsParenLenShortcut(BasicSafeString text,
                                                                                   int* length) {
    if (length)
        *length = 0;
    for (char& c : text)
        c = (char)toupper((unsigned char)c);
    if (text.size() <= 3 || text[1] != '(' || text.back() != ')')
        return Other;
    long n = 0;
    for (size_t i = 2; i + 1 < text.size(); ++i) {
        if (!isdigit((unsigned char)text[i]))
            return Other;
        // Once n has six digits, further digits are still checked but no longer added, which keeps
        // the value far from overflow: X(1234567) gives 123456.
        if (n < 100000)
            n = n * 10 + (text[i] - '0');
    }
    if (n <= 0)
        return Other;
    FieldType_t kind = IsAlphanumericCharacter(text[0]) ? Data : IsNumericCharacter(text[0]) ? Numeric : Other;
    if (kind != Other && length)
        *length = (int)n;
    return kind;
}

// Tries the narrowest forms first and falls back to Heading, which accepts whatever is left. The
// order matters because a text can fit more than one form, and the first match ends the search.
CKivLYTDrawableFieldMeta::FieldType_t CKivLYTDrawableFieldMeta::GetTypeFromText(const char* text) const {
    BasicSafeString s(text);
    FieldType_t kind = IsParenLenShortcut(s, nullptr);
    if (kind != Other)
        return kind;
    if (!s.empty()) {
        static const char kLetters[] = "ABFGHLNORSUX";
        char first = (char)toupper((unsigned char)s[0]);
        // A run of one repeated letter, in either case, is a field, and a single letter is enough:
        // both xxx and A give Data. E is absent from kLetters, so that EEE can give Error.
        bool same = true;
        for (char c : s)
            same = same && toupper((unsigned char)c) == first;
        if (same && strchr(kLetters, first))
            return Data;
        if (same && first == 'E')
            return Error;
    }
    for (const char* token : kRuntimeTokens)
        if (s == token)
            return Special;
    // The mask is a scratch object used only for its verdict. Passing 1 demands paired
    // parentheses, so (999 does not become Numeric.
    CKivLYTEditMask mask;
    if (mask.SetEditMaskText(s.c_str(), 1))
        return Numeric;
    int level = 0, flag = 0;
    if (CKivLYTSecurityField::ParseSecurityText(s.c_str(), &level, &flag))
        return Security;
    return Heading;
}

// Turns X(10) into a new Data field with text X and length 10. The field is not entered in the
// format's list, so it belongs to the caller; text that is no shortcut gives null.
CKivLYTDrawableField* CKivLYTDrawableFieldMeta::ExpandParenLenShortcut(BasicSafeString text) const {
    int length = 0;
    FieldType_t kind = IsParenLenShortcut(text, &length);
    if (kind == Other || length < 1)
        return nullptr;
    CKivLYTDrawableField* f = CreateField(kind, nullptr);
    if (f) {
        f->SetText(BasicSafeString(text[0], 1u).c_str());
        f->SetLength(length);
    }
    return f;
}

// Makes a field of the wanted type, if given a source by cloning it when the type already fits.
// The caller owns the result, which is in no list yet.
CKivLYTDrawableField* CKivLYTDrawableFieldMeta::CreateField(FieldType_t type,
                                                          const CKivLYTDrawableField* from) const {
    if (from && GetType(from) == type)
        return from->Clone();
    CKivLYTDrawableField* f = nullptr;
    switch (type) {
    case Heading: f = new CKivLYTHeadingTextField(nullptr, m_pFormat); break;
    case Data: f = new CKivLYTDataField(nullptr, m_pFormat, CKivLYTDataErrorField::UpperLower, 255, nullptr); break;
    case Error: f = new CKivLYTErrorField(nullptr, m_pFormat, 255); break;
    case Numeric: f = new CKivLYTNumericField(nullptr, m_pFormat, nullptr); break;
    case Special: f = new CKivLYTSpecialField(nullptr, m_pFormat, CKivLYTSpecialField::MonthDayYear); break;
    case Security: f = new CKivLYTSecurityField(nullptr, m_pFormat); break;
    default: return nullptr;
    }
    if (from) {
        // A changed type carries over the id, text, position and indicators; nothing else is
        // copied here, such as the colour. As the id is the same, InsertField assigns a new one
        // unless the source has left the list first.
        f->SetId(from->GetId());
        f->SetText(from->GetText().c_str());
        f->RepositionField(from->GetRow(), from->GetColumn());
        f->SetSFSIndData(&from->GetSFSIndData());
    }
    return f;
}

// --- file information ----------------------------------------------------------------------

BasicSafeString CKivLYTZatwebFilesInfo::GetT3INameExt() const {
    size_t p = m_sT3IPath.find_last_of("/\\");
    return p == BasicSafeString::npos ? m_sT3IPath : BasicSafeString(m_sT3IPath.substr(p + 1));
}

BasicSafeString CKivLYTZatwebFilesInfo::GetT3IName() const {
    size_t p = m_sT3IPath.rfind('/');
    BasicSafeString name = p == BasicSafeString::npos ? m_sT3IPath : BasicSafeString(m_sT3IPath.substr(p + 1));
    // The directory is cut off first, so a dot in it does not count: a.b/menu gives menu. Only the
    // last extension goes, so menu.v2.t3i gives menu.v2.
    size_t dot = name.rfind('.');
    return dot == BasicSafeString::npos ? name : BasicSafeString(name.substr(0, dot));
}

int CKivLYTZatwebFilesInfo::FindFKey(const char* name) const {
    BasicSafeString n(name);
    for (size_t i = 0; i < m_keys.size(); ++i)
        if (m_keys[i]->m_sName == n)
            return (int)i;
    return -1;
}

// The list keeps ownership. The pointer ends with the entry, which is also the case when AddFKey
// replaces the key of that name.
CKivLYTZatwebFilesInfo::FKey_t* CKivLYTZatwebFilesInfo::GetFKey(const char* name) const {
    int i = FindFKey(name);
    return i < 0 ? nullptr : m_keys[(size_t)i];
}

// Replaces a key of the same name; the new one goes to the end and does not take over the old
// position.
void CKivLYTZatwebFilesInfo::AddFKey(const char* name, const FKey_t& key) {
    RemoveFKey(name);
    InsertFKey((unsigned)m_keys.size(), name, key);
}

void CKivLYTZatwebFilesInfo::AddNewFKey(const char* name, const FKey_t& key) {
    if (FindFKey(name) < 0)
        InsertFKey((unsigned)m_keys.size(), name, key);
}

// Stores an owned copy under the given name, whatever name the key carried. A position past the
// end appends. Duplicates are not checked here but in AddFKey and AddNewFKey.
void CKivLYTZatwebFilesInfo::InsertFKey(unsigned int i, const char* name, const FKey_t& key) {
    FKey_t* copy = new FKey_t(key);
    copy->m_sName = name;
    m_keys.insert(m_keys.begin() + (i < m_keys.size() ? i : m_keys.size()), copy);
}

// Later keys move down by one, so an index taken before the call may name another key after it.
void CKivLYTZatwebFilesInfo::RemoveFKey(unsigned int i) {
    if (i >= m_keys.size())
        return;
    delete m_keys[i];
    m_keys.erase(m_keys.begin() + i);
}

void CKivLYTZatwebFilesInfo::RemoveFKey(const char* name) {
    int i = FindFKey(name);
    if (i >= 0)
        RemoveFKey((unsigned)i);
}

void CKivLYTZatwebFilesInfo::RemoveAllFKeys() {
    for (FKey_t* k : m_keys)
        delete k;
    m_keys.clear();
}

// Counterpart of GetFKeyNameFromIdx: Transmit is -1, MsgWait is 0 and F12 is 12. Null and empty
// names count as Transmit. Case is ignored for the two words, and for other names the first
// character is skipped unchecked.
int CKivLYTZatwebFilesInfo::GetFKeyIdxFromName(const char* name) {
    if (!name || !*name || strcasecmp(name, g_TransmitName) == 0)
        return -1;
    if (strcasecmp(name, g_MsgWaitName) == 0)
        return 0;
    return atoi(name + 1);
}

BasicSafeString CKivLYTZatwebFilesInfo::GetFKeyNameFromIdx(int i) {
    if (i == -1)
        return g_TransmitName;
    if (i == 0)
        return g_MsgWaitName;
    return "F" + std::to_string(i);
}

// F3 gives DoFKEY(3) and MsgWait gives DoFKEY(0). Transmit instead submits the object named after
// the file, so for menu.t3i the result is menu.submit().
BasicSafeString CKivLYTZatwebFilesInfo::GetFKeyStringForHTML(BasicSafeString name) const {
    int i = GetFKeyIdxFromName(name.c_str());
    if (i == -1)
        return GetT3IName() + ".submit()";
    return "DoFKEY(" + std::to_string(i) + ")";
}
