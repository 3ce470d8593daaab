// Engine settings: server root and paths, session-id name, environment assignments.
#include "zpage/settings.h"
#include "zpage/template.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count of the heap (its runtime has it whatever the compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

std::string env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "<unset>";
}

// Bytes of the heap in use, as the allocator in use counts them.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

TEST(EngineSettings, ServerRootAndPaths) {
    EXPECT_STREQ(zPageServerRoot(nullptr), ZAT_HOME "/");
    EXPECT_STREQ(zPageServerRoot("/opt/x"), "/opt/x/");
    EXPECT_STREQ(zPageServerRoot("/opt/x/"), "/opt/x/");
    EXPECT_STREQ(zPageAbsDir("//htx//a.htx"), "/opt/x/htx/a.htx");
    EXPECT_STREQ(zPageAbsDir("a.htx"), "/opt/x/a.htx");

    struct Case { const char* in; const char* rel; } cases[] = {
        {"/opt/x/htx/a.htx", "a.htx"},
        {"/opt/x/forms/a.htx", "forms/a.htx"},
        {"/opt/xy/a.htx", "/opt/xy/a.htx"},
        {"/tmp/a.htx", "/tmp/a.htx"},
    };
    for (const auto& c : cases) EXPECT_STREQ(zPageRelDir(c.in), c.rel) << c.in;
    EXPECT_EQ(zPageRelDir(nullptr), nullptr);

    // Too long for the buffers: refused, never cut into another path.
    std::string root198(198, 'r'), root199(199, 'r');
    EXPECT_EQ(std::string(zPageServerRoot(root198.c_str())), root198 + "/");
    EXPECT_STREQ(zPageServerRoot(root199.c_str()), (root198 + "/").c_str());
    EXPECT_STREQ(zPageServerRoot("/opt/x"), "/opt/x/");
    EXPECT_EQ(std::string(zPageAbsDir(std::string(248, 'p').c_str())), "/opt/x/" + std::string(248, 'p'));
    EXPECT_STREQ(zPageAbsDir(std::string(249, 'p').c_str()), "");
}

// The last-form cookie holds zPageRelDir of a template's path, and
// zPageAbsDir gives that path back wherever the template's store lies (under
// the root, under its "htx/", elsewhere) and whatever the process has
// loaded: nothing, some of the templates, all of them, in any order.
TEST(EngineSettings, RelativePathsComeBackWhateverIsLoaded) {
    char tmpl[] = "/tmp/zpage_paths_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = std::string(tmpl) + "/root/", other = std::string(tmpl) + "/other/";
    for (const std::string& d : {root, root + "htx/htx", root + "cache", other})
        ASSERT_EQ(system(("mkdir -p '" + d + "'").c_str()), 0);
    struct Case { std::string path; std::string rel; } cases[] = {
        {root + "htx/form.htx", "form.htx"},          // the regular store under the root
        {root + "cache/conv.htx", "cache/conv.htx"},  // the cache under the root
        {root + "top.htx", "top.htx"},
        {other + "alt.htx", other + "alt.htx"},       // a store outside the root
        {root + "htx/both.htx", "htx/both.htx"},      // beside a same-named one in the root
        {root + "both.htx", "both.htx"},
        {root + "htx/htx/deep.htx", "htx/deep.htx"},
    };
    zPageServerRoot(root.c_str());
    for (const Case& c : cases) {
        FILE* f = fopen(c.path.c_str(), "w");
        ASSERT_NE(f, nullptr) << c.path;
        fputs("<p>form</p>", f);
        fclose(f);
    }
    auto roundTrips = [&](const char* loaded) {
        for (const Case& c : cases) {
            EXPECT_EQ(zPageRelDir(c.path.c_str()), c.rel) << c.path << " with " << loaded;
            EXPECT_EQ(zPageAbsDir(zPageRelDir(c.path.c_str())), c.path) << loaded;
        }
    };
    roundTrips("nothing loaded");
    ASSERT_NE(zPageGetFT((root + "htx/both.htx").c_str()), nullptr);
    roundTrips("the one under htx/ loaded");
    for (const Case& c : cases) ASSERT_NE(zPageGetFT(c.path.c_str()), nullptr) << c.path;
    roundTrips("all loaded");
    // A name that is no template file keeps the plain rule.
    EXPECT_EQ(zPageAbsDir("none.htx"), root + "none.htx");
    EXPECT_EQ(zPageAbsDir((other + "none.htx").c_str()), root + other.substr(1) + "none.htx");
    EXPECT_EQ(zPageAbsDir("cache"), root + "cache");   // a directory is no template
    zPageTemplateCache(0);
    zPageServerRoot("/usr/local/zatweb/");
    EXPECT_EQ(system(("rm -rf '" + std::string(tmpl) + "'").c_str()), 0);
}

