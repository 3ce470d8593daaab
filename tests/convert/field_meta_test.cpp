// Field kinds, names and field-table pictures, the engine's reading of
// those pictures, the file information and the designer's text rules.
#include <gtest/gtest.h>

#include <memory>

#include "tests/convert/convert_support.h"

using namespace convtest;
using t3z::Attr;

namespace {

// The stream is held by value because Case() is handed temporaries. The copy keeps each definition
// alive until the loop reads it, while the two pointers refer to string literals.
struct PicCase {
    const char* what;
    t3z::Stream stream;
    const char* picture;
};

PicCase Case(const char* what, const t3z::Stream& s, const char* picture) { return {what, s, picture}; }

}  // namespace

TEST(FieldMeta, NamesAreFieldAndAtLeastThreeDigits) {
    // The null first argument shows that the name comes from the number alone. Three digits is a
    // minimum width, so 7 is padded to 007 and 1000 keeps its four digits.
    EXPECT_EQ(CKivLYTDrawableFieldMeta::GetFieldNameCStyle(nullptr, 7), "field_007");
    EXPECT_EQ(CKivLYTDrawableFieldMeta::GetFieldNameCStyle(nullptr, 123), "field_123");
    EXPECT_EQ(CKivLYTDrawableFieldMeta::GetFieldNameCStyle(nullptr, 1000), "field_1000");
    EXPECT_EQ(CKivLYTDrawableFieldMeta::GetFieldNameCobolStyle(nullptr, 12), "FIELD-012");
}

// Every picture kind, and the engine's mask expansion giving back the
// field's data length for each.
TEST(FieldMeta, PicturesOfDataAndNumericFieldsLoadWithTheirLength) {
    Attr bwb = Attr::Input();
    bwb.bwb = true;
    // The last argument of edited() counts digit positions without punctuation, currency or sign:
    // ZZZZZ9.99- has six before the point and two after, so 8. In its picture the trailing minus
    // becomes a leading S and the run of five Z becomes Z(5), while runs of three stay written
    // out.
    std::vector<PicCase> cases = {
        Case("upper case, colour 4 (letter B)", t3z::Stream().data(t3z::UpperCase, 10, Attr::Input(4)), "U(10)"),
        Case("upper case, colour 2", t3z::Stream().data(t3z::UpperCase, 3, Attr::Input(2)), "U(3)"),
        Case("alphabetic only, one column", t3z::Stream().data(t3z::AlphaOnly, 1), "A"),
        Case("upper and lower", t3z::Stream().data(t3z::UpperLower, 20), "X(20)"),
        Case("numeric of two", t3z::Stream().data(t3z::Numeric, 2), "9(2)"),
        Case("zero suppressed", t3z::Stream().data(t3z::ZeroSuppressed, 4), "Z(4)"),
        Case("blank when blank", t3z::Stream().data(t3z::Numeric, 3, bwb), "2(3)"),
        Case("edited, no run of four", t3z::Stream().edited("999,999", 0, 0, false, 6), "999,999"),
        Case("edited, trailing minus", t3z::Stream().edited("ZZZZZ9.99-", 2, 32, false, 8), "SZ(5)9.99"),
        Case("edited, floating currency", t3z::Stream().edited("$ZZ,ZZ9", 0, 0, true, 5), "$ZZ,ZZ9"),
    };
    for (const PicCase& c : cases) {
        CKivLYTFormat format;
        Read(format, Def(c.stream));
        ASSERT_EQ(format.GetFieldCount(), 1) << c.what;
        CKivLYTDrawableField* f = format.GetFieldByIdx(0);
        BasicSafeString pic = CKivLYTDrawableFieldMeta::GetFieldPicAX9(f);
        EXPECT_EQ(pic, c.picture) << c.what;
        char expanded[ZPAGE_MASK_MAX];
        // Starts at -1 so that an expansion which never sets the length cannot pass as a match.
        int length = -1;
        zPageExpandMask(pic.c_str(), expanded, sizeof expanded, &length, nullptr);
        // The engine must arrive at the data length, not the width of the mask: 999,999 is seven
        // characters but carries 6.
        EXPECT_EQ(length, f->GetCobolLength()) << c.what << ": " << pic;
    }
}

