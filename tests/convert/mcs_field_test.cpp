// MCS field records one at a time: type codes, the class records, record
// bodies and the reading state they move; the stand-alone format reader.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "KivMcsField.h"
#include "tests/t3zbuild/t3zfixtures.h"

namespace {

// Reads one record from bytes at row 1, column 1 (the state starts at the
// first byte) and returns it with the state after it.
struct One {
    std::unique_ptr<CKivMcsField> field;
    // Holds the state as the record left it, so a test can feed it to the next ReadOne and play
    // several records in sequence.
    _tagMCSFIELDINFO state;
    int consumed = 0;
};

// The state comes in by value: the reader changes only the copy in the result, so a caller can
// reuse one prepared state for several independent reads. A null field in the result means the
// type code was refused. An int thrown for a cut record passes straight through to the test.
One ReadOne(std::initializer_list<uint8_t> bytes, _tagMCSFIELDINFO state = _tagMCSFIELDINFO()) {
    std::string b(bytes.begin(), bytes.end());
    CBuffer buf(b.data(), (int)b.size());
    One one;
    one.state = state;
    one.field.reset(CKivMcsField::ConstructFromBuffer(buf, &one.state));
    // The offset is taken after construction, so it counts head and body together: a three-byte
    // head with two text bytes gives 5.
    one.consumed = buf.GetOffset();
    return one;
}

// Maps a null field to "none", so a refused record fails as a readable name mismatch instead of a
// null dereference.
std::string ClassOf(const CKivMcsField* f) { return f ? f->GetRuntimeClass()->m_lpszClassName : "none"; }

}  // namespace

TEST(McsField, TypeCodesAndClassRecords) {
    // The cases show how the three head bytes give the code. Top bits 10 in b0 mean 128 and top
    // bits 11 mean 192, whatever follows. Otherwise the low five bits of b1 count: 0x13 is 19, and
    // 0xCC gives 12. With those bits at 31, a zero b0 stays 31, while a nonzero b0 gives 240 plus
    // b2, so 04 1F 03 is 243. A null cls marks a code that has no class.
    struct Case {
        uint8_t b0, b1, b2;
        int type;
        const char* cls;
    } cases[] = {
        {0x02, 0x13, 0x07, 19, "CKivMcsHeadingTextField"},
        {0x83, 0x93, 0x02, 128, "CKivMcsRepeatCharacterField"},
        {0xBF, 0x00, 0x00, 128, "CKivMcsRepeatCharacterField"},
        {0xC5, 0xFF, 0xFF, 192, "CKivMcsRepeatSpacesField"},
        {0x00, 0x1F, 0x00, 31, "CKivMcsDefineColoursField"},
        {0x04, 0x1F, 0x03, 243, "CKivMcsErrorIndicatorField"},
        {0x04, 0xDF, 0x05, 245, "CKivMcsInputOnlyNonDisplayField"},
        {0x04, 0x1F, 0x00, 240, nullptr},
        {0x04, 0x1F, 0x06, 246, nullptr},
        {0x01, 0x00, 0x00, 0, nullptr},
        {0x01, 0x05, 0x00, 5, nullptr},
        {0x01, 0x0B, 0x00, 11, nullptr},
        {0x05, 0xCC, 0x00, 12, "CKivMcsNumericEditedField"},
    };
    for (const Case& c : cases) {
        int type = CKivMcsField::PeekMcsFieldType(c.b0, c.b1, c.b2);
        EXPECT_EQ(type, c.type);
        const CRuntimeClass* r = CKivMcsField::GetRuntimeClass(type);
        EXPECT_EQ(r ? std::string(r->m_lpszClassName) : "none", c.cls ? c.cls : "none") << type;
    }
    // Thirty codes, each record names its class and chains to CObject.
    int n = 0;
    // The table ends at the entry whose type is -1, so a new entry must go before it, and the
    // count checked after the loop must change with it.
    for (const CKivMcsField::RuntimeClassEntry* e = CKivMcsField::_runtimeClassEntries; e->type != -1; ++e, ++n) {
        EXPECT_EQ(e->cls->m_wSchema, 0xFFFF);
        EXPECT_TRUE(e->cls->IsDerivedFrom(&CObject::classCObject));
        std::unique_ptr<CObject> o(e->cls->CreateObject());
        ASSERT_TRUE(o);
        // The created object must report the very record it was made from; this catches an entry
        // whose factory builds a different class.
        EXPECT_EQ(o->GetRuntimeClass(), e->cls);
    }
    EXPECT_EQ(n, 30);
    // The special-field class serves only as a base in the chain: it has a class record for
    // IsDerivedFrom but creates no object.
    EXPECT_EQ(CKivMcsSpecialField::classCKivMcsSpecialField.CreateObject(), nullptr);
    EXPECT_TRUE(CKivMcsHeadingSpacesField::classCKivMcsHeadingSpacesField.IsDerivedFrom(
        &CKivMcsSpecialField::classCKivMcsSpecialField));
    EXPECT_FALSE(CKivMcsNumericField::classCKivMcsNumericField.IsDerivedFrom(
        &CKivMcsUpperCaseAlphaField::classCKivMcsUpperCaseAlphaField));
}

