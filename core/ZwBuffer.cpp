// CBuffer bodies.  Every check that fails logs the assertion line and then
// carries on without touching memory outside the buffer.
#include "ZwBuffer.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "common/log.h"
#include "common/numstore.h"

namespace {

// Keeps a byte queue in one heap block: writes append behind the last byte, and reads take bytes
// from the front by raising an offset and lowering the length. Consumed bytes stay in the block
// until SetLength moves the unread ones to its start, so SetOffset can step back over them until
// then. The << and += operators end in AddChars, which grows the block through SetLength. New
// blocks come from AllocateBuffer and old ones go to FreeBuffer, both through one pair of function
// pointers that the buffers share. Growth beyond cm_nMaxCapacity ends in std::bad_alloc.
const int kSlack = 48;          // bytes asked beyond the capacity
const int kHeapExtra = 16;      // bytes the default allocator adds on top

// The size class that holds r bytes; 0 when r is beyond the cap.
int64_t SizeClass(int64_t r) {
    // Below 256 the class exceeds r by at least one byte, so 31 gives 32 but 32 gives 64. From 256
    // on, r rounds up to a multiple of 256: 256 stays 256 and 257 becomes 512.
    int64_t c;
    if (r < 32)
        c = 32;
    else if (r < 64)
        c = 64;
    else if (r < 128)
        c = 128;
    else if (r <= 255)
        c = 256;
    else
        c = (r + 255) / 256 * 256;
    return c > CBuffer::cm_nMaxCapacity ? 0 : c;
}

}  // namespace

// Yields the truth of the condition, so one if can both test and log. On failure the comma logs
// the line of the use first and then yields false. Asserted is a member named without its class,
// so the macro works in CBuffer members and not in the free functions here.
#define BUF_ASSERT(cond) ((cond) ? true : (Asserted(__LINE__), false))

// Function addresses are constants, so both pointers are set before any constructor runs and a
// global CBuffer elsewhere can already allocate.
CBuffer::PfnAllocate CBuffer::s_pfnAllocate = CBuffer::_ProcessHeapAllocate;
CBuffer::PfnFree CBuffer::s_pfnFree = CBuffer::_ProcessHeapFree;

void CBuffer::Asserted(int line) {
    logPrintf("%s Line %d Something asserted\n", "ZwBuffer", line);
}

void* CBuffer::_ProcessHeapAllocate(size_t bytes) {
    // The nothrow form returns null on failure, which lets AllocateBuffer log before it throws.
    return new (std::nothrow) unsigned char[bytes + kHeapExtra];
}

void CBuffer::_ProcessHeapFree(void* storage) {
    delete[] static_cast<unsigned char*>(storage);
}

// Sets both functions or neither. A block does not record which allocator made it, so swap the
// pair only while no buffer owns storage; otherwise the new release function gets blocks of the
// old allocator.
void CBuffer::SetHeapFunctions(PfnAllocate alloc, PfnFree release) {
    if (!BUF_ASSERT(alloc != nullptr && release != nullptr))
        return;
    s_pfnAllocate = alloc;
    s_pfnFree = release;
}

// size goes in as the bytes needed and comes out as the capacity obtained: 100 becomes 128, with
// 176 bytes requested. It changes only on success; both failures throw.
void* CBuffer::AllocateBuffer(unsigned int& size) {
    int64_t c = SizeClass(size);
    if (!BUF_ASSERT(c != 0))
        throw std::bad_alloc();
    void* p = s_pfnAllocate(static_cast<size_t>(c) + kSlack);
    if (!BUF_ASSERT(p != nullptr))
        throw std::bad_alloc();
    // Fresh storage is cleared so that no byte of it is ever undefined.
    memset(p, 0, static_cast<size_t>(c) + kSlack);
    size = static_cast<unsigned int>(c);
    return p;
}

// The null test keeps a replaced release function from being called for a buffer without storage.
void CBuffer::FreeBuffer(void* storage) {
    if (storage)
        s_pfnFree(storage);
}

// ---- Construction and ownership ----