TEST(FieldMeta, KindsAndFieldsWithoutPicture) {
    CKivLYTFormat format;
    t3z::Stream s;
    s.heading("Name").blanks(1).token(t3z::UserId, 8).blanks(1).security(5, false).heading("S").blanks(1);
    s.data(t3z::UpperLower, 0).blanks(1).data(t3z::Numeric, 3).blanks(1).token(t3z::ErrorArea, 10);
    Read(format, Def(s));
    // Both strings gain one entry per field in field order, so a wrong kind shows by its position.
    // Blanks create no field, which leaves seven entries, and the brackets keep empty pictures
    // countable.
    std::string kinds, pictures;
    for (int i = 0; i < format.GetFieldCount(); ++i) {
        kinds += std::to_string(CKivLYTDrawableFieldMeta::GetType(format.GetFieldByIdx(i)));
        pictures += "[" + CKivLYTDrawableFieldMeta::GetFieldPicAX9(format.GetFieldByIdx(i)) + "]";
    }
    // A data field of length 0 has nothing to carry and gets no picture.
    EXPECT_EQ(kinds, "1561243");
    EXPECT_EQ(pictures, "[][][][][][9(3)][]");
    // A null field is a permitted argument and has a kind of its own.
    EXPECT_EQ(CKivLYTDrawableFieldMeta::GetType(nullptr), CKivLYTDrawableFieldMeta::Other);
}

TEST(FieldMeta, FilesInfoNamesAndFunctionKeys) {
    CKivLYTZatwebFilesInfo info;
    info.SetT3IPath("/a/b/menu.t3i");
    EXPECT_EQ(info.GetT3INameExt(), "menu.t3i");
    EXPECT_EQ(info.GetT3IName(), "menu");
    // Backslashes separate directories just as slashes do, and a path that ends in a separator has
    // an empty file name.
    info.SetT3IPath("c:\\forms\\x.t3i");
    EXPECT_EQ(info.GetT3INameExt(), "x.t3i");
    info.SetT3IPath("dir/");
    EXPECT_EQ(info.GetT3INameExt(), "");

    EXPECT_EQ(CKivLYTZatwebFilesInfo::GetFKeyIdxFromName("transmit"), -1);
    EXPECT_EQ(CKivLYTZatwebFilesInfo::GetFKeyIdxFromName("MSGWAIT"), 0);
    EXPECT_EQ(CKivLYTZatwebFilesInfo::GetFKeyIdxFromName("F12"), 12);
    // An empty name gives the same -1 as Transmit, so the index alone cannot tell the two apart.
    EXPECT_EQ(CKivLYTZatwebFilesInfo::GetFKeyIdxFromName(""), -1);
    EXPECT_EQ(CKivLYTZatwebFilesInfo::GetFKeyNameFromIdx(-1), "Transmit");
    EXPECT_EQ(CKivLYTZatwebFilesInfo::GetFKeyNameFromIdx(0), "MsgWait");
    EXPECT_EQ(CKivLYTZatwebFilesInfo::GetFKeyNameFromIdx(7), "F7");
    // Transmit submits the form named after the file, so the path must have a name again after
    // "dir/" above.
    info.SetT3IPath("/a/menu.t3i");
    EXPECT_EQ(info.GetFKeyStringForHTML("F3"), "DoFKEY(3)");
    EXPECT_EQ(info.GetFKeyStringForHTML("MsgWait"), "DoFKEY(0)");
    EXPECT_EQ(info.GetFKeyStringForHTML("Transmit"), "menu.submit()");

    // One key object is changed and reused for the calls below. The list has to store copies, or
    // F3 would lose its label "Exit" when the next label is set.
    CKivLYTZatwebFilesInfo::FKey_t key{"Help", "Shows help", "ignored"};
    info.AddFKey("F1", key);
    key.m_sLabel = "Exit";
    info.AddFKey("F3", key);
    key.m_sLabel = "Help again";
    info.AddFKey("F1", key);   // replaces the first entry of that name, at the end
    // Inserting at 0 puts F2 ahead of the others. The order goes from F1, F3 to F3, F1 after the
    // replacement, and then to F2, F3, F1.
    info.InsertFKey(0, "F2", key);
    info.AddNewFKey("F3", key);   // present: nothing added
    ASSERT_EQ(info.GetFKeyMapSize(), 3);
    std::string order;
    CKivLYTZatwebFilesInfo::FKeyMapPos_t p = info.FKeyMapStartPos();
    for (; !info.FKeyMapIsPosAtEnd(p); info.FKeyMapNextPos(p))
        order += info.GetNameFromPos(p) + "=" + info.GetLabelFromPos(p) + ";";
    EXPECT_EQ(order, "F2=Help again;F3=Exit;F1=Help again;");
    // The unsigned index looks up by position instead of by name, and 5 lies past the three
    // entries, so the result is null.
    EXPECT_EQ(info.GetFKey(5u), nullptr);
    info.RemoveFKey("F3");
    EXPECT_EQ(info.GetFKey("F3"), nullptr);
    EXPECT_EQ(info.GetFKeyMapSize(), 2);
}

