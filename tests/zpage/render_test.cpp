// Renderer: pages from real templates through the capturing FastCGI stand-in.
#include "zpage/zpage.h"
#include "zpage/output.h"
#include "zpage/secret.h"
#include "zpage/settings.h"
#include "zpage/template.h"
#include "tests/support/fcgi_capture.h"
#include "tests/support/log_capture.h"
#include "tests/zpage/render_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

using Render = RenderTest;

TEST_F(Render, VariablesDefaultsEnvironmentAndEscaping) {
    zPagePutStr("name", "a<b>&\"c'");
    zPagePutStr("blank", "   ");
    zPagePutStr("val", "abc");
    setenv("ZPAGE_TEST_UP", "upper", 1);
    setenv("zpage_test_low", "lower", 1);
    EXPECT_EQ(page("[\\{name}]"), "[a&lt;b&gt;&amp;&quot;c&#39;]");
    EXPECT_EQ(page("[\\{blank}]"), "[]");
    EXPECT_EQ(page("[\\{zpage_test_up}][\\{zpage_test_low}]"), "[upper][lower]");
    EXPECT_EQ(page("[\\{nothere}]"), "[<p>Missing variable: nothere</p>]");
    // A marked attribute value is the default: the value replaces it, quoted.
    EXPECT_EQ(page("<input name=val value=\"old\" \\{?val}>"), "<input name=val value=\"abc\">");
    EXPECT_EQ(page("<input name=zz value=\"old\" \\{?zz}>"), "<input name=zz value=\"old\">");
    unsetenv("ZPAGE_TEST_UP");
    unsetenv("zpage_test_low");
}

TEST_F(Render, ResponseHeadAndCookies) {
    EXPECT_EQ(response("body"), std::string(kHead) + "\r\nbody");
    // Saved header bytes go out raw before the blank line; HubTX pages set
    // their cookies.
    zPageSaveHdrData("X-Extra: 1\r\n", 12);
    zPagePutStr("pib.pidPoolValue", "7");
    ZpageTemplate* ft = load("<!--#HUBTX-CONVERTED-->x");
    ASSERT_NE(ft, nullptr);
    ft->flags |= TF_HUBTX | TF_LASTFORM;
    fcgicap::clearOutput();
    zPageSendPreloadedTemplate(ft, nullptr, nullptr);
    std::string rel = zPageRelDir(ft->path);
    std::string esc;
    for (char c : rel) {
        char buf[4];
        snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
        esc += isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : std::string(buf);
    }
    EXPECT_EQ(fcgicap::output(), std::string(kHead) + "X-Extra: 1\r\n" +
                                     "Set-Cookie: PIDPOOL_ID=7; path=/;\r\n" +
                                     "Set-Cookie: LAST_ZATWEB_FORM=" + esc + "; path=/;\r\n\r\nx");

    // A host that says what its page is keeps its own Content-type line,
    // whatever the case it is written in: the page has that one alone.
    for (const char* line : {"Content-Type: text/html; charset=UTF-8\r\n", "content-type:text/plain\r\n"}) {
        const std::string hdr = std::string("X-First: 1\r\n") + line;
        zPageSaveHdrData(hdr.data(), static_cast<int>(hdr.size()));
        fcgicap::clearOutput();
        zPageSendPreloadedTemplate(ft, nullptr, nullptr);
        EXPECT_EQ(fcgicap::output().substr(0, 25 + hdr.size()), "Cache-Control: no-cache\r\n" + hdr);
    }
}

TEST_F(Render, ConditionalsPickExactlyOneBranch) {
    const char* tmpl =
        "<!--#IF EXPR=\"n == 1\"-->one<!--#ELIF EXPR=\"n == 2\"-->two"
        "<!--#ELSE-->other<!--#ENDIF-->.";
    for (auto c : {std::make_pair("1", "one."), std::make_pair("2", "two."), std::make_pair("3", "other.")}) {
        zPagePutStr("n", c.first);
        EXPECT_EQ(page(tmpl), c.second) << c.first;
    }
    zPagePutStr("z", "0");
    EXPECT_EQ(page("<!--#IF EXPR=\"z\"-->yes<!--#ELSE-->no<!--#ENDIF-->"), "yes");  // lone operand: non-empty
    EXPECT_EQ(page("<!--#IF EXPR=\"z + 0\"-->yes<!--#ELSE-->no<!--#ENDIF-->"), "no");
    // A condition whose expression did not compile is false: its body never
    // shows, and neither do two branches at once.
    zPagePutStr("n", "3");
    for (const char* bad : {"EXPR=n", "EXPR=\"(n\"", "EXPR=\"n)\""}) {
        std::string chain = std::string("<!--#IF EXPR=\"n == 1\"-->one<!--#ELIF ") + bad +
                            "-->bad<!--#ELSE-->other<!--#ENDIF-->.";
        EXPECT_EQ(page(chain), "other.") << bad;
        EXPECT_EQ(page(std::string("<!--#IF ") + bad + "-->bad<!--#ELSE-->other<!--#ENDIF-->."), "other.") << bad;
    }
    // A block without its end never walks backwards.
    EXPECT_EQ(page("a<!--#IF EXPR=\"1 + 0\"-->b"), "ab");
}

