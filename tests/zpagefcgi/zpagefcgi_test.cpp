// Drives the zpagefcgi program through cgi-fcgi with real CGI variables,
// query strings, urlencoded bodies and cookies, and checks whole responses,
// broken connections and termination.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/cgi_fcgi_client.h"
#include "tests/support/wait.h"

namespace {

const char kHead[] =
    "Content-type: text/html; charset=ISO-8859-1\r\nCache-Control: no-cache\r\nSet-Cookie: seen=yes; path=/;\r\n\r\n";

class Responder : public ::testing::Test {
protected:
    std::string dir, sock, log;
    pid_t app = -1;

    // Further arguments of the program after its template and log.
    virtual const char* Mode() const { return nullptr; }

    void SetUp() override {
        char tmpl[] = "/tmp/zpagefcgi_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        sock = dir + "/app.sock";
        log = dir + "/app.log";
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(fd, 5), 0);
        std::string page = std::string(ZAT_FIXTURES) + "/zpage/fcgi_page.htx";
        app = fork();
        if (app == 0) {
            dup2(fd, 0);
            close(fd);
            execl(ZPAGEFCGI_PROGRAM, "zpagefcgi", page.c_str(), log.c_str(), Mode(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fd);
    }

    void TearDown() override {
        if (app > 0) {
            int status;
            kill(app, SIGKILL);
            waitpid(app, &status, 0);
        }
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }

    // Runs one request through cgi-fcgi; returns its standard output. With
    // killWhen the client is killed once that holds.
    std::string request(const std::map<std::string, std::string>& vars, const std::string& body = "",
                        std::function<bool()> killWhen = nullptr) {
        std::map<std::string, std::string> env = {
            {"GATEWAY_INTERFACE", "CGI/1.1"}, {"SERVER_PROTOCOL", "HTTP/1.1"},
            {"SERVER_NAME", "localhost"},     {"SERVER_PORT", "80"},
            {"REQUEST_METHOD", body.empty() ? "GET" : "POST"},
            {"SCRIPT_NAME", "/app"},          {"REMOTE_ADDR", "127.0.0.1"},
            {"CONTENT_LENGTH", std::to_string(body.size())},
        };
        if (!body.empty()) env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
        for (const auto& v : vars) env[v.first] = v.second;
        return CgiFcgiRequest(sock, env, body, std::move(killWhen));
    }

    // Waits for the program to end: its exit status, 1000 + the signal that
    // ended it, or -1 when it is still running.
    int appEnd() {
        int status = 0;
        if (!testwait::Reaped(app, &status)) return -1;
        app = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }

    std::string logText() { return testwait::FileText(log); }

    // The n-th request has come in; the program waits for the n-th time.
    bool requestBegun(size_t n) {
        return testwait::Occurrences(logText(), "Ready with FastCGI input\n") >= n;
    }
    bool waitingAgain(size_t n) { return testwait::Occurrences(logText(), "Waiting for poll ") >= n; }
};

}  // namespace

TEST_F(Responder, QueryStringAndCookie) {
    std::string out = request({{"QUERY_STRING", "name=Ann+Lee&qty=3"},
                               {"HTTP_COOKIE", "theme=dark; session=ab%20cd"}});
    EXPECT_EQ(out, std::string(kHead) +
                       "<html><body>\n"
                       "<p>Name: Ann Lee</p>\n"
                       "<p>Qty: 3</p><p>Session: ab cd</p>\n"
                       "</body></html>\n");
}

TEST_F(Responder, PostedBodyJoinsTheQueryAndValuesAreEscaped) {
    std::string out = request({{"QUERY_STRING", "qty=0"}}, "name=%3Cb%3E%26co&note=%22hi%27");
    EXPECT_EQ(out, std::string(kHead) +
                       "<html><body>\n"
                       "<p>Name: &lt;b&gt;&amp;co</p>\n"
                       "<p>No quantity</p><p>Note: &quot;hi&#39;</p>\n"
                       "</body></html>\n");
    // The next request starts from an empty table.
    out = request({{"QUERY_STRING", "qty=1"}});
    EXPECT_NE(out.find("<p>Name: <p>Missing variable: name</p></p>"), std::string::npos) << out;
}

TEST_F(Responder, RefusedBodyGetsAnErrorResponseAndNoPage) {
    std::string out = request({{"QUERY_STRING", "name=x"}, {"CONTENT_LENGTH", "2000000"}}, "note=y");
    EXPECT_EQ(out,
              "Status: 413 Content Too Large\r\nContent-type: text/html; charset=ISO-8859-1\r\n"
              "Cache-Control: no-cache\r\n\r\n"
              "<!DOCTYPE html>\n<html lang=\"en\"><head><title>413 Content Too Large</title></head><body>"
              "<p>Request body refused: invalid or too large length</p></body></html>\n");
    // The next request gets its page.
    EXPECT_NE(request({{"QUERY_STRING", "name=x"}}).find("<p>Name: x</p>"), std::string::npos);
}

TEST_F(Responder, LargePageArrivesWhole) {
    // As long as a value may be: far more than one write.
    std::string out = request({{"QUERY_STRING", "name=x&qty=1&big=65535"}});
    EXPECT_EQ(out, std::string(kHead) + "<html><body>\n<p>Name: x</p>\n<p>Qty: 1</p>" +
                       std::string(65535, 'x') + "\n</body></html>\n");
}

TEST_F(Responder, BrokenConnectionEndsTheRequestWithoutSigpipe) {
    // The client goes while the page is being made.
    request({{"QUERY_STRING", "name=x&big=65535&sleep=3"}}, "", [&] { return requestBegun(1); });
    EXPECT_EQ(appEnd(), 255);  // exit(-1), not SIGPIPE
    EXPECT_NE(logText().find("ERROR: FastCGI 32 Broken pipe in zpageout:"), std::string::npos) << logText();
}

// The signals that stop a responder: TERM and HUP, and the FastCGI kit's own
// USR1, which a process manager such as multiwatch sends.
class StopSignal : public Responder, public ::testing::WithParamInterface<int> {
protected:
    std::string Name() const { return std::string("SIG") + sigabbrev_np(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Responder, StopSignal, ::testing::Values(SIGTERM, SIGHUP, SIGUSR1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

TEST_P(StopSignal, WhileIdleEndsAtOnce) {
    ASSERT_NE(request({{"QUERY_STRING", "name=x"}}).find("Name: x"), std::string::npos);
    ASSERT_TRUE(testwait::Until([&] { return waitingAgain(2); })) << logText();
    kill(app, GetParam());
    EXPECT_EQ(appEnd(), 0);  // ends by itself, right after what it was doing
    std::string text = logText();
    EXPECT_NE(text.find("Got " + Name() + " while idle"), std::string::npos) << text;
}

TEST_P(StopSignal, WhileBusyFinishesTheRequestFirst) {
    ASSERT_NE(request({{"QUERY_STRING", "name=first"}}).find("Name: first"), std::string::npos);
    pid_t target = app;
    pid_t killer = fork();
    if (killer == 0) {
        // Once the second request has come in; the signal cuts its wait short.
        testwait::Until([&] { return requestBegun(2); });
        kill(target, GetParam());
        _exit(0);
    }
    std::string out = request({{"QUERY_STRING", "name=second&sleep=60"}});
    int ks;
    waitpid(killer, &ks, 0);
    EXPECT_NE(out.find("<p>Name: second</p>"), std::string::npos) << out;
    EXPECT_EQ(appEnd(), 0);  // ends by itself, right after what it was doing
    std::string text = logText();
    EXPECT_NE(text.find("Got " + Name() + " while active"), std::string::npos) << text;
    EXPECT_NE(text.find("Exiting from Poll as requested"), std::string::npos) << text;
}

// A worker of a pool whose poll saw a connection that another worker took
// waits in accept, before it has served any request; a stop signal there
// ends it at once with the stop's line, not as a failed accept.
class StopBeforeAnyRequest : public StopSignal {
protected:
    const char* Mode() const override { return "accept-first"; }
};

INSTANTIATE_TEST_SUITE_P(Responder, StopBeforeAnyRequest, ::testing::Values(SIGTERM, SIGHUP, SIGUSR1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

TEST_P(StopBeforeAnyRequest, WhileWaitingInAcceptEndsAndIsLogged) {
    ASSERT_TRUE(testwait::Until([&] {
        return logText().find("Accepting before any poll\n") != std::string::npos && testwait::Asleep(app);
    })) << logText();
    kill(app, GetParam());
    EXPECT_EQ(appEnd(), 0);
    std::string text = logText();
    EXPECT_NE(text.find("Got " + Name() + " while idle\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("from Accept"), std::string::npos) << text;
}