TEST(FieldMeta, DesignTextKinds) {
    CKivLYTFormat format;
    CKivLYTDrawableFieldMeta meta(&format);
    // Kind 0 means the text is no shortcut: the letter is unknown, or the brackets hold nothing,
    // zero or a non-digit. Letters count in either case.
    struct {
        const char* text;
        int kind;
        int length;
    } shortcuts[] = {{"x(12)", 2, 12}, {"9(5)", 4, 5}, {"z(3)", 4, 3}, {"X(0)", 0, 0}, {"X()", 0, 0},
                     {"Q(4)", 0, 0},   {"X(1a)", 0, 0}};
    for (const auto& c : shortcuts) {
        // A refused text must set the length to 0, which the -1 here makes visible.
        int length = -1;
        EXPECT_EQ(CKivLYTDrawableFieldMeta::IsParenLenShortcut(c.text, &length), c.kind) << c.text;
        EXPECT_EQ(length, c.length) << c.text;
    }
    // A leading $ does not settle the kind: $TID is a token (5) but $<5 is a security field (6).
    // Text that fits no other pattern, such as "Name:", is a heading (1).
    struct {
        const char* text;
        int kind;
    } texts[] = {{"U(8)", 2}, {"AAAA", 2}, {"xx", 2}, {"eee", 3}, {"$TID", 5}, {"$MMDDYY$", 5},
                 {"ZZ9.99", 4}, {"$<5", 6}, {"Name:", 1}};
    for (const auto& c : texts)
        EXPECT_EQ(meta.GetTypeFromText(c.text), c.kind) << c.text;

    // The caller owns the expanded field, so it goes straight into a unique_ptr. Text that is not
    // a shortcut gives null and leaves nothing to free.
    std::unique_ptr<CKivLYTDrawableField> f(meta.ExpandParenLenShortcut("x(12)"));
    ASSERT_TRUE(f);
    EXPECT_EQ(CKivLYTDrawableFieldMeta::GetType(f.get()), CKivLYTDrawableFieldMeta::Data);
    EXPECT_EQ(f->GetLength(), 12);
    EXPECT_EQ(CKivLYTDrawableFieldMeta::GetFieldPic(f.get()), "X(12)");
    EXPECT_EQ(meta.ExpandParenLenShortcut("Name"), nullptr);
}

TEST(FieldMeta, CobolPicturesOfNumericFields) {
    CKivLYTFormat format;
    t3z::Stream s;
    // The COBOL picture describes the stored number instead of the edit mask. ZZZ9.99- has four
    // positions before the point and two after, so it becomes S9(4)V9(2), with S for the sign and
    // V for a decimal point that takes no storage.
    s.data(t3z::Numeric, 5).blanks(1).edited("ZZZ9.99-", 2, 32, false, 6).blanks(1).edited("ZZ9", 0, 0, false, 3);
    Read(format, Def(s));
    ASSERT_EQ(format.GetFieldCount(), 3);
    EXPECT_EQ(CKivLYTDrawableFieldMeta::GetFieldPic(format.GetFieldByIdx(0)), "9(5)");
    EXPECT_EQ(CKivLYTDrawableFieldMeta::GetFieldPic(format.GetFieldByIdx(1)), "S9(4)V9(2)");
}
