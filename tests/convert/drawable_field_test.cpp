// Drawable fields: the factory's class tests, the derived classes' texts,
// lengths and colours, editing operations, screen order and position queries.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KivLYTCollections.h"
#include "KivLYTFormat.h"
#include "tests/t3zbuild/t3zfixtures.h"

namespace {

// Packs the header and the record stream into one definition, wraps the bytes in a CBuffer and
// lets the caller's format read it. Both the bytes and the buffer are locals that end with this
// call, so the fields inspected afterwards have to live in the format itself. The returned pointer
// is just the address of f.
CKivLYTFormat* ReadInto(CKivLYTFormat& f, const t3z::Header& h, const t3z::Stream& s) {
    t3z::Bytes b = t3z::Definition(h, s);
    CBuffer buf((const char*)b.data(), (int)b.size());
    f.ReadFromBuffer(buf);
    return &f;
}

// Reads a definition meant to make exactly one field and returns that field. The count is checked
// with EXPECT because ASSERT needs a function returning void, so callers still get a pointer after
// a failed count. The pointer belongs to a field held by f, so f has to outlive its use.
CKivLYTDrawableField* Only(CKivLYTFormat& f, const t3z::Stream& s, t3z::Header h = t3z::Header()) {
    ReadInto(f, h, s);
    EXPECT_EQ(f.GetFieldCount(), 1);
    return f.GetFieldByIdx(0);
}

}  // namespace

TEST(DrawableField, FactoryPicksTheClassInTestOrder) {
    struct Case {
        t3z::Stream rec;
        const char* cls;
        const char* text;
        int length;
    };
    // In these rows the length equals the number of characters in the text, not the number of
    // digits or the width asked for. "ZZ9.99" has 5 digit places but length 6 because the point
    // counts, and the terminal token asked for 12 columns yet has length 4 from "$TID". The
    // upper-case field shows "SSS" because its colour is 0.
    Case cases[] = {
        {t3z::Stream().data(t3z::AlphaOnly, 3), "CKivLYTDataField", "AAA", 3},
        {t3z::Stream().data(t3z::UpperLower, 3), "CKivLYTDataField", "XXX", 3},
        {t3z::Stream().data(t3z::UpperCase, 3, t3z::Attr::Input(0)), "CKivLYTDataField", "SSS", 3},
        {t3z::Stream().data(t3z::Numeric, 5), "CKivLYTNumericField", "99999", 5},
        {t3z::Stream().data(t3z::ZeroSuppressed, 5), "CKivLYTNumericField", "ZZZZZ", 5},
        {t3z::Stream().edited("ZZ9.99", 2, 0, false, 5), "CKivLYTNumericField", "ZZ9.99", 6},
        {t3z::Stream().repeatChar(4, '-'), "CKivLYTHeadingTextField", "----", 4},
        {t3z::Stream().headingSpaces(3), "CKivLYTHeadingTextField", "   ", 3},
        {t3z::Stream().token(t3z::TerminalId, 12), "CKivLYTSpecialField", "$TID", 4},
        {t3z::Stream().token(t3z::ErrorArea, 6), "CKivLYTErrorField", "EEEEEE", 6},
        {t3z::Stream().security(7, false), "CKivLYTSecurityField", "$<7", 3},
    };
    for (const Case& c : cases) {
        // A new format for each case keeps the field count at one and leaves nothing over from the
        // case before.
        CKivLYTFormat f;
        CKivLYTDrawableField* d = Only(f, c.rec);
        ASSERT_NE(d, nullptr) << c.cls;
        EXPECT_STREQ(d->GetRuntimeClass()->m_lpszClassName, c.cls);
        EXPECT_EQ(d->GetText(), c.text) << c.cls;
        EXPECT_EQ(d->GetLength(), c.length) << c.cls;
    }
    // Records that make no field.
    CKivLYTFormat f;
    ReadInto(f, t3z::Header(), t3z::Stream().blanks(3).newLine().continued(2).sectionDuplicate(0, 0).definition(1, "O"));
    EXPECT_EQ(f.GetFieldCount(), 0);
    // Run-time class records chain to the root and to CObject.
    EXPECT_TRUE(CKivLYTNumericField::classCKivLYTNumericField.IsDerivedFrom(&CKivLYTDataErrorField::classCKivLYTDataErrorField));
    // A security field is a kind of heading text field.
    EXPECT_TRUE(CKivLYTSecurityField::classCKivLYTSecurityField.IsDerivedFrom(&CKivLYTHeadingTextField::classCKivLYTHeadingTextField));
    EXPECT_TRUE(CKivLYTErrorField::classCKivLYTErrorField.IsDerivedFrom(&CObject::classCObject));
    // Error and data fields are separate branches: both reach CObject, but neither test for the
    // other may succeed here.
    EXPECT_FALSE(CKivLYTErrorField::classCKivLYTErrorField.IsDerivedFrom(&CKivLYTDataField::classCKivLYTDataField));
}