TEST_F(Render, DirectivesInsideQuotedAttributeValues) {
    zPagePutStr("n", "2");
    EXPECT_EQ(page("<input value=\"<!--#IF EXPR=\"n == 1\"-->one<!--#ELSE-->other<!--#ENDIF-->\">"),
              "<input value=\"other\">");
    // A stray double quote inside single quotes leaves the tag open; the
    // directives after it are still directives.
    EXPECT_EQ(page("<a title='5\" screen'><!--#IF EXPR=\"n == 1\"-->one<!--#ELSE-->other<!--#ENDIF--></a>"),
              "<a title='5\" screen'>other</a>");
    // A plain comment inside a value stays text.
    EXPECT_EQ(page("<a title=\"<!-- x -->\">t</a>"), "<a title=\"<!-- x -->\">t</a>");
}

TEST_F(Render, RepeatBlocksWithIndexAndSubscripts) {
    zPagePutStr("row.count", "3");
    zPagePutStr("cell_2", "second");
    EXPECT_EQ(page("<!--#BEGIN NAME=\"row\"-->[\\{row.index}:\\{cell}]<!--#END-->\\{row.index}"),
              "[00001:<p>Missing variable: cell</p>][00002:second][00003:<p>Missing variable: cell</p>]00003");
    EXPECT_EQ(page("<!--#BEGIN NAME=\"none\" MAX=\"0\"-->x<!--#END-->\\{none.index}"), "00000");
    EXPECT_EQ(page("<!--#BEGIN NAME=\"fixed\" MAX=\"2\"-->\\{fixed.index}<!--#END-->"), "0000100002");
}

TEST_F(Render, OccurringScreenFieldsAndNumericEditing) {
    const std::string t3i =
        "<records><record type=\"main\">"
        "<field name=\"item\" mask=\"X(2)\" occurs=\"3\"/>"
        "<field name=\"amt\" mask=\"ZZZ,ZZ9.99-\"/>"
        "<field name=\"neg\" mask=\"-ZZ9\"/>"
        "<field name=\"far\" mask=\"X(2)\"/>"
        "</record></records>";
    // item 0..5, amt 6..13, neg 14..16, far 17..18 (beyond the 17 bytes sent)
    char data[] = "aabbcc0012345q01r";
    zPagePutStr("list.count", "3");
    std::string body = page("<!--#BEGIN NAME=\"list\"-->\\{item},<!--#END-->[\\{amt}][\\{neg}][\\{far}]", data, 17, t3i);
    EXPECT_EQ(body, "aa,bb,cc,[  1,234.51-][ -12][]");
}

TEST_F(Render, NumericEditingWithSignStyle) {
    const std::string t3i =
        "<records><record type=\"toweb\"><field name=\"amt\" mask=\"ZZZ,ZZ9.99-\"/>"
        "<field name=\"n2\" mask=\"ZZ9-\"/></record></records>";
    char data[] = "0001234{01L";
    std::string body = page("[\\{amt}][\\{n2}]", data, 11, t3i);
    EXPECT_EQ(body, "[    123.40][ 13-]");
}