void CBuffer::Initialize(int n) {
    m_nCapacity = 0;
    m_nLength = 0;
    m_nOffset = 0;
    m_pStorage = nullptr;
    // SetLength reads the four fields, so they must be set before this call. A negative n reserves
    // storage and leaves the length at 0; an n of 0 allocates nothing.
    SetLength(n, 0);
}

CBuffer::CBuffer() { Initialize(0); }

CBuffer::CBuffer(int n) { Initialize(n); }

// A null p with a positive n is logged and leaves n zero bytes.
CBuffer::CBuffer(const char* p, int n) {
    Initialize(n);
    if (n > 0 && BUF_ASSERT(p != nullptr))
        memcpy(m_pStorage, p, static_cast<size_t>(n));
}

CBuffer::CBuffer(unsigned char* p, int n) : CBuffer(reinterpret_cast<const char*>(p), n) {}

// Copies the unread bytes only, so the new buffer starts at offset 0 and cannot step back to what
// b has consumed.
CBuffer::CBuffer(const CBuffer& b) : CBuffer(b.GetBuffer(), b.m_nLength) {}

CBuffer::~CBuffer() { FreeBuffer(m_pStorage); }

// Passes ownership to the caller. The pointer is the start of the block, not the first unread
// byte, so a caller who needs the offset or length must take them before this call.
void* CBuffer::Detach() {
    void* p = m_pStorage;
    m_nCapacity = m_nLength = m_nOffset = 0;
    m_pStorage = nullptr;
    return p;
}

// Refuses a buffer that already has storage, which would otherwise leak. On success the block is
// later released through FreeBuffer, so it must suit the current release function. With n of 0 the
// pointer is not kept and stays the caller's.
int CBuffer::Attach(void* storage, int n) {
    if (m_pStorage != nullptr)
        return 0;
    if (!BUF_ASSERT(n >= 0 && n <= cm_nMaxCapacity && (n == 0 || storage != nullptr)))
        return 0;
    m_nCapacity = m_nLength = n;
    m_nOffset = 0;
    m_pStorage = n ? static_cast<unsigned char*>(storage) : nullptr;
    return 1;
}

void CBuffer::FreeExtra() {
    // Consumed bytes count as spare here, since the length leaves them out. With capacity 256 and
    // length 200 the 56 spare bytes are not worth a move; with capacity 512 and length 100 the
    // block shrinks to 128.
    if (!m_pStorage || m_nLength == m_nCapacity || m_nCapacity - m_nLength < 64)
        return;
    unsigned char* fresh = nullptr;
    unsigned int size = static_cast<unsigned int>(m_nLength);
    if (m_nLength > 0) {
        fresh = static_cast<unsigned char*>(AllocateBuffer(size));
        memcpy(fresh, m_pStorage + m_nOffset, static_cast<size_t>(m_nLength));
    } else {
        size = 0;
    }
    // The old block goes only after the new one is filled, so a throwing allocation leaves the
    // buffer as it was.
    FreeBuffer(m_pStorage);
    m_pStorage = fresh;
    m_nCapacity = static_cast<int32_t>(size);
    m_nOffset = 0;
}

// ---- Reading without advancing ----

char* CBuffer::GetBuffer() {
    // The pointer is good until the storage moves or is freed; a write that grows the buffer can
    // do either.
    return m_pStorage ? reinterpret_cast<char*>(m_pStorage + m_nOffset) : nullptr;
}

const char* CBuffer::GetBuffer() const {
    return m_pStorage ? reinterpret_cast<const char*>(m_pStorage + m_nOffset) : nullptr;
}

char CBuffer::GetAt(int i) const {
    if (!BUF_ASSERT(i >= 0 && i < m_nLength))
        return 0;
    return static_cast<char>(m_pStorage[m_nOffset + i]);
}

void CBuffer::SetAt(int i, char c) {
    if (BUF_ASSERT(i >= 0 && i < m_nLength))
        m_pStorage[m_nOffset + i] = static_cast<unsigned char>(c);
}