TEST(EngineSettings, SessionIdName) {
    EXPECT_STREQ(zPageSidName(nullptr), "SID");
    EXPECT_STREQ(zPageSidName("MYSID"), "MYSID");
    std::string n31(31, 's'), n32(32, 't');
    EXPECT_EQ(std::string(zPageSidName(n31.c_str())), n31);
    EXPECT_EQ(std::string(zPageSidName(n32.c_str())), n31);
    EXPECT_STREQ(zPageSidName("SID"), "SID");
}

TEST(EngineSettings, DerivedLocalUrls) {
    struct Case {
        const char* host; const char* serverName; const char* port;
        const char* http; const char* https;
    } cases[] = {
        {"web.example:8443", nullptr, "8443", "http://web.example:8443", "https://web.example:8443"},
        {"web.example", nullptr, "80", "http://web.example", "http://web.example"},
        {"web.example", nullptr, nullptr, "http://web.example", "http://web.example"},
        {"[::1]:8080", nullptr, "8080", "http://[::1]:8080", "https://[::1]:8080"},
        {"10.1.2.3", nullptr, "443", "http://10.1.2.3", "https://10.1.2.3"},
        // A host header that is not a host falls back to the server's own name.
        {"evil.example/\"><script>", "srv.local", "80", "http://srv.local", "http://srv.local"},
        {"a:b:c", "srv.local", "80", "http://srv.local", "http://srv.local"},
        {nullptr, nullptr, "80", "http://localhost", "http://localhost"},
    };
    zPageClearEnvVars();
    for (const auto& c : cases) {
        c.host ? setenv("HTTP_HOST", c.host, 1) : unsetenv("HTTP_HOST");
        c.serverName ? setenv("SERVER_NAME", c.serverName, 1) : unsetenv("SERVER_NAME");
        c.port ? setenv("SERVER_PORT", c.port, 1) : unsetenv("SERVER_PORT");
        zPageSetEnvVars();
        EXPECT_EQ(env("LOCALHTTP"), c.http) << (c.host ? c.host : "(none)");
        EXPECT_EQ(env("LOCALHTTPS"), c.https) << (c.host ? c.host : "(none)");
    }
    setenv("HTTP_HOST", std::string(256, 'h').c_str(), 1);
    unsetenv("SERVER_NAME");
    zPageSetEnvVars();
    EXPECT_EQ(env("LOCALHTTP"), "http://localhost");
}

// A worker derives LOCALHTTP and LOCALHTTPS from every request's host: a
// new host takes the place of the old one, so that thousands of distinct
// hosts leave the values where the first one was and the heap as it was.
TEST(EngineSettings, NewHostsReplaceTheOldInPlace) {
    zPageClearEnvVars();
    setenv("SERVER_PORT", "8443", 1);
    // The request's host as the FastCGI layer gives it: an entry of its own,
    // rewritten in place, so that the test itself keeps nothing per host.
    static char hostEntry[sizeof "HTTP_HOST=" + 255];
    auto request = [](int n) {
        snprintf(hostEntry, sizeof hostEntry, "HTTP_HOST=%0200d.example:8443", n);
        putenv(hostEntry);
        zPageSetEnvVars();
    };
    request(0);
    const char* http = getenv("LOCALHTTP");
    const char* https = getenv("LOCALHTTPS");
    ASSERT_NE(http, nullptr);
    ASSERT_NE(https, nullptr);
    const size_t before = heapInUse();
    for (int n = 1; n <= 5000; n++) {
        request(n);
        ASSERT_EQ(getenv("LOCALHTTP"), http) << "host " << n;
        ASSERT_EQ(getenv("LOCALHTTPS"), https) << "host " << n;
    }
    const size_t after = heapInUse();
    char host[256];
    snprintf(host, sizeof host, "%0200d.example:8443", 5000);
    EXPECT_EQ(env("LOCALHTTP"), std::string("http://") + host);
    EXPECT_EQ(env("LOCALHTTPS"), std::string("https://") + host);
    EXPECT_LT(after, before + 64 * 1024) << "the heap grew by " << after - before << " bytes";
    unsetenv("HTTP_HOST");
}

