// Shared helpers of the editor tests: a temporary working directory that the
// test runs in, file helpers, a request runner and the program behind cgi-fcgi.
#ifndef TESTS_EDITOR_FIXTURE_H
#define TESTS_EDITOR_FIXTURE_H

#include <fastcgi.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "editor/editor.h"
#include "tests/support/cgi_fcgi_client.h"
#include "tests/support/file_text.h"

namespace edtest {

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

inline std::vector<std::string> DirEntries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The head of a configuration file that holds ISO-8859-1 text outside ASCII:
// without it, XML tools read the file as UTF-8.
const char kLatin1Declaration[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";

// Why the file at path is not well-formed XML, as a strict parser (expat)
// reads it by its own declaration; empty when it is.  XML tools are to read every file a save writes.
inline std::string XmlProblem(const std::string& path) {
    std::string command = std::string(ZAT_PYTHON) + " -I -S " ZAT_SOURCE_DIR "/tests/editor/well_formed.py '" + path + "' 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return "cannot run " + command;
    std::string said;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) said.append(buf, n);
    int status = pclose(p);
    if (status != 0 && said.empty()) said = command + " failed";
    return status == 0 ? std::string() : said;
}

// Each test runs in a directory of its own (the session table's key comes
// from the working directory), removed again afterwards.
class EditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zat_editor_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        m_dir = tmpl;
        ASSERT_NE(nullptr, getcwd(m_oldCwd, sizeof m_oldCwd));
        ASSERT_EQ(0, chdir(m_dir.c_str()));
        m_conf = m_dir + "/zatweb.conf";
    }
    void TearDown() override {
        ASSERT_EQ(0, chdir(m_oldCwd));
        for (const std::string& n : DirEntries(m_dir)) unlink((m_dir + "/" + n).c_str());
        rmdir(m_dir.c_str());
    }

    // The whole response to a request with this body; what the request wrote
    // to its error stream goes to m_err.
    std::string Page(const std::string& body, std::vector<std::string> params = {"REQUEST_METHOD=POST"}) {
        params.push_back("SCRIPT_NAME=/cgi-bin/zatwebconfig");
        std::vector<const char*> envp;
        for (const std::string& p : params) envp.push_back(p.c_str());
        envp.push_back(nullptr);
        std::istringstream in(body);
        std::ostringstream out, err;
        HandleRequest(envp.data(), in, out, err, m_conf);
        m_err = err.str();
        if (m_checkXml && out.str().find("<br>zwconfig: Config file saved.<br>") != std::string::npos) {
            EXPECT_EQ("", XmlProblem(m_conf));
        }
        return out.str();
    }

    // A body that saves: every required field, plus extra.
    static std::string SaveBody(const std::string& extra) {
        return "nextaction=write_file&ServerRoot=/srv/z&ServerAdmin=ops&LogLevel=warn"
               "&RegularStore=/srv/z/htx&Cache=/srv/z/cache&ThisLocap=WEB1&AdditionalHtml=add.htx"
               "&DefaultStylesheet=/z.css&FccModsSupport=limited&OnPRENPage=bye.htx"
               "&OnErrorPage=oops.htx&InstanceCleanup=60&SystemCleanup=300&MaxSessions=10" +
               extra;
    }

    std::string m_dir;
    std::string m_conf;
    std::string m_err;
    bool m_checkXml = true;   // a file a request saves must read as XML
    char m_oldCwd[PATH_MAX];
};

// The zatwebconfig program as the web server runs it: a FastCGI responder on
// descriptor 0, driven through cgi-fcgi with real request parameters.
class EditorProgram : public EditorTest {
protected:
    void TearDown() override {
        Stop();
        unlink(m_sock.c_str());
        EditorTest::TearDown();
    }

    // Starts the editor with this process environment.
    void Start(const std::vector<std::string>& env) {
        m_sock = m_dir + "/editor.sock";
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr = Address();
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        ASSERT_EQ(0, listen(fd, 5));
        std::vector<char*> envp;
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fd, 0);
            close(fd);
            execle(EDITOR_PROGRAM, "zatwebconfig", static_cast<char*>(nullptr), envp.data());
            _exit(127);
        }
        close(fd);
    }

    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    // One request through cgi-fcgi: its whole output, or with onOutput
    // nothing, the output going there as it comes.  The exchange ends once
    // the editor has been silent for quietMs in all.
    std::string Request(const std::string& method, const std::string& body,
                        std::map<std::string, std::string> vars = {},
                        const std::function<void(const char*, size_t)>& onOutput = nullptr,
                        int quietMs = 60000) {
        std::map<std::string, std::string> env = {
            {"GATEWAY_INTERFACE", "CGI/1.1"}, {"REQUEST_METHOD", method},
            {"SCRIPT_NAME", "/cgi-bin/zwc"},  {"HTTP_HOST", "cfg.example"},
            {"CONTENT_LENGTH", std::to_string(body.size())},
            {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
        };
        for (const auto& v : vars) env[v.first] = v.second;
        return CgiFcgiRequest(m_sock, env, body, nullptr, quietMs, onOutput);
    }

    // One request over a raw FastCGI connection: its parameters and body,
    // and the record that ends the body when whole; otherwise the connection
    // is closed before it, as a web server that passes a post on as it comes
    // drops the connection when the browser goes away.  Nothing of the
    // answer is read.
    void RawRequest(const std::vector<std::string>& params, const std::string& body, bool whole) {
        auto record = [](unsigned char type, const std::string& content) {
            FCGI_Header h = {FCGI_VERSION_1, type, 0, 1, static_cast<unsigned char>(content.size() >> 8),
                             static_cast<unsigned char>(content.size() & 0xff), 0, 0};
            return std::string(reinterpret_cast<const char*>(&h), sizeof h) + content;
        };
        auto length = [](size_t n) {
            if (n < 128) return std::string(1, static_cast<char>(n));
            const char bytes[] = {static_cast<char>(0x80 | (n >> 24)), static_cast<char>(n >> 16),
                                  static_cast<char>(n >> 8), static_cast<char>(n)};
            return std::string(bytes, 4);
        };
        FCGI_BeginRequestBody begin = {0, FCGI_RESPONDER, 0, {0, 0, 0, 0, 0}};
        std::string pairs;
        for (const std::string& p : params) {
            size_t eq = p.find('=');
            pairs += length(eq) + length(p.size() - eq - 1) + p.substr(0, eq) + p.substr(eq + 1);
        }
        std::string out = record(FCGI_BEGIN_REQUEST, std::string(reinterpret_cast<const char*>(&begin), sizeof begin)) +
                          record(FCGI_PARAMS, pairs) + record(FCGI_PARAMS, "");
        for (size_t at = 0; at < body.size(); at += 65535) out += record(FCGI_STDIN, body.substr(at, 65535));
        if (whole) out += record(FCGI_STDIN, "");
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr = Address();
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        ASSERT_EQ(static_cast<ssize_t>(out.size()), write(fd, out.data(), out.size()));
        close(fd);
    }

    std::string m_sock;
    pid_t m_pid = -1;

private:
    sockaddr_un Address() const {
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", m_sock.c_str());
        return addr;
    }
};

}  // namespace edtest

#endif