TEST(McsField, HeadingsAndRuns) {
    One h = ReadOne({0x02, 0x13, 0x07, 'A', 'B'});
    // This has to stop the test on a mismatch, because the static_cast below is valid only for a
    // heading text field.
    ASSERT_EQ(ClassOf(h.field.get()), "CKivMcsHeadingTextField");
    BasicSafeString text;
    static_cast<CKivMcsHeadingTextField*>(h.field.get())->GetText(text);
    EXPECT_EQ(text, "AB");
    EXPECT_EQ(h.field->GetColour(), 7);
    EXPECT_EQ(h.state.column, 3);
    EXPECT_EQ(h.consumed, 5);

    // The low six bits of the first byte are the repeat count: 0x83 gives 3, so one stored
    // character becomes three and the column moves from 1 to 4.
    One r = ReadOne({0x83, 0x93, 0x02, '*'});
    static_cast<CKivMcsHeadingTextField*>(r.field.get())->GetText(text);
    EXPECT_EQ(text, "***");
    EXPECT_EQ(r.state.column, 4);
    EXPECT_TRUE(r.field->IsProtected());
    One dash = ReadOne({0x84, 0x13, 0x00, '-'});
    static_cast<CKivMcsHeadingTextField*>(dash.field.get())->GetText(text);
    EXPECT_EQ(text, "----");

    // A blank run is one byte; its length ignores and keeps the carry.
    _tagMCSFIELDINFO carried;
    carried.carryLength = 7;
    carried.headingIntensity = 3;
    // With no attribute bytes in the record, the colour comes from headingIntensity in the state,
    // here 3.
    One b = ReadOne({0xC5}, carried);
    EXPECT_EQ(b.consumed, 1);
    EXPECT_EQ(b.field->GetLength(), 5);
    EXPECT_EQ(b.state.column, 6);
    EXPECT_EQ(b.state.carryLength, 7);
    EXPECT_EQ(b.field->GetColour(), 3);
    EXPECT_TRUE(b.field->IsProtected());

    // Heading spaces mask the carried length to 7 bits.
    carried.carryLength = 0x7E;
    // 126 + 4 = 130, and masking with 0x7F leaves 2, so the column ends at 3. Unlike the blank
    // run, this record uses up the carry and resets it to 0.
    One sp = ReadOne({0x04, 0x11, 0x00}, carried);
    EXPECT_EQ(sp.field->GetLength(), (0x7E + 4) & 0x7F);
    static_cast<CKivMcsHeadingTextField*>(sp.field.get())->GetText(text);
    EXPECT_EQ(text, std::string(2, ' '));
    EXPECT_EQ(sp.state.column, 3);
    EXPECT_EQ(sp.state.carryLength, 0);
}

