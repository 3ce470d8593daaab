// Writing a converted format back as MCS field records: exact bytes of the
// record kinds, the header counters, and fixtures read back unchanged.
#include <gtest/gtest.h>

#include "tests/convert/convert_support.h"

using namespace convtest;
using t3z::Attr;

namespace {

// The records of the format read from b, as written by the saver.
t3z::Bytes Records(CKivLYTFormat& format, const t3z::Bytes& b) {
    Read(format, b);
    CKivLYTFormatSaver saver(&format, nullptr);
    saver.SortFields(0);
    CBuffer out;
    saver.SaveFieldsIntoBuffer(out);
    EXPECT_EQ(saver.GetSavedBytes(), out.GetLength());
    const uint8_t* p = (const uint8_t*)out.GetBuffer();
    return p ? t3z::Bytes(p, p + out.GetLength()) : t3z::Bytes();
}

// One line per field: what the page and field table are made of.
std::string Describe(const CKivLYTFormat& f) {
    std::string s;
    for (int i = 0; i < f.GetFieldCount(); ++i) {
        const CKivLYTDrawableField* d = f.GetFieldByIdx(i);
        s += std::string(d->GetRuntimeClass()->m_lpszClassName) + " " + std::to_string(d->GetRow()) + "," +
             std::to_string(d->GetColumn()) + " len " + std::to_string(d->GetLength()) + " \"" + d->GetText() +
             "\" colour " + std::to_string(d->GetColor().GetMcsColor()) + " prot " +
             std::to_string(d->IsProtected()) + " tab " + std::to_string(d->IsTabStop()) + " blink " +
             std::to_string(d->IsBlinking()) + " pic " + CKivLYTDrawableFieldMeta::GetFieldPicAX9(d);
        if (d->IsKindOf(&CKivLYTDataErrorField::classCKivLYTDataErrorField))
            s += " default \"" + static_cast<const CKivLYTDataErrorField*>(d)->GetDefaultText() + "\"";
        s += "\n";
    }
    return s;
}

std::string Hex(const t3z::Bytes& b) {
    std::string s;
    char x[4];
    for (uint8_t v : b) {
        snprintf(x, sizeof x, "%02X ", v);
        s += x;
    }
    return s;
}

}  // namespace

TEST(RecordWriter, BytesOfTheRecordKinds) {
    CKivLYTFormat format;
    t3z::Stream s;
    s.blanks(3).heading("AB").newLine();
    s.data(t3z::UpperLower, 4, Attr::Input(), "ab").blanks(1).data(t3z::Numeric, 2, Attr::Protected(2));
    s.blanks(1).edited("ZZ9.99-", 2, 32, false, 5).newLine();
    s.token(t3z::HourMinute, 5).blanks(1).security(9, true).newLine();
    s.blanks(63).blanks(7).token(t3z::ErrorArea, 10);
    EXPECT_EQ(Hex(Records(format, Def(s))),
              // row 0: 3 blanks, heading AB (protected, colour 3 is the default heading intensity)
              "C3 02 93 03 41 42 "
              // row 1: upper/lower with default data, protected numeric, edited with trailing minus
              // (its mask of 7 with a blank for the sign)
              "00 14 00 04 42 42 61 62 20 20 C1 02 89 02 C1 07 4C 02 22 05 5A 5A 39 2E 39 39 20 "
              // row 2: time token, then the exact security marker at column 6
              "00 14 00 05 98 03 C1 03 3E 09 "
              // row 3: a blank run of 70 in two pieces, the error area
              "00 14 00 FF C7 0A 92 03 ");
    CKivLYTFormatHdrPeeker* hdr = format.GetHdrPeeker();
    EXPECT_EQ(hdr->GetDataBytes(), 4 + 2 + 5);
    EXPECT_EQ(hdr->GetErrorBytes(), 10);
}

TEST(RecordWriter, LongHeadingsSplitIntoPiecesOf63) {
    CKivLYTFormat format;
    std::string text(70, 'x');
    t3z::Bytes b = Records(format, Def(t3z::Stream().continued(7).head(63, t3z::Heading, Attr::Protected())
                                           .text(text)));
    ASSERT_EQ(b.size(), 3u + 63 + 3 + 7);
    EXPECT_EQ(Hex(t3z::Bytes(b.begin(), b.begin() + 3)), "3F 93 03 ");
    EXPECT_EQ(Hex(t3z::Bytes(b.begin() + 66, b.begin() + 69)), "07 93 03 ");
}

// Formats written back and read again describe the same fields.  (Not
// the layout fixture: a security marker takes no columns, so the heading
// after it shares its position and only one of them is written.)
TEST(RecordWriter, FixturesReadBackUnchanged) {
    for (const char* name : {"menu01", "custent", "custres", "colours"}) {
        t3z::Bytes original = Fixture(name);
        CKivLYTFormat first;
        t3z::Bytes records = Records(first, original);
        std::string before = Describe(first);

        t3z::Bytes again(original.begin(), original.begin() + 48);
        again[38] = (uint8_t)(records.size() >> 8);
        again[39] = (uint8_t)records.size();
        again.insert(again.end(), records.begin(), records.end());
        CKivLYTFormat second;
        CBuffer buf = ToBuffer(again);
        ASSERT_NO_THROW(second.ReadFromBuffer(buf)) << name;
        EXPECT_EQ(Describe(second), before) << name;
    }
}

TEST(RecordWriter, HeaderCountersDescribeWhatWasWritten) {
    CKivLYTFormat format;
    Records(format, Fixture("custent"));
    CKivLYTFormatHdrPeeker* hdr = format.GetHdrPeeker();
    EXPECT_EQ(hdr->GetDataBytes(), 6 + 30 + 20 + 5 + 7);
    EXPECT_EQ(hdr->GetErrorBytes(), 79);
    // All data unprotected is not set: every unprotected field is input.
    EXPECT_EQ(hdr->GetInputCount(), 5);
    EXPECT_EQ(hdr->GetOutputCount(), 0);   // counted in SFS emulation formats only
}

TEST(RecordWriter, SfsFormatStartsWithItsDefinitions) {
    CKivLYTFormat format;
    t3z::Bytes b = Records(format, Fixture("sfsind"));
    // Output indicators 5 and 7, error indicator "*", the non-display text
    // (the later, one-way definition), and the indicator record of the
    // first field (indicator 5, colour 3, its flags) before it.
    std::string hex = Hex(b);
    EXPECT_EQ(hex.substr(0, 16 * 3), "02 1F 01 05 07 01 1F 03 2A 04 1F 05 4E 44 49 4E ");
    EXPECT_NE(hex.find("05 10 03 88 04 41 02 "), std::string::npos) << hex;
    EXPECT_EQ(format.GetHdrPeeker()->m_ucSFSIndicators, 3);
}
