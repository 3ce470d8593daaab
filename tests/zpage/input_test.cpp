// Request input: decoding, look-ups, replacement, cookies and the HubTX
// environment string.
#include "zpage/zpage.h"
#include "zpage/accept.h"
#include "zpage/template.h"
#include "tests/support/fcgi_capture.h"
#include "common/log.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <cerrno>
#include <string>

namespace {

std::string inp(const char* name) {
    const char* v = zPageGetInpStr(name);
    return v ? v : "<none>";
}

void clearCgi() {
    for (const char* v : {"QUERY_STRING", "CONTENT_LENGTH", "HTTP_COOKIE", "REMOTE_ADDR"}) unsetenv(v);
}

// Decodes a request the way the request loop does.
std::string request(const char* query, const std::string& body) {
    clearCgi();
    if (query) setenv("QUERY_STRING", query, 1);
    setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
    fcgicap::reset();
    fcgicap::setInput(body);
    zpageInputAvail = true;
    return zPageGetParsedInput(nullptr, nullptr);
}

}  // namespace

TEST(Input, DecodesQueryAndBodyAsOneInput) {
    EXPECT_EQ(request("a=1&b=x+y%26z", "c=%41%0d%0Ad&e"), "a=1&b=x+y%26z&c=%41%0d%0Ad&e");
    EXPECT_EQ(inp("a"), "1");
    EXPECT_EQ(inp("b"), "x y&z");
    EXPECT_EQ(inp("c"), "A\nd");
    EXPECT_EQ(zPageFindDataTable("c", 0)->lines, 2u);
    EXPECT_EQ(zPageFindDataTable("c", 0)->valueSize, 4u);  // counts the NUL
    EXPECT_EQ(inp("e"), "<none>");                          // no "=": dropped
    // The body is read once per request.
    EXPECT_STREQ(zPageGetInput(), "a=1&b=x+y%26z&c=%41%0d%0Ad&e");
}

TEST(Input, OddInputs) {
    struct Case { const char* text; const char* name; const char* value; };
    const Case cases[] = {
        {"t=50%", "t", "50%"},          // trailing "%" stays itself
        {"t=5%4", "t", "5%4"},
        {"t=%zz", "t", "%zz"},
        {"t=a?b", "t", "a?b"},          // "?" not followed by a digit
        {"n%41=1", "n%41", "1"},        // names are not decoded
        {"t=", "t", ""},
    };
    for (const Case& c : cases) {
        zPageGetParsedInput(c.text, nullptr);
        EXPECT_EQ(inp(c.name), c.value) << c.text;
    }
}

TEST(Input, OverlongNamesAreRefusedNotCut) {
    std::string n249(249, 'n'), n250(250, 'm');
    LogCapture log;
    zPageGetParsedInput((n249 + "=kept&" + n250 + "=lost&b=2").c_str(), nullptr);
    zPageDumpData();
    EXPECT_TRUE(log.Has(" 0) " + n249 + " = kept\n")) << log.Text();
    EXPECT_TRUE(log.Has(" 1) b                    = 2\n")) << log.Text();
    EXPECT_FALSE(log.Has(std::string(249, 'm') + " =")) << log.Text();   // no entry under a cut name
    EXPECT_TRUE(log.Has("Input variable name too long, dropped: " + std::string(40, 'm') + "...\n"));
}

TEST(Input, ImageClickSuffix) {
    int click[2] = {0, 0};
    zPageGetParsedInput("a=v?12,34&b=2", click);
    EXPECT_EQ(inp("a"), "v");
    EXPECT_EQ(inp("b"), "2");
    EXPECT_EQ(click[0], 12);
    EXPECT_EQ(click[1], 34);
    zPageGetParsedInput("a=v", click);
    EXPECT_EQ(click[0], -1);
    EXPECT_EQ(click[1], -1);
    // Coordinates too long for an int stop at its largest value.
    zPageGetParsedInput("a=v?2147483647,99999999999999999999&b=3", click);
    EXPECT_EQ(click[0], 2147483647);
    EXPECT_EQ(click[1], 2147483647);
    EXPECT_EQ(inp("b"), "3");
}

