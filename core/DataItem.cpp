// Data records: items with COBOL-style pictures over a CBuffer.
#include "DataRecord.h"

#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/log.h"
#include "common/numstore.h"

namespace {

// Largest item or record: the largest buffer.
const unsigned int kMaxSize = static_cast<unsigned int>(CBuffer::cm_nMaxCapacity);

// Logs and returns, so the caller must still clamp, return or throw. The line is passed in so that
// the log shows the place of the call.
void Asserted(int line) { logPrintf("%s Line %d Something asserted\n", "DataItem", line); }

// Item names are stored and looked up through this function, which makes lookups ignore case. A
// null name becomes an empty one.
std::string Lower(const char* s) {
    std::string r(s ? s : "");
    for (char& c : r)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return r;
}

bool IsDigitPosition(char c) { return c == '9' || c == 'Z' || c == '2'; }

// The value blank-padded and cut to size ("%-*.*s"): stops at a NUL.
std::string Fit(const std::string& value, unsigned int size) {
    std::string r(value.c_str(), strnlen(value.c_str(), size));
    r.resize(size, ' ');
    return r;
}

// The decimal digits of text, right-aligned in size positions, zero-filled;
// only the last size digits are kept.
std::string RightDigits(const std::string& digits, unsigned int size) {
    // With size 3, "12345" gives "345" and "7" gives "007".
    if (digits.size() >= size)
        return digits.substr(digits.size() - size);
    return std::string(size - digits.size(), '0') + digits;
}

std::string DigitsOf(const std::string& text) {
    std::string r;
    for (char c : text)
        if (isdigit(static_cast<unsigned char>(c)))
            r += c;
    return r;
}

// "%0*u": at least size digits.
std::string ZeroPadded(unsigned int value, unsigned int size) {
    std::string d = std::to_string(value);
    if (d.size() < size)
        d.insert(0, size - d.size(), '0');
    return d;
}

}  // namespace

// Only the first byte of each locale string is used. An empty decimal point leaves the default in
// place, while 0 for the separator or currency means there is none. An item takes this snapshot
// when it is built, so a later locale change does not reach it.
CDataLocale CDataLocale::Current() {
    CDataLocale l;
    const struct lconv* lc = localeconv();
    if (lc) {
        if (lc->decimal_point && lc->decimal_point[0])
            l.decimalPoint = lc->decimal_point[0];
        l.thousandsSep = lc->thousands_sep ? lc->thousands_sep[0] : 0;
        l.currency = lc->currency_symbol ? lc->currency_symbol[0] : 0;
    }
    return l;
}

// ---- CDataItem ----

CDataItem::CDataItem(const char* name, int kind, unsigned int offset, unsigned int size)
    : m_strName(Lower(name)), m_nKind(kind), m_nOffset(offset), m_nSize(size),
      m_nMaxOccurence(1), m_nMaxDefaultOccurence(1), m_locale(CDataLocale::Current()),
      m_pParent(nullptr), m_pNext(nullptr), m_pFirstChild(nullptr) {}

CDataItem::~CDataItem() {}

void CDataItem::SetIndex(unsigned int) {}

void CDataItem::SetDefault(const char* text) {
    if (text)
        m_strDefault = text;
    else
        m_strDefault.clear();
}

// Offsets are relative to the enclosing group, so the parents' offsets are added, plus the
// occurrences before the current one. Indexes start at 1, and 0 also means the first. An item at 2
// in a group at 10 with size 5 and index 3 lies at 2 + 10 + 2 * 5 = 22. The sum is 64-bit and
// capped at kMaxSize.
unsigned int CDataItem::CalculateTotalOffset() const {
    uint64_t total = m_nOffset;
    for (const CGroupItem* g = m_pParent; g; g = g->m_pParent) {
        total += g->m_nOffset;
        if (g->GetIndex() > 1)
            total += static_cast<uint64_t>(g->GetIndex() - 1) * g->m_nSize;
    }
    return total > kMaxSize ? kMaxSize : static_cast<unsigned int>(total);
}

