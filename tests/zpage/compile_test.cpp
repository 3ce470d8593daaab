// Template compiler: segments, directives, blocks, the compile dump and the
// compile messages; malformed templates compile without crashing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "tests/zpage/template_support.h"

namespace {

// Form field types such as SEG_RADIO, SEG_SELECT and SEG_SUBSCRIPT are not listed, so shape()
// shows them as "?". Add a case here before comparing the shape of a template with form tags.
const char* typeName(int t) {
    switch (t) {
    case SEG_VAR: return "Var";
    case SEG_VARCHAR: return "Varchar";
    case SEG_INT: return "Int";
    case SEG_FLOAT: return "Float";
    case SEG_BOOL: return "Bool";
    case SEG_TEXT: return "Text";
    case SEG_INCLUDE: return "Include";
    case SEG_SET: return "Set";
    case SEG_ECHO: return "Echo";
    case SEG_IF: return "If";
    case SEG_ELIF: return "Elif";
    case SEG_ELSE: return "Else";
    case SEG_BEGIN: return "Begin";
    case SEG_END: return "End";
    case SEG_TRANSACTION: return "Tran";
    default: return "?";
    }
}

// "Type:name" per segment (text segments show their text).
std::string shape(const Compiled& c) {
    std::string s;
    // A nameless segment shows its type alone, as "End" does. Blanks in a text are kept: in
    // "Tran:TRAN Text:  Tran:T2" the first of the two blanks is the text and the second is the
    // separator.
    for (int i = 0; i < c.count(); i++) {
        if (!s.empty()) s += " ";
        s += typeName(c.seg(i).type);
        if (c.seg(i).nameLen > 0) s += ":" + c.name(i);
    }
    return s;
}

// The source is 156 bytes long, the size in the heading, and its 12 segments are 5 texts and 7
// others. The line ends after BEGIN, ENDIF and the last END leave no segment, while the one after
// the closing p tag is part of segment 2. The branches form a chain: If 4 leads to Elif 6, that
// one to Else 8, and each of the three names End 10.
TEST(Compile, DumpIsByteExact) {
    Compiled t("<p>\\{a}</p>\n<!--#BEGIN NAME=\"r\" MAX=\"*\" -->\n"
               "<!--#IF EXPR=\"x eq 1\" -->one<!--#ELIF EXPR=\"x eq 2\" -->two<!--#ELSE -->many<!--#ENDIF -->\n"
               "<!--#END NAME=\"r\" -->\n",
               "/srv/t.htx");
    EXPECT_EQ(t.messages, "");
    EXPECT_EQ(t.dump(),
              "\nDump of /srv/t.htx;\nText size 156 in 5 segments plus 7 data\n"
              "   0. Text size 3   \n    | <p>\n    *--------\n"
              "   1. Variable 'a' size=16 App OUTPUT \n"
              "   2. Text size 5   \n    | </p>\n    *--------\n"
              "   3. Block *'r' OUTPUT occurs -1 Nest=0 End at 11 \n\n"
              "   4. Block  OUTPUT Text only inline If expr=\"x eq 1\" Nest=1 Else at 6 End at 10 \n\n"
              "           Operation   Data----\n"
              "            Load var   [x]\n"
              "            Load num   [1]\n"
              "                  eq\n"
              "   5. Text size 3   Nest 2  \n    | one\n    *--------\n"
              "   6. Block  OUTPUT Elif expr=\"x eq 2\" Nest=1 Else at 8 End at 10 \n\n"
              "           Operation   Data----\n"
              "            Load var   [x]\n"
              "            Load num   [2]\n"
              "                  eq\n"
              "   7. Text size 3   Nest 2  \n    | two\n    *--------\n"
              "   8. Block  OUTPUT  Else  Nest=1 End at 10 \n\n"
              "   9. Text size 4   Nest 2  \n    | many\n    *--------\n"
              "  10. Block  OUTPUT End  Nest=1  Began at 4 \n\n"
              "  11. Block 'r' OUTPUT End  Began at 3 \n\n"
              "\n");
}

TEST(Compile, TextDumpSplitsLinesAndDropsLineEnds) {
    // Size 8 counts the line ends too: three letters, one CR and four LFs. The empty third line
    // still gets its bar, and the last LF starts no fifth line.
    Compiled t("a\r\nb\n\nc\n");
    EXPECT_EQ(t.dump(), "\nDump of t.htx;\nText size 8 in 1 segments plus 0 data\n"
                        "   0. Text size 8   \n    | a\n    | b\n    | \n    | c\n    *--------\n\n");
}

// An expression in a reference gives a nameless Echo, and one ECHO directive can give several
// segments: VAR with VALUE makes one and COMPUTE adds another. A #COMMENT directive vanishes with
// the reference inside it, while an ordinary comment is text whose references still compile. The
// line ends between two SET directives are dropped, but the one before z stays.
TEST(Compile, DirectivesAndReferencesMakeTheirSegments) {
    // The last cases are about where a directive ends. A greater-than sign inside the quoted
    // expression does not end it, and the note after a colon may hold a lone apostrophe and quote
    // without swallowing the next SET.
    struct Case {
        const char* text;
        const char* shape;
    } cases[] = {
        {"a\\\\{x}b", "Text:a\\\\{x}b"},                                  // escaped reference stays text
        {"\\{$TRAN} \\{*T2}", "Tran:TRAN Text:  Tran:T2"},
        {"\\{a + b}", "Echo"},
        {"\\{x ECHO}", "Echo:x"},
        {"<!--#INCLUDE FILE=\"i.htx\" -->", "Include:i.htx"},
        {"<!--#INCLUDE \"i.htx\" -->", "Include:i.htx"},
        {"<!--#COMMENT \\{x} <b> -->z", "Text:z"},
        {"<!--other comment \\{x} -->", "Text:<!--other comment  Var:x Text: -->"},
        {"<!--#SET VAR=\"a\" VALUE=\"1\" -->\n\n<!--#SET VAR=\"b\" VALUE=\"\" -->\nz", "Set:a Set:b Text:\nz"},
        {"<!--#ECHO VAR=\"a\" VALUE=\"1\" COMPUTE=\"x+1\" -->", "Echo:a Echo"},
        {"<!--#ECHO VALUE=\"1\" VALUE=\"2\" -->", "Echo Echo"},
        {"<!--#ECHO -->", "Echo"},
        {"<!--# IF EXPR=\"a\" -->x<!--#ELSE-IF EXPR=\"b\" -->y<!--#ELSEIF EXPR=\"c\" -->z<!--#END-->",
         "If Text:x Elif Text:y Elif Text:z End"},
        {"<!--BGN=rows-->x<!--END=rows-->", "Begin:rows Text:x End:rows"},
        {"<!--#BEGIN=rows MAX=3-->x<!--#END=rows-->", "Begin:rows Text:x End:rows"},
        {"<!--#IF EXPR=\"a > b\" : note -->x<!--#ENDIF-->", "If Text:x End"},
        {"<!--#SET VAR=\"a\" VALUE=\"1\" : it's \"odd -->z<!--#SET VAR=\"b\" VALUE=\"2\" -->", "Set:a Text:z Set:b"},
    };
    for (const auto& c : cases) {
        Compiled t(c.text);
        EXPECT_EQ(shape(t), c.shape) << c.text;
    }
}

// Without an option the size is 16. CHAR=4 changes the size and leaves the type Var. A reference
// behind a td tag takes the tag's size, where maxlength=6 wins over size=3. HREF=Y on a
// transaction sets the SID and TID flags as well.
TEST(Compile, ReferenceOptionsSetTypeSizeAndFlags) {
    struct Case {
        const char* text;
        int type;
        int size;
        uint8_t flags;
        uint8_t flags2;
    } cases[] = {
        {"<b>\\{x}", SEG_VAR, 16, SF_OUTPUT, 0},
        {"\\{x SIZE 5 INT}", SEG_INT, 5, SF_OUTPUT, 0},
        {"\\{x size=\"7\" FLOAT}", SEG_FLOAT, 7, SF_OUTPUT, 0},
        {"\\{x VARCHAR 9}", SEG_VARCHAR, 9, SF_OUTPUT, 0},
        {"\\{x CHAR=4}", SEG_VAR, 4, SF_OUTPUT, 0},
        {"\\{x BOOL 'checked'}", SEG_BOOL, 1, SF_OUTPUT, 0},
        {"\\{$T HREF=Y}", SEG_TRANSACTION, 0, SF_OUTPUT, SF2_HREF | SF2_SID | SF2_TID},
        {"\\{x PRINTME}", SEG_INT, 16, SF_OUTPUT, 0},   // an option word inside another word counts
        {"<td size=3 maxlength=6>\\{x}", SEG_VAR, 6, SF_OUTPUT, 0},
        {"<td size=3>\\{x}", SEG_VAR, 3, SF_OUTPUT, 0},
    };
    for (const auto& c : cases) {
        Compiled t(c.text);
        // The reference is the last segment, behind a text segment in the cases that start with a
        // tag, so it is looked up from the end and not at index 0.
        const ZpageSegment& s = t.seg(t.count() - 1);
        EXPECT_EQ(s.type, c.type) << c.text;
        EXPECT_EQ(s.size, c.size) << c.text;
        EXPECT_EQ(s.flags, c.flags) << c.text;
        EXPECT_EQ(s.flags2, c.flags2) << c.text;
    }
    Compiled b("\\{x BOOL 'checked'}");
    EXPECT_EQ(std::string(b.seg(0).expr, b.seg(0).exprLen), "checked");
}

TEST(Compile, BlocksResolveIntoIndexes) {
    Compiled t("<!--#IF EXPR=\"a\" -->x<!--#ELSE -->y<!--#ENDIF -->");
    // A different shape has to stop the test, since the fixed indexes below would then mean other
    // segments or run past the end.
    ASSERT_EQ(shape(t), "If Text:x Else Text:y End");
    EXPECT_EQ(t.seg(0).elseIndex, 2);
    EXPECT_EQ(t.seg(0).endIndex, 4);
    EXPECT_EQ(t.seg(2).endIndex, 4);
    // An End points back to the segment that opened its block, so 0 means the If at index 0 here
    // and not a missing link. The inner End at 3 below gives 1 in the same way.
    EXPECT_EQ(t.seg(4).endIndex, 0);
    EXPECT_EQ(t.seg(0).flags & (SF_TEXTONLY | SF_INLINE), SF_TEXTONLY | SF_INLINE);

    Compiled n("<!--#BEGIN NAME=\"o\" MAX=\"2\" INLINE=\"YES\" -->"
               "<!--#BEGIN NAME=\"i\" INLINE -->\\{v}<!--#END -->"
               "<!--#END NAME=\"o\" -->");
    // The nameless END closes the innermost open block, so segment 3 pairs with Begin i at 1 and
    // leaves o for segment 4.
    ASSERT_EQ(shape(n), "Begin:o Begin:i Var:v End End:o");
    EXPECT_EQ(n.seg(0).endIndex, 4);
    EXPECT_EQ(n.seg(1).endIndex, 3);
    EXPECT_EQ(n.seg(3).endIndex, 1);
    EXPECT_EQ(n.seg(0).count, 2);
    EXPECT_EQ(n.seg(0).flags & SF_INLINE, 0);          // a count of 2 is no inline block
    EXPECT_EQ(n.seg(1).flags & SF_INLINE, SF_INLINE);
    EXPECT_EQ(n.seg(1).nest, 1);
    EXPECT_EQ(n.seg(2).nest, 2);
    // The bare INLINE still takes effect on i and costs a warning; INLINE="YES" on o is passed
    // over without one.
    EXPECT_EQ(n.messages, "Warning! Replace INLINE with INLINE=\"YES\" in t.htx\n");
}

TEST(Compile, MessagesAreExactAndCounted) {
    struct Case {
        const char* text;
        const char* messages;
        int errors;
        int warnings;
    } cases[] = {
        {"<!--#ENDIF -->", "\nMissing #BEGIN or #IF\nToo many --#END markers in t.htx\nAround line 1 [<!--#ENDIF -->] ***\n", 1, 0},
        {"x\n<!--END=a-->", "\nMissing #BEGIN or #IF\nToo many END= markers in t.htx\nAround line 2 [<!--END=a-->] ***\n", 1, 0},
        {"<!--#BEGIN NAME=\"b\" -->", "Error! Block 'b' has no end tag\nMissing 1 --END in t.htx\n", 2, 0},
        {"<!--#BEGIN MAX=2 -->", "#BEGIN is missing NAME= in t.htx\n", 1, 0},
        {"\n<!--#INCLUDE -->", "Line 2: #INCLUDE is missing FILE= in t.htx\n", 1, 0},
        {"<!--#SET VALUE=\"1\" -->", "Line 1: Missing VAR= in #SET in t.htx\nLine 1: Missing VAR= in #SET in t.htx\n", 2, 0},
        {"<!--#SET VAR=\"v\" -->", "Line 1: Missing VALUE= in #SET in t.htx\n", 1, 0},
        {"<!--#IF EXPR=a -->x<!--#ENDIF-->", "Line 1: Missing quote after #IF expr= in t.htx\n", 1, 0},
        {"<!--#IF a == 'b' -->x<!--#ENDIF-->", "Warning! Change to #IF expr=\"a == 'b'\" in t.htx\n", 0, 1},
        {"<!--#BEGIN=r-->x<!--#END-->", "Warning! Replace #BEGIN= with #BEGIN NAME=r in t.htx\n", 0, 1},
        {"<!--BGN=r-->x<!--END=r-->",
         "Warning! Replace BGN= with #BEGIN NAME=r in t.htx\nWarning! Replace END= with #END NAME=r in t.htx\n", 0, 2},
        {"<!--#BEGIN NAME=\"a\" -->x<!--#END NAME=\"b\" -->", "Warning! Block 'a' not match end tag 'b'\n", 0, 1},
        {"<!--#BEGIN NAME=\"t\" --><input value=\"\\{x ECHO}\"><!--#END -->", "Warning! t text block as input?\n", 0, 1},
        {"<input ZPAGE=x>", "Error Line 1: ZPAGE= Missing quote!\n", 1, 0},
        {"<input type=submit>", "Warning! missing NAME in t.htx\n    at: <input type=submit>\n", 0, 0},
    };
    for (const auto& c : cases) {
        Compiled t(c.text);
        EXPECT_EQ(t.messages, c.messages) << c.text;
        EXPECT_EQ(t.ft->errorCount, c.errors) << c.text;
        EXPECT_EQ(t.ft->warningCount, c.warnings) << c.text;
    }
}

TEST(Compile, OverlongNamesAreRefused) {
    std::string n(300, 'n');
    Compiled t("\\{" + n + "}<input name=" + n + "><input name=ok>");
    // The reference and the first input are refused with one error each, as 300 characters exceed
    // the 255 checked below. The input after them still compiles.
    EXPECT_EQ(t.ft->errorCount, 2);
    // The message quotes just the first 40 characters of the name: 23 characters of lead-in, the
    // 40 and the 4 of "...]" make the 67 compared here.
    EXPECT_EQ(t.messages.substr(0, 67), "Line 1: Name too long [" + std::string(40, 'n') + "...]");
    for (int i = 0; i < t.count(); i++) EXPECT_LE(t.seg(i).type == SEG_TEXT ? 0 : t.seg(i).nameLen, 255);
    EXPECT_EQ(t.name(t.count() - 1), "ok");
}

TEST(Compile, WithoutMessageStreamOnlyCountsTheQuietMessages) {
    Compiled t("<!--#BEGIN NAME=\"a\" -->x<!--#END NAME=\"b\" -->", "t.htx", false);
    EXPECT_EQ(t.ft->warningCount, 0);   // the end-tag mismatch is told only to a message stream
    Compiled u("<!--#BEGIN NAME=\"b\" -->", "t.htx", false);
    // An unclosed block counts both its errors with or without a message stream.
    EXPECT_EQ(u.ft->errorCount, 2);
}

// The 128th open marker is the one reported, yet it keeps its segment and its partner. 128 Ifs,
// one text and 128 Ends make 257 segments, and opener i closes at 256 - i: the innermost at 127
// pairs with the End at 129, just behind the text at 128.
TEST(Compile, NestingPast127IsReportedOnceAndCompilingGoesOn) {
    std::string text;
    for (int i = 0; i < 128; i++) text += "<!--#IF EXPR=\"a\" -->";
    text += "x";
    for (int i = 0; i < 128; i++) text += "<!--#ENDIF -->";
    Compiled t(text);
    EXPECT_EQ(t.messages, "Line 1: Too much nesting of #IF markers in t.htx\n");
    EXPECT_EQ(t.ft->errorCount, 1);
    ASSERT_EQ(t.count(), 257);
    EXPECT_EQ(t.seg(0).endIndex, 256);
    EXPECT_EQ(t.seg(127).endIndex, 129);
}

// A fault that a template repeats is logged for its first three directives
// and then in one line with the count of the rest, per compile of the
// template; every one is still counted, and a message stream still hears of
// every one. Each kind of fault is bounded on its own.
TEST(Compile, ARepeatedFaultIsLoggedThreeTimesAndThenCounted) {
    const std::string deep = "Too much nesting of #IF markers in t.htx\n";
    std::string nest;
    for (int i = 0; i < 30000; i++) nest += "<!--#IF EXPR=\"a\" -->\n";
    nest += "x";
    // These ends balance the openers, refused ones included, so no message about missing or
    // surplus ends adds to the error count.
    for (int i = 0; i < 30000; i++) nest += "<!--#ENDIF -->";
    std::string ends, includes, exprs, zpages, mixed;
    // Each line repeats one fault, so 1000 errors leave 997 behind the three that are logged;
    // mixed has two kinds on a line and gives 2000. The message for a bad expression names no
    // line, so its three log lines are equal.
    for (int i = 0; i < 1000; i++) {
        ends += "<!--#ENDIF -->\n";
        includes += "<!--#INCLUDE -->\n";
        exprs += "<!--#IF EXPR=\"(a\" -->x<!--#ENDIF -->\n";
        zpages += "<input ZPAGE=x>\n";
        mixed += "<!--#ENDIF --><!--#INCLUDE -->\n";
    }
    struct Case {
        std::string what;
        std::string text;
        int errors;
        std::vector<std::string> lines;   // the log, without the time in front of each line
        std::string kind;                 // a text of each of them
    };
    // An INCLUDE line is 17 bytes with its line end, so substr(0, 3 * 17) keeps exactly three
    // faults and must bring no closing line. With two kinds mixed, the first three of each are
    // logged as they come, and one closing line for each kind follows after them.
    const Case cases[] = {
        {"nesting", nest, 29873,
         {"Line 128: " + deep, "Line 129: " + deep, "Line 130: " + deep,
          "29870 more of this compile message not logged, the last: Line 30000: " + deep},
         "Too much nesting"},
        {"unmatched ends", ends, 1000,
         {" ERROR: Too many --#ENDif markers around line 1 of t.htx\n",
          " ERROR: Too many --#ENDif markers around line 2 of t.htx\n",
          " ERROR: Too many --#ENDif markers around line 3 of t.htx\n",
          "997 more of this compile message not logged, the last: ERROR: Too many --#ENDif markers around line "
          "1000 of t.htx\n"},
         "Too many --#ENDif"},
        {"includes", includes, 1000,
         {"Line 1: #INCLUDE is missing FILE= in t.htx\n", "Line 2: #INCLUDE is missing FILE= in t.htx\n",
          "Line 3: #INCLUDE is missing FILE= in t.htx\n",
          "997 more of this compile message not logged, the last: Line 1000: #INCLUDE is missing FILE= in t.htx\n"},
         "missing FILE="},
        {"expressions", exprs, 1000,
         {"Error: Missing right parens [(a] in t.htx\n", "Error: Missing right parens [(a] in t.htx\n",
          "Error: Missing right parens [(a] in t.htx\n",
          "997 more of this compile message not logged, the last: Error: Missing right parens [(a] in t.htx\n"},
         "Missing right parens"},
        {"zpage attributes", zpages, 1000,
         {"Error Line 1: ZPAGE= Missing quote!\n", "Error Line 2: ZPAGE= Missing quote!\n",
          "Error Line 3: ZPAGE= Missing quote!\n",
          "997 more of this compile message not logged, the last: Error Line 1000: ZPAGE= Missing quote!\n"},
         "ZPAGE= Missing quote"},
        {"three, none over", includes.substr(0, 3 * 17), 3,
         {"Line 1: #INCLUDE is missing FILE= in t.htx\n", "Line 2: #INCLUDE is missing FILE= in t.htx\n",
          "Line 3: #INCLUDE is missing FILE= in t.htx\n"},
         "missing FILE="},
        {"two kinds", mixed, 2000,
         {" ERROR: Too many --#ENDif markers around line 1 of t.htx\n",
          "Line 1: #INCLUDE is missing FILE= in t.htx\n",
          " ERROR: Too many --#ENDif markers around line 2 of t.htx\n",
          "Line 2: #INCLUDE is missing FILE= in t.htx\n",
          " ERROR: Too many --#ENDif markers around line 3 of t.htx\n",
          "Line 3: #INCLUDE is missing FILE= in t.htx\n",
          "997 more of this compile message not logged, the last: ERROR: Too many --#ENDif markers around line "
          "1000 of t.htx\n",
          "997 more of this compile message not logged, the last: Line 1000: #INCLUDE is missing FILE= in t.htx\n"},
         "t.htx"},
    };
    for (const Case& c : cases) {
        // The text is copied out while the capture lives, and the inner block ends the capture
        // before the checks run.
        std::string logged;
        {
            LogCapture log;
            Compiled t(c.text, "t.htx", false);
            EXPECT_EQ(t.ft->errorCount, c.errors) << c.what;
            logged = log.Text();
        }
        // In order, and nothing else of the kind.
        size_t at = 0;
        // Each search starts behind the previous hit. That checks the order, and it makes three
        // equal lines need three separate entries in the log.
        for (const std::string& line : c.lines) {
            size_t found = logged.find(line, at);
            EXPECT_NE(found, std::string::npos) << c.what << ": " << line << "in:\n" << logged.substr(0, 2000);
            if (found != std::string::npos) at = found + line.size();
        }
        // The closing line repeats the last message and so contains the kind too: three logged
        // lines and a closing one make four. A higher number means a line that the list does not
        // have.
        EXPECT_EQ(testwait::Occurrences(logged, c.kind), c.lines.size()) << c.what;
    }
    Compiled withMsg(nest);
    EXPECT_EQ(testwait::Occurrences(withMsg.messages, deep), 29873u);
}

// Every index the renderer follows stays inside the segment array.
void expectSaneIndexes(const Compiled& t, const std::string& what) {
    // In a template of one segment this range leaves just 0 for both links, so a segment without a
    // partner has to hold 0 and not -1.
    for (int i = 0; i < t.count(); i++) {
        const ZpageSegment& s = t.seg(i);
        EXPECT_TRUE(s.elseIndex >= 0 && s.elseIndex < t.count()) << what;
        EXPECT_TRUE(s.endIndex >= 0 && s.endIndex < t.count()) << what;
        if (s.type == SEG_TEXT) {
            EXPECT_GE(s.name, t.ft->text) << what;
            EXPECT_LE(s.name + s.nameLen, t.ft->text + t.ft->textSize) << what;
        }
    }
}

TEST(Compile, MalformedTemplatesCompileWithoutCrashing) {
    // References, quotes, tags and directives break off in the middle here, and ELSE, ELIF and END
    // stand where no IF or BEGIN belongs to them. The messages are not checked.
    const char* texts[] = {
        "\\{", "\\{x", "\\{x SIZE", "\\{x BOOL '", "<!--#IF EXPR=\"a", "<!--#IF", "<!--#SET VAR=\"a\" VALUE=\"",
        "<input name=", "<input ZPAGE=\"", "<input ZPAGE=\"\\{x", "<select name=s><option value=\"",
        "<textarea name=t rows=99999 cols=99999>", "<!--#HUBTX-SUBSTITUTION-LIST(~) a(3,1,'X(",
        "<!--#BEGIN NAME=\"a\" --><!--#BEGIN NAME=\"b\" --><!--#ELSE --><!--#ELIF EXPR=\"x\" -->",
        "<!--#ELSE --><!--#END --><!--#END -->", "<!--#ECHO VAR=", "<!--#INCLUDE \"",
        "<script x><input name=a></script ><input name=b>",
    };
    for (const char* s : texts) {
        Compiled t(s);
        expectSaneIndexes(t, s);
    }
    // Binary bytes, NULs included.
    std::string bin;
    // The factor 7919 is odd, so 256 steps in a row give each byte value once, and 2048 steps give
    // each of them eight times in a scattered order.
    for (int i = 0; i < 2048; i++) bin += (char)((i * 7919 + 13) % 256);
    // The length is passed because the literal holds NULs, and a plain conversion would stop at
    // the first.
    bin += std::string("<!--#IF EXPR=\"\0\" -->\0\\{\0}", 24);
    Compiled t(bin);
    expectSaneIndexes(t, "binary");
    // Every prefix of a template that uses most constructs.
    const std::string all =
        "<form><input type=text name=a value=\"\\{?a}\" ZPAGE=\"b SIZE 3\"><select name=s size=2>"
        "<option value=\"xy\">x</option></select><!--#BEGIN NAME=\"r\" MAX=\"*\" RadioGroup=\"YES\" -->"
        "<input type=radio name=p value=1><!--#IF EXPR=\"f(a,(b)) + -c\" -->\\{x BOOL 'y'}<!--#ELSE -->"
        "<!--#SET VAR=\"v\" COMPUTE=\"v+1\" --><!--#ENDIF --><!--#END --><textarea name=t>\\{m}</textarea>";
    // n runs from the empty template to the complete one, so the input also ends inside names,
    // quotes and markers.
    for (size_t n = 0; n <= all.size(); n++) {
        Compiled p(all.substr(0, n));
        expectSaneIndexes(p, all.substr(0, n));
    }
}

TEST(Compile, DeepAndRandomTemplatesStayInBounds) {
    std::string deep;
    for (int i = 0; i < 300; i++) deep += "<!--#BEGIN NAME=\"b\" -->";
    std::string closed = deep;
    for (int i = 0; i < 300; i++) closed += "<!--#END -->";
    Compiled open(deep, "t.htx", false);
    expectSaneIndexes(open, "300 open");
    Compiled shut(closed, "t.htx", false);
    expectSaneIndexes(shut, "300 closed");

    // Templates stitched from pieces of the language, in a fixed pseudo-random order.
    const char* pieces[] = {"<!--#IF EXPR=\"a\" -->", "<!--#ELSE -->", "<!--#ENDIF -->", "<!--#BEGIN NAME=\"r\" -->",
                            "<!--#END -->", "\\{x}", "\\{?y SIZE 3}", "<input name=", "\"", ">", "<select name=s>",
                            "<option value=\"ab\">", "</option>", "<textarea name=t>", "</textarea>", " ZPAGE=\"z\"",
                            "<!--#SET VAR=\"v\" COMPUTE=\"(a+", ")\" -->", "~n~", "<!--#HUBTX-CONVERTED -->",
                            "\n", "<script >", "</script>", "type=radio ", "\\{a*(b}", "<!--#ELIF EXPR=\"b\" -->"};
    const int n = sizeof pieces / sizeof pieces[0];
    uint32_t seed = 12345;
    for (int round = 0; round < 300; round++) {
        std::string text;
        for (int k = 0; k < 40; k++) {
            // With the fixed seed the same 300 templates come up on each run. Unsigned arithmetic
            // wraps at 32 bits, which the generator needs: the first step turns 12345 into
            // 3554416254, whose upper 16 bits are 54236, and 54236 % 26 picks pieces[0]. The low
            // bits of such a generator repeat after a few steps, so they are shifted away.
            seed = seed * 1103515245u + 12345u;
            text += pieces[(seed >> 16) % n];
        }
        Compiled t(text, "t.htx", false);
        expectSaneIndexes(t, text);
    }
}

}  // namespace