// Bytes at i..i+w, missing ones read as 0.
static uint32_t ReadBigEndian(const CBuffer& b, int i, int w) {
    uint32_t v = 0;
    for (int k = 0; k < w; ++k) {
        // 64 bits keep i + k from overflowing when i is near the top of int.
        int64_t at = static_cast<int64_t>(i) + k;
        unsigned char c = (at >= 0 && at < b.GetLength())
                              ? static_cast<unsigned char>(b.GetBuffer()[at])
                              : 0;
        // The first byte ends up highest. With just the bytes 12 34 (hex) in the buffer, a
        // four-byte read at 0 gives 0x12340000.
        v = (v << 8) | c;
    }
    return v;
}

uint16_t CBuffer::GetWORD(int i) const {
    // The result of the check is dropped on purpose: it logs, and ReadBigEndian then supplies
    // zeros for what is missing.
    BUF_ASSERT(i >= 0 && i <= m_nLength - 2);
    return static_cast<uint16_t>(ReadBigEndian(*this, i, 2));
}

uint32_t CBuffer::GetDWORD(int i) const {
    BUF_ASSERT(i >= 0 && i <= m_nLength - 4);
    return ReadBigEndian(*this, i, 4);
}

// Stores w big-endian bytes at i, each through SetAt.
static void WriteBigEndian(CBuffer& b, int i, uint32_t v, int w) {
    for (int k = 0; k < w; ++k) {
        int64_t at = static_cast<int64_t>(i) + k;
        // An index beyond int becomes -1, which SetAt logs and refuses. A value that crosses the
        // end is stored as far as it fits.
        b.SetAt(at > INT32_MAX ? -1 : static_cast<int>(at),
                static_cast<char>(v >> (8 * (w - 1 - k))));
    }
}

void CBuffer::SetWORD(int i, uint16_t v) { WriteBigEndian(*this, i, v, 2); }

void CBuffer::SetDWORD(int i, uint32_t v) { WriteBigEndian(*this, i, v, 4); }

// Unlike GetAt, an index outside the buffer is a plain mismatch and is not logged.
bool CBuffer::MatchAt(int i, char c) const {
    return i >= 0 && i < m_nLength && m_pStorage[m_nOffset + i] == static_cast<unsigned char>(c);
}

bool CBuffer::MatchChars(int i, const char* s, int n) const {
    // Subtracting i from the length avoids the overflow that i + n could have. An n of 0 matches
    // anywhere up to and including the end, even with a null s.
    if (i < 0 || n < 0 || (n > 0 && s == nullptr) || n > m_nLength - i)
        return false;
    for (int k = n - 1; k >= 0; --k)
        if (m_pStorage[m_nOffset + i + k] != static_cast<unsigned char>(s[k]))
            return false;
    return true;
}

void CBuffer::GetString(std::string& out, int n) const {
    if (!BUF_ASSERT(n >= 0 && n <= m_nLength))
        n = n < 0 ? 0 : m_nLength;
    // An empty buffer may have no storage and a null GetBuffer, hence the literal for n of 0.
    out.assign(n ? GetBuffer() : "", static_cast<size_t>(n));
}

// ---- Reading with advance ----

void CBuffer::PadForRead(int need) {
    // Grows by the whole need, not by the shortfall. With 1 byte left and a need of 4 the length
    // becomes 5; the read takes that byte and three zeros, and one zero stays unread.
    if (m_nLength < need)
        SetLength(m_nLength + need, 1);
}

// Does not pad as the wider reads do: an empty buffer logs, gives 0 and stays empty.
CBuffer& CBuffer::operator>>(char& v) {
    v = 0;
    if (BUF_ASSERT(m_nLength >= 1)) {
        v = static_cast<char>(m_pStorage[m_nOffset]);
        ++m_nOffset;
        --m_nLength;
    }
    return *this;
}

CBuffer& CBuffer::operator>>(unsigned char& v) {
    char c;
    *this >> c;
    v = static_cast<unsigned char>(c);
    return *this;
}

CBuffer& CBuffer::operator>>(unsigned short& v) {
    // Must come before the pointer is formed, because padding may move the storage or create it
    // for an empty buffer.
    PadForRead(2);
    v = mldushort(m_pStorage + m_nOffset);
    m_nOffset += 2;
    m_nLength -= 2;
    return *this;
}