// Turns a last digit that also carries a sign into the plain digit: 'C' and 'L' both give '3'.
// Other characters keep their low four bits, so a blank gives '0'. A low half above 9 gives a
// character that is not a digit, which DigitsOf later drops.
char CDataItem::ConvertToCobolPositive(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch;
    if (ch == '{' || ch == '}')
        return '0';
    if (ch >= 'A' && ch <= 'I')
        return static_cast<char>('1' + (ch - 'A'));
    if (ch >= 'J' && ch <= 'R')
        return static_cast<char>('1' + (ch - 'J'));
    return static_cast<char>('0' + (ch & 0x0F));
}

// The caller must supply at least m_nSize bytes. All SetValue paths end here, so this is the one
// place that checks the record limit and grows the buffer.
void CDataItem::WriteBytes(CBuffer* buffer, const char* bytes) {
    if (!buffer) {
        Asserted(__LINE__);
        return;
    }
    uint64_t total = CalculateTotalOffset();
    uint64_t end = total + m_nSize;
    if (end > kMaxSize) {
        Asserted(__LINE__);
        throw std::bad_alloc();
    }
    if (buffer->GetLength() < static_cast<int>(end))
        buffer->SetLength(static_cast<int>(end), 1);
    // GetBuffer is called after the resize, so the pointer belongs to the grown buffer.
    if (m_nSize)
        memcpy(buffer->GetBuffer() + total, bytes, m_nSize);
}

void CDataItem::WriteText(CBuffer* buffer, const std::string& value) {
    WriteBytes(buffer, Fit(value, m_nSize).data());
}

void CDataItem::SetValue(CBuffer* buffer, const std::string& value) { WriteText(buffer, value); }

void CDataItem::SetValue(CBuffer* buffer, unsigned int value) {
    WriteText(buffer, ZeroPadded(value, m_nSize));
}

void CDataItem::GetDefault(std::string& out) { out = Fit(m_strDefault, m_nSize); }

void CDataItem::GetData(std::string& out, const CBuffer* buffer) {
    // A missing or empty buffer, or one whose first byte is zero, counts as never filled and gives
    // the default.
    if (!buffer || buffer->IsEmpty() || buffer->GetAt(0) == 0) {
        GetDefault(out);
        return;
    }
    CBuffer view(*buffer);
    // At least one character is requested even for a zero-size item; the resize then brings the
    // result to exactly m_nSize.
    view.GetCobolString(out, static_cast<int>(m_nSize ? m_nSize : 1), 0);
    out.resize(m_nSize);
}

// ---- CBinaryItem ----

CBinaryItem::CBinaryItem(const char* name, unsigned int offset, unsigned int size)
    : CDataItem(name, 'B', offset, size) {}

void CBinaryItem::SetValue(CBuffer* buffer, unsigned int value) {
    unsigned char b[4];
    // The accepted sizes are at most 4, so WriteBytes cannot read past b. A value too large for
    // the field loses its high bytes: 300 in one byte is stored as 44.
    switch (m_nSize) {
    case 1:
        b[0] = static_cast<unsigned char>(value);
        break;
    case 2:
        mstushort(value & 0xFFFF, b);
        break;
    case 4:
        mstuint(value, b);
        break;
    default:
        // The exception is thrown as a pointer, so a handler must catch a pointer type.
        throw new CZwDataException(CZwDataException::BadBinarySize, m_strName);
    }
    WriteBytes(buffer, reinterpret_cast<const char*>(b));
}

// Text that does not start with a number is stored as 0. A negative number wraps to unsigned: "-1"
// fills a two-byte item with 0xFFFF.
void CBinaryItem::SetValue(CBuffer* buffer, const std::string& value) {
    SetValue(buffer, static_cast<unsigned int>(strtoll(value.c_str(), nullptr, 10)));
}

// Bytes are read high byte first, so 01 2C gives 300. Bytes past the end of the buffer count as
// zero. The default text is not used here, because a zero first byte is normal in a small number.
void CBinaryItem::GetData(std::string& out, const CBuffer* buffer) {
    if (m_nSize != 1 && m_nSize != 2 && m_nSize != 4)
        throw new CZwDataException(CZwDataException::BadBinarySize, m_strName);
    uint32_t v = 0;
    for (unsigned int i = 0; i < m_nSize; ++i) {
        unsigned char c = buffer && static_cast<int>(i) < buffer->GetLength()
                              ? static_cast<unsigned char>(buffer->GetAt(static_cast<int>(i)))
                              : 0;
        v = (v << 8) | c;
    }
    out = std::to_string(v);
}

