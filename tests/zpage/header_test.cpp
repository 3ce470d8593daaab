// Response stream: write-behind buffer, content-type lines, cookies and
// write failures.
#include "zpage/zpage.h"
#include "zpage/header.h"
#include "zpage/template.h"
#include "tests/support/fcgi_capture.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Drives the response stream through its send, header and cookie calls and compares what reaches
// the web server, using a capture that records each write and flush as an event and joins the
// bytes into one output. The stream's state is shared by the whole process, so the fixture puts it
// back before each test. Failures are injected by a byte allowance and an errno, which stay in
// force until set again.
const char kContentType[] = "Content-type: text/html; charset=ISO-8859-1\r\nCache-Control: no-cache\r\n";

class Stream : public ::testing::Test {
protected:
    // Held text and the content-type state outlive a test, so both are put back here; the capture
    // is reset last, leaving the event lists to start empty.
    void SetUp() override {
        zpageDropText();
        zpageContentTypeDue();
        zpageResponseBegin();
        fcgicap::reset();
    }
};

}  // namespace

TEST_F(Stream, SmallPiecesAreHeldUntilTheBufferIsFull) {
    std::string piece(94, 'a');
    for (int i = 0; i < 43; i++) zpageSendText(piece.data(), piece.size());
    zpageSendText("b", 1);  // 4043 bytes held
    std::string rest(51, 'c');
    // 43 * 94 + 1 + 51 = 4094 bytes, which still fit, so a full buffer alone causes no write.
    zpageSendText(rest.data(), rest.size());  // exactly 4094
    EXPECT_TRUE(fcgicap::events().empty());
    zpageSendText("d", 1);  // does not fit: the held text goes out first
    zpageFlushText();
    std::vector<std::string> want = {"write 4094", "write 1"};
    EXPECT_EQ(fcgicap::events(), want);
    EXPECT_EQ(fcgicap::output().size(), 4095u);
    EXPECT_EQ(fcgicap::output().back(), 'd');
}

TEST_F(Stream, LargeTextsGoOutInPiecesWithPeriodicFlush) {
    std::string big(20000, 'x');
    zpageSendText(big.data(), big.size());
    zpageSendText(big.data(), big.size());
    // 20000 = 2 * 8192 + 3616. The flush follows the fourth write, the first of the second text,
    // so the count towards it carries over between calls.
    std::vector<std::string> want = {"write 8192", "write 8192", "write 3616",
                                     "write 8192", "flush", "write 8192", "write 3616"};
    EXPECT_EQ(fcgicap::events(), want);
    EXPECT_EQ(fcgicap::output().size(), 40000u);
}

TEST_F(Stream, ContentTypeOnceForHeaderCookieAndBody) {
    zPagePutHeader("X-Test: 1");
    zPagePutCookie("c", "a b/\xE9", 0, nullptr);
    zPagePutCookie("d", "v", 0, "example.org");
    zpageContentType();
    // The first header call brings the content-type lines with it, and the closing
    // zpageContentType() adds nothing. A lifetime of 0 gives no expires part, a null domain no
    // domain part.
    EXPECT_EQ(fcgicap::output(), std::string(kContentType) +
                                     "X-Test: 1\r\n"
                                     "Set-Cookie: c=a+b%2F%E9; path=/;\r\n"
                                     "Set-Cookie: d=v; path=/; domain=example.org;\r\n");
}

TEST_F(Stream, StatusLineStandsAmongTheHeaderLines) {
    EXPECT_EQ(zPagePutStatus(404), 1);
    zPagePutCookie("c", "v", 0, nullptr);
    // A refused code returns 0 and leaves no bytes in the output.
    EXPECT_EQ(zPagePutStatus(42), 0);
    EXPECT_EQ(fcgicap::output(), "Status: 404 Not Found\r\n" + std::string(kContentType) +
                                     "Set-Cookie: c=v; path=/;\r\n");
}

