// Edit masks of numeric fields.
#include "KivLYTEditMask.h"

#include <cctype>

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool EndsWith(const std::string& s, const char* tail) {
    std::string t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}
}

// Splits the text into a bare mask plus sign and currency settings, then normalises its digits and
// decimals. A return of 0 means the text is no valid mask, yet the cleaned text stays stored, with
// '?' in place of each unsupported character.
int CKivLYTEditMask::SetEditMaskText(const char* text, int parenthesesMustPair) {
    m_sMask = text;
    if (m_sMask.empty())
        return 0;
    size_t b = 0, e = m_sMask.size();
    while (e > b && IsBlank(m_sMask[e - 1]))
        --e;
    while (b < e && IsBlank(m_sMask[b]))
        ++b;
    m_sMask = m_sMask.substr(b, e - b);
    for (char& c : m_sMask)
        c = (char)toupper((unsigned char)c);
    if (m_sMask.empty()) {
        m_bFloatingCurrency = 0;
        m_eWhenNegative = NoSign;
        m_nDecimalPoint = 0;
        return 0;
    }

    const std::string& t = m_sMask;
    const size_t len = t.size();
    m_bFloatingCurrency = 0;
    m_eWhenNegative = NoSign;
    // p is the index after a leading '$' and q the index after a leading sign, so both $-99 and
    // -$99 are understood: in -$99 q is 1 and t[1] is '$'. Later tests override earlier ones, so
    // -99CR ends as Credit.
    size_t p = 0, q = 0;
    if (t[0] == '$') {
        m_bFloatingCurrency = 1;
        p = 1;
    }
    if (len > 1) {
        if (p < len && t[p] == '-') {
            m_eWhenNegative = LeadingMinus;
            q = p + 1;
        }
        if (t[len - 1] == '-')
            m_eWhenNegative = TrailingMinus;
        if ((p < len && t[p] == '(') || t[len - 1] == ')') {
            m_eWhenNegative = Parentheses;
            q = p + 1;
        }
        if (EndsWith(t, "CR"))
            m_eWhenNegative = Credit;
        if (EndsWith(t, "DB"))
            m_eWhenNegative = Debit;
        if (q < len && t[q] == '$')
            m_bFloatingCurrency = 1;
    }
    bool valid = true;
    // Rejects (999 but accepts (999). Without this test one parenthesis is enough to select
    // Parentheses.
    if (parenthesesMustPair) {
        bool open = p < len && t[p] == '(';
        bool close = t[len - 1] == ')';
        if (open != close)
            valid = false;
    }

    // t refers to m_sMask, so this call shortens t while len keeps the old length. The tests on
    // leading and trailing marks have to come before it.
    DoStripEditMaskText();

    bool anyDigit = false;
    for (char& c : m_sMask) {
        if (!IsEditMaskCharacter(c)) {
            c = '?';
            valid = false;
        } else if (IsEditMaskDigitCharacter(c)) {
            anyDigit = true;
        }
    }
    if (valid && !anyDigit)
        valid = false;

    // The digit found decides the flag, and SetBlankWhenBlank then makes the digits uniform: with
    // the flag set, a single 9 clears it and turns each 2 into a 9.
    if (m_bBlankWhenBlank && m_sMask.find('9') != std::string::npos)
        SetBlankWhenBlank(0);
    else if (!m_bBlankWhenBlank && m_sMask.find('2') != std::string::npos)
        SetBlankWhenBlank(1);

    // For ZZ9.99 n is 2. SetDecimalPoint rebuilds the mask from its last point on, so a point with
    // no 9 or 2 directly after it is dropped and 999. becomes 999.
    int n = 0;
    size_t dot = m_sMask.rfind('.');
    if (dot != std::string::npos) {
        for (size_t i = dot + 1; i < m_sMask.size() && (m_sMask[i] == '2' || m_sMask[i] == '9'); ++i)
            ++n;
        if (n > GetMaxDecPoint())
            n = GetMaxDecPoint();
    }
    SetDecimalPoint(n);
    return valid ? 1 : 0;
}

void CKivLYTEditMask::DoStripEditMaskText() {
    std::string& s = m_sMask;
    auto dropFront = [&s](char c) {
        if (!s.empty() && s.front() == c)
            s.erase(0, 1);
    };
    auto dropBack = [&s](char c) {
        if (!s.empty() && s.back() == c)
            s.pop_back();
    };
    dropFront('$');
    dropFront('-');
    dropBack('-');
    dropFront('(');
    dropBack(')');
    if (s.size() > 2 && EndsWith(s, "CR"))
        s.resize(s.size() - 2);
    if (s.size() > 2 && EndsWith(s, "DB"))
        s.resize(s.size() - 2);
    // In -$99 the '$' comes to the front only once the minus is gone, hence this second removal.
    dropFront('$');
}

bool CKivLYTEditMask::IsSimpleEditMask() const {
    if (m_sMask.empty() || !IsEditMaskDigitCharacter(m_sMask[0]))
        return false;
    return m_sMask.find_first_not_of(m_sMask[0]) == std::string::npos;
}

void CKivLYTEditMask::SetDecimalPoint(int n) {
    m_nDecimalPoint = n < 0 ? 0 : n;
    size_t dot = m_sMask.rfind('.');
    if (dot != std::string::npos)
        m_sMask.resize(dot);
    if (m_nDecimalPoint > 0) {
        m_sMask += '.';
        m_sMask.append((size_t)m_nDecimalPoint, GetCurrentDigitType());
    }
}

void CKivLYTEditMask::SetBlankWhenBlank(int b) {
    m_bBlankWhenBlank = b;
    for (char& c : m_sMask) {
        if (b && c == '9')
            c = '2';
        else if (!b && c == '2')
            c = '9';
    }
}

int CKivLYTEditMask::GetNumberOfDigits() const {
    int n = 0;
    for (char c : m_sMask)
        if (IsEditMaskDigitCharacter(c))
            ++n;
    return n;
}

// The sign is added after the '$' and so stands outside it, as in ($99). For saving, blanks of the
// same width replace the sign, which keeps the length unchanged.
BasicSafeString CKivLYTEditMask::Decorated(bool forSave) const {
    BasicSafeString s = m_sMask;
    if (m_bFloatingCurrency)
        s = "$" + s;
    switch (m_eWhenNegative) {
    case LeadingMinus: s = (forSave ? " " : "-") + s; break;
    case TrailingMinus: s += forSave ? " " : "-"; break;
    case Credit: s += forSave ? "  " : "CR"; break;
    case Debit: s += forSave ? "  " : "DB"; break;
    case Parentheses: s = (forSave ? " " : "(") + s + (forSave ? " " : ")"); break;
    case NoSign: break;
    }
    return s;
}