// ---- CGroupItem ----

CGroupItem::CGroupItem(const char* name, unsigned int offset, unsigned int count)
    : CDataItem(name, 'G', offset, 0), m_nIndex(0) {
    // m_nSize stays 0 until EndGroup knows how much the members take.
    m_nMaxOccurence = m_nMaxDefaultOccurence = count;
}

void CGroupItem::SetIndex(unsigned int index) {
    // An occurrence outside the group would write outside the record.
    if (index > m_nMaxOccurence) {
        Asserted(__LINE__);
        index = m_nMaxOccurence;
    }
    // An index of 0 is allowed and addresses the first occurrence, just as 1 does.
    m_nIndex = index;
}

void CGroupItem::SetValue(CBuffer* buffer, const std::string& value) { WriteText(buffer, value); }

// Finds the last byte above a blank and returns the number of the occurrence it lies in, so empty
// occurrences before it are counted too. With start 10, size 5 and the last such byte at 17, the
// result is (17 - 10) / 5 + 1 = 2. The zero-size test also prevents a division by zero.
unsigned int CGroupItem::GetCount(const CBuffer* buffer) const {
    if (!buffer || m_nSize == 0)
        return 0;
    // The group's own index is left out because all its occurrences are scanned; only the parents'
    // indexes move the start.
    uint64_t start = m_nOffset;
    for (const CGroupItem* g = m_pParent; g; g = g->m_pParent)
        start += g->m_nOffset + (g->GetIndex() > 1 ? (g->GetIndex() - 1) * g->m_nSize : 0);
    uint64_t end = start + static_cast<uint64_t>(m_nSize) * m_nMaxOccurence;
    // Cut to the data present. If the buffer ends before the group starts, the loop does not run
    // and the count is 0.
    if (end > static_cast<uint64_t>(buffer->GetLength()))
        end = static_cast<uint64_t>(buffer->GetLength());
    for (uint64_t i = end; i > start; --i)
        if (static_cast<unsigned char>(buffer->GetAt(static_cast<int>(i - 1))) > ' ')
            return static_cast<unsigned int>((i - 1 - start) / m_nSize + 1);
    return 0;
}

// ---- CNumericItem ----

CNumericItem::CNumericItem(const char* name, unsigned int offset, unsigned int size, int kind)
    : CDataItem(name, kind, offset, size) {}

void CNumericItem::SetValue(CBuffer* buffer, const std::string& value) {
    WriteText(buffer, RightDigits(DigitsOf(value), m_nSize));
}

void CNumericItem::SetValue(CBuffer* buffer, unsigned int value) {
    WriteText(buffer, ZeroPadded(value, m_nSize));
}

// The last character is converted before DigitsOf runs, which would otherwise drop a signed digit:
// "0012C" becomes "00123". The sign itself is not reported.
void CNumericItem::GetData(std::string& out, const CBuffer* buffer) {
    CDataItem::GetData(out, buffer);
    if (!out.empty())
        out.back() = ConvertToCobolPositive(out.back());
    for (char& c : out)
        if (iscntrl(static_cast<unsigned char>(c)))
            c = ' ';
    out = RightDigits(DigitsOf(out), m_nSize);
}

// ---- CEditedItem ----

CEditedItem::CEditedItem(const char* name, unsigned int offset, unsigned int size,
                         const std::string& pattern, bool isSigned, bool currency)
    : CNumericItem(name, offset, size, 'E'), m_bSigned(isSigned), m_bCurrency(currency),
      m_strPattern(pattern) {}