CBuffer& CBuffer::operator>>(short& v) {
    unsigned short u;
    *this >> u;
    v = static_cast<short>(u);
    return *this;
}

CBuffer& CBuffer::operator>>(unsigned int& v) {
    PadForRead(4);
    v = mlduint(m_pStorage + m_nOffset);
    m_nOffset += 4;
    m_nLength -= 4;
    return *this;
}

CBuffer& CBuffer::operator>>(int& v) {
    unsigned int u;
    *this >> u;
    v = static_cast<int>(u);
    return *this;
}

CBuffer& CBuffer::operator>>(std::string& v) {
    v.clear();
    if (m_nLength == 0)
        return *this;
    const char* p = GetBuffer();
    const void* nul = memchr(p, 0, static_cast<size_t>(m_nLength));
    int n = nul ? static_cast<int>(static_cast<const char*>(nul) - p) : m_nLength;
    v.assign(p, static_cast<size_t>(n));
    // The NUL is consumed with its text: "ab", NUL, "c" gives "ab" and leaves "c". A NUL at the
    // very front gives an empty text and stays unread, so the same read repeats that result.
    if (n > 0)
        SetOffset(nul ? n + 1 : n);
    return *this;
}

void CBuffer::SetOffset(int k) {
    // A negative k steps back over consumed bytes, and a k out of range is clipped. With offset 4
    // and length 6, -4 gives 0 and 10, while 9 is cut to 6 and gives 10 and 0.
    if (!BUF_ASSERT(k >= -m_nOffset && k <= m_nLength))
        k = k < 0 ? -m_nOffset : m_nLength;
    m_nOffset += k;
    m_nLength -= k;
}

void CBuffer::GetCobolString(std::string& out, int width, int consume) {
    out.clear();
    if (!BUF_ASSERT(width >= 1))
        return;
    int take = width < m_nLength ? width : m_nLength;
    const char* p = GetBuffer();
    int n = 0;
    while (n < take && p[n] != 0)
        ++n;
    out.assign(n ? p : "", static_cast<size_t>(n));
    out.append(static_cast<size_t>(width - n), ' ');
    if (consume)
        SetOffset(take);
}

void CBuffer::ParseToken(std::string& out, char delimiter) {
    const char* p = GetBuffer();
    int end = -1;
    for (int i = 0; i < m_nLength && end < 0; ++i)
        if (p[i] == delimiter)
            end = i;
    // A NUL ends the token only when the delimiter is nowhere in the unread bytes; a delimiter
    // behind a NUL still wins, and the token then contains the NUL.
    if (end < 0 && m_nLength > 0) {
        const void* nul = memchr(p, 0, static_cast<size_t>(m_nLength));
        if (nul)
            end = static_cast<int>(static_cast<const char*>(nul) - p);
    }
    if (end < 0) {
        *this >> out;
        return;
    }
    out.assign(end ? p : "", static_cast<size_t>(end));
    SetOffset(end + 1);
}

// ---- Writing ----

void CBuffer::AddChars(const char* p, int n, int /*text*/) {
    if (!BUF_ASSERT(n >= 0 && (n == 0 || p != nullptr)) || n == 0)
        return;
    // The offset counts too, because consumed bytes keep their place in front of the new ones.
    int64_t total = static_cast<int64_t>(m_nOffset) + m_nLength + n;
    if (!BUF_ASSERT(total <= cm_nMaxCapacity))
        throw std::bad_alloc();
    // The source may lie inside this buffer's storage, which may move.
    std::string copy;
    if (m_pStorage && p >= reinterpret_cast<const char*>(m_pStorage) &&
        p < reinterpret_cast<const char*>(m_pStorage) + m_nCapacity) {
        copy.assign(p, static_cast<size_t>(n));
        p = copy.data();
    }
    int offset = m_nOffset;
    // Counts the consumed bytes as unread for the moment, so that SetLength keeps them and moves
    // nothing. With offset 3, length 5 and n 2 it is asked for 10; then the offset returns to 3,
    // the length is 7 and the new bytes go to 8 and 9.
    m_nLength += m_nOffset;
    m_nOffset = 0;
    SetLength(static_cast<int>(total), 1);
    m_nOffset = offset;
    m_nLength = static_cast<int>(total) - offset;
    memcpy(m_pStorage + total - n, p, static_cast<size_t>(n));
}