TEST(McsField, DataRecordsNumberAndOffset) {
    // The state holds the last index given out and the next free offset, so the record read next
    // gets index 3 and offset 10, and its three bytes move the offset to 13.
    _tagMCSFIELDINFO st;
    st.lastDataIndex = 2;
    st.dataOffset = 10;
    One d = ReadOne({0x03, 0x41, 0x40, 'a', 'b', 'c'}, st);   // upper case, tab stop, default data
    auto* data = static_cast<CKivMcsDataField*>(d.field.get());
    EXPECT_EQ(data->GetFieldIndex(), 3);
    EXPECT_EQ(data->GetDataOffset(), 10);
    EXPECT_EQ(data->GetDefaultData(), "abc");
    EXPECT_TRUE(data->IsTabStop());
    EXPECT_EQ(d.state.lastDataIndex, 3);
    EXPECT_EQ(d.state.dataOffset, 13);

    // Input only counts only in an SFS format and then takes no data offset.
    st.isSfsFormat = 1;
    // Starts again from st, not from the state after d, so the index is 3 once more. The field is
    // still numbered although the offset stays at 10.
    One io = ReadOne({0x03, 0x02, 0x20}, st);
    EXPECT_TRUE(static_cast<CKivMcsDataField*>(io.field.get())->IsInputOnly());
    EXPECT_EQ(io.state.dataOffset, 10);
    EXPECT_EQ(io.state.lastDataIndex, 3);

    // Numeric edited: edit bytes 0x92 0x07: 2 decimals, sign 16, currency, 7 digits.
    One e = ReadOne({0x04, 0x0C, 0x00, 0x92, 0x07, 'Z', 'Z', '9', '9'}, st);
    auto* ed = static_cast<CKivMcsNumericEditedField*>(e.field.get());
    EXPECT_EQ(ed->GetDecimalPlaces(), 2);
    EXPECT_EQ(ed->GetSignType(), 16);
    EXPECT_TRUE(ed->IsFloatingCurrencySymbol());
    EXPECT_EQ(ed->GetDigits(), 7);
    EXPECT_EQ(ed->GetDataLength(), 7);
    EXPECT_EQ(ed->GetMask(), "ZZ99");
    EXPECT_EQ(e.state.dataOffset, 17);
    EXPECT_EQ(e.state.column, 5);
    EXPECT_TRUE(ed->IsNumeric());
}

TEST(McsField, SfsIndicatorNumbers) {
    // A nonzero first byte brings a fourth byte of flags. The number is 0x80 + 5 = 133, and the
    // six bits set in 0xFC go with the six flags tested below.
    One nw = ReadOne({0x05, 0x10, 0x80, 0xFC});
    auto* ind = static_cast<CKivMcsRpgSfsIndicatorField*>(nw.field.get());
    EXPECT_EQ(ind->GetIndicatorNumber(), 133);
    EXPECT_TRUE(ind->IsModifyColour() && ind->IsSetCursorPosition() && ind->IsSetProtection());
    EXPECT_TRUE(ind->IsDisplayOffProtect() && ind->IsBlankWhenBlank() && ind->IsNotIndicator());
    EXPECT_EQ(nw.state.column, 1);   // format records do not move the column
    EXPECT_FALSE(ind->IsRuntimeField());

    // With a zero first byte the record ends after three bytes, so the number is the third byte
    // alone and all six flags stay off.
    One old = ReadOne({0x00, 0x10, 0x07});
    ind = static_cast<CKivMcsRpgSfsIndicatorField*>(old.field.get());
    EXPECT_EQ(old.consumed, 3);
    EXPECT_EQ(ind->GetIndicatorNumber(), 7);
    EXPECT_FALSE(ind->IsModifyColour() || ind->IsSetCursorPosition() || ind->IsSetProtection() ||
                 ind->IsDisplayOffProtect() || ind->IsBlankWhenBlank() || ind->IsNotIndicator());
}

