// The zatwebconfig program as the web server runs it: a FastCGI responder on
// descriptor 0, driven through cgi-fcgi with real request parameters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "editor_fixture.h"
#include "tests/support/wait.h"

using edtest::EditorProgram;
using edtest::WriteFile;

namespace {

// Checks the built program from outside. The fixture tests write a configuration, start the
// program with environment entries that point to it, send requests in turn, and compare the
// returned bytes and, after a save, the file on disk. Start has to precede Request, and a test
// that wants another environment stops the program and starts it again. The last test uses no
// fixture: it forks the binary with descriptors that are not listening sockets and expects one
// message and a failing exit status.
const char kConf[] = "<ZwConf><ServerRoot VALUE=\"/srv/old\"/><Setenv NAME=\"A\" VALUE=\"1\"/></ZwConf>\n";

}  // namespace

TEST_F(EditorProgram, ShowsSavesAndShowsAgain) {
    if (access("/usr/bin/cgi-fcgi", X_OK) != 0) GTEST_SKIP() << "cgi-fcgi is not installed";
    WriteFile(m_conf, kConf);
    Start({"ZATWEBCONFPATH=" + m_conf});

    std::string page = Request("GET", "");
    EXPECT_EQ(0u, page.find("Content-type: text/html; charset=ISO-8859-1\r\nCache-Control: no-cache\r\n\r\n"
                            "<!DOCTYPE html>\n<html lang=\"en\">\n"))
        << page;
    EXPECT_NE(std::string::npos, page.find("<form action=\"/cgi-bin/zwc\" method=\"post\">\n")) << page;
    EXPECT_NE(std::string::npos, page.find("value=\"/srv/old\">"));
    // The two closing tags with their newlines are 16 characters, so this also proves that nothing
    // follows them.
    EXPECT_EQ(page.size() - 16, page.rfind("</body>\n</html>\n"));

    std::string save = EditorTest::SaveBody("&LocapCount=1&LocapName0=a&LocapHost0=h&LocapPort0=9");
    page = Request("POST", save, {{"REQUEST_SCHEME", "https"}, {"HTTP_ORIGIN", "https://cfg.example"}});
    EXPECT_NE(std::string::npos, page.find("value=\"/srv/z\">")) << page;
    EXPECT_NE(std::string::npos, FileText(m_conf).find("<Locap name=\"a\" address=\"h\" port=\"9\"/>"));
    // The element keeps the upper-case attribute names of kConf, while the posted Locap is written
    // in lower case: a save carries existing elements over instead of rebuilding the file from the
    // form alone.
    EXPECT_NE(std::string::npos, FileText(m_conf).find("<Setenv NAME=\"A\" VALUE=\"1\"/>"));
    EXPECT_EQ("", edtest::XmlProblem(m_conf));

    // Another site's page cannot save through the user's browser.
    std::string before = FileText(m_conf);
    page = Request("POST", save + "x", {{"REQUEST_SCHEME", "https"}, {"HTTP_ORIGIN", "https://evil.example"}});
    EXPECT_EQ(0u, page.find("Status: 403 Forbidden\r\nContent-type: text/html; charset=ISO-8859-1\r\n")) << page;
    EXPECT_NE(std::string::npos, page.find("<body>\n<br>zwconfig: Error: Can't save config file!<br>\n"
                                           "Origin &quot;https://evil.example&quot; is another site than "
                                           "cfg.example<br>\n\n<h1>Zatweb Configuration</h1>\n"))
        << page;
    EXPECT_EQ(before, FileText(m_conf));

    // The process keeps serving: the next request reads the new file.
    EXPECT_NE(std::string::npos, Request("POST", "nextaction=read_file").find("value=\"/srv/z\">"));
}

TEST_F(EditorProgram, TestPathAndMissingPath) {
    if (access("/usr/bin/cgi-fcgi", X_OK) != 0) GTEST_SKIP() << "cgi-fcgi is not installed";
    WriteFile(m_conf, kConf);
    WriteFile(m_dir + "/test.conf", "<ZwConf><ServerRoot VALUE=\"/srv/test\"/></ZwConf>\n");
    Start({"ZATWEBCONFPATH=" + m_conf, "ZATWEBCONFPATHTEST=" + m_dir + "/test.conf"});
    EXPECT_NE(std::string::npos, Request("GET", "").find("value=\"/srv/test\">"));
    Stop();
    // A socket's file outlives its listener and bind() refuses an existing path, so the file has
    // to go before the second Start.
    unlink(m_sock.c_str());

    Start({});
    std::string page = Request("GET", "");
    EXPECT_EQ(0u, page.find("Status: 500 Internal Server Error\r\n"
                            "Content-type: text/html; charset=ISO-8859-1\r\nCache-Control: no-cache\r\n\r\n"
                            "<!DOCTYPE html>\n"))
        << page;
    // 115 is 7 for the body tag and newline, 92 for the message and 16 for the closing tags, so
    // the body holds the message alone.
    EXPECT_EQ(page.size() - 115, page.find("<body>\n"
                                           "zatconfig: Error: path to the zatweb config file is not set in the "
                                           "web server configuration!</body>\n</html>\n"))
        << page;
}

TEST(EditorByHand, SaysItIsAFastCgiResponderAndFails) {
    // Descriptor 0 as a shell or a script may leave it: no listening socket.
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    int pipeIn[2];
    ASSERT_EQ(0, pipe(pipeIn));
    struct Case {
        const char* what;
        int fd;   // becomes descriptor 0; -1: /dev/null
    } cases[] = {{"/dev/null", -1}, {"a pipe", pipeIn[0]}, {"a connected socket", pair[0]}};
    for (const Case& c : cases) {
        int err[2];
        ASSERT_EQ(0, pipe(err));
        pid_t pid = fork();
        if (pid == 0) {
            int in = c.fd >= 0 ? c.fd : open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(err[1], 2);
            execl(EDITOR_PROGRAM, "zatwebconfig", static_cast<char*>(nullptr));
            // Reached if execl fails; without it the child would go on running the tests as a
            // second copy of this process.
            _exit(127);
        }
        // The parent's copy of the write end must be closed, or read would not report end of file
        // when the child exits.
        close(err[1]);
        // What it says, up to its end (bounded: a program that waits is killed).
        std::string said;
        char buf[512];
        pollfd p = {err[0], POLLIN, 0};
        while (poll(&p, 1, static_cast<int>(testwait::kEventBound.count())) > 0) {
            ssize_t n = read(err[0], buf, sizeof buf);
            if (n <= 0) break;
            said.append(buf, static_cast<size_t>(n));
        }
        close(err[0]);
        // A child that has already exited stays a zombie until waitpid, so the signal neither
        // changes its status nor reaches a reused process id.
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status)) << c.what << ": still running after a minute of silence";
        // A killed child counts as 0 here, so a program that hangs fails this check as well.
        EXPECT_NE(0, WIFEXITED(status) ? WEXITSTATUS(status) : 0) << c.what;
        EXPECT_EQ("zatwebconfig is a FastCGI responder: the web server or spawn-fcgi starts it, "
                  "with a listening socket on descriptor 0\n",
                  said)
            << c.what;
    }
    close(pair[0]);
    close(pair[1]);
    close(pipeIn[0]);
    close(pipeIn[1]);
}
