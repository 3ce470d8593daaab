// CZwName and CTime bodies.
#include "ZwName.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "ZwBuffer.h"

// ---- CZwName ----

CZwName::CZwName(int width) : m_pData(nullptr), m_nWidth(width < 0 ? 0 : width) {
    // Two bytes more than the width, kept NUL by Reset, so a name that fills its width is still
    // terminated.
    m_pData = new char[static_cast<size_t>(m_nWidth) + 2];
    Reset();
}

// Delegation comes first because the assignment writes into m_pData, which must exist by then.
CZwName::CZwName(const std::string& s, int width) : CZwName(width) { *this = s; }

CZwName::CZwName(const char* s, int width) : CZwName(width) { *this = s; }

CZwName::CZwName(const CZwName& other) : CZwName(other.m_nWidth) {
    // Copies raw bytes, so a NUL-filled name stays NUL-filled and does not become blank-padded.
    memcpy(m_pData, other.m_pData, static_cast<size_t>(m_nWidth));
}

CZwName::~CZwName() { delete[] m_pData; }

CZwName& CZwName::operator=(const CZwName& other) {
    if (this == &other)
        return *this;
    // Takes over the other name's width as well, whereas assigning a text keeps the width. The new
    // array is allocated before the old one goes, so a throw leaves the name intact.
    if (other.m_nWidth != m_nWidth) {
        char* fresh = new char[static_cast<size_t>(other.m_nWidth) + 2];
        delete[] m_pData;
        m_pData = fresh;
        m_nWidth = other.m_nWidth;
    }
    Reset();
    memcpy(m_pData, other.m_pData, static_cast<size_t>(m_nWidth));
    return *this;
}

void CZwName::Assign(const char* s, size_t n) {
    // Clears the old text first, so s must not point into this name. The new text ends at a NUL,
    // at n or at the width, whichever comes first: "ABC" in width 5 becomes "ABC" and two blanks,
    // and a null s gives blanks only.
    Reset();
    if (s) {
        size_t len = strnlen(s, n < static_cast<size_t>(m_nWidth) ? n : m_nWidth);
        memcpy(m_pData, s, len);
    }
    Pad();
}

CZwName& CZwName::operator=(const std::string& s) {
    Assign(s.c_str(), s.size());
    return *this;
}

CZwName& CZwName::operator=(const char* s) {
    Assign(s, static_cast<size_t>(m_nWidth));
    return *this;
}

void CZwName::SetName(const char* s, int n) { Assign(s, n < 0 ? 0 : static_cast<size_t>(n)); }

// Fills with NULs, not blanks; both count as an empty name once stripped.
void CZwName::Reset() { memset(m_pData, 0, static_cast<size_t>(m_nWidth) + 2); }

void CZwName::Pad() {
    size_t len = strnlen(m_pData, static_cast<size_t>(m_nWidth));
    memset(m_pData + len, ' ', static_cast<size_t>(m_nWidth) - len);
}

// Length of a text of at most n characters without its trailing blanks.
static size_t StrippedLength(const char* s, size_t n) {
    size_t len = s ? strnlen(s, n) : 0;
    while (len > 0 && s[len - 1] == ' ')
        --len;
    return len;
}

std::string CZwName::Stripped() const {
    return std::string(m_pData, StrippedLength(m_pData, static_cast<size_t>(m_nWidth)));
}

// Width and trailing blanks do not count: "AB" in width 4 equals "AB" in width 8.
bool operator==(const CZwName& a, const CZwName& b) { return a.Stripped() == b.Stripped(); }

bool operator==(const CZwName& a, const char* s) {
    const char* text = s ? s : "";
    // The text is cut to the width of a before comparing, so a name of width 3 holding "ABC"
    // equals "ABCDEF". A null s compares as an empty text.
    return a.Stripped() ==
           std::string(text, StrippedLength(text, static_cast<size_t>(a.GetSize())));
}

bool operator==(const CZwName& a, const std::string& s) { return a == s.c_str(); }

bool operator!=(const CZwName& a, const std::string& s) { return !(a == s); }

// Compares over the shorter stripped length only.
static int ComparePrefix(const CZwName& a, const CZwName& b) {
    std::string x = a.Stripped(), y = b.Stripped();
    // "AB" against "ABC" gives 0, so neither is < or > the other and >= holds both ways, although
    // == tells them apart. Do not take a tie here for equality.
    size_t n = x.size() < y.size() ? x.size() : y.size();
    return memcmp(x.data(), y.data(), n);
}

bool operator<(const CZwName& a, const CZwName& b) { return ComparePrefix(a, b) < 0; }