TEST(McsField, SecurityAndContinuation) {
    One sec = ReadOne({0x00, 0x3E, 0x05});   // exact security, level 5
    EXPECT_EQ(sec.state.exactSecurity, 1);
    EXPECT_EQ(sec.state.securityLevel, 5);
    // Security reaches a field only through the state, so the level read before must be passed in
    // here. A field read with a fresh state gets 255, as the last check shows.
    One after = ReadOne({0x01, 0x13, 0x00, 'x'}, sec.state);
    EXPECT_EQ(after.field->GetExactSecurity(), 1);
    EXPECT_EQ(after.field->GetSecurityLevel(), 5);
    EXPECT_EQ(ReadOne({0x01, 0x13, 0x00, 'x'}).field->GetSecurityLevel(), 255);

    One cont = ReadOne({0x0A, 0x03, 0x00});
    EXPECT_EQ(cont.state.carryLength, 10);
    EXPECT_EQ(cont.state.column, 1);
    // Lengths are kept in 8 bits: 100, then 100 + 100, then 100 + 200 - 256.
    _tagMCSFIELDINFO st;
    // Each turn passes the state of the previous one back in; a fresh state would give 100 every
    // time.
    for (int wanted : {100, 200, 44}) {
        st = ReadOne({0x64, 0x03, 0x00}, st).state;
        EXPECT_EQ(st.carryLength, wanted);
    }
}

TEST(McsField, BodiesPastTheEndThrow) {
    // Each row stops before the length its own head announces: the second promises three
    // characters and holds one. A single byte is not always too short, since a blank run such as
    // 0xC5 is complete in one.
    const std::initializer_list<uint8_t> cut[] = {
        {0x02},                        // head cut
        {0x03, 0x13, 0x00, 'A'},       // heading text cut
        {0x83, 0x13, 0x00},            // repeat character missing
        {0x00, 0x1F, 0x00, 1, 2},      // palette cut
        {0x02, 0x0C, 0x00, 0x00},      // edit bytes and mask cut
        {0x05, 0x10, 0x00},            // indicator flag byte missing
        {0x02, 0x41, 0x40, 'a'},       // default data cut
    };
    for (const auto& b : cut)
        EXPECT_THROW(ReadOne(b), int);
    // An unknown code is refused without an exception.
    EXPECT_EQ(ReadOne({0x01, 0x05, 0x00}).field, nullptr);
}

TEST(McsField, StandAloneReaderKeepsRuntimeRecords) {
    t3z::Stream s;
    s.heading("AB").continued(2).data(t3z::UpperCase, 3).security(9, false).newLine().data(t3z::Numeric, 4);
    t3z::Help help;
    help.systemId = "SYS";
    help.screenId = "SCR";
    help.entries = {{2, 1, 4, "NUMH"}};
    t3z::Bytes b = t3z::Definition(t3z::Header(), s, &help);
    CBuffer buf((const char*)b.data(), (int)b.size());
    CKivMcsFormat fmt(buf, 0);
    // Heading, data, new line, data: the continued and security records are not kept.
    ASSERT_EQ(fmt.GetFieldCount(), 4);
    // The continued record is dropped, but its 2 is added to the field's own 3. The field
    // therefore covers columns 3 to 7 after "AB", and column 5 finds it.
    EXPECT_EQ(fmt.GetField(1)->GetLength(), 5);
    EXPECT_EQ(fmt.FieldIndexFromPosition(CPoint(5, 1)), 1);
    // The new line record is kept as index 2 and is what the first column of row 2 finds, not the
    // data field at index 3.
    EXPECT_EQ(fmt.FieldIndexFromPosition(CPoint(1, 2)), 2);
    EXPECT_EQ(fmt.FieldIndexFromPosition(CPoint(1, 1)), 0);
    unsigned char k1, k2, k3;
    // Building the format does not load the help, so there are no keys until LoadHelpFromBuffer
    // has run on the same buffer.
    EXPECT_FALSE(fmt.GetHelpKeys(k1, k2, k3));
    fmt.LoadHelpFromBuffer(buf);
    ASSERT_TRUE(fmt.GetHelpKeys(k1, k2, k3));
    // Packs the three keys into one number so that their order counts: 1, 2, 3 gives 321, while 2,
    // 1, 3 would give 312.
    EXPECT_EQ(k1 + k2 * 10 + k3 * 100, 321);
    EXPECT_EQ(fmt.GetSystemHelpId(), "SYS");
    EXPECT_EQ(fmt.GetScreenHelpId(), "SCR");
}