CBuffer& CBuffer::operator<<(char v) {
    AddChars(&v, 1, 0);
    return *this;
}

CBuffer& CBuffer::operator<<(unsigned char v) { return *this << static_cast<char>(v); }

CBuffer& CBuffer::operator<<(short v) {
    char b[2];
    mstshort(v, b);
    AddChars(b, 2, 0);
    return *this;
}

CBuffer& CBuffer::operator<<(unsigned short v) { return *this << static_cast<short>(v); }

CBuffer& CBuffer::operator<<(int v) {
    char b[4];
    mstint(v, b);
    AddChars(b, 4, 0);
    return *this;
}

CBuffer& CBuffer::operator<<(unsigned int v) { return *this << static_cast<int>(v); }

CBuffer& CBuffer::operator<<(const char* s) {
    // Counting stops one past the cap, which is enough for AddChars to see that the text is too
    // long and throw.
    if (BUF_ASSERT(s != nullptr))
        AddChars(s, static_cast<int>(strnlen(s, cm_nMaxCapacity + 1u)), 1);
    return *this;
}

CBuffer& CBuffer::operator<<(const std::string& s) {
    if (!BUF_ASSERT(s.size() <= static_cast<size_t>(cm_nMaxCapacity)))
        throw std::bad_alloc();
    AddChars(s.data(), static_cast<int>(s.size()), 1);
    return *this;
}

CBuffer& CBuffer::operator+=(char c) { return *this << c; }

CBuffer& CBuffer::operator+=(const char* s) { return *this << s; }

// A buffer may be added to itself: the length is passed by value and AddChars copies a source that
// lies in its own storage.
CBuffer& CBuffer::operator+=(const CBuffer& b) {
    AddChars(b.GetBuffer(), b.m_nLength, 0);
    return *this;
}

void CBuffer::AddCobolString(const char* s, int width) {
    if (!BUF_ASSERT(width >= 1))
        return;
    if (!BUF_ASSERT(width <= cm_nMaxCapacity))
        throw std::bad_alloc();
    // The field starts as blanks, so a short text is padded, a long one is cut at width, and a
    // null s gives blanks only.
    std::string field(static_cast<size_t>(width), ' ');
    if (s)
        memcpy(&field[0], s, strnlen(s, static_cast<size_t>(width)));
    AddChars(field.data(), width, 1);
}

// ---- Whole-buffer operations ----

void CBuffer::SetLength(int n, int keep) {
    // A negative n reserves storage instead of setting a length: the content is dropped, and at
    // least 512 bytes are requested, so -100 gives 512 and -600 gives 768.
    if (n < 0) {
        if (logCtrlFlgs & LOG_TRACE)
            logPrintf("WARNING: CBuffer  SetLength given %d\n", n);
        // Widened before the sign change, since the lowest int has no positive counterpart.
        int64_t want = -static_cast<int64_t>(n);
        if (want < 512)
            want = 512;
        if (!BUF_ASSERT(want <= cm_nMaxCapacity))
            throw std::bad_alloc();
        unsigned int size = static_cast<unsigned int>(want);
        void* fresh = AllocateBuffer(size);
        FreeBuffer(m_pStorage);
        m_pStorage = static_cast<unsigned char*>(fresh);
        m_nCapacity = static_cast<int32_t>(size);
        m_nLength = 0;
        m_nOffset = 0;
        return;
    }
    // Storage and capacity stay, ready for the next write.
    if (n == 0) {
        m_nLength = 0;
        m_nOffset = 0;
        return;
    }
    int kept = m_nLength < n ? m_nLength : n;
    // keep matters only when the block is replaced. In a block that is large enough, the bytes up
    // to the smaller length survive either way.
    if (m_nCapacity < n) {
        int64_t want = static_cast<int64_t>(n) + m_nOffset;
        if (!BUF_ASSERT(want <= cm_nMaxCapacity))
            throw std::bad_alloc();
        unsigned int size = static_cast<unsigned int>(want);
        unsigned char* fresh = static_cast<unsigned char*>(AllocateBuffer(size));
        if (keep && kept > 0)
            memcpy(fresh, m_pStorage + m_nOffset, static_cast<size_t>(kept));
        // The rest of fresh storage is already zero.
        FreeBuffer(m_pStorage);
        m_pStorage = fresh;
        m_nCapacity = static_cast<int32_t>(size);
    } else {
        if (kept > 0 && m_nOffset > 0)
            memmove(m_pStorage, m_pStorage + m_nOffset, static_cast<size_t>(kept));
        // Bytes of earlier content may still lie here, and a lengthened buffer has to read as
        // zeros beyond its old end.
        if (kept < n)
            memset(m_pStorage + kept, 0, static_cast<size_t>(n - kept));
    }
    // After this the consumed bytes are out of reach for SetOffset.
    m_nOffset = 0;
    m_nLength = n;
}