// Only digits are stored; the point exists in the picture alone. For ZZ9.99 there are three
// integer and two decimal places, so "12.5" is stored as "01250".
void CEditedItem::SetValue(CBuffer* buffer, const std::string& value) {
    unsigned int intPlaces = 0, decPlaces = 0;
    bool afterPoint = false;
    for (char c : m_strPattern) {
        if (c == '.')
            afterPoint = true;
        else if (IsDigitPosition(c))
            ++(afterPoint ? decPlaces : intPlaces);
    }
    std::string intDigits, decDigits;
    bool seenPoint = false;
    for (char c : value) {
        if (c == m_locale.decimalPoint || c == '.')
            seenPoint = true;
        else if (isdigit(static_cast<unsigned char>(c)))
            (seenPoint ? decDigits : intDigits) += c;
    }
    // Integer digits that do not fit are lost on the left, and surplus decimals are cut without
    // rounding.
    std::string digits = RightDigits(intDigits, intPlaces);
    decDigits.resize(decPlaces, '0');
    digits += decDigits;
    if (m_bSigned && !digits.empty() && value.find('-') != std::string::npos)
        digits.back() = static_cast<char>((digits.back() & 0x0F) + 0x40);
    WriteText(buffer, digits);
}

void CEditedItem::SetValue(CBuffer* buffer, unsigned int value) {
    SetValue(buffer, std::to_string(value));
}

// Rebuilds the display form by walking the picture and taking one stored digit for each digit
// position. For ZZ9.99 the stored "00125" first becomes two blanks and "1.25", and the result is
// "1.25".
void CEditedItem::GetData(std::string& out, const CBuffer* buffer) {
    std::string raw;
    CDataItem::GetData(raw, buffer);
    bool negative = false;
    if (!raw.empty()) {
        char last = raw.back();
        // The sign is read before the conversion on the next line, which removes it.
        negative = last == '}' || (last >= 'J' && last <= 'R') || (last >= 'p' && last <= 'y');
        raw.back() = ConvertToCobolPositive(last);
    }
    std::string digits = DigitsOf(raw);
    size_t next = 0;
    bool suppress = true;
    std::string shown;
    for (char c : m_strPattern) {
        if (IsDigitPosition(c)) {
            // If the stored digits run out, the remaining positions show zeros.
            char d = next < digits.size() ? digits[next++] : '0';
            // Leading zeros turn blank only at a Z. A digit that is shown or the decimal point
            // ends this for the rest of the picture.
            if (c == 'Z' && suppress && d == '0') {
                shown += ' ';
            } else {
                suppress = false;
                shown += d;
            }
        } else if (c == '.') {
            suppress = false;
            shown += m_locale.decimalPoint;
        } else if (suppress) {
            // Insertion characters before the first shown digit are blanked too, so 42 in ZZZ,ZZ9
            // has no stray comma.
            shown += ' ';
        } else if (c == ',') {
            // Without a separator in the locale the comma is left out altogether and the result is
            // one character shorter.
            if (m_locale.thousandsSep)
                shown += m_locale.thousandsSep;
        } else {
            shown += c;
        }
    }
    // Sign and currency take the place of the last leading blank.
    auto put = [&shown](char mark) {
        // If everything is blank, the mark goes into the last position. If no blank leads, it is
        // inserted in front and the text grows by one.
        size_t lead = shown.find_first_not_of(' ');
        if (lead == std::string::npos)
            lead = shown.size();
        if (lead > 0)
            shown[lead - 1] = mark;
        else
            shown.insert(0, 1, mark);
    };
    // The sign is placed before the currency, so the currency ends up to its left: two blanks and
    // "1.25" become "$-1.25" where the currency is '$'.
    if (negative && m_bSigned)
        put('-');
    if (m_bCurrency && m_locale.currency)
        put(m_locale.currency);
    // Removes the leading blanks that neither a digit nor a mark has filled.
    size_t lastBlank = shown.find_last_of(' ');
    out = lastBlank == std::string::npos ? shown : shown.substr(lastBlank + 1);
}

// ---- Text items ----

CTextItem::CTextItem(const char* name, int kind, unsigned int offset, unsigned int size)
    : CDataItem(name, kind, offset, size) {}

void CTextItem::SetValue(CBuffer* buffer, const std::string& value) { WriteText(buffer, value); }

void CTextItem::SetValue(CBuffer* buffer, unsigned int value) {
    WriteText(buffer, ZeroPadded(value, m_nSize));
}

CAnyItem::CAnyItem(const char* name, unsigned int offset, unsigned int size)
    : CTextItem(name, 'X', offset, size) {}

CUpperItem::CUpperItem(const char* name, unsigned int offset, unsigned int size, int kind)
    : CTextItem(name, kind, offset, size) {}