TEST(DrawableField, UpperCaseLetterFollowsTheColour) {
    // In a format without the colour flag the letter shows the colour.
    const char letters[] = "SOULBRFGHUUUUUUU";
    // The index into letters is the colour itself: 0 gives "SS", 3 gives "LL", 8 gives "HH".
    // Colour 2 and colours 9 to 15 have no letter of their own and show "UU".
    for (int colour = 0; colour < 16; ++colour) {
        CKivLYTFormat f;
        CKivLYTDrawableField* d = Only(f, t3z::Stream().data(t3z::UpperCase, 2, t3z::Attr::Input((uint8_t)colour)));
        EXPECT_EQ(d->GetText(), std::string(2, letters[colour])) << colour;
    }
}

TEST(DrawableField, SpecialSecurityAndDataTexts) {
    // Types 1 to 8 are the valid ones. The loop also takes one value on either side, 0 and 9,
    // which must give length 0 and a text that maps back to type 0. For the valid types the text
    // has to lead back to the same number, so texts must stay distinct.
    for (int t = 0; t <= 9; ++t) {
        CKivLYTSpecialField s(nullptr, nullptr, t);
        static const int lengths[] = {0, 8, 9, 8, 5, 8, 4, 8, 8, 0};
        EXPECT_EQ(s.GetLength(), lengths[t]) << t;
        EXPECT_EQ(CKivLYTSpecialField::GetSpecialTypeFromText(s.GetText().c_str()), t >= 1 && t <= 8 ? t : 0);
    }
    CKivLYTSpecialField s(nullptr, nullptr, 0);
    // The lookup ignores case, and the text is then rebuilt from the type found, which is why
    // "$tid" reads back as "$TID".
    s.SetText("$tid");
    EXPECT_EQ(s.GetSpecialType(), CKivLYTSpecialField::TerminalId);
    EXPECT_EQ(s.GetText(), "$TID");

    // Columns are the return value, the level and the flag, where "=" sets the flag to 1 and "<"
    // or ">" leaves it 0. "$>" needs no number and means 255, while "$<" without digits fails. 255
    // is the highest level accepted, so "$<300" fails. Text after the digits is ignored: "$=7x"
    // gives level 7.
    struct Sec {
        const char* text;
        int ok, level, flag;
    } secs[] = {{"$<5", 1, 5, 0}, {"$=0", 1, 0, 1}, {"$>", 1, 255, 0}, {"$<255", 1, 255, 0},
                {"$<300", 0, -1, -1}, {"$<", 0, -1, -1}, {"<5", 0, -1, -1}, {"$=7x", 1, 7, 1}};
    for (const Sec& c : secs) {
        // Starting both outputs at -1 shows that a failed parse leaves them untouched, since -1 is
        // what the failing rows expect.
        int level = -1, flag = -1;
        EXPECT_EQ(CKivLYTSecurityField::ParseSecurityText(c.text, &level, &flag), c.ok) << c.text;
        EXPECT_EQ(level, c.level) << c.text;
        EXPECT_EQ(flag, c.flag) << c.text;
    }
    // Built without a record, the field starts at level 50 with the "<" form and is protected.
    CKivLYTSecurityField sec(nullptr, nullptr);
    EXPECT_EQ(sec.GetText(), "$<50");
    EXPECT_TRUE(sec.IsProtected());
    sec.SetText("$=12");
    EXPECT_EQ(sec.GetText(), "$=12");
    EXPECT_EQ(sec.GetLength(), 4);
    EXPECT_EQ(sec.GetColor().GetMcsColor(), 1);   // no format header

    // Columns are the type, the length and the own colour after SetText, where 255 stands for no
    // own colour. Letters can carry a colour: "sss" sets 0 and "Nn" sets 2, while "uU" has the
    // same type 1 but leaves 255. The mixed text "AX" ends as type 0 with length 5 instead of its
    // own 2 characters.
    struct DataText {
        const char* text;
        int type, length, colour;
    } texts[] = {{"XXXXX", 3, 5, 255}, {"Nn", 1, 2, 2}, {"aaa", 2, 3, 255}, {"", 2, 0, 255},
                 {"e", 4, 1, 255}, {"uU", 1, 2, 255}, {"AX", 0, 5, 255}, {"sss", 1, 3, 0}};
    for (const DataText& c : texts) {
        CKivLYTDataField d(nullptr, nullptr, 3, 255, nullptr);
        d.SetText(c.text);
        EXPECT_EQ(d.GetType(), c.type) << c.text;
        EXPECT_EQ(d.GetLength(), c.length) << c.text;
        EXPECT_EQ(d.GetOwnColor().GetMcsColor(), c.colour) << c.text;
    }
    // "Nn" sets colour 2, which has no letter: the text shows "U".
    CKivLYTDataField n(nullptr, nullptr, 0, 255, nullptr);
    n.SetText("Nn");
    EXPECT_EQ(n.GetText(), "UU");
}