TEST(Input, LookupsAndNumbers) {
    zPageGetParsedInput("cust_name=Smith&line_1=L1&row=7&n=abc12&d=abc1.5&h=ff&e=&w_1=none", nullptr);
    EXPECT_EQ(inp("CUST-NAME"), "Smith");
    EXPECT_STREQ(zPageGetStr("line", 1), "L1");
    EXPECT_STREQ(zPageGetStr("row", 1), "7");       // subscript 1 also takes the plain name
    EXPECT_STREQ(zPageGetStr("row", 2), "row[2] not found!");
    EXPECT_STREQ(zPageGetStr("nope", 0), "nope not found!");
    EXPECT_EQ(zPageGetInt("n", 0), 0);
    EXPECT_DOUBLE_EQ(zPageGetDbl("d", 0), 1.5);
    EXPECT_EQ(zPageGetHex("h", 0), 255);
    int subs[] = {1};
    EXPECT_EQ(zPageGetIntX("w", 1, subs), -1);      // no digits
    EXPECT_EQ(zPageGetInt("e", 0), 0);
    std::string key(200, 'k');                       // keys over 199 are never found
    EXPECT_EQ(zPageFindDataTable(key.c_str(), 0), nullptr);

    int row = 0;
    char name[ZPAGE_VALUE_BUF];
    zPageGetValues(nullptr, 0, "irow", &row, "cust_name", name, nullptr);
    EXPECT_EQ(row, 0);                              // "irow" is not posted
    EXPECT_STREQ(name, "Smith");
}

TEST(Input, ChangeKeepsPlaceAppendsOrAdds) {
    zPageGetParsedInput("a=hello&b=x", nullptr);
    EXPECT_EQ(zPageChgInpStr("a", "hi"), nullptr);   // in place
    EXPECT_EQ(inp("a"), "hi");
    EXPECT_EQ(zPageFindDataTable("a", 0)->valueSize, 2u);
    const char* longer = "a longer value";
    EXPECT_EQ(zPageChgInpStr("a", longer), longer);
    EXPECT_EQ(inp("a"), longer);
    EXPECT_EQ(zPageChgInpStr("cda.text", "new"), std::string("new"));
    EXPECT_EQ(inp("cda.text"), "new");
    EXPECT_EQ(zPageFindDataTable("cda.text", 0)->valueSize, 3u);
    EXPECT_EQ(inp("b"), "x");
}

