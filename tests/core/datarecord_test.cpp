/*
 * Exercises records made of named items that each own a fixed span of bytes in a buffer. A test
 * builds the record first, from the built-in 20-byte mcs header or from AddItem calls, then writes
 * through SetValue and compares the unread bytes with literals, or reads back through
 * GetStringValue. Items are laid out in the order they are added, so the order of the AddItem
 * calls is part of the expected offsets. Failures arrive as thrown exception pointers, which
 * DataError turns into plain numbers.
 */
#include <gtest/gtest.h>

#include <string>

#include "DataRecord.h"

namespace {

// The explicit length keeps embedded zero bytes in the string; for an empty buffer GetBuffer is
// not called at all.
std::string Unread(const CBuffer& b) {
    return std::string(b.GetLength() ? b.GetBuffer() : "", static_cast<size_t>(b.GetLength()));
}

// Runs f and returns the code of the data exception it throws (0: none).
template <class F>
int DataError(F f) {
    try {
        f();
    } catch (CZwDataException* e) {
        // The exception is thrown as a pointer, so its code is read out before the object is
        // deleted.
        int code = e->GetErrorCode();
        delete e;
        return code;
    }
    return 0;
}

TEST(DataRecord, McsHeaderLayout) {
    CDataRecord r;
    r.InitializeRecord();
    EXPECT_EQ(20u, r.GetRecordLength());
    struct { const char* name; unsigned offset; unsigned size; int kind; } items[] = {
        {"mcs.name", 0, 8, 'X'}, {"mcs.terminal", 8, 4, 'X'}, {"mcs.function", 12, 1, 'X'},
        {"mcs.hold", 13, 1, 'X'}, {"mcs.size", 14, 2, 'B'}, {"mcs.status", 16, 1, 'X'},
        {"mcs.filler", 17, 1, 'X'}, {"mcs.count", 18, 2, 'B'},
    };
    for (auto& i : items) {
        CDataItem* item = r.FindItem(i.name);
        ASSERT_NE(nullptr, item) << i.name;
        EXPECT_EQ(i.offset, item->GetOffset()) << i.name;
        EXPECT_EQ(i.size, item->GetSize()) << i.name;
        EXPECT_EQ(i.kind, item->GetKind()) << i.name;
    }

    // Writing into an empty buffer lengthens it with zero bytes first.
    CBuffer b;
    r.SetValue(&b, "mcs.size", 80u);
    // The item starts at offset 14, so 14 zero bytes precede 80, which is stored high byte first
    // as 00 50.
    EXPECT_EQ(std::string(14, '\0') + std::string("\x00\x50", 2), Unread(b));
    r.SetValue(&b, std::string("MCS.Name"), std::string("SCR1"));
    r.SetValue(&b, "mcs.function", 7u);
    r.SetValue(&b, std::string("mcs.count"), std::string("300"));
    r.SetValue(&b, std::string("mcs.terminal"), std::string("TERMINAL"));
    // Names match in either case. SCR1 is padded to 8 bytes, TERMINAL is cut to 4, and the number
    // 7 becomes a digit character in its X item. The text 300 turns into binary 01 2C. Hold,
    // status and filler were not written and stay zero.
    EXPECT_EQ(std::string("SCR1    TERM7\0\x00\x50\0\0\x01\x2C", 20), Unread(b));
}

TEST(DataRecord, WritesAreRelativeToTheReadPosition) {
    CDataRecord r;
    r.InitializeRecord();
    CBuffer b("xx", 2);
    b.SetOffset(2);
    r.SetValue(&b, std::string("mcs.hold"), std::string("H"));
    // Both x bytes are already read, so offset 13 counts from behind them and the H lands at index
    // 15 of the whole buffer.
    EXPECT_EQ(std::string(13, '\0') + "H", Unread(b));
}

TEST(DataRecord, Pictures) {
    // Size counts stored characters only: the comma in ZZ,ZZ9 and the point in ZZ9.99 stay in the
    // pattern but take no byte, so both sizes are 5. A leading S or $ is left out of the pattern,
    // and S9(3) expands to 999. Refused are mixed kinds, a zero, unclosed or oversized repeat, and
    // a repeat with no character before it.
    struct { const char* picture; int ok; unsigned size; int kind; const char* pattern; } cases[] = {
        {"X", 1, 1, 'X', nullptr},
        {"X(50)", 1, 50, 'X', nullptr},
        {"x(3)x", 1, 4, 'X', nullptr},
        {"9(5)", 1, 5, '9', nullptr},
        {"ZZ,ZZ9", 1, 5, 'E', "ZZ,ZZ9"},
        {"S9(3)", 1, 3, 'E', "999"},
        {"$ZZ9.99", 1, 5, 'E', "ZZ9.99"},
        {"U(2)", 1, 2, 'U', nullptr},
        {"A", 1, 1, 'A', nullptr},
        {"S9(3)V9", 0, 0, 0, nullptr},
        {"SX", 0, 0, 0, nullptr},
        {"X9", 0, 0, 0, nullptr},
        {"9(0)", 0, 0, 0, nullptr},
        {"9(3", 0, 0, 0, nullptr},
        {"(3)", 0, 0, 0, nullptr},
        {"Q", 0, 0, 0, nullptr},
        {"", 0, 0, 0, nullptr},
        {"X(99999999999)", 0, 0, 0, nullptr},
        {"X(16777216)X", 0, 0, 0, nullptr},
    };
    for (auto& c : cases) {
        CDataRecord r;
        EXPECT_EQ(c.ok, r.AddItem("Item", c.picture, "dflt")) << c.picture;
        CDataItem* item = r.FindItem("ITEM");
        if (!c.ok) {
            // A refused picture must leave the record as it was, with no item and no added length.
            EXPECT_EQ(nullptr, item) << c.picture;
            EXPECT_EQ(0u, r.GetRecordLength());
            continue;
        }
        ASSERT_NE(nullptr, item);
        // The name was added as Item and looked up as ITEM, yet it is reported in lower case.
        EXPECT_EQ("item", item->GetName());
        EXPECT_EQ(c.size, item->GetSize()) << c.picture;
        EXPECT_EQ(c.kind, item->GetKind()) << c.picture;
        if (c.pattern) {
            // Only the rows of kind E have a pattern, which is what the downcast to CEditedItem
            // relies on.
            EXPECT_EQ(c.pattern, static_cast<CEditedItem*>(item)->GetPattern());
        }
    }
}

TEST(DataRecord, ValueFormats) {
    CDataRecord r;
    r.AddItem("text", "X(4)", nullptr);
    r.AddItem("num", "9(4)", nullptr);
    r.AddItem("up", "U(3)", nullptr);
    r.AddItem("alpha", "A(3)", nullptr);
    r.AddItem("edit", "S99.9", nullptr);
    r.AddItem("b1", 1);
    r.AddItem("b4", 4);
    // Numeric items keep just the digits, right-aligned: 1-2x3 gives 0123, and 123456 keeps its
    // last four. Plain text keeps its first four instead. For the edited item -1.5 becomes 015,
    // whose last digit is then replaced by E to carry the sign.
    struct { const char* name; const char* value; std::string bytes; } texts[] = {
        {"text", "ab", "ab  "},
        {"text", "abcdef", "abcd"},
        {"num", "1-2x3", "0123"},
        {"num", "123456", "3456"},
        {"up", "aBc", "ABC"},
        {"alpha", "a1-b", "AB "},
        {"edit", "12.3", "123"},
        {"edit", "-1.5", "01E"},
        {"b1", "65", "A"},
        {"b4", "-1", "\xFF\xFF\xFF\xFF"},
    };
    for (auto& t : texts) {
        CBuffer b;
        r.SetValue(&b, std::string(t.name), std::string(t.value));
        CDataItem* item = r.FindItem(t.name);
        // Each row starts with an empty buffer, so zero bytes stand before the item; substr picks
        // out its own span.
        EXPECT_EQ(t.bytes, Unread(b).substr(item->GetOffset(), item->GetSize())) << t.name;
    }
    // A number put in a text item is written as zero-filled digits and cut on the right, so 123456
    // becomes 1234. A one-byte binary item keeps the low byte: 0x141 leaves 0x41, the letter A.
    struct { const char* name; unsigned value; std::string bytes; } numbers[] = {
        {"text", 7, "0007"}, {"text", 123456, "1234"}, {"num", 42, "0042"},
        {"b1", 0x141, "A"}, {"b4", 0x01020304, "\x01\x02\x03\x04"},
    };
    for (auto& n : numbers) {
        CBuffer b;
        r.SetValue(&b, n.name, n.value);
        CDataItem* item = r.FindItem(n.name);
        EXPECT_EQ(n.bytes, Unread(b).substr(item->GetOffset(), item->GetSize())) << n.name;
    }
}

TEST(DataRecord, Errors) {
    CDataRecord r;
    r.InitializeRecord();
    r.AddItem("odd", 3);
    CBuffer b("0123", 4);
    b.SetOffset(1);
    EXPECT_EQ(3, DataError([&] { r.SetValue(&b, std::string("mcs.nope"), std::string("x")); }));
    EXPECT_EQ(3, DataError([&] { r.SetValue(&b, "nope", 1u); }));
    // A binary item of 3 bytes can be added, but writing to it fails with code 2, while an unknown
    // name gives 3.
    EXPECT_EQ(2, DataError([&] { r.SetValue(&b, "odd", 1u); }));
    EXPECT_EQ(2, DataError([&] { r.SetValue(&b, std::string("odd"), std::string("1")); }));
    EXPECT_EQ("123", Unread(b));   // buffer unchanged, offset kept
    EXPECT_EQ(1, b.GetOffset());
}

TEST(DataRecord, ErrorRecordItems) {
    // The error page's record: text items with defaults, read back by name.
    CDataRecord r;
    r.AddItem("err.administrator", "X(50)", "admin@example.org");
    r.AddItem("err.code", "X(6)", "-1005");
    r.AddItem("err.CommNoHost", "X(6)", "-1005");
    EXPECT_EQ(62u, r.GetRecordLength());
    EXPECT_EQ(56u, r.FindItem("err.commnohost")->GetOffset());
    std::string v;
    int isText = -1;
    // Without a buffer the default comes back unpadded. Read from a buffer, the same item returns
    // its full six characters, so -4004 gains a blank.
    r.GetStringValue(v, nullptr, "err.code", true, &isText);
    EXPECT_EQ("-1005", v);
    EXPECT_EQ(1, isText);
    CBuffer b;
    r.SetValue(&b, std::string("err.code"), std::string("-4004"));
    r.GetStringValue(v, &b, "ERR.CODE", false, nullptr);
    EXPECT_EQ("-4004 ", v);
}

TEST(DataRecord, GroupsAndReading) {
    CDataRecord r;
    r.AddItem("head", "X(2)", nullptr);
    ASSERT_EQ(1, r.BeginGroup("line", 3));
    r.AddItem("qty", "9(3)", "0");
    r.AddItem("flag", "X", "N");
    ASSERT_EQ(1, r.EndGroup());
    r.AddItem("tail", "X", nullptr);
    EXPECT_EQ(0, r.EndGroup());
    // One line takes 3 + 1 bytes and occurs three times, so the group covers offsets 2 to 13 and
    // tail follows at 14.
    EXPECT_EQ(2u + 3 * 4 + 1, r.GetRecordLength());
    EXPECT_EQ(14u, r.FindItem("tail")->GetOffset());

    CBuffer b;
    r.SetGroupIndex(2, "line");
    r.SetValue(&b, std::string("qty"), std::string("7"));
    // The second occurrence of qty starts at 2 + 4 = 6.
    EXPECT_EQ(std::string(6, '\0') + "007", Unread(b));
    r.SetGroupIndex(99, "line");   // clamped to the last occurrence
    EXPECT_EQ(3u, r.GetGroupIndex("line"));
    r.SetValue(&b, std::string("flag"), std::string("Y"));
    // The flag of the third occurrence is at 2 + 2 * 4 + 3 = 13, so the buffer ends at 14.
    EXPECT_EQ(14, b.GetLength());

    std::string v;
    int isText = -1;
    r.GetStringValue(v, &b, "line.count", false, nullptr);
    EXPECT_EQ("3", v);
    r.GetStringValue(v, &b, "line.max", false, nullptr);
    EXPECT_EQ("3", v);
    r.SetGroupIndex(2, "line");
    r.GetStringValue(v, &b, "qty", false, &isText);
    EXPECT_EQ("007", v);
    EXPECT_EQ(0, isText);
    EXPECT_EQ(3, DataError([&] { r.GetStringValue(v, &b, "line.bogus", false, nullptr); }));
    EXPECT_EQ(3, DataError([&] { r.GetStringValue(v, &b, "nothing", false, nullptr); }));
}

TEST(DataRecord, CobolPositive) {
    std::string in = "09{}AIJRpy", out;
    for (char c : in)
        out += CDataItem::ConvertToCobolPositive(c);
    EXPECT_EQ("0900191909", out);
}

}  // namespace