TEST(DrawableField, NumericMasksFromRecords) {
    CKivLYTFormat f;
    // The static_cast relies on the factory choosing CKivLYTNumericField for zero-suppressed data,
    // which the class table in the first test checks.
    auto* z = static_cast<CKivLYTNumericField*>(Only(f, t3z::Stream().data(t3z::ZeroSuppressed, 4)));
    EXPECT_EQ(z->GetText(), "ZZZZ");
    EXPECT_EQ(z->GetCobolLength(), 4);
    z->SetLength(6);   // a simple mask follows the length
    EXPECT_EQ(z->GetText(), "ZZZZZZ");

    // Edited: decimals, currency and sign come from the edit byte.
    struct Edited {
        uint8_t sign;
        const char* shown;
    } signs[] = {{16, "-$ZZ9.99"}, {32, "$ZZ9.99-"}, {48, "($ZZ9.99)"}, {64, "$ZZ9.99CR"}, {80, "$ZZ9.99DB"}, {0, "$ZZ9.99"}};
    // The same format is read again on each pass, and Only still expects one field, so a read has
    // to replace the earlier fields, not add to them. Pointers from an earlier read, such as z,
    // are therefore not used again.
    for (const Edited& e : signs) {
        auto* n = static_cast<CKivLYTNumericField*>(Only(f, t3z::Stream().edited("ZZ9", 2, e.sign, true, 5)));
        EXPECT_EQ(n->GetText(), e.shown);
        // The digit count takes in the decimals: three places in "ZZ9" plus 2 makes 5. GetLength
        // stays at 3, the length of the mask in the record, although the shown text with point,
        // currency and sign is longer.
        EXPECT_EQ(n->GetCobolLength(), 5);
        EXPECT_EQ(n->GetLength(), 3);
    }
    // Without a format or record a numeric field falls back to five nines, is a tab stop and has
    // the HTML class of enterable data.
    CKivLYTNumericField bare(nullptr, nullptr, nullptr);
    EXPECT_EQ(bare.GetText(), "99999");
    EXPECT_EQ(bare.GetLength(), 5);
    EXPECT_TRUE(bare.IsTabStop());
    EXPECT_STREQ(bare.GetDefaultHtmlClass().c_str(), "DATA_NORMAL");
}