TEST(Input, Cookies) {
    setenv("HTTP_COOKIE", "theme=dark; XPIDPOOL_ID=%41b; other=a+b", 1);
    char buf[16];
    EXPECT_EQ(zPageGetCookie("pidpool_id", buf, sizeof buf), 1);  // found by substring, any case
    EXPECT_STREQ(buf, "Ab");
    EXPECT_EQ(zPageGetCookie("other", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "a b");
    EXPECT_EQ(zPageGetCookie("missing", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    char tiny[3];
    EXPECT_EQ(zPageGetCookie("theme", tiny, sizeof tiny), 0);      // does not fit
    EXPECT_STREQ(tiny, "");
    unsetenv("HTTP_COOKIE");
    EXPECT_EQ(zPageGetCookie("theme", buf, sizeof buf), 0);
}

TEST(Input, HubTxEnvironment) {
    static const char* const all[] = {
        "AUTH_TYPE", "CONTENT_LENGTH", "CONTENT_TYPE", "DOCUMENT_ROOT", "GATEWAY_INTERFACE",
        "HTTP_COOKIE", "HTTP_HOST", "HTTP_MIME_VERSION", "HTTP_USER_AGENT", "PATH_INFO",
        "QUERY_STRING", "REMOTE_ADDR", "REMOTE_HOST", "REQUEST_METHOD", "REQUEST_URI",
        "SCRIPT_FILENAME", "SCRIPT_NAME", "SERVER_ADMIN", "SERVER_PORT", "SERVER_PROTOCOL",
        "SERVER_SOFTWARE"};
    for (const char* v : all) unsetenv(v);
    setenv("REQUEST_METHOD", "POST", 1);
    setenv("QUERY_STRING", "a=1&b=%+?", 1);
    setenv("HTTP_HOST", "h:8080", 1);
    const char* want = "HTTP_HOST=h:8080&QUERY_STRING=a%3D1%26b%3D%25%2B%3F&REQUEST_METHOD=POST";
    EXPECT_STREQ(zPageGetHubTXEnv(), want);
    char small[10];
    EXPECT_EQ(zPageGetHubTXEnv(small, sizeof small), nullptr);
    char room[200];
    EXPECT_STREQ(zPageGetHubTXEnv(room, sizeof room), want);
    for (const char* v : all) unsetenv(v);
}

TEST(Input, ContentLengthIsReadStrictly) {
    // The one reading of CONTENT_LENGTH that the gateway and the editor
    // share: digits only, and a length past the limit is refused however
    // many digits it has, also where the limit is as large as a length can
    // be (a length past 64 bits must not wrap round to a small one).
    const size_t kMax = SIZE_MAX;
    struct Case {
        const char* text;
        size_t limit;
        int status;
        size_t len;
    } cases[] = {
        {nullptr, 100, 0, 0},
        {"", 100, 0, 0},
        {"0", 100, 0, 0},
        {"100", 100, 0, 100},
        {"0000000000000000000000000000000000000000100", 100, 0, 100},
        {"101", 100, 413, 0},
        {"99999999999999999999999999999999999999", 100, 413, 0},
        {"18446744073709551617", 100, 413, 0},   // 2^64 + 1
        {"18446744073709551615", kMax, 0, SIZE_MAX},
        {"018446744073709551615", kMax, 0, SIZE_MAX},
        {"18446744073709551616", kMax, 413, 0},   // 2^64: wraps to 0
        {"18446744073709551621", kMax, 413, 0},   // 2^64 + 5: wraps to 5
        {"99999999999999999999", kMax, 413, 0},
        {"184467440737095516150", kMax, 413, 0},
        {"9", 8, 413, 0},
        {"8", 8, 0, 8},
        {"+5", 100, 400, 0},
        {"-5", 100, 400, 0},
        {" 5", 100, 400, 0},
        {"5 ", 100, 400, 0},
        {"0x10", 100, 400, 0},
        {"1e2", 100, 400, 0},
        {"99999999999999999999999x", 100, 400, 0},   // no length, however large it starts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        size_t len = 12345;
        EXPECT_EQ(c.status, zPageContentLength(c.text, c.limit, &len));
        EXPECT_EQ(c.len, len);
    }
}

TEST(Input, RefusedBodyIsAWellFormedErrorResponse) {
    const std::string head = "Content-type: text/html; charset=ISO-8859-1\r\nCache-Control: no-cache\r\n\r\n";
    struct Case {
        const char* length;
        const char* body;
        int status;
        const char* reason;
        const char* text;
    } cases[] = {
        {"2000000", "b=2", 413, "Content Too Large",
         "Request body refused: invalid or too large length"},
        {"99999999999999999999999", "b=2", 413, "Content Too Large",
         "Request body refused: invalid or too large length"},
        {"-5", "b=2", 400, "Bad Request", "Request body refused: invalid or too large length"},
        {"12abc", "b=2", 400, "Bad Request", "Request body refused: invalid or too large length"},
        // A body that ends before its length.
        {"10", "b=2", 400, "Bad Request", "Request body ended after 3 of 10 bytes"},
        // One byte over the limit (the body is there: nothing of it is read).
        {"1048577", nullptr, 413, "Content Too Large", "Request body refused: invalid or too large length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        clearCgi();
        setenv("CONTENT_LENGTH", c.length, 1);
        setenv("QUERY_STRING", "q=1", 1);
        fcgicap::reset();
        fcgicap::setInput(c.body ? c.body : "b=" + std::string(1048575, 'x'));
        zpageInputAvail = true;
        // Nothing of the request is decoded, not even its query string.
        EXPECT_STREQ(zPageGetParsedInput(nullptr, nullptr), "");
        EXPECT_EQ(inp("q"), "<none>");
        EXPECT_EQ(zPageRequestRefused(), c.status);
        std::string status = std::to_string(c.status) + " " + c.reason;
        EXPECT_EQ(fcgicap::output(), "Status: " + status + "\r\n" + head + "<!DOCTYPE html>\n<html lang=\"en\">"
                                         "<head><title>" + status + "</title></head><body><p>" + c.text +
                                         "</p></body></html>\n");
        // Whatever else the caller writes for this request is dropped.
        std::string before = fcgicap::output();
        zPagePutCookie("c", "v", 0, nullptr);
        zPagePutHeader("X-After: 1");
        EXPECT_EQ(fcgicap::output(), before);
    }
    // A body of exactly the limit is read whole; a read error says what it was.
    const std::string limit = "b=" + std::string(1048574, 'x');
    EXPECT_EQ(request("a=1", limit), "a=1&" + limit);
    EXPECT_EQ(zPageRequestRefused(), 0);
    EXPECT_EQ(inp("b").size(), 1048574u);
    setenv("CONTENT_LENGTH", "10", 1);
    fcgicap::reset();
    fcgicap::setReadError(EIO);
    zpageInputAvail = true;
    EXPECT_STREQ(zPageGetParsedInput(nullptr, nullptr), "");
    EXPECT_NE(fcgicap::output().find("<p>Request body read failed after 0 of 10 bytes: Input/output error</p>"),
              std::string::npos) << fcgicap::output();
    // The next request is answered normally.
    EXPECT_EQ(request("a=1", ""), "a=1");
    EXPECT_EQ(zPageRequestRefused(), 0);
    zPagePutHeader("X-Next: 1");
    EXPECT_EQ(fcgicap::output(), "Content-type: text/html; charset=ISO-8859-1\r\nCache-Control: no-cache\r\nX-Next: 1\r\n");
    clearCgi();
}

TEST(Input, FieldNamesByPosition) {
    char names[] = "alpha\0beta";
    ZpageField fields[2] = {};
    fields[0].name = names;
    fields[0].length = 5;
    fields[1].name = names + 6;
    fields[1].length = 9;
    ZpageTemplate ft = {};
    ft.mainFields = fields;
    ft.mainCount = 2;
    char dest[8];
    int len = 0, count = 0;
    EXPECT_STREQ(zPageGetOrd(&ft, 1, dest, sizeof dest, &len, &count), "beta");
    EXPECT_EQ(len, 9);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(zPageGetOrd(&ft, 2, dest, sizeof dest, &len, &count), nullptr);
    char tiny[3];
    EXPECT_EQ(zPageGetOrd(&ft, 0, tiny, sizeof tiny, &len, &count), nullptr);
    ZpageTemplate none = {};
    EXPECT_EQ(zPageGetOrd(&none, 0, dest, sizeof dest, &len, &count), nullptr);
}

TEST(Input, TraceDumpsKeepSecretsOut) {
    char dir[] = "/tmp/zpage_input_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string log = std::string(dir) + "/input.log";
    logOptions("tA");
    logOpen(log.c_str(), 0);
    zPageGetParsedInput("SID=0123456789abcdef&user_pwd=hunter2&name=visible", nullptr);
    setenv("HTTP_COOKIE", "PIDPOOL_ID=cookievalue", 1);
    char buf[32];
    zPageGetCookie("PIDPOOL_ID", buf, sizeof buf);
    unsetenv("HTTP_COOKIE");
    zPageDumpData();
    logClose();
    const std::string t = FileText(log);
    EXPECT_NE(t.find("visible"), std::string::npos) << t;
    for (const char* secret : {"0123456789", "hunter2", "cookievalue"})
        EXPECT_EQ(t.find(secret), std::string::npos) << secret << " in\n" << t;
    std::string cmd = std::string("rm -rf '") + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// One posted form of a thousand names too long writes a few lines, then one
// with the count and the last, whatever the log options; the names that fit
// are taken as before.
TEST(Input, OverlongNamesOfOneFormAreCountedNotListed) {
    std::string form;
    for (int i = 0; i < 1000; i++) form += std::string(250, 'm') + std::to_string(i) + "=v&";
    form += "b=2";
    LogCapture log;
    zPageGetParsedInput(form.c_str(), nullptr);
    EXPECT_EQ(inp("b"), "2");
    const std::string text = log.Text();
    size_t told = 0;
    for (size_t at = text.find("too long"); at != std::string::npos; at = text.find("too long", at + 1)) told++;
    EXPECT_EQ(told, 4u) << text.substr(0, 2000);
    EXPECT_TRUE(log.Has("997 more of this form message not logged, the last: Input variable name too long, dropped: " +
                        std::string(40, 'm') + "...\n"))
        << text.substr(0, 2000);
}