TEST(EngineSettings, StoredAssignments) {
    zPageClearEnvVars();
    setenv("HTTP_HOST", "web.example", 1);
    setenv("SERVER_PORT", "8443", 1);
    EXPECT_EQ(zPageSaveEnvVar("LOCALHTTPS=https://front.example"), 1);
    EXPECT_EQ(zPageSaveEnvVar("ZW_ONE=1"), 1);
    EXPECT_EQ(zPageSaveEnvVar("ZW_ONE=1"), 1);  // same text: no second slot
    {
        LogCapture log;
        EXPECT_EQ(zPageSaveEnvVar("no assignment"), 0);
        EXPECT_EQ(zPageSaveEnvVar("=x"), 0);
        EXPECT_TRUE(log.Has("SetEnv entry without a name and \"=\" ignored: no assignment\n")) << log.Text();
        EXPECT_TRUE(log.Has("SetEnv entry without a name and \"=\" ignored: =x\n")) << log.Text();
    }
    EXPECT_STREQ(zPageGetEnvVars(0), "LOCALHTTPS=https://front.example");
    EXPECT_STREQ(zPageGetEnvVars(1), "ZW_ONE=1");
    EXPECT_EQ(zPageGetEnvVars(2), nullptr);
    EXPECT_EQ(zPageGetEnvVars(-1), nullptr);
    EXPECT_EQ(zPageGetEnvVars(24), nullptr);
    setenv("ZW_ONE", "from the web server", 1);
    zPageSetEnvVars();
    EXPECT_EQ(env("ZW_ONE"), "1");
    EXPECT_EQ(env("LOCALHTTPS"), "https://front.example");
    EXPECT_EQ(env("LOCALHTTP"), "http://web.example");

    for (int i = 2; i < 24; ++i) EXPECT_EQ(zPageSaveEnvVar(("ZW_V" + std::to_string(i) + "=x").c_str()), 1);
    {
        LogCapture log;
        EXPECT_EQ(zPageSaveEnvVar("ZW_LATE=x"), 0);  // 25th: dropped
        EXPECT_TRUE(log.Has("SetEnv table is full at 24\n")) << log.Text();
    }
    EXPECT_STREQ(zPageGetEnvVars(23), "ZW_V23=x");

    // A reload replaces the set: old assignments are gone from the table and the environment.
    zPageClearEnvVars();
    EXPECT_EQ(zPageGetEnvVars(0), nullptr);
    EXPECT_EQ(env("ZW_ONE"), "<unset>");
    EXPECT_EQ(zPageSaveEnvVar("ZW_TWO=2"), 1);
    zPageSetEnvVars();
    EXPECT_EQ(env("ZW_TWO"), "2");
    EXPECT_EQ(env("LOCALHTTPS"), "https://web.example");
    zPageClearEnvVars();
}

TEST(EngineSettings, MemoryCheckReportWithoutAddr2line) {
    const std::string path = env("PATH");
    setenv("PATH", "/nonexistent", 1);
    saveBinaryName("/opt/zw/zatweb");
    {
        LogCapture log;
        memCheckError(0);
        memCheckError(-1);
        memCheckError(1);
        const std::string text = log.Text();
        EXPECT_NE(text.find("Mcheck Disabled\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Mcheck: Block freed twice\n"), std::string::npos) << text;
        EXPECT_NE(text.find("No such file or directory :: addr2line -e /opt/zw/zatweb 0x"), std::string::npos)
            << text;
        EXPECT_NE(text.find("**************************************\n"), std::string::npos) << text;
    }
    setenv("PATH", path.c_str(), 1);
    saveBinaryName(nullptr);
}

}  // namespace
