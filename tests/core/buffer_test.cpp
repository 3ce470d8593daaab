/*
 * Checks CBuffer, a growable byte buffer that is written at its end and read from a moving offset.
 * Appends and big-endian writes extend the content, and consuming reads advance the offset, so
 * lengths and indexes count from the first unread byte while consumed bytes may still lie in front
 * of it. Fixed cases come first: growth, short reads, blank-padded strings, copies and
 * out-of-range access. A seeded random run then compares the buffer with a plain string model. The
 * last tests cover a failing heap and the handing over of raw storage, where ownership has to be
 * tracked by the caller.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "ZwBuffer.h"
#include "common/log.h"
#include "tests/support/log_capture.h"

namespace {

// The length is tested first because a buffer without storage returns a null GetBuffer. The
// explicit size keeps embedded NULs.
std::string Unread(const CBuffer& b) {
    return std::string(b.GetLength() ? b.GetBuffer() : "", static_cast<size_t>(b.GetLength()));
}

TEST(Buffer, ConstructionAndSizeClasses) {
    CBuffer empty, zero(0), pre(-10);
    // A negative constructor argument reserves capacity without content: -10 gives 512 bytes of
    // room and length 0.
    EXPECT_EQ(0, empty.GetActualLength());
    EXPECT_EQ(nullptr, empty.GetBuffer());
    EXPECT_EQ(0, zero.GetActualLength());
    EXPECT_EQ(0, pre.GetLength());
    EXPECT_EQ(512, pre.GetActualLength());

    // The rows sit on the class boundaries: exactly 32, 64 or 128 bytes move up to the next class,
    // while exactly 256 still fits in 256.
    struct { int append; int capacity; } cases[] = {
        {1, 32}, {31, 32}, {32, 64}, {64, 128}, {128, 256}, {200, 256},
        {255, 256}, {256, 256}, {257, 512}, {1000, 1024},
    };
    for (auto& c : cases) {
        CBuffer b;
        b.AddChars(std::string(static_cast<size_t>(c.append), 'x').data(), c.append);
        EXPECT_EQ(c.capacity, b.GetActualLength()) << c.append;
        EXPECT_EQ(c.append, b.GetLength());
    }
    // A positive constructor argument is a length, not a reserve: five zero bytes can be read at
    // once.
    CBuffer z(5);
    EXPECT_EQ(std::string(5, '\0'), Unread(z));
}

TEST(Buffer, BigEndianWritesAndReads) {
    CBuffer b;
    b << static_cast<char>(0x7F) << static_cast<short>(-2) << static_cast<unsigned short>(0x1234)
      << 0x01020304 << static_cast<unsigned int>(0xFFFFFFFE) << "ab" << std::string("cd");
    // The numbers take 1+2+2+4+4 bytes and the strings add 4 with no length or terminator, 17 in
    // all. The literal is split before "abcd" because those letters would continue the hex escape.
    EXPECT_EQ(std::string("\x7F\xFF\xFE\x12\x34\x01\x02\x03\x04\xFF\xFF\xFF\xFE" "abcd", 17),
              Unread(b));
    char c;
    short s;
    unsigned short us;
    int i;
    unsigned int ui;
    b >> c >> s >> us >> i >> ui;
    EXPECT_EQ(0x7F, c);
    EXPECT_EQ(-2, s);
    EXPECT_EQ(0x1234, us);
    EXPECT_EQ(0x01020304, i);
    EXPECT_EQ(0xFFFFFFFEu, ui);
    EXPECT_EQ("abcd", Unread(b));
    // Indexes count from the unread part: 13 bytes have been consumed, so 0 is the "a". These
    // reads do not advance the offset.
    EXPECT_EQ(0x6162, b.GetWORD(0));
    EXPECT_EQ(0x61626364u, b.GetDWORD(0));
    b.SetDWORD(0, 0x41424344);
    b.SetWORD(2, 0x5A5A);
    EXPECT_EQ("ABZZ", Unread(b));
}

TEST(Buffer, ShortTailReadsAsZeros) {
    CBuffer b("\x12", 1);
    short s = 0;
    // The missing low byte counts as zero. Two zeros are added to the one byte and two bytes
    // consumed, which leaves a single zero unread.
    b >> s;
    EXPECT_EQ(0x1200, s);
    EXPECT_EQ(std::string(1, '\0'), Unread(b));

    CBuffer e;
    // Starts at 7 so that the zero is seen to come from the read.
    int i = 7;
    e >> i;
    EXPECT_EQ(0, i);
    EXPECT_EQ(0, e.GetLength());
}

TEST(Buffer, ConsumedBytesSurviveAppend) {
    CBuffer b("0123456789", 10);
    int skip;
    // Reading an int consumes "0123", so the offset becomes 4 and six bytes stay unread.
    b >> skip;
    b.AddChars("abc", 3);
    EXPECT_EQ(9, b.GetLength());
    EXPECT_EQ(4, b.GetOffset());
    EXPECT_EQ("456789abc", Unread(b));
    // Consumed bytes must still lie directly in front of GetBuffer after the append.
    EXPECT_EQ(0, memcmp(b.GetBuffer() - 4, "0123", 4));
    // Appending the buffer to itself copies its bytes before the storage moves.
    b += b;
    EXPECT_EQ("456789abc456789abc", Unread(b));
}

TEST(Buffer, StringAndTokenReads) {
    CBuffer b(std::string("ab\0\0cd", 6).data(), 6);
    std::string s;
    b >> s;
    EXPECT_EQ("ab", s);
    // The NUL that ends the string is consumed with it: 6 - 3 leaves 3.
    EXPECT_EQ(3, b.GetLength());
    b >> s;   // a leading NUL consumes nothing
    EXPECT_EQ("", s);
    EXPECT_EQ(3, b.GetLength());

    CBuffer t("k=v;;rest", 9);
    t.ParseToken(s, ';');
    EXPECT_EQ("k=v", s);
    // Unlike a leading NUL above, a leading delimiter is consumed and gives an empty token. The
    // last token has no delimiter and runs to the end.
    t.ParseToken(s, ';');
    EXPECT_EQ("", s);
    t.ParseToken(s, ';');
    EXPECT_EQ("rest", s);
    EXPECT_TRUE(t.IsEmpty());
}

TEST(Buffer, CobolStrings) {
    struct {
        std::string data;
        int width;
        std::string value;
        int left;
    } cases[] = {
        {std::string("AB\0CDEFGHIJ", 11), 8, "AB      ", 3},
        {"ABCDE", 8, "ABCDE   ", 0},
        {"ABCD  XY", 6, "ABCD  ", 2},
        {"", 3, "   ", 0},
    };
    for (auto& c : cases) {
        CBuffer b(c.data.data(), static_cast<int>(c.data.size()));
        std::string out;
        // With 0 the read leaves the buffer as it is; with 1 it consumes the full width. In the
        // first row the value ends at the NUL and is blank-padded, yet 8 of 11 bytes go, leaving
        // 3.
        b.GetCobolString(out, c.width, 0);
        EXPECT_EQ(c.value, out);
        EXPECT_EQ(static_cast<int>(c.data.size()), b.GetLength());
        b.GetCobolString(out, c.width, 1);
        EXPECT_EQ(c.value, out);
        EXPECT_EQ(c.left, b.GetLength()) << c.value;
    }

    CBuffer w;
    // A long value is cut to the width, a short, empty or null one is blank-filled, and width 0
    // adds nothing: 8+4+3+2 bytes.
    w.AddCobolString("ABCDEFGHIJ", 8);
    w.AddCobolString("", 4);
    w.AddCobolString("xy", 3);
    w.AddCobolString("ignored", 0);
    w.AddCobolString(nullptr, 2);
    EXPECT_EQ("ABCDEFGH    xy   ", Unread(w));
}

TEST(Buffer, SetBufferAndCopies) {
    CBuffer src(std::string(20, 'S').data(), 20);
    src.SetAt(0, 'A');
    CBuffer dst(5);
    // The 5 bytes of dst set how much is taken, and the 1 consumes them from src. With 0 below,
    // src keeps its 15 bytes.
    dst.SetBuffer(&src, 1);
    EXPECT_EQ("ASSSS", Unread(dst));
    EXPECT_EQ(15, src.GetLength());

    CBuffer all;
    all.SetBuffer(&src, 0);
    EXPECT_EQ(15, all.GetLength());

    CBuffer copy;
    copy = src;
    EXPECT_EQ(Unread(src), Unread(copy));
    // Assignment copies the unread bytes, so the copy starts at offset 0 whatever src had
    // consumed.
    EXPECT_EQ(0, copy.GetOffset());
    copy = copy;
    EXPECT_EQ(15, copy.GetLength());
    copy.CopyBuffer(std::string("xyz"));
    EXPECT_EQ("xyz", Unread(copy));
    EXPECT_EQ("-xyz+", Unread('-' + copy + '+'));
}

TEST(Buffer, SetLengthAndEndOfBuffer) {
    CBuffer b("abcdefgh", 8);
    b.SetOffset(2);
    b.SetLength(10, 1);   // unread bytes move to the front, the rest is zero
    EXPECT_EQ(std::string("cdefgh\0\0\0\0", 10), Unread(b));
    EXPECT_EQ(0, b.GetOffset());

    // This moves the end without erasing, which is why "ef" can return below.
    b.SetEndOfBuffer(2);
    EXPECT_EQ("cd", Unread(b));
    b.SetEndOfBuffer(4);   // within the capacity: the old bytes come back
    EXPECT_EQ("cdef", Unread(b));
    b.SetEndOfBuffer(0);
    EXPECT_TRUE(b.IsEmpty());
    b.SetEndOfBuffer(100);   // beyond the capacity: grows with zeros
    EXPECT_EQ(100, b.GetLength());
    EXPECT_EQ(0, b.GetAt(99));
}

TEST(Buffer, OutOfRangeAccessTouchesNothing) {
    CBuffer b("abcd", 4);
    b.SetOffset(2);
    EXPECT_EQ(0, b.GetAt(2));
    // Index -1 is the consumed "b", still in memory, but it is out of range and reads as zero.
    EXPECT_EQ(0, b.GetAt(-1));
    EXPECT_EQ(0, b[100]);
    b.SetAt(5, 'x');
    b.SetAt(-3, 'x');
    EXPECT_EQ(0x6364, b.GetWORD(0));
    EXPECT_EQ(0x6400, b.GetWORD(1));
    // Near INT_MAX the index plus the width would overflow an int, so the range check has to cope
    // with that.
    EXPECT_EQ(0u, b.GetDWORD(INT_MAX - 1));
    EXPECT_EQ(0u, b.GetDWORD(-4));
    b.SetDWORD(1, 0x41424344);   // only the byte inside is written
    EXPECT_EQ("cA", Unread(b));
    // GetAt gives 0 past the end, but matching a 0 there must fail.
    EXPECT_FALSE(b.MatchAt(2, 0));
    EXPECT_FALSE(b.MatchAt(-1, 'a'));
    EXPECT_TRUE(b.MatchChars(0, "cA", 2));
    EXPECT_FALSE(b.MatchChars(1, "AB", 2));
    EXPECT_FALSE(b.MatchChars(-1, "c", 1));
    std::string s;
    b.GetString(s, 1000);
    EXPECT_EQ("cA", s);
    b.GetString(s, -5);
    EXPECT_EQ("", s);

    // Offsets are clamped to the content.
    b.SetOffset(-100);
    // SetOffset is relative to the current offset: 2 - 100 stops at 0, and 0 + 100 stops at the 4
    // bytes held.
    EXPECT_EQ(0, b.GetOffset());
    EXPECT_EQ(4, b.GetLength());
    b.SetOffset(100);
    EXPECT_EQ(4, b.GetOffset());
    EXPECT_EQ(0, b.GetLength());
    char c = 'z';
    b >> c;
    EXPECT_EQ(0, c);
    EXPECT_EQ(0, b.GetLength());

    b.AddChars("x", -1);
    b.AddChars(nullptr, 3);
    EXPECT_EQ(0, b.GetLength());
}

TEST(Buffer, HugeSizesAreRefused) {
    CBuffer b("ab", 2);
    EXPECT_THROW(b.SetLength(INT_MAX, 1), std::bad_alloc);
    // INT_MIN has no positive counterpart in an int. It is refused, whereas -10 in LogLines is
    // merely warned about.
    EXPECT_THROW(b.SetLength(INT_MIN, 0), std::bad_alloc);
    EXPECT_THROW(b.SetLength(CBuffer::cm_nMaxCapacity + 1, 0), std::bad_alloc);
    EXPECT_EQ("ab", Unread(b));   // unchanged by the refusals
    EXPECT_THROW(b.AddCobolString("x", INT_MAX), std::bad_alloc);
    b.SetLength(CBuffer::cm_nMaxCapacity - 1, 1);
    EXPECT_THROW(b.AddChars("abc", 3), std::bad_alloc);
    EXPECT_EQ(CBuffer::cm_nMaxCapacity - 1, b.GetLength());
    EXPECT_EQ(0, memcmp(b.GetBuffer(), "ab", 2));
}

TEST(Buffer, LogLines) {
    LogCapture log;
    CBuffer b("ab", 2);
    EXPECT_EQ(0, b.GetAt(7));
    EXPECT_TRUE(log.Has("ZwBuffer Line ")) << log.Text();
    EXPECT_TRUE(log.Has(" Something asserted\n")) << log.Text();
    // The flags are global, so they are restored right after the call that needs tracing.
    int32_t saved = logCtrlFlgs;
    logCtrlFlgs |= LOG_TRACE;
    b.SetLength(-10, 0);
    logCtrlFlgs = saved;
    EXPECT_TRUE(log.Has("WARNING: CBuffer  SetLength given -10\n")) << log.Text();
}

// Random operations against a model: the unread bytes and the bytes
// consumed before them.
TEST(Buffer, RandomOperationsMatchModel) {
    // The fixed seed makes a failing step repeatable. The upper bits are used because the low bits
    // of such a generator repeat quickly.
    unsigned seed = 12345;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    CBuffer b;
    std::string content;   // consumed + unread
    size_t offset = 0;
    for (int step = 0; step < 3000; ++step) {
        switch (next(6)) {
        case 0: {
            std::string add(next(300), static_cast<char>('a' + next(26)));
            b.AddChars(add.data(), static_cast<int>(add.size()));
            content += add;
            break;
        }
        case 1: {
            // Moves by -20 to 19, so both ends of the clamping are reached.
            int k = static_cast<int>(next(40)) - 20;
            b.SetOffset(k);
            long o = static_cast<long>(offset) + k;
            offset = static_cast<size_t>(o < 0 ? 0 : o > static_cast<long>(content.size())
                                                         ? content.size() : o);
            break;
        }
        case 2: {
            int v = 0;
            b >> v;
            std::string tail = content.substr(offset);
            // Models the short read: with 3 bytes left the content becomes 7 bytes, the consumed
            // part is dropped, and 3 zeros stay unread.
            if (tail.size() < 4) {
                content = tail + std::string(4, '\0');
                offset = 0;
            }
            unsigned char* p = reinterpret_cast<unsigned char*>(&content[offset]);
            EXPECT_EQ(static_cast<int>((p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]), v);
            offset += 4;
            break;
        }
        case 3: {
            std::string out;
            int w = 1 + static_cast<int>(next(12));
            b.GetCobolString(out, w, 1);
            // Take up to w bytes, cut at the first NUL, pad with blanks. The offset still moves by
            // the bytes taken, NUL or not.
            std::string want = content.substr(offset, static_cast<size_t>(w));
            want = want.substr(0, want.find('\0'));
            want.resize(static_cast<size_t>(w), ' ');
            EXPECT_EQ(want, out);
            offset += std::min(static_cast<size_t>(w), content.size() - offset);
            break;
        }
        case 4: {
            int n = static_cast<int>(next(600));
            b.SetLength(n, 1);
            std::string tail = content.substr(offset);
            tail.resize(static_cast<size_t>(n), '\0');
            content = tail;
            offset = 0;
            break;
        }
        default:
            // Clears in about one step of sixty, so the content has time to grow between clears.
            if (next(10) == 0) {
                b.SetLength(0, 0);
                content.clear();
                offset = 0;
            }
            break;
        }
        // ASSERT stops at the first difference, since the steps after it would differ too.
        ASSERT_EQ(content.size() - offset, static_cast<size_t>(b.GetLength())) << step;
        ASSERT_EQ(offset, static_cast<size_t>(b.GetOffset())) << step;
        ASSERT_LE(b.GetOffset() + b.GetLength(), b.GetActualLength());
        if (b.GetLength()) {
            ASSERT_EQ(content.substr(offset), Unread(b)) << step;
        }
        if (offset) {
            ASSERT_EQ(0, memcmp(b.GetBuffer() - offset, content.data(), offset)) << step;
        }
    }
}

void* FailingAllocate(size_t) { return nullptr; }

TEST(Buffer, AllocationFailureIsAnError) {
    CBuffer b("keep", 4);
    // The heap functions are shared by all buffers, so the exception is caught and the real ones
    // put back before anything is checked.
    CBuffer::SetHeapFunctions(FailingAllocate, CBuffer::_ProcessHeapFree);
    bool threw = false;
    try {
        b.AddChars(std::string(100, 'x').data(), 100);
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    CBuffer::SetHeapFunctions(CBuffer::_ProcessHeapAllocate, CBuffer::_ProcessHeapFree);
    EXPECT_TRUE(threw);
    EXPECT_EQ("keep", Unread(b));
}

TEST(Buffer, AttachDetachAndFreeExtra) {
    CBuffer b(300);
    b.SetLength(10, 0);
    EXPECT_EQ(512, b.GetActualLength());
    // SetLength kept the 512 bytes of capacity; FreeExtra moves the 10 bytes to the smallest
    // class.
    b.FreeExtra();
    EXPECT_EQ(32, b.GetActualLength());
    EXPECT_EQ(10, b.GetLength());

    unsigned int size = 40;
    // The size is passed by reference and comes back rounded up, 40 to 64.
    void* storage = CBuffer::AllocateBuffer(size);
    EXPECT_EQ(64u, size);
    // A refused Attach leaves the storage with the caller. Detach then passes the old block to the
    // caller, who must free it.
    EXPECT_EQ(0, b.Attach(storage, 40));   // still owns storage
    void* old = b.Detach();
    CBuffer::FreeBuffer(old);
    EXPECT_EQ(1, b.Attach(storage, 40));
    EXPECT_EQ(40, b.GetLength());
    // Detached before it is freed, so that the destructor of b does not free it again.
    EXPECT_EQ(storage, b.Detach());
    CBuffer::FreeBuffer(storage);
}

}  // namespace
