// Form read-back: posted fields written into the screen record through the
// field table.
#include "zpage/zpage.h"
#include "zpage/template.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A template record with one field table: (name, location, length, decimals, mask).
struct Fixture {
    ZpageField fields[8] = {};
    ZpageTemplate ft = {};
    int n = 0;
    void add(const char* name, int location, int length, int decimals, const char* mask) {
        ZpageField& f = fields[n++];
        f.name = const_cast<char*>(name);
        f.location = static_cast<uint16_t>(location);
        f.length = length;
        f.decimals = static_cast<uint8_t>(decimals);
        f.mask = const_cast<char*>(mask);
        ft.mainFields = fields;
        ft.mainCount = n;
        if (location + length > ft.mcsSize) ft.mcsSize = location + length;
    }
    ~Fixture() { free(ft.ownData); }
};

std::string bytes(const char* p, int n) { return std::string(p, static_cast<size_t>(n)); }

}  // namespace

TEST(McsData, FieldsByMask) {
    struct Case { const char* posted; const char* mask; int len; int dec; bool hubtx; const char* want; };
    const Case cases[] = {
        {"1.5", "999", 3, 1, false, "015"},
        {"1.5", "99999", 5, 2, false, "00150"},   // fewer fraction digits: zeros on the right
        {".25", "9999", 4, 3, false, "0250"},
        {"-1.5", "999", 3, 1, false, "01u"},       // sign carried by the last digit
        {"-1.5", "999", 3, 1, true, "01N"},
        {"(1.5)", "999", 3, 1, false, "01u"},
        {"1,234", "ZZZZ9", 5, 0, false, "01234"},
        {"12345.678", "999", 3, 1, false, "456"},  // cut to the field, never past it
        {"-0", "99", 2, 0, false, "0p"},
        {"abcdefg", "XXXXX", 5, 0, false, "abcde"},
        {"abc", "UUUUU", 5, 0, false, "ABC  "},
        {"ab", "XXXX", 4, 0, false, "ab  "},
    };
    for (const Case& c : cases) {
        Fixture fx;
        fx.add("amount", 2, c.len, c.dec, c.mask);
        if (c.hubtx) fx.ft.flags |= TF_HUBTX;
        zPageGetParsedInput((std::string("amount=") + c.posted).c_str(), nullptr);
        char rec[16];
        memset(rec, '#', sizeof rec);
        EXPECT_EQ(zPageGetMcsData(rec, &fx.ft), 2 + c.len) << c.posted;
        EXPECT_EQ(bytes(rec, 2 + c.len), std::string(2, '\0') + c.want) << c.posted;
        EXPECT_EQ(rec[2 + c.len], '#') << c.posted;  // nothing written after the record
    }
}

// A number with more integer digits than its field is cut on the left, and
// the trace says so by the field's name, never with the digits: the field
// may hold a PIN.
TEST(McsData, CutNumbersAreToldWithoutTheirDigits) {
    Fixture fx;
    fx.add("pin", 0, 4, 0, "9999");
    zPageGetParsedInput("pin=93178264", nullptr);
    LogCapture log;
    logOptions("t");
    char rec[4];
    EXPECT_EQ(zPageGetMcsData(rec, &fx.ft), 4);
    logOptions("!t");
    EXPECT_EQ(bytes(rec, 4), "8264");
    EXPECT_TRUE(log.Has(" GetMcsData: pin: 8 integer digits cut to 4\n")) << log.Text();
    for (const char* digits : {"9317", "8264"}) EXPECT_FALSE(log.Has(digits)) << log.Text();
}

TEST(McsData, MissingFieldsAreZeroBytes) {
    Fixture fx;
    fx.add("a", 0, 2, 0, "XX");
    fx.add("cust-name", 2, 3, 0, "XXX");
    zPageGetParsedInput("CUST_NAME=Bob", nullptr);
    char rec[8];
    memset(rec, '#', sizeof rec);
    EXPECT_EQ(zPageGetMcsData(rec, &fx.ft), 5);
    EXPECT_EQ(bytes(rec, 6), std::string("\0\0Bob#", 6));
}

TEST(McsData, OwnRecordIsAllocatedOnceAndReused) {
    Fixture fx;
    fx.add("a", 0, 3, 0, "XXX");
    zPageGetParsedInput("a=xyz", nullptr);
    EXPECT_EQ(zPageGetMcsData(nullptr, &fx.ft), 3);
    char* first = fx.ft.screenData;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, fx.ft.ownData);
    EXPECT_TRUE(fx.ft.flags & TF_OWNDATA);
    EXPECT_EQ(bytes(first, 3), "xyz");
    EXPECT_EQ(fx.ft.dataLength, 3);
    zPageGetParsedInput("a=q", nullptr);
    EXPECT_EQ(zPageGetMcsData(nullptr, &fx.ft), 3);
    EXPECT_EQ(fx.ft.screenData, first);
    EXPECT_EQ(bytes(first, 3), "q  ");
}

TEST(McsData, WithoutFieldsOrOutsideTheRecord) {
    ZpageTemplate none = {};
    char rec[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(zPageGetMcsData(rec, &none), -1);
    EXPECT_EQ(rec[0], '#');
    // A field table file without fields gives no form data.
    char t3i[] = "/x/empty.t3i";
    none.t3iPath = t3i;
    EXPECT_EQ(zPageGetMcsData(rec, &none), 0);

    // A field that lies past the record is not written.
    Fixture fx;
    fx.add("a", 0, 2, 0, "XX");
    fx.fields[1] = fx.fields[0];
    fx.fields[1].location = 6;
    fx.ft.mainCount = 2;
    zPageGetParsedInput("a=zz", nullptr);
    char buf[10];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(zPageGetMcsData(buf, &fx.ft), 2);
    EXPECT_EQ(bytes(buf, 4), "zz##");
}