void CUpperItem::SetValue(CBuffer* buffer, const std::string& value) {
    std::string up(value);
    for (char& c : up)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    CTextItem::SetValue(buffer, up);
}

CAlphaItem::CAlphaItem(const char* name, unsigned int offset, unsigned int size)
    : CUpperItem(name, offset, size, 'A') {}

// Other characters are removed, not replaced, so the letters close up: "ab-12c" is stored as "ABC"
// plus padding.
void CAlphaItem::SetValue(CBuffer* buffer, const std::string& value) {
    std::string letters;
    for (char c : value)
        if (isalpha(static_cast<unsigned char>(c)))
            letters += c;
    CUpperItem::SetValue(buffer, letters);
}

// ---- CDataRecord ----

CDataRecord::CDataRecord() : m_nRecordLength(0), m_pFirst(nullptr), m_pLast(nullptr) {}

CDataRecord::~CDataRecord() { Empty(); }

// Items are deleted through m_owned, which receives each one in Link, groups included. The map,
// the stacks and the links only refer to them, so pointers from FindItem are invalid after this
// call.
void CDataRecord::Empty() {
    for (CDataItem* item : m_owned)
        delete item;
    m_owned.clear();
    m_items.clear();
    m_groupNames = std::stack<std::string>();
    m_groupStarts = std::stack<unsigned int>();
    m_groupItems = std::stack<CGroupItem*>();
    m_nRecordLength = 0;
    m_pFirst = m_pLast = nullptr;
}

void CDataRecord::InitializeRecord() {
    // Offsets follow from the order of these calls, so a new item in the middle shifts those
    // behind it. The sizes 8, 4, 1, 1, 2, 1, 1 and 2 add up to 20 bytes, with mcs.size at 14 and
    // mcs.count at 18.
    Empty();
    AddItem("mcs.name", "X(8)", nullptr);
    AddItem("mcs.terminal", "X(4)", nullptr);
    AddItem("mcs.function", "X", nullptr);
    AddItem("mcs.hold", "X", nullptr);
    AddItem("mcs.size", 2);
    AddItem("mcs.status", "X", nullptr);
    AddItem("mcs.filler", "X", nullptr);
    AddItem("mcs.count", 2);
}

// Gives the next free position relative to the innermost open group, or to the record if none is
// open. With length 30 and a group started at 24 it is 6.
unsigned int CDataRecord::GetGroupOffset() const {
    return m_groupStarts.empty() ? m_nRecordLength : m_nRecordLength - m_groupStarts.top();
}

// Hangs the item into the tree at one of three places: as the first item, as the first child of a
// group just opened, or as the next sibling of m_pLast. A sibling takes over the parent of its
// predecessor, so the members of a group share one parent.
void CDataRecord::Link(CDataItem* item) {
    m_owned.push_back(item);
    if (!m_pFirst) {
        m_pFirst = item;
    } else if (m_pLast->IsTypeOf('G') && !m_pLast->m_pFirstChild &&
               !m_groupItems.empty() && m_groupItems.top() == m_pLast) {
        // The stack test above tells an open group from one closed without members, which is also
        // m_pLast without a child. An item after a closed group must become its sibling.
        m_pLast->m_pFirstChild = item;
        item->m_pParent = static_cast<CGroupItem*>(m_pLast);
    } else {
        m_pLast->m_pNext = item;
        item->m_pParent = m_pLast->m_pParent;
    }
    m_items.emplace(item->m_strName, item);
    m_pLast = item;
}