TEST_F(Render, SetEchoIncludeAndContains) {
    std::string inc = write("inc_processed.htx", "<\\{who}>");
    std::string raw = write("inc_raw.htx", "<\\{who}>");
    zPagePutStr("who", "me");
    EXPECT_EQ(page("<!--#INCLUDE FILE=\"" + inc + "\"-->|<!--#INCLUDE \"" + raw + "\"-->"), "<me>|<\\{who}>");
    // A processed include sees the block path of the place it is included.
    zPagePutStr("who_2", "two");
    zPagePutStr("b.count", "2");
    EXPECT_EQ(page("<!--#BEGIN NAME=\"b\"--><!--#INCLUDE FILE=\"" + inc + "\"--><!--#END-->"), "<me><two>");
    EXPECT_EQ(page("<!--#INCLUDE FILE=\"/nonexistent/x.htx\"-->"), "<p>Missing include file /nonexistent/x.htx</p>");
    std::string self = dir + "/self.htx";
    write("self.htx", "s<!--#INCLUDE FILE=\"" + self + "\"-->");
    EXPECT_EQ(page("<!--#INCLUDE FILE=\"" + self + "\"-->"), "s<p>Recursive include " + self + "</p>");

    EXPECT_EQ(page("<!--#SET VAR=\"x\" VALUE=\"a${who}b\"-->\\{x}"), "ameb");
    EXPECT_EQ(page("<!--#SET VAR=\"y\" EXPR=\"2 * 21\"-->\\{y}"), "42");
    EXPECT_EQ(page("<!--#ECHO EXPR=\"'<' + 1\"-->"), "1");
    EXPECT_EQ(page("<!--#IF EXPR=\"'abc' contains 'B'\"-->\\{contains.index}<!--#ENDIF-->"), "2");
}

TEST_F(Render, SendTemplateByNameAndUnknownTransaction) {
    std::string path = file("hello \\{$TX1}");
    fcgicap::clearOutput();
    EXPECT_EQ(zPageSendTemplate(path.c_str(), nullptr), 1);
    EXPECT_EQ(fcgicap::output(), std::string(kHead) + "\r\nhello **** Unknown transaction code TX1\n");
    fcgicap::clearOutput();
    EXPECT_EQ(zPageSendTemplate((dir + "/missing.htx").c_str(), nullptr), 0);
    EXPECT_EQ(fcgicap::output(), "");
}

