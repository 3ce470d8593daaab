// Field-control modifications: the host's attribute and modifier byte pairs
// translated into the form the page renderer reads.
#include "KivMcsHdr.h"

#include <string>

namespace {

// Intensity of a modifier character.
unsigned char Intensity(unsigned char ch) {
    if ((ch >= '0' && ch <= '6') || ch == 'N')
        return 0;
    switch (ch) {
    case 'B': case 'F': case 'G': case 'H':
        return 3;
    case 'L': case 'R': case 'S':
        return 2;
    case 'O':
        return 1;
    default:
        return ch;
    }
}

bool IsModifierDigit(unsigned char m) { return m >= '0' && m <= '7'; }

}  // namespace

CZwFccMods::CZwFccMods() : m_bAttached(false) {}

CZwFccMods::~CZwFccMods() {
    if (m_bAttached)
        Detach();
}

void CZwFccMods::Reset() { m_mods.SetLength(0, 0); }

// Each pair (a, m) becomes a pair (x, y) whose high four bits mark what is set and whose low four
// bits hold the value, as InternalIsChanged and InternalIsSet read them. The pair '!' 'B' gives
// 0x33 for both bytes: intensity 3 with 0x30, and '3'.
int CZwFccMods::TranslateMods() {
    std::string raw(m_mods.GetLength() ? m_mods.GetBuffer() : "",
                    static_cast<size_t>(m_mods.GetLength()));
    // An odd length gets a zero modifier, so raw[i + 1] exists for the last pair.
    if (raw.size() % 2)
        raw.push_back('\0');
    std::string out(raw.size(), '\0');
    size_t keep = 0;
    for (size_t i = 0; i < raw.size(); i += 2) {
        unsigned char a = static_cast<unsigned char>(raw[i]);
        unsigned char m = static_cast<unsigned char>(raw[i + 1]);
        unsigned char x = 0, y = 0;
        switch (a) {
        case 0: case ' ': case '*':
            if (IsModifierDigit(m))
                y = m | 0x80;
            break;
        case '!':
            x = Intensity(m) | 0x30;
            y = '3';
            break;
        case '#':
            x = Intensity(m) | 0x74;
            break;
        case '.':
            if (m == 'P')
                y = '3';
            else if (m == 'U')
                y = '0';
            else
                x = Intensity(m) | 0x30;
            break;
        default:
            if (a >= '0' && a <= '?')
                x = a | 0x80;
            if (IsModifierDigit(m))
                y = m | 0x80;
            break;
        }
        out[i] = static_cast<char>(x);
        out[i + 1] = static_cast<char>(y);
        // Only trailing pairs without high bits are cut. Empty pairs in between stay, because a
        // pair's position is its field number.
        if ((x | y) & 0xF0)
            keep = i + 2;
    }
    out.resize(keep);
    if (m_bAttached && static_cast<int>(keep) > m_mods.GetActualLength() - m_mods.GetOffset())
        Detach();   // no longer fits the viewed bytes: own a copy instead
    m_mods.CopyBuffer(out);
    return 0;
}

// The 64-bit index keeps field * 2 from overflowing before the range check. Field 3 with which 1
// is byte 7; mask 4 tests bit 0x40.
bool CZwFccMods::InternalIsChanged(int mask, int field, int which) const {
    int64_t index = static_cast<int64_t>(field) * 2 + which;
    if (field < 0 || index < 0 || index >= m_mods.GetLength())
        return false;
    unsigned char b = static_cast<unsigned char>(m_mods.GetAt(static_cast<int>(index)));
    return (b & (mask * 16)) != 0;
}

// Returns -1 for unchanged, else 1 or 0 for match or no match. InternalIsChanged goes first
// because it also checks the range for the GetAt below. With byte 0x33, mask 3 and value 2 the
// result is 0.
int CZwFccMods::InternalIsSet(int mask, int value, int field, int which) const {
    if (!InternalIsChanged(mask, field, which))
        return -1;
    unsigned char b = static_cast<unsigned char>(m_mods.GetAt(field * 2 + which));
    return (b & mask) == value ? 1 : 0;
}

int CZwFccMods::Attach(CBuffer& buffer) {
    m_mods.SetLength(0, 0);
    if (m_mods.GetActualLength() >= 64)
        m_mods.FreeExtra();
    if (!m_mods.Attach(buffer.GetBuffer(), buffer.GetLength()))
        return 0;
    // Set only after a successful attach, since the destructor and TranslateMods decide on this
    // flag whether to detach.
    m_bAttached = true;
    return 1;
}

void* CZwFccMods::Detach() {
    if (!m_bAttached)
        return nullptr;
    m_bAttached = false;
    return m_mods.Detach();
}