// The picture is checked completely before an item is created, so a result of 0 leaves the record
// as it was.
int CDataRecord::AddItem(const char* name, const char* picture, const char* defaultValue) {
    if (!name || !picture)
        return 0;
    const char* p = picture;
    bool edited = false, isSigned = false, currency = false;
    // The prefixes '$' and 'S' may come in either order, and each makes the item edited. They take
    // no space in the record.
    for (;; ++p) {
        if (*p == '$')
            currency = true;
        else if (toupper(static_cast<unsigned char>(*p)) == 'S')
            isSigned = true;
        else
            break;
        edited = true;
    }
    char pc = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    // strchr also finds the terminating zero, so an empty picture has to be rejected first.
    if (!pc || !strchr("9Z2XUA", pc))
        return 0;
    bool text = pc == 'X' || pc == 'U' || pc == 'A';
    if (text && edited)
        return 0;

    std::string pattern;
    uint64_t size = 0;
    char prev = 0;
    bool prevCounts = false;
    while (*p) {
        char c = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
        if (c == '(') {
            char* end = nullptr;
            unsigned long n = strtoul(p + 1, &end, 10);
            // Rejects an empty or unclosed count, zero and oversized counts. strtoul returns its
            // maximum on overflow, which also fails the limit.
            if (!prev || end == p + 1 || *end != ')' || n < 1 || n > kMaxSize)
                return 0;
            // The character before the bracket was already added once, so 9(3) adds two more.
            pattern.append(n - 1, prev);
            if (prevCounts)
                size += n - 1;
            p = end + 1;
        } else {
            // Text pictures must repeat a single character. A numeric picture that mixes
            // characters becomes edited, so ZZ9 is edited but 999 is plain.
            if (c != pc) {
                if (text || !strchr("9Z2,./:", c))
                    return 0;
                edited = true;
            }
            // In an edited picture only digit positions take space in the record: ZZ,ZZ9.99 has
            // nine characters but a size of 7. The flag is kept for a repeat count that may
            // follow.
            prevCounts = !edited || IsDigitPosition(c);
            pattern += c;
            if (prevCounts)
                ++size;
            prev = c;
            ++p;
        }
        // Checked on each pass, so a picture with many repeat counts is stopped before the pattern
        // grows far beyond the limit. The 64-bit size keeps the sum with the record length from
        // wrapping.
        if (size > kMaxSize || pattern.size() > kMaxSize ||
            m_nRecordLength + size > kMaxSize)
            return 0;
    }

    unsigned int offset = GetGroupOffset();
    unsigned int n = static_cast<unsigned int>(size);
    CDataItem* item;
    if (pc == 'X')
        item = new CAnyItem(name, offset, n);
    else if (pc == 'U')
        item = new CUpperItem(name, offset, n);
    else if (pc == 'A')
        item = new CAlphaItem(name, offset, n);
    else if (edited)
        item = new CEditedItem(name, offset, n, pattern, isSigned, currency);
    else
        item = new CNumericItem(name, offset, n);
    item->SetDefault(defaultValue);
    // The length grows only after the offset has been taken; the other way round the item would
    // start behind its own space.
    m_nRecordLength += n;
    Link(item);
    return 1;
}

// Sizes other than 1, 2 and 4 are not refused here; such an item throws BadBinarySize when it is
// read or written.
int CDataRecord::AddItem(const char* name, int size) {
    if (size < 1) {
        Asserted(__LINE__);
        size = 0;
    }
    if (m_nRecordLength + static_cast<uint64_t>(size) > kMaxSize) {
        Asserted(__LINE__);
        return 0;
    }
    CDataItem* item = new CBinaryItem(name, GetGroupOffset(), static_cast<unsigned int>(size));
    m_nRecordLength += static_cast<unsigned int>(size);
    Link(item);
    return 1;
}

int CDataRecord::BeginGroup(const char* name, int count) {
    if (!name || count < 1)
        return 0;
    CGroupItem* group = new CGroupItem(name, GetGroupOffset(), static_cast<unsigned int>(count));
    // Link runs before the push because it compares the top of the stack with m_pLast. Pushed
    // first, a group opened directly inside another would not become its first child. The offset
    // too must be taken relative to the outer group.
    Link(group);
    m_groupNames.push(group->GetName());
    m_groupStarts.push(m_nRecordLength);
    m_groupItems.push(group);
    return 1;
}

int CDataRecord::EndGroup() {
    if (m_groupItems.empty())
        return 0;
    CGroupItem* group = m_groupItems.top();
    group->m_nSize = m_nRecordLength - m_groupStarts.top();
    // The members were counted once while they were added, so only the further occurrences are
    // added here. A group of 3 that starts at 10 and holds 5 bytes takes the length from 15 to 25.
    uint64_t grown = m_nRecordLength +
                     static_cast<uint64_t>(group->m_nMaxOccurence - 1) * group->m_nSize;
    if (grown > kMaxSize) {
        Asserted(__LINE__);
        grown = kMaxSize;
    }
    m_nRecordLength = static_cast<unsigned int>(grown);
    m_groupNames.pop();
    m_groupStarts.pop();
    m_groupItems.pop();
    // The next item is then linked behind the group and not behind its last member.
    m_pLast = group;
    return 1;
}