TEST(DrawableField, DefaultColoursAreCleared) {
    t3z::Header h;   // heading 3, data 2, error 4
    t3z::Stream s;
    // Each of the heading, data and error kinds appears twice, first with its own default colour
    // and then with another one.
    s.heading("H3", t3z::Attr::Protected(3)).heading("H6", t3z::Attr::Protected(6));
    s.data(t3z::UpperCase, 2, t3z::Attr::Input(2)).data(t3z::UpperCase, 2, t3z::Attr::Input(3));
    s.token(t3z::ErrorArea, 3, t3z::Attr::Protected(4)).token(t3z::ErrorArea, 3, t3z::Attr::Protected(2));
    s.security(1, false);
    CKivLYTFormat f;
    ReadInto(f, h, s);
    // A colour equal to the default of the field's own kind is stored as 255, other colours are
    // kept. The error field with colour 2 keeps it, although 2 is the default for data, because
    // errors compare with 4. The security field at the end has no own colour either.
    const int want[] = {255, 6, 255, 3, 255, 2, 255};
    ASSERT_EQ(f.GetFieldCount(), 7);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(f.GetFieldByIdx(i)->GetOwnColor().GetMcsColor(), want[i]) << i;
    // The effective colour falls back to the default.
    EXPECT_EQ(f.GetFieldByIdx(0)->GetColor().GetMcsColor(), 3);
    // Index 4 is the error field whose colour 4 was cleared, so the error default supplies the 4
    // seen here.
    EXPECT_EQ(f.GetFieldByIdx(4)->GetColor().GetMcsColor(), 4);
}

TEST(DrawableField, CloneCopiesWhatAssignmentCopies) {
    CKivLYTFormat f;
    t3z::Stream s;
    // Four records make three fields: the indicator record makes none itself but is attached to
    // the edited field after it, as the size of 1 checked below shows.
    s.sfsIndicator(9, 0x40).edited("ZZ9", 1, 32, false, 4, t3z::Attr::Protected(5)).token(t3z::UserId, 8).security(3, true);
    t3z::Header h;
    h.flags2 = 0x20;
    ReadInto(f, h, s);
    ASSERT_EQ(f.GetFieldCount(), 3);
    for (int i = 0; i < 3; ++i) {
        const CKivLYTDrawableField* src = f.GetFieldByIdx(i);
        // Clone returns a new object that the caller owns, so the unique_ptr deletes it at the end
        // of each pass.
        std::unique_ptr<CKivLYTDrawableField> c(src->Clone());
        EXPECT_EQ(c->GetRuntimeClass(), src->GetRuntimeClass());
        EXPECT_EQ(c->GetText(), src->GetText());
        EXPECT_EQ(c->GetLength(), src->GetLength());
        EXPECT_EQ(c->GetRow(), src->GetRow());
        EXPECT_EQ(c->GetColumn(), src->GetColumn());
        // The copy has the same id as its source. It must get another one before both can be told
        // apart in one format, which InsertField takes care of.
        EXPECT_TRUE(c->GetId() == src->GetId());
        EXPECT_TRUE(c->GetOwnColor() == src->GetOwnColor());
        EXPECT_EQ(c->IsProtected(), src->IsProtected());
        EXPECT_EQ(c->GetSFSIndData().size(), src->GetSFSIndData().size());
        EXPECT_EQ(c->GetCobolLength(), src->GetCobolLength());
    }
    EXPECT_EQ(f.GetFieldByIdx(0)->GetSFSIndData().size(), 1u);
    // Ids are unique and grow.
    EXPECT_TRUE(f.GetFieldByIdx(0)->GetId() < f.GetFieldByIdx(1)->GetId());
    // Ids convert to text and back through BasicSafeString, and negative numbers are kept.
    EXPECT_EQ(BasicSafeString(CKivCountId::Id_t(1234)), "1234");
    CKivCountId::Id_t id;
    id = BasicSafeString("-7");
    EXPECT_EQ(id.GetValue(), -7);
}

