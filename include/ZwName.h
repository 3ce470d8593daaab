// Fixed-width names, time stamps and null-safe strings.
#ifndef ZW_NAME_H
#define ZW_NAME_H

#include <ctime>
#include <string>
#include <vector>

class CBuffer;

// A fixed-width, blank-padded name (LOCAP and screen names are 8 wide,
// terminal ids 4).  After any assignment the first width characters hold
// the text followed by blanks and a NUL follows them.  Comparisons ignore
// trailing blanks.  operator< compares over the shorter stripped length
// only, so it is no strict ordering: never use a CZwName as a map key.
class CZwName {
public:
    explicit CZwName(int width);
    CZwName(const std::string& s, int width);
    CZwName(const char* s, int width);
    CZwName(const CZwName& other);
    ~CZwName();

    CZwName& operator=(const CZwName& other);
    CZwName& operator=(const std::string& s);
    CZwName& operator=(const char* s);
    void SetName(const char* s, int n);

    void Reset();   // every character NUL
    void Pad();     // blanks from the first NUL up to the width

    const char* GetData() const { return m_pData; }
    operator char const*() const { return m_pData; }
    int GetSize() const { return m_nWidth; }

    // The name without its trailing blanks (stopped at a NUL).
    std::string Stripped() const;

protected:
    void Assign(const char* s, size_t n);

    char* m_pData;
    int m_nWidth;
};

bool operator==(const CZwName& a, const CZwName& b);
bool operator==(const CZwName& a, const char* s);
bool operator==(const CZwName& a, const std::string& s);
bool operator!=(const CZwName& a, const std::string& s);
bool operator<(const CZwName& a, const CZwName& b);
bool operator>(const CZwName& a, const CZwName& b);
bool operator>=(const CZwName& a, const CZwName& b);

// Exactly width bytes, as stored.
CBuffer& operator<<(CBuffer& buffer, const CZwName& name);
// Up to width bytes (stopped at a NUL), padded; advances by width.
CBuffer& operator>>(CBuffer& buffer, CZwName& name);

// A 12-character time stamp YYMMDDhhmmss.
class CTime : public CZwName {
public:
    explicit CTime(int width = 12);
    CTime(int year, int month, int day, int hour, int minute, int second);
    CTime(const CTime& other);
    CTime& operator=(const CTime& other);

    void SetTime(int year, int month, int day, int hour, int minute, int second);

    static CTime GetCurrentTime();
    // Local time now formatted with strftime into at most size-1
    // characters (NUL-filled, not blank-padded).
    static CTime FormatCurrentTime(const char* format, int size);
};

// The local time now as texts, one per strftime format (up to 63
// characters each, trailing blanks removed when asked), formatted again only
// when the second has changed: a request fills two pages, and a busy worker
// many in one second.  The formats must outlive the object.
class CLocalTimeTexts {
public:
    CLocalTimeTexts(std::vector<const char*> formats, bool trimBlanks);
    const std::vector<std::string>& Now();

private:
    std::vector<const char*> m_formats;
    bool m_bTrimBlanks;
    time_t m_shown = -1;
    std::vector<std::string> m_texts;
};

// A standard string in which a null text pointer counts as empty.
template <class S>
class BasicSafeStringT : public S {
public:
    typedef typename S::value_type char_type;

    BasicSafeStringT() {}
    BasicSafeStringT(const BasicSafeStringT& s) : S(s) {}
    BasicSafeStringT(const S& s) : S(s) {}
    BasicSafeStringT(const char_type* p) : S(p ? p : "") {}
    BasicSafeStringT(const char_type* p, size_t n) : S(p ? p : "", p ? n : 0) {}
    BasicSafeStringT(char_type c, unsigned int n) : S(n, c) {}
    BasicSafeStringT(unsigned int n, char_type c) : S(n, c) {}

    BasicSafeStringT& operator=(const BasicSafeStringT& s) {
        S::operator=(s);
        return *this;
    }
    BasicSafeStringT& operator=(const S& s) {
        S::operator=(s);
        return *this;
    }
    BasicSafeStringT& operator=(const char_type* p) {
        if (p)
            S::operator=(p);
        else
            S::clear();
        return *this;
    }
    BasicSafeStringT& operator=(char_type c) {
        S::operator=(c);
        return *this;
    }
    BasicSafeStringT& operator+=(const char_type* p) {
        if (p)
            S::operator+=(p);
        return *this;
    }
    BasicSafeStringT& operator+=(char_type c) {
        S::operator+=(c);
        return *this;
    }
    BasicSafeStringT& operator+=(const S& s) {
        S::operator+=(s);
        return *this;
    }
};

typedef BasicSafeStringT<std::string> BasicSafeString;

#endif