// An unknown name or an item that is not a group is ignored without an error. The index stays in
// force for later reads and writes of the members until it is set again.
void CDataRecord::SetGroupIndex(unsigned int index, const char* name) {
    CDataItem* item = FindItem(name);
    if (item && item->IsTypeOf('G'))
        item->SetIndex(index);
}

unsigned int CDataRecord::GetGroupIndex(const char* name) {
    CDataItem* item = FindItem(name);
    return item && item->IsTypeOf('G') ? item->GetIndex() : 0;
}

CDataItem* CDataRecord::FindItem(const char* name, int /*kind*/) const {
    auto it = m_items.find(Lower(name));
    return it == m_items.end() ? nullptr : it->second;
}

CDataItem* CDataRecord::FindOrThrow(const std::string& name) const {
    CDataItem* item = FindItem(name.c_str());
    if (!item)
        throw new CZwDataException(CZwDataException::ItemNotFound, name);
    return item;
}

// Puts the buffer's read offset back when a write fails.
template <class Write>
static void Guarded(CBuffer* buffer, Write write) {
    int offset = buffer ? buffer->GetOffset() : 0;
    try {
        write();
    } catch (...) {
        // SetOffset is passed the distance back to the old offset. Bytes already written and any
        // growth of the buffer are not undone.
        if (buffer && buffer->GetOffset() != offset)
            buffer->SetOffset(offset - buffer->GetOffset());
        throw;
    }
}

// The lookup happens before the guarded part, so an unknown name throws without touching the
// buffer.
void CDataRecord::SetValue(CBuffer* buffer, const char* name, unsigned int value) {
    CDataItem* item = FindOrThrow(name ? name : "");
    Guarded(buffer, [&] { item->SetValue(buffer, value); });
}

void CDataRecord::SetValue(CBuffer* buffer, const std::string& name, const std::string& value) {
    CDataItem* item = FindOrThrow(name);
    Guarded(buffer, [&] { item->SetValue(buffer, value); });
}

void CDataRecord::GetStringValue(std::string& out, const CBuffer* buffer, const char* name,
                                 bool trim, int* isText) {
    std::string key = Lower(name);
    CDataItem* item = FindItem(key.c_str());
    // A real item wins over a group attribute: mcs.count from InitializeRecord is found as an
    // item. Only if the full name is unknown is the part after the last dot read as index, max or
    // count of a group.
    if (!item) {
        size_t dot = key.rfind('.');
        CDataItem* group = dot == std::string::npos ? nullptr : FindItem(key.substr(0, dot).c_str());
        // A name without a dot leaves group null and throws here, so dot is valid below.
        if (!group || !group->IsTypeOf('G'))
            throw new CZwDataException(CZwDataException::ItemNotFound, key);
        std::string attr = key.substr(dot + 1);
        if (attr == "index")
            out = std::to_string(group->GetIndex());
        else if (attr == "max")
            out = std::to_string(group->GetMaxOccurence());
        else if (attr == "count")
            out = std::to_string(static_cast<CGroupItem*>(group)->GetCount(buffer));
        else
            throw new CZwDataException(CZwDataException::ItemNotFound, key);
        if (isText)
            *isText = 1;
        return;
    }
    // Only kind '9' reports 0; edited and binary items count as text.
    if (isText)
        *isText = item->IsTypeOf('9') ? 0 : 1;
    unsigned int total = item->CalculateTotalOffset();
    // An item that starts behind the end of the data gives its default. Otherwise the view starts
    // at the item and runs to the end of the buffer, and the item applies its own size.
    if (buffer && static_cast<int64_t>(total) < buffer->GetLength()) {
        CBuffer view(buffer->GetBuffer() + total, buffer->GetLength() - static_cast<int>(total));
        item->GetData(out, &view);
    } else {
        item->GetDefault(out);
    }
    // Only trailing blanks are removed, and an all-blank value becomes empty.
    if (trim) {
        size_t end = out.find_last_not_of(' ');
        out.erase(end == std::string::npos ? 0 : end + 1);
    }
}