bool operator>(const CZwName& a, const CZwName& b) { return ComparePrefix(a, b) > 0; }

bool operator>=(const CZwName& a, const CZwName& b) { return !(a < b); }

CBuffer& operator<<(CBuffer& buffer, const CZwName& name) {
    // Writes the full width, padding included, so the field has a fixed size in the buffer.
    buffer.AddChars(name.GetData(), name.GetSize(), 1);
    return buffer;
}

CBuffer& operator>>(CBuffer& buffer, CZwName& name) {
    // A buffer shorter than the name gives what it has, and SetName pads the rest with blanks. The
    // buffer advances by take even when a NUL ends the text earlier.
    int take = name.GetSize() < buffer.GetLength() ? name.GetSize() : buffer.GetLength();
    name.SetName(take ? buffer.GetBuffer() : "", take);
    buffer.SetOffset(take);
    return buffer;
}

// ---- CTime ----

CTime::CTime(int width) : CZwName(width) {}

// Width 12 holds six fields of two digits each.
CTime::CTime(int year, int month, int day, int hour, int minute, int second) : CZwName(12) {
    SetTime(year, month, day, hour, minute, second);
}

CTime::CTime(const CTime& other) : CZwName(other) {}

CTime& CTime::operator=(const CTime& other) {
    CZwName::operator=(other);
    return *this;
}

void CTime::SetTime(int year, int month, int day, int hour, int minute, int second) {
    if (year >= 2000)
        year -= 2000;
    else if (year >= 1971 && year <= 1999)
        year -= 1900;
    // Each field keeps two digits, so the stamp stays 12 characters even for
    // values (1970, a year past 2099) that need more.
    int v[6] = {year, month, day, hour, minute, second};
    char text[13];
    for (int i = 0; i < 6; ++i) {
        // The remainder keeps the sign of its dividend, so a negative field is turned positive to
        // give valid digits. The year 2024 arrives as 24, and 7 March 2024, 09:05:00 becomes
        // "240307090500".
        int f = v[i] % 100;
        if (f < 0)
            f = -f;
        text[2 * i] = static_cast<char>('0' + f / 10);
        text[2 * i + 1] = static_cast<char>('0' + f % 10);
    }
    text[12] = 0;
    // Goes straight to the base class's text assignment, which cuts or pads the stamp to this
    // name's width.
    CZwName::operator=(text);
}

CTime CTime::GetCurrentTime() {
    time_t now = time(nullptr);
    struct tm t;
    if (now == static_cast<time_t>(-1) || !localtime_r(&now, &t))
        return CTime(0, 0, 0, 0, 0, 0);
    // struct tm counts years from 1900 and months from 0.
    return CTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

CTime CTime::FormatCurrentTime(const char* format, int size) {
    CTime stamp(size < 1 ? 1 : size);
    time_t now = time(nullptr);
    struct tm t;
    if (now == static_cast<time_t>(-1) || !localtime_r(&now, &t) || !format) {
        stamp.SetName("000000000000", stamp.GetSize());
        return stamp;
    }
    // strftime fills at most size - 1 characters; the name stays NUL-filled
    // behind them.
    std::string out(static_cast<size_t>(stamp.GetSize()) + 1, '\0');
    // The size includes the closing NUL, and a result that does not fit returns 0 and leaves the
    // stamp empty: "%H:%M:%S" makes 8 characters and needs a size of 9.
    size_t n = strftime(&out[0], static_cast<size_t>(stamp.GetSize()), format, &t);
    memcpy(stamp.m_pData, out.data(), n);
    return stamp;
}

// ---- CLocalTimeTexts ----

CLocalTimeTexts::CLocalTimeTexts(std::vector<const char*> formats, bool trimBlanks)
    : m_formats(std::move(formats)), m_bTrimBlanks(trimBlanks), m_texts(m_formats.size()) {}

const std::vector<std::string>& CLocalTimeTexts::Now() {
    time_t now = time(nullptr);
    // Within one second the texts are reused. The reference returned is to the member itself, so a
    // call in a later second rewrites what an earlier caller holds.
    if (now == m_shown) return m_texts;
    struct tm local;
    localtime_r(&now, &local);
    for (size_t i = 0; i < m_formats.size(); i++) {
        char text[64];
        // A return of 0 leaves the array's content undefined, so it is emptied before use. That
        // covers an empty result as well as one of more than 63 characters.
        if (strftime(text, sizeof text, m_formats[i], &local) == 0) text[0] = 0;
        std::string& t = m_texts[i];
        t = text;
        while (m_bTrimBlanks && !t.empty() && t.back() == ' ') t.pop_back();
    }
    m_shown = now;
    return m_texts;
}
