// CBuffer: the growable byte buffer of the gateway classes.
//
// A buffer holds a run of bytes and a read offset into them: readers take
// values from the front and advance the offset, writers append at the end.
// Every multi-byte integer is big-endian.  Bytes before the read offset stay
// in the storage (consumed, not discarded) until an operation moves the
// unread bytes to the front.
//
// Out-of-range access logs "Something asserted" and touches no memory: reads
// beyond the content give 0, offsets and advances are clamped.  A size above
// the 16 MiB cap, or storage the heap will not give, throws std::bad_alloc.
#ifndef ZW_BUFFER_H
#define ZW_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <string>

class CBuffer {
public:
    typedef void* (*PfnAllocate)(size_t bytes);
    typedef void (*PfnFree)(void* storage);

    // Largest capacity a buffer may have.
    static const int cm_nMaxCapacity = 16 * 1024 * 1024;

    // Process-wide storage functions (set, if at all, before any buffer exists).
    static PfnAllocate s_pfnAllocate;
    static PfnFree s_pfnFree;
    static void* _ProcessHeapAllocate(size_t bytes);
    static void _ProcessHeapFree(void* storage);
    static void SetHeapFunctions(PfnAllocate alloc, PfnFree release);

    // Storage of the size class that holds `size` (rounded in place).
    static void* AllocateBuffer(unsigned int& size);
    static void FreeBuffer(void* storage);

    CBuffer();
    explicit CBuffer(int n);               // n zero bytes; n < 0 preallocates
    CBuffer(const char* p, int n);         // copy of n bytes
    CBuffer(unsigned char* p, int n);
    CBuffer(const CBuffer& b);             // copy of b's unread bytes

    // Fixed-size read from src: a buffer that already holds L bytes
    // (0 < L <= src's unread count) takes exactly L bytes, else all of them.
    virtual void SetBuffer(CBuffer* src, int advance);
    virtual ~CBuffer();

    // Ownership of the storage.
    void* Detach();
    int Attach(void* storage, int n);
    void FreeExtra();

    // State.
    int GetLength() const { return m_nLength; }          // unread bytes
    int GetOffset() const { return m_nOffset; }          // read offset
    int GetActualLength() const { return m_nCapacity; }  // capacity
    bool IsEmpty() const { return m_nLength == 0; }

    // Pointer to the first unread byte (null when there is no storage).
    char* GetBuffer();
    const char* GetBuffer() const;
    operator char*() { return GetBuffer(); }
    operator char const*() const { return GetBuffer(); }

    // Indexed access; i counts from the read offset.
    char GetAt(int i) const;
    char operator[](int i) const { return GetAt(i); }
    void SetAt(int i, char c);
    uint16_t GetWORD(int i) const;
    uint32_t GetDWORD(int i) const;
    void SetWORD(int i, uint16_t v);
    void SetDWORD(int i, uint32_t v);
    bool MatchAt(int i, char c) const;
    bool MatchChars(int i, const char* s, int n) const;
    void GetString(std::string& out, int n) const;

    // Reading with advance.  Integers take 2 or 4 bytes big-endian; a short
    // tail reads as its bytes followed by zeros.
    CBuffer& operator>>(char& v);
    CBuffer& operator>>(unsigned char& v);
    CBuffer& operator>>(short& v);
    CBuffer& operator>>(unsigned short& v);
    CBuffer& operator>>(int& v);
    CBuffer& operator>>(unsigned int& v);
    CBuffer& operator>>(std::string& v);   // up to the first NUL
    void SetOffset(int k);                 // move the read offset by k
    // A fixed-width text field: up to width bytes, stopped at a NUL, padded
    // with blanks to exactly width; consume advances by width (at most to
    // the end).
    void GetCobolString(std::string& out, int width, int consume);
    void ParseToken(std::string& out, char delimiter);

    // Writing; everything appends at the end and keeps the read offset.
    void AddChars(const char* p, int n, int text = 0);
    CBuffer& operator<<(char v);
    CBuffer& operator<<(unsigned char v);
    CBuffer& operator<<(short v);
    CBuffer& operator<<(unsigned short v);
    CBuffer& operator<<(int v);
    CBuffer& operator<<(unsigned int v);
    CBuffer& operator<<(const char* s);
    CBuffer& operator<<(const std::string& s);
    CBuffer& operator+=(char c);
    CBuffer& operator+=(const char* s);
    CBuffer& operator+=(const CBuffer& b);
    // Exactly width bytes: s up to its NUL or width, then blanks.
    void AddCobolString(const char* s, int width);

    // Whole-buffer operations.
    void SetLength(int n, int keep);
    void SetEndOfBuffer(int n);
    void CopyBuffer(const CBuffer* src);
    void CopyBuffer(const std::string& src);
    CBuffer& operator=(const CBuffer& b);
    CBuffer& operator=(char c);
    CBuffer& operator=(const char* s);

    friend CBuffer operator+(char c, const CBuffer& b);
    friend CBuffer operator+(const CBuffer& b, char c);
    friend CBuffer operator+(const char* s, const CBuffer& b);
    friend CBuffer operator+(const CBuffer& b, const char* s);
    friend CBuffer operator+(const CBuffer& a, const CBuffer& b);

protected:
    void Initialize(int n);

private:
    // Makes sure at least `need` bytes from the read offset are readable,
    // lengthening with zero bytes as the integer reads do.
    void PadForRead(int need);
    // Logs the assertion line for a failed check.
    static void Asserted(int line);

    int32_t m_nCapacity;
    int32_t m_nLength;
    int32_t m_nOffset;
    unsigned char* m_pStorage;
};

#endif