TEST(DrawableField, ScreenOrderAndSets) {
    CKivLYTHeadingTextField a(nullptr, nullptr), b(nullptr, nullptr), c(nullptr, nullptr), d(nullptr, nullptr);
    // RepositionField takes the row first and the column second, the reverse of the x, y order in
    // the CPoint checked below.
    a.RepositionField(2, 10);
    b.RepositionField(0, 5);
    c.RepositionField(2, 3);
    d.RepositionField(2, 3);
    CKivLYT::SetOfPointers_t set;
    EXPECT_TRUE(set.Insert(&a));
    EXPECT_TRUE(set.Insert(&b));
    EXPECT_TRUE(set.Insert(&c));
    EXPECT_TRUE(set.Insert(&d));    // same position: both stay, in the order they were made
    EXPECT_FALSE(set.Insert(&c));   // the same field only once
    std::vector<CKivLYTDrawableField*> order;
    for (auto p = set.GetStartPos(); !set.IsPosAtEnd(p); set.GetNextPos(p))
        order.push_back(set.GetAtPos(p));
    // Rows are compared before columns: b is on row 0, then come c and d at row 2 column 3, then a
    // at column 10.
    EXPECT_EQ(order, (std::vector<CKivLYTDrawableField*>{&b, &c, &d, &a}));
    // A null pointer sorts after a real field, so the comparison is false with null on the left
    // and true with null on the right.
    EXPECT_FALSE(CKivLYT::CKivLYTFldCompare()(nullptr, &a));
    EXPECT_TRUE(CKivLYT::CKivLYTFldCompare()(&a, nullptr));

    CKivLYTHeadingTextField one(nullptr, nullptr);
    one.RepositionField(3, 4);
    one.SetText("ABCDEF");
    CKivLYT::SetOfPointers_t single;
    single.Insert(&one);
    single.SetUpperLeftMargin(CSize(1, 1));
    single.SetLowerRightMargin(CSize(2, 2));
    // The size includes the margins: width 6 + 1 + 2 = 9 and height 1 + 1 + 2 = 4. The upper left
    // corner stays at the field's own column 4 and row 3, without the margin taken off.
    EXPECT_TRUE(single.GetSize() == CSize(9, 4));
    EXPECT_TRUE(single.GetUpperLeftCorner() == CPoint(4, 3));
    // An empty set reports one cell, not zero.
    EXPECT_TRUE(CKivLYT::SetOfPointers_t().GetSize() == CSize(1, 1));
}