void CBuffer::SetEndOfBuffer(int n) {
    if (n <= 0) {
        m_nLength = 0;
        return;
    }
    if (m_pStorage && static_cast<int64_t>(m_nOffset) + n <= m_nCapacity) {
        m_nLength = n;   // bytes past the old end come back as they are
        return;
    }
    // Claims everything up to the end of the block so that SetLength keeps it. With capacity 128,
    // offset 100 and n 60, the 28 bytes there move to the front and 32 zeros follow.
    m_nLength = m_nCapacity - m_nOffset;
    SetLength(n, 1);
}

void CBuffer::SetBuffer(CBuffer* src, int advance) {
    if (!BUF_ASSERT(src != nullptr))
        return;
    if (src == this) {
        // Taking this buffer's own unread bytes leaves them where they are.
        SetLength(m_nLength, 1);
        return;
    }
    m_nOffset = 0;
    // A length already set acts as a limit: with length 4 and 10 bytes in src, 4 are taken; with
    // length 0 or 12, all 10 are.
    if (m_nLength == 0 || m_nLength > src->m_nLength)
        SetLength(src->m_nLength, 0);
    if (m_nLength > 0)
        memmove(m_pStorage, src->GetBuffer(), static_cast<size_t>(m_nLength));
    if (advance)
        src->SetOffset(m_nLength);
}

void CBuffer::CopyBuffer(const CBuffer* src) {
    if (!BUF_ASSERT(src != nullptr))
        return;
    // Matching the length first keeps SetBuffer from treating the old one as a limit. With advance
    // 0 another src stays unchanged, which is what permits the const_cast.
    SetLength(src->m_nLength, 1);
    SetBuffer(const_cast<CBuffer*>(src), 0);
}

void CBuffer::CopyBuffer(const std::string& src) {
    if (!BUF_ASSERT(src.size() <= static_cast<size_t>(cm_nMaxCapacity)))
        throw std::bad_alloc();
    int n = static_cast<int>(src.size());
    SetLength(n, 0);
    if (n > 0)
        memcpy(m_pStorage, src.data(), static_cast<size_t>(n));
}

CBuffer& CBuffer::operator=(const CBuffer& b) {
    if (this != &b)
        CopyBuffer(&b);
    return *this;
}

CBuffer& CBuffer::operator=(char c) {
    SetLength(1, 0);
    m_pStorage[0] = static_cast<unsigned char>(c);
    return *this;
}

CBuffer& CBuffer::operator=(const char* s) {
    // The temporary string is made before the storage is touched, so s may point into this buffer.
    if (BUF_ASSERT(s != nullptr))
        CopyBuffer(std::string(s));
    return *this;
}

CBuffer operator+(char c, const CBuffer& b) {
    CBuffer r;
    r << c;
    r += b;
    return r;
}

CBuffer operator+(const CBuffer& b, char c) {
    CBuffer r(b);
    r << c;
    return r;
}

CBuffer operator+(const char* s, const CBuffer& b) {
    CBuffer r;
    r += s;
    r += b;
    return r;
}

CBuffer operator+(const CBuffer& b, const char* s) {
    CBuffer r(b);
    r += s;
    return r;
}

CBuffer operator+(const CBuffer& a, const CBuffer& b) {
    CBuffer r(a);
    r += b;
    return r;
}