TEST_F(Render, ExpressionsAndBuiltinFunctions) {
    zPagePutStr("x", "42x");
    zPagePutStr("s", "Hello");
    struct Case { const char* expr; const char* want; };
    const Case cases[] = {
        {"'abc ' == 'ABC'", "1"},
        {"'ab' < 'abc'", "1"},
        {"'' == ' '", "0"},
        {"' ' == '   '", "1"},
        {"! 5", "1"},
        {"! 0", "0"},
        {"7 - 2 - 1", "6"},                     // equal precedence groups from the right
        {"-7 / 2", "-3"},
        {"-7 % 2", "-1"},
        {"5 / 0", "0"},
        {"2147483647 + 1", "-2147483648"},     // 32-bit wrap
        {"(-2147483647 - 1) / (0 - 1)", "-2147483648"},
        {"x + 1", "43"},
        {"3 eq '3'", "1"},
        {"'10' lt '9'", "0"},                   // numeric form
        {"'b' gt 'A'", "1"},                    // string form
        {"s contains 'LL'", "1"},
        {"s begins 'he'", "1"},
        {"1 and 0", "0"},
        {"1 or 0", "1"},
        {"substr('abcde', 2)", "bcde"},
        {"substr('abcde', 2, 2)", "bc"},
        {"substr('abcde', 4, 10)", "de"},
        {"substr('abc', 9)", ""},
        {"printf('%s-%d', 'ab', x)", "ab-42"},
        {"printf('100%% %s', 'ok')", "100% ok"},
        {"printf('%s %s', 'a')", "a %s"},
        {"printf('[%-4s|%5.1f]', 'a', 3)", "[a   |  3.0]"},
        {"printf('%5 s', 'a')", "s"},           // a blank ends the conversion
        {"soundex('Market')", "M623"},
        {"soundex('Merchant')", "M625"},
        {"soundex('Glass')", "G420"},
        {"soundex('42')", "0000"},
        {"avg(1, 2)", "1"},
        {"min(7, 'x')", "0"},
        {"max(3, 9, 4)", "9"},
        {"sum(1, 2, 3)", "6"},
        {"abs(0 - 5)", "5"},
        {"toupper('aBc')", "ABC"},
        {"tolower('aBc')", "abc"},
        {"length('abcd')", "4"},
        {"concat('a', 'b', 'c')", "abc"},
        {"sub('abc', 2)", "bc"},                // functions match by prefix
        {"'${s(2:3)}!'", "ell!"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(page(std::string("<!--#ECHO EXPR=\"") + c.expr + "\"-->"), c.want) << c.expr;
    EXPECT_EQ(page("<!--#SET VAR=\"r\" EXPR=\"s contains 'LL'\"-->\\{contains.index}"), "3");
    EXPECT_EQ(page("<!--#ECHO EXPR=\"t = 5 * 2\"-->,\\{t}"), "10,10");
}

// The position found by a page's last "contains" is not shown by the next
// page the process renders, for whatever session.
TEST_F(Render, AContainsPositionEndsWithItsPage) {
    EXPECT_EQ(page("<!--#SET VAR=\"r\" EXPR=\"'abc' contains 'c'\"-->"), "");
    zPagePutClear();
    EXPECT_EQ(page("[\\{contains.index}]"), "[<p>Missing variable: contains.index</p>]");
}

TEST_F(Render, FormFieldSubscriptsBoolAndTransactionLinks) {
    zPagePutStr("r.count", "2");
    EXPECT_EQ(page("<!--#BEGIN NAME=\"r\"--><input type=text name=\"f\"><!--#END-->"),
              "<input type=text name=\"f_1\"><input type=text name=\"f_2\">");
    zPagePutStr("on", "1");
    zPagePutStr("off", "0");
    EXPECT_EQ(page("[\\{on BOOL 'yes'}][\\{off BOOL 'yes'}]"), "[yes][]");

    static const char* const row[19] = {"TX1", nullptr, "<a href=\"", "/app/go"};
    static const ZpageTranRow table[] = {row, nullptr};
    zPageSetTranTab(table, nullptr);
    zPagePutStr("SID", "s&1");
    EXPECT_EQ(page("\\{$tx1}|\\{*TX1}"), "/app/go?TID=tx1|/app/go?TID=TX1&SID=s&amp;1");
    EXPECT_EQ(zPageSidUsed(), 1);
    zPageSetTranTab(nullptr, nullptr);
}

// Under trace, what belongs to a password input (a field of the screen record
// or a variable) and cookie values never reach the log in the clear.
TEST_F(Render, TraceKeepsPasswordFieldsAndCookiesOutOfTheLog) {
    LogCapture log;
    logOptions("t");
    zPagePutStr("pib.pidPoolValue", "PP77");
    char screen[] = "Q7Z9VISI";
    ZpageTemplate* ft = load("<input type=\"password\" name=\"pin\" value=\"\\{pin}\"><p>\\{shown}</p>",
                             "<records><record type=\"main\"><field name=\"pin\" mask=\"X(4)\"/>"
                             "<field name=\"shown\" mask=\"X(4)\"/></record></records>");
    ASSERT_NE(ft, nullptr);
    ft->flags |= TF_HUBTX | TF_LASTFORM;
    ft->dataLength = 8;
    // The host's own header lines go out as they are, their cookies masked in the dump.
    const char hostHeader[] = "Set-Cookie: APPKEY=H5T2; path=/\r\nX-Seen: yes\r\n";
    zPageSaveHdrData(hostHeader, static_cast<int>(sizeof hostHeader - 1));
    zPageSendPreloadedTemplate(ft, nullptr, screen);
    EXPECT_NE(fcgicap::output().find("value=\"Q7Z9\""), std::string::npos);   // the page itself is whole
    EXPECT_NE(fcgicap::output().find(hostHeader), std::string::npos);
    // A form posted back names the password input without "pass" in its name;
    // the program names the page the form belongs to.
    static const ZpageTemplate* posted;
    posted = ft;
    zPageSetPostedPageFinder([] { zPageSecretPage(posted); });
    zPageGetParsedInput("pin=K3J8&shown=VISI", nullptr);
    zPageSetPostedPageFinder(nullptr);
    logOptions("!t");
    std::string text = log.Text();
    EXPECT_NE(text.find("MCS DATA"), std::string::npos) << text;
    EXPECT_NE(text.find("VISI"), std::string::npos) << text;
    EXPECT_NE(text.find("X-Seen"), std::string::npos) << text;
    for (const char* secret : {"Q7Z9", "K3J8", "H5T2"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    EXPECT_NE(text.find("Set-Cookie: PIDPOOL_ID=****; path=/; [Session]"), std::string::npos) << text;
    size_t at = text.find("Set-Cookie: LAST_ZATWEB_FORM=");
    ASSERT_NE(at, std::string::npos) << text;
    std::string value = text.substr(at + 29, text.find(';', at) - at - 29);
    EXPECT_EQ(value, std::string(value.size(), '*')) << text;
}