TEST(McsField, FieldControlCharacters) {
    // In the handled rows the low two bits choose the colour: 0 gives 2, 1 gives 1, 2 gives 3 and
    // 3 gives 4. The rows with both 0x08 and 0x04 set, 0x3F and 0x7C, are neither changed nor tab
    // stops.
    struct Case {
        unsigned char c;
        int handled, changed, tab, colour;
    } fccM[] = {
        {0x2F, 0, 0, 0, 0}, {0x80, 0, 0, 0, 0}, {0x30, 1, 1, 1, 2}, {0x32, 1, 1, 1, 3},
        {0x3F, 1, 0, 0, 4}, {0x41, 1, 1, 1, 1}, {0x42, 1, 1, 1, 3}, {0x7C, 1, 0, 0, 2},
    };
    for (const Case& c : fccM) {
        CKivMcsUpperCaseAlphaField f;
        EXPECT_EQ(f.ProcessRealFccM(c.c), c.handled) << int(c.c);
        EXPECT_EQ(f.IsChanged(), c.changed) << int(c.c);
        EXPECT_EQ(f.IsTabStop(), c.tab) << int(c.c);
        EXPECT_EQ(f.GetColour(), c.colour) << int(c.c);
    }
    // One field takes all three characters, so the order matters: 0x33 turns protection and
    // numeric on, and 0x31 must then turn them off again.
    CKivMcsUpperCaseAlphaField n;
    EXPECT_EQ(n.ProcessRealFccN(0x60), 0);
    EXPECT_EQ(n.ProcessRealFccN(0x33), 1);
    EXPECT_TRUE(n.IsProtected() && n.IsAlphaOnly() && n.IsNumeric());
    EXPECT_EQ(n.ProcessRealFccN(0x31), 1);
    EXPECT_FALSE(n.IsProtected() || n.IsNumeric());

    // Colour 9 is only a mark for "left as it was". The result and the colour are separate: 'N'
    // with lower set returns 0 and still gives colour 2. Case matters too, as 'H' gives 8 and 'h'
    // gives 3.
    struct Mod {
        unsigned char c;
        int lower, result, colour;
    } mods[] = {{'N', 0, 1, 2}, {'N', 1, 0, 2}, {'4', 0, 1, 2}, {'B', 0, 1, 4}, {'F', 0, 1, 6}, {'G', 0, 1, 7},
                {'H', 0, 1, 8}, {'L', 0, 1, 3}, {'O', 0, 1, 1}, {'R', 0, 1, 5}, {'S', 0, 1, 0}, {'b', 1, 1, 4},
                {'h', 0, 1, 3}, {'n', 1, 1, 2}, {'o', 1, 1, 1}, {'Q', 0, 0, 9}, {'7', 0, 0, 9}};
    for (const Mod& m : mods) {
        CKivMcsUpperCaseAlphaField f;
        f.ProcessRealFccM(0x3F);   // colour 4, left alone by characters that are not modifiers
        EXPECT_EQ(f.ProcessFccModN(m.c, m.lower), m.result) << m.c;
        EXPECT_EQ(f.GetColour(), m.colour == 9 ? 4 : m.colour) << m.c;
    }
}