TEST(DrawableField, PositionQueriesAgreeWithTheWalk) {
    // Overlapping, stacked and zero-length fields on a few rows: the
    // unprotected search from every position matches a step-by-step walk of
    // GetNextFieldFromPos.
    t3z::Stream s;
    s.heading("HEAD").data(t3z::UpperCase, 3, t3z::Attr::Protected(2)).blanks(2).data(t3z::Numeric, 2).newLine();
    // Records of width 0 do not move the column on, so these fields stack up at the start of row
    // 1. The two tokens still have the length of their texts.
    s.token(t3z::UserId, 0).token(t3z::TerminalId, 0).heading("").data(t3z::UpperCase, 0).blanks(3);
    s.data(t3z::UpperLower, 4, t3z::Attr::Protected(2)).data(t3z::UpperLower, 1).newLine().newLine();
    s.security(1, false).heading("LAST").data(t3z::UpperCase, 2, t3z::Attr::Protected(2));
    CKivLYTFormat f;
    ReadInto(f, t3z::Header(), s);
    // Reference search: ask for the next field, stop when there is none or it is unprotected,
    // otherwise go on just behind it. A field of length 0 counts as one column, since the walk
    // would otherwise find the same field for ever. The guard ends a walk that makes no progress
    // and gives null.
    auto walk = [&f](int row, int col) -> CKivLYTDrawableField* {
        for (int guard = 0; guard < 1000; ++guard) {
            CKivLYTDrawableField* g = f.GetField(f.GetNextFieldIdFromPos(row, col));
            if (!g || !g->IsProtected())
                return g;
            row = g->GetRow();
            col = g->GetColumn() + (g->GetLength() > 0 ? g->GetLength() : 1);
        }
        return nullptr;
    };
    // The ranges begin at -1 and go past the last used row, 3, so positions outside the screen
    // contents are compared too.
    for (int row = -1; row < 5; ++row)
        for (int col = -1; col < 14; ++col)
            EXPECT_EQ(f.GetNextUnprotectedFieldFromPos(row, col), walk(row, col)) << row << "," << col;
    // Covering beats later starts; of fields at one start the later wins.
    EXPECT_EQ(f.GetFieldFromPos(0, 5), f.GetFieldByIdx(1));
    EXPECT_EQ(f.GetNextFieldFromPos(1, 0), f.GetFieldByIdx(4));   // the terminal token, later of the two
    // The numeric field starts at 4 + 3 + 2 = 9, so a field starting exactly at the position asked
    // for counts as the previous one.
    EXPECT_EQ(f.GetPrevFieldFromPos(0, 9), f.GetFieldByIdx(2));
    EXPECT_TRUE(f.GetFieldIdFromPos(5, 5).IsUndefined());
    // CPoint holds the column first: column 9, row 0.
    EXPECT_TRUE(f.GetFirstUnprotectedPos() == CPoint(9, 0));
}

TEST(DrawableField, DesignerInsertAndRemove) {
    CKivLYTFormat f;
    ReadInto(f, t3z::Header(), t3z::Stream().heading("AB").data(t3z::UpperCase, 3));
    CKivLYTDrawableField* data = f.GetFieldByIdx(1);
    // The id is copied before the removal, as it is the key for both the lookup and RemoveField.
    CKivCountId::Id_t id = data->GetId();
    EXPECT_EQ(f.GetFieldIdx(id), 1);
    // The right and bottom edges are inclusive: "AB" fills columns 0 and 1 and the data field 2 to
    // 4, all on row 0.
    EXPECT_TRUE(f.GetCharCellBoundRect() == CRect(0, 0, 4, 0));
    // RemoveField detaches the field without deleting it and hands it to the caller, so the
    // unique_ptr has to free it.
    std::unique_ptr<CKivLYTDrawableField> removed(f.RemoveField(id));
    EXPECT_EQ(removed.get(), data);
    EXPECT_EQ(f.GetFieldCount(), 1);
    // An index past the end gives null and removes nothing.
    EXPECT_EQ(f.RemoveFieldByIdx(5), nullptr);
    // Inserting a copy whose id is taken gives it a new id.
    CKivLYTDrawableField* copy = f.GetFieldByIdx(0)->Clone();
    // The format takes over the copy, so the test does not delete it. The insert also links the
    // copy to this format.
    f.InsertField(copy);
    EXPECT_EQ(f.GetFieldCount(), 2);
    EXPECT_FALSE(copy->GetId() == f.GetFieldByIdx(0)->GetId());
    EXPECT_EQ(copy->GetFormat(), &f);
    CKivLYT::SetOfPointers_t inRect;
    // With inclusive edges this rectangle is the single cell at column 1, the second character of
    // both "AB" fields. Touching a field there is enough, even though it starts at column 0.
    f.GetFieldsInRectangle(CRect(1, 0, 1, 0), inRect);
    EXPECT_EQ(inRect.GetCount(), 2);   // the two share a position; a set keeps both
}