TEST_F(Stream, PersistentCookieCarriesAnExpiryDate) {
    zPagePutCookie("P", "1", 3600, nullptr);
    const std::string& out = fcgicap::output();
    size_t at = out.find("Set-Cookie: P=1; path=/; expires=");
    ASSERT_NE(at, std::string::npos);
    // 33 is the length of the text searched for, so the date starts right after "expires=". Only
    // its fixed parts are compared, as the rest depends on the clock.
    std::string date = out.substr(at + 33, out.size() - at - 33);
    // "Wed, 16-Dec-2026 12:00:00 GMT;\r\n"
    ASSERT_EQ(date.size(), 32u) << date;
    EXPECT_EQ(date.substr(3, 2), ", ");
    EXPECT_EQ(date.substr(25), " GMT;\r\n");
}

TEST_F(Stream, FailedWriteDropsTheRestOfThatTextOnly) {
    std::string big(10000, 'y');
    fcgicap::failWritesAfter(100, EIO);
    zpageSendText(big.data(), big.size());
    fcgicap::failWritesAfter(0, 0);
    zpageSendText(big.data(), big.size());
    // The first write gets 100 bytes out and fails, and the remaining 1808 bytes of that text are
    // never tried.
    std::vector<std::string> want = {"write 8192", "write 8192", "write 1808"};
    EXPECT_EQ(fcgicap::events(), want);
    EXPECT_EQ(fcgicap::output().size(), 100u + 10000u);
}

// A failed write is logged with the first bytes of what was being written:
// template text as it is, a value (a password, perhaps) as "*".
TEST_F(Stream, FailedWriteOfAValueHidesItsBytes) {
    LogCapture log;
    std::string held(4080, 't');
    zpageSendText(held.data(), held.size());
    // The allowance covers just the held text, so the value's own write fails at its byte 0. "&"
    // becomes "&amp;", making 13 bytes 17, and 4080 + 17 exceeds 4094.
    fcgicap::failWritesAfter(4080, EIO);
    zpageSendEscaped("S3CRETPW&more", 13);   // does not fit beside the held text
    fcgicap::failWritesAfter(0, 0);
    EXPECT_TRUE(log.Has("Error 5 writing data to web server at 0 of 17\n")) << log.Text();
    EXPECT_TRUE(log.Has("data[" + std::string(17, '*') + "]\n")) << log.Text();
    EXPECT_FALSE(log.Has("S3CRETPW")) << log.Text();
    fcgicap::failWritesAfter(0, EIO);
    zpageSendText(std::string(5000, 'u').data(), 5000);
    fcgicap::failWritesAfter(0, 0);
    EXPECT_TRUE(log.Has("text[" + std::string(70, 'u') + "]\n")) << log.Text();
}

TEST_F(Stream, BrokenPipeEndsTheProcessWithStatusMinusOne) {
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_IGN);
        fcgicap::failWritesAfter(0, EPIPE);
        std::string big(9000, 'z');
        zpageSendText(big.data(), big.size());
        // Reached only if the send returns; status 0 then fails the check for 255, the low eight
        // bits of -1.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
}

TEST_F(Stream, ProgramFileCheck) {
    char dir[] = "/tmp/zpage_bin_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string bin = std::string(dir) + "/prog";
    FILE* f = fopen(bin.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    setenv("SCRIPT_FILENAME", bin.c_str(), 1);
    setenv("ZPAGETEMPLATE", dir, 1);
    zPageBinarySetup();
    EXPECT_STREQ(zPageDocRoot(0), dir);
    EXPECT_EQ(zPageBinaryOk(), 1);
    // Sets the file time back to 1970: an older time than at setup also counts as a change.
    struct timeval later[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimes(bin.c_str(), later), 0);
    EXPECT_EQ(zPageBinaryOk(), 0);
    unlink(bin.c_str());
    EXPECT_EQ(zPageBinaryOk(), 0);
    // Only the missing file writes a message; the changed time gave 0 silently.
    EXPECT_EQ(fcgicap::output(), "Binary OK " + bin + " could not be stated<br>\n");
    unsetenv("SCRIPT_FILENAME");
    unsetenv("ZPAGETEMPLATE");
    rmdir(dir);
}
