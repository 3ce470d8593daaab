// The derived drawable-field classes: headings, run-time tokens, security
// markers, data, numeric and error fields.
#include <cctype>
#include <cstring>

#include "KivLYTDrawableField.h"
#include "KivLYTFormat.h"
#include "KivMcsField.h"

// These tokens are compared as whole strings. $HHMM and $TID have no closing dollar sign, so
// "$TID$" is not recognised.
const char* const g_sS_MMDDYY_S = "$MMDDYY$";
const char* const g_sS_DDMMMYY_S = "$DDMMMYY$";
const char* const g_sS_YYMMDD_S = "$YYMMDD$";
const char* const g_sS_HHMM_S = "$HHMM";
const char* const g_sS_USERID_S = "$USERID$";
const char* const g_sS_TID_S = "$TID";
const char* const g_sS_FRMTID_S = "$FRMTID$";
const char* const g_sS_TRANID_S = "$TRANID$";

// The second argument must be the direct C++ base class: its address is the link by which a class
// record leads to its parent.
#define KIV_LYT_IMPLEMENT_RUNTIME(cls, base)                                                          \
    const CRuntimeClass cls::class##cls = {#cls, (int)sizeof(cls), 0xFFFF, nullptr, &base::class##base, \
                                           nullptr};                                                   \
    const CRuntimeClass* cls::GetRuntimeClass() const { return &class##cls; }

// Special and security fields descend from headings, and numeric fields from data fields, so code
// that tests for the parent kind must expect these as well.
KIV_LYT_IMPLEMENT_RUNTIME(CKivLYTHeadingTextField, CKivLYTDrawableField)
KIV_LYT_IMPLEMENT_RUNTIME(CKivLYTSpecialField, CKivLYTHeadingTextField)
KIV_LYT_IMPLEMENT_RUNTIME(CKivLYTSecurityField, CKivLYTHeadingTextField)
KIV_LYT_IMPLEMENT_RUNTIME(CKivLYTDataErrorField, CKivLYTDrawableField)
KIV_LYT_IMPLEMENT_RUNTIME(CKivLYTDataField, CKivLYTDataErrorField)
KIV_LYT_IMPLEMENT_RUNTIME(CKivLYTNumericField, CKivLYTDataField)
KIV_LYT_IMPLEMENT_RUNTIME(CKivLYTErrorField, CKivLYTDataErrorField)
KIV_LYT_IMPLEMENT_RUNTIME(CKivLYTSFSErrorField, CKivLYTDrawableField)
KIV_LYT_IMPLEMENT_RUNTIME(CKivLYTColorTable, CKivLYTDrawableField)

// Clone: a bare object of the class, then the class's own assignment.
#define KIV_LYT_CLONE(cls, ...)                              \
    CKivLYTDrawableField* cls::Clone() const {               \
        cls* f = new cls(__VA_ARGS__);                       \
        *f = *this;                                          \
        return f;                                            \
    }

KIV_LYT_CLONE(CKivLYTHeadingTextField, nullptr, nullptr)
KIV_LYT_CLONE(CKivLYTSpecialField, nullptr, nullptr, 0)
KIV_LYT_CLONE(CKivLYTSecurityField, nullptr, nullptr)
KIV_LYT_CLONE(CKivLYTDataErrorField, nullptr, nullptr, 0, 255, nullptr)
KIV_LYT_CLONE(CKivLYTDataField, nullptr, nullptr, 0, 255, nullptr)
KIV_LYT_CLONE(CKivLYTNumericField, nullptr, nullptr, nullptr)
KIV_LYT_CLONE(CKivLYTErrorField, nullptr, nullptr, 255)

// --- headings ------------------------------------------------------------------

CKivLYTHeadingTextField::CKivLYTHeadingTextField(CKivMcsHeadingTextField* rec, CKivLYTFormat* format)
    : CKivLYTDrawableField(rec, format) {
    // The text from the record also sets the length, replacing the one Setup read. Without a
    // record nothing supplies the protection, so a new heading is made protected.
    if (rec) {
        BasicSafeString text;
        rec->GetText(text);
        SetTextRoot(text.c_str());
    } else {
        SetProtected(1);
    }
}

CKivLYTHeadingTextField& CKivLYTHeadingTextField::operator=(const CKivLYTHeadingTextField& o) {
    CKivLYTDrawableField::operator=(o);
    // The base assignment leaves the text out, so it is set here.
    SetText(o.GetText().c_str());
    return *this;
}

BasicSafeString CKivLYTHeadingTextField::GetDefaultHtmlClass() const {
    // Type 0, which Setup assigns, takes the default branch and gives HEADING; type 7 gives no
    // class name.
    switch (GetHtmlType()) {
    case 1: return "TITLE";
    case 7: return "";
    case 9: return "XMIT";
    default: return "HEADING";
    }
}

// --- special fields -----------------------------------------------------------------

CKivLYTSpecialField::CKivLYTSpecialField(CKivMcsSpecialField* rec, CKivLYTFormat* format, int type)
    : CKivLYTHeadingTextField(rec, format) {
    // Replaces the text that the heading constructor took from the record with the token, and the
    // length with it: HourMinute gives "$HHMM" and length 5.
    SetSpecialType(type);
}

CKivLYTSpecialField& CKivLYTSpecialField::operator=(const CKivLYTSpecialField& o) {
    CKivLYTHeadingTextField::operator=(o);
    // Done last, so that text and type agree whatever the heading assignment did to them.
    SetSpecialType(o.m_nSpecialType);
    return *this;
}

// A type without a token, such as the 0 passed by Clone, gives an empty text.
const char* CKivLYTSpecialField::GetTokenOfType(int t) {
    switch (t) {
    case MonthDayYear: return g_sS_MMDDYY_S;
    case DayMonthYear: return g_sS_DDMMMYY_S;
    case YearMonthDay: return g_sS_YYMMDD_S;
    case HourMinute: return g_sS_HHMM_S;
    case UserId: return g_sS_USERID_S;
    case TerminalId: return g_sS_TID_S;
    case FormatName: return g_sS_FRMTID_S;
    case TransactionId: return g_sS_TRANID_S;
    default: return "";
    }
}

// Finds the type for a token in upper or lower case and returns 0 when none matches. The loop
// needs the enumerators from MonthDayYear to TransactionId to be consecutive; a new type must lie
// inside that range and have a token in GetTokenOfType.
int CKivLYTSpecialField::GetSpecialTypeFromText(const char* s) {
    BasicSafeString up(s);
    for (char& c : up)
        c = (char)toupper((unsigned char)c);
    for (int t = MonthDayYear; t <= TransactionId; ++t)
        if (up == GetTokenOfType(t))
            return t;
    return 0;
}

void CKivLYTSpecialField::SetSpecialType(int t) {
    m_nSpecialType = t;
    SetTextRaw(GetTokenOfType(t));
}

// Changes the text and length but not m_nSpecialType, so a caller has to keep the two in step, as
// SetSpecialType does.
void CKivLYTSpecialField::SetTextRaw(const char* s) {
    BasicSafeString up(s);
    for (char& c : up)
        c = (char)toupper((unsigned char)c);
    SetTextRoot(up.c_str());
}

// Text that is no token is not stored as given: the type becomes 0 and the text is rewritten from
// that type.
void CKivLYTSpecialField::SetText(const char* s) { SetSpecialType(GetSpecialTypeFromText(s)); }

// --- security fields ------------------------------------------------------------------

CKivLYTSecurityField::CKivLYTSecurityField(CKivMcsLogicalFieldBeginField* rec, CKivLYTFormat* format)
    : CKivLYTHeadingTextField(nullptr, format) {
    // The heading constructor got a null record, because this one is not a heading record and has
    // no heading text to read. The record is therefore applied here, which also attaches waiting
    // indicators once and draws a second id.
    Setup(rec, format);
    if (rec) {
        SetSecurityLevel(rec->GetSecurityLevel());
        // Each setter rebuilds the text, so after this one it reflects both the level and the
        // flag.
        SetMustBeEqual(rec->GetExactSecurity());
    } else {
        // The default marker reads "$<50" and is 4 characters long.
        m_nSecurityLevel = 50;
        m_bMustBeEqual = 0;
        SetSecurityText();
        SetProtected(1);
    }
}

CKivLYTSecurityField& CKivLYTSecurityField::operator=(const CKivLYTSecurityField& o) {
    CKivLYTHeadingTextField::operator=(o);
    SetSecurityLevel(o.m_nSecurityLevel);
    SetMustBeEqual(o.m_bMustBeEqual);
    return *this;
}

void CKivLYTSecurityField::SetSecurityLevel(int n) {
    m_nSecurityLevel = n;
    SetSecurityText();
}

void CKivLYTSecurityField::SetMustBeEqual(int f) {
    m_bMustBeEqual = f;
    SetSecurityText();
}

// Derives the text and length from level and flag, and must run after either changes. Level 50
// gives "$<50", or "$=50" when the level must be equal. From 255 up the text is just "$>", with
// neither number nor flag.
void CKivLYTSecurityField::SetSecurityText() {
    BasicSafeString text = "$";
    if (m_nSecurityLevel < 255) {
        text += m_bMustBeEqual ? "=" : "<";
        text += std::to_string(m_nSecurityLevel);
    } else {
        text += ">";
    }
    SetTextRoot(text.c_str());
    SetLength((int)text.size());
}

// Reads a marker back into level and flag and returns 1 on success. Either output pointer may be
// null, and on failure neither output is written. "$=7" gives level 7 and flag 1; "$>" gives 255
// and 0.
int CKivLYTSecurityField::ParseSecurityText(const char* text, int* level, int* flag) {
    if (!text)
        return 0;
    size_t len = strlen(text);
    if (len >= 2 && text[0] == '$' && text[1] == '>') {
        if (level)
            *level = 255;
        if (flag)
            *flag = 0;
        return 1;
    }
    if (len <= 2 || text[0] != '$' || (text[1] != '<' && text[1] != '='))
        return 0;
    long value = 0;
    // Stopping once the value reaches 256 keeps a long row of digits from overflowing: "$<99999"
    // goes 9, 99, 999 and ends there, to be refused below. 255 still passes.
    for (const char* p = text + 2; isdigit((unsigned char)*p) && value < 256; ++p)
        value = value * 10 + (*p - '0');
    if (value >= 256)
        return 0;
    if (level)
        *level = (int)value;
    if (flag)
        *flag = text[1] == '=' ? 1 : 0;
    return 1;
}

void CKivLYTSecurityField::SetText(const char* s) {
    // The outputs start from the current values. Text that cannot be parsed leaves them as they
    // were, and the marker is rebuilt from them, so the entered text is never stored directly.
    int level = m_nSecurityLevel, flag = m_bMustBeEqual;
    if (ParseSecurityText(s, &level, &flag)) {
        m_nSecurityLevel = level;
        m_bMustBeEqual = flag;
    }
    SetSecurityText();
}

// Ignores m_color: a marker takes the heading colour of the format, or 1 without a header, so
// setting a colour on it does not change the result.
CKivLYTColor CKivLYTSecurityField::GetColor() const {
    CKivLYTFormatHdrPeeker* hdr = GetFormatHdrPeeker();
    return hdr ? CKivLYTColor(hdr->GetHeadingIntensity()) : CKivLYTColor(1);
}

// --- data and error fields ------------------------------------------------------------

CKivLYTDataErrorField::CKivLYTDataErrorField(CKivMcsField* rec, CKivLYTFormat* format, int type,
                                             unsigned char colour, const char* defaultText)
    : CKivLYTDrawableField(rec, format), m_bInputOnly(0) {
    // A field made without a record starts as an unprotected tab stop of length 5.
    if (!rec) {
        SetLength(5);
        SetProtected(0);
        SetBlinking(0);
        SetTabStop(1);
    } else {
        SetProtected(rec->IsProtected());
        SetBlinking(rec->IsBlinking());
        SetTabStop(rec->IsTabStop());
        // Only data records have the input-only flag. The kind test guards the cast, and error
        // records keep the 0 from the initialiser.
        if (rec->IsKindOf(&CKivMcsDataField::classCKivMcsDataField))
            m_bInputOnly = static_cast<CKivMcsDataField*>(rec)->IsInputOnly() ? 1 : 0;
        m_nIndex = rec->GetFieldIndex();
    }
    m_nType = type;
    m_sDefaultText = defaultText;
    // 255 stands for no colour given and leaves the one from Setup in place.
    if (colour < 255)
        SetColor(colour);
}

CKivLYTDataErrorField& CKivLYTDataErrorField::operator=(const CKivLYTDataErrorField& o) {
    CKivLYTDrawableField::operator=(o);
    m_nType = o.m_nType;
    m_sDefaultText = o.m_sDefaultText;
    return *this;
}

// Used while no colour is set: error fields follow the error intensity of the header, the other
// types its data intensity.
CKivLYTColor CKivLYTDataErrorField::GetDefaultColor() const {
    CKivLYTFormatHdrPeeker* hdr = GetFormatHdrPeeker();
    if (!hdr)
        return CKivLYTColor(2);
    return CKivLYTColor(m_nType == Error ? hdr->GetErrorIntensity() : hdr->GetDataIntensity());
}

// Gives the letter that fills the field's displayed text, or 0 for types such as Numeric that have
// none. An upper-case field shows its colour by letter, for example B for colour 4, unless the
// format is a colour format; then it is U.
char CKivLYTDataErrorField::GetTypeLetter() const {
    switch (m_nType) {
    case UpperCase: {
        CKivLYTFormat* f = GetFormat();
        if (f && f->GetColorFormat())
            return 'U';
        static const char byColour[] = "SOULBRFGH";   // colour 2 has no letter of its own
        // Unsigned, so a negative colour becomes a large number and fails the range test below
        // instead of indexing before the table.
        unsigned c = GetColor().GetMcsColor();
        return c < 9 ? byColour[c] : 'U';
    }
    case AlphaOnly: return 'A';
    case UpperLower: return 'X';
    case Error: return 'E';
    default: return 0;
    }
}

// The text is generated, not stored: an AlphaOnly field of length 5 reads "AAAAA". A negative
// length is taken as 0, since as an unsigned count it would be huge. Types without a letter return
// the stored text.
BasicSafeString CKivLYTDataErrorField::GetText() const {
    char letter = GetTypeLetter();
    if (!letter)
        return CKivLYTDrawableField::GetText();
    return BasicSafeString(letter, (unsigned)(GetLength() > 0 ? GetLength() : 0));
}

// The reverse of GetText: derives type, colour and length from a run of one repeated letter, in
// either case. "BBBB" gives an upper-case field of colour 4 and length 4. Mixed characters, or one
// with no meaning here, give Numeric. Empty text gives AlphaOnly with length 0.
void CKivLYTDataErrorField::SetText(const char* s) {
    BasicSafeString text(s);
    char letter = text.empty() ? 'a' : (char)tolower((unsigned char)text[0]);
    for (char c : text)
        if (tolower((unsigned char)c) != letter)
            letter = 0;
    // The two tables run in parallel and undo the table in GetTypeLetter, so they must be changed
    // together. Here n selects colour 2, which is displayed as U.
    static const char kColourLetters[] = "bfghlnors";
    static const int kColours[] = {4, 6, 7, 8, 3, 2, 1, 5, 0};
    int type = Numeric;
    switch (letter) {
    case 'a': type = AlphaOnly; break;
    case 'x': type = UpperLower; break;
    case 'e': type = Error; break;
    case 'u': type = UpperCase; break;
    default:
        // Needed because strchr also finds the terminator: a letter of 0 would give index 9, one
        // past the end of kColours.
        if (letter) {
            const char* hit = strchr(kColourLetters, letter);
            if (hit) {
                type = UpperCase;
                CKivLYTFormat* f = GetFormat();
                if (!(f && f->GetColorFormat()))
                    SetColor(kColours[hit - kColourLetters]);
            }
        }
        break;
    }
    m_nType = type;
    // For Numeric the length is left alone; CKivLYTNumericField::SetText sets it afterwards
    // through the mask.
    if (type != Numeric)
        SetLength((int)text.size());
}

CKivLYTDataField::CKivLYTDataField(CKivMcsField* rec, CKivLYTFormat* format, int type, unsigned char colour,
                                   const char* defaultText)
    : CKivLYTDataErrorField(rec, format, type, colour, defaultText) {}

CKivLYTDataField& CKivLYTDataField::operator=(const CKivLYTDataField& o) {
    CKivLYTDataErrorField::operator=(o);
    return *this;
}

CKivLYTErrorField::CKivLYTErrorField(CKivMcsField* rec, CKivLYTFormat* format, unsigned char colour)
    : CKivLYTDataErrorField(rec, format, Error, colour, "") {}

CKivLYTErrorField& CKivLYTErrorField::operator=(const CKivLYTErrorField& o) {
    CKivLYTDataErrorField::operator=(o);
    return *this;
}

// --- numeric fields ----------------------------------------------------------------------

CKivLYTNumericField::CKivLYTNumericField(CKivMcsField* rec, CKivLYTFormat* format, const char* mask)
    : CKivLYTDataField(rec, format, Numeric, 255, nullptr) {
    // A record without digits (length 0) takes no bytes of the screen data, as
    // a data field of length 0; only a field made without a record gets the
    // default mask.
    if (!mask || !*mask) {
        SetEditMask(rec ? "" : "99999");
        return;
    }
    SetEditMask(mask);
    // The options below come from the record, so a field without one has only its mask.
    if (!rec)
        return;
    // Set before the edited test, as it applies to numeric records of each kind.
    if (rec->IsNumericBlankWhenBlank())
        m_editMask.SetBlankWhenBlank(1);
    if (rec->IsKindOf(&CKivMcsNumericEditedField::classCKivMcsNumericEditedField)) {
        CKivMcsNumericEditedField* ed = static_cast<CKivMcsNumericEditedField*>(rec);
        m_editMask.SetDecimalPoint(ed->GetDecimalPlaces());
        if (ed->IsFloatingCurrencySymbol())
            m_editMask.SetFloatingCurrency(1);
        // A sign type not listed here leaves the mask's handling of negative values as it is.
        switch (ed->GetSignType()) {
        case 16: m_editMask.SetWhenNegative(CKivLYTEditMask::LeadingMinus); break;
        case 32: m_editMask.SetWhenNegative(CKivLYTEditMask::TrailingMinus); break;
        case 48: m_editMask.SetWhenNegative(CKivLYTEditMask::Parentheses); break;
        case 64: m_editMask.SetWhenNegative(CKivLYTEditMask::Credit); break;
        case 80: m_editMask.SetWhenNegative(CKivLYTEditMask::Debit); break;
        default: break;
        }
    }
}

CKivLYTNumericField& CKivLYTNumericField::operator=(const CKivLYTNumericField& o) {
    CKivLYTDataField::operator=(o);
    // The base assignment copies the length without calling SetLength, so the old mask is
    // untouched until it is replaced here as a whole.
    m_editMask = o.m_editMask;
    return *this;
}

// The length is set first because SetLength may rewrite a simple mask; in the other order it would
// act on the new text. A null text counts as length 0.
void CKivLYTNumericField::SetEditMask(const char* text) {
    SetLength((int)strlen(text ? text : ""));
    m_editMask.SetEditMaskText(text, 0);
}

// Keeps a simple mask as long as the field by repeating its first character: "999" becomes "99999"
// for length 5. An empty mask is filled with 9, and a negative length gives an empty one. Other
// masks stay unchanged, because their layout cannot be stretched this way.
void CKivLYTNumericField::SetLength(int n) {
    CKivLYTDrawableField::SetLength(n);
    if (m_editMask.IsSimpleEditMask()) {
        BasicSafeString stripped = m_editMask.StripEditMaskText();
        char c = stripped.empty() ? '9' : stripped[0];
        m_editMask.SetStrippedText(BasicSafeString(c, (unsigned)(n > 0 ? n : 0)));
    }
}

void CKivLYTNumericField::SetText(const char* s) {
    // Classifies the text first: "99999" matches no letter, so the type is Numeric and the length
    // is still the old one. SetEditMask then stores the mask and sets the length to 5.
    CKivLYTDataErrorField::SetText(s);
    SetEditMask(s);
}
