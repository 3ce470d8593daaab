// The bound on a post: the shipped nginx block lets through what the editor
// reads (kMaxPostBytes) and no more; a post at the bound saves, a larger one
// is answered with 413 unread and nothing written.  The pages of the largest
// posts and files are written as they are made: the editor's memory follows
// the post or the file, not the page.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ios>
#include <iostream>
#include <sstream>

#include "ZwEscape.h"
#include "editor_fixture.h"

using edtest::EditorProgram;
using edtest::EditorTest;
using edtest::WriteFile;

namespace {

const char kSmallConf[] = "<ZwConf>\n  <Locap NAME=\"a\" ADDRESS=\"h\" PORT=\"1\"/>\n</ZwConf>\n";

// The body made up to the given size with fields of no meaning to the editor.
std::string PaddedTo(std::string body, size_t size) {
    for (int i = 0; body.size() + 16 < size; ++i) {
        std::string field = "&pad" + std::to_string(i) + "=";
        body += field + std::string(std::min<size_t>(4000, size - body.size() - field.size()), 'x');
    }
    return body + std::string(size - std::min(size, body.size()), 'x');
}

// What serving one request cost the editor process, from /proc: its resident
// memory before and at the most, its CPU time; and the page, kept only in
// part (its size, its first and its last bytes).
struct Served {
    long baseRssKb = 0, peakRssKb = 0;
    double cpuSeconds = 0;
    size_t pageBytes = 0;
    std::string head, tail;
};

class EditorCost : public edtest::EditorProgram {
protected:
    void Start() {
        // The sanitizer's quarantine keeps blocks the program gave back
        // resident (up to 256 MB): the editor measured here keeps none, so
        // that its memory is the editor's own.
        EditorProgram::Start({"ZATWEBCONFPATH=" + m_conf, "ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0"});
        // Once it has answered a request that reads nothing, it is idle.
        Request("POST", "nextaction=none");
    }

    Served Serve(const std::string& method, const std::string& body) {
        static const size_t kKept = 65536;
        Served s;
        s.baseRssKb = StatusKb("VmRSS:");
        double cpu = CpuSeconds();
        // Pages of hundreds of megabytes from a sanitized editor on a busy
        // machine, whose pauses add up: a long bound.
        Request(method, body, {}, [&](const char* data, size_t n) {
            s.pageBytes += n;
            if (s.head.size() < kKept) s.head.append(data, std::min(n, kKept - s.head.size()));
            s.tail.append(data, n);
            if (s.tail.size() > 2 * kKept) s.tail.erase(0, s.tail.size() - kKept);
        }, 5 * 60000);
        s.peakRssKb = StatusKb("VmHWM:");
        s.cpuSeconds = CpuSeconds() - cpu;
        std::cout << "page " << s.pageBytes / 1000 << " KB, editor's CPU " << s.cpuSeconds << " s, peak RSS "
                  << s.peakRssKb / 1024 << " MB (" << s.baseRssKb / 1024 << " MB before)\n";
        RecordProperty("editor CPU ms", static_cast<int>(s.cpuSeconds * 1000));
        RecordProperty("editor peak RSS MB", static_cast<int>(s.peakRssKb / 1024));
        return s;
    }

private:
    long StatusKb(const char* field) const {
        std::string status = FileText("/proc/" + std::to_string(m_pid) + "/status");
        size_t at = status.find(field);
        return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(field));
    }

    double CpuSeconds() const {
        std::string stat = FileText("/proc/" + std::to_string(m_pid) + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string f;
        unsigned long long ticks = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i)
            if (i == 14 || i == 15) ticks += std::stoull(f);   // utime, stime
        return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
};

// A body whose connection breaks after the first `whole` bytes: reading on
// fails, as the editor's request input fails when the web server's
// connection closes before the body has ended.
class BreaksOff : public std::streambuf {
public:
    BreaksOff(const std::string& body, size_t whole) : body_(body.substr(0, whole)) {
        setg(&body_[0], &body_[0], &body_[0] + body_.size());
    }

protected:
    // What came is handed out; reading on fails.
    int_type underflow() override { throw std::ios_base::failure("the connection closed"); }
    std::streamsize xsgetn(char_type* s, std::streamsize n) override {
        std::streamsize got = std::min(n, static_cast<std::streamsize>(egptr() - gptr()));
        if (got == 0 && n > 0) underflow();
        std::copy(gptr(), gptr() + got, s);
        gbump(static_cast<int>(got));
        return got;
    }

private:
    std::string body_;
};

}  // namespace

TEST(PostBound, TheShippedServerBlockLetsThroughWhatTheEditorReads) {
    const std::string block = FileText(ZAT_SOURCE_DIR "/deploy/nginx-zatweb.conf");
    size_t start = block.find("location = /zatwebconfig {");
    ASSERT_NE(std::string::npos, start) << block;
    const std::string location = block.substr(start, block.find('}', start) - start);
    const char directive[] = "\n        client_max_body_size ";
    size_t at = location.find(directive);
    ASSERT_NE(std::string::npos, at) << location;
    char* unit = nullptr;
    unsigned long long bytes = strtoull(location.c_str() + at + strlen(directive), &unit, 10);
    const std::string units = "kKmMgG";
    const size_t u = *unit ? units.find(*unit) : std::string::npos;
    const int shift = u == std::string::npos ? 0 : 10 * static_cast<int>(u / 2 + 1);
    EXPECT_EQ(';', unit[shift ? 1 : 0]) << location;
    EXPECT_EQ(kMaxPostBytes, bytes << shift);
}

TEST_F(EditorTest, APostAtTheBoundSavesALargerOneIsAnsweredUnread) {
    const std::string save = SaveBody("&LocapCount=1&LocapName0=b&LocapHost0=hb&LocapPort0=2");
    const std::string atBound = PaddedTo(save, kMaxPostBytes);
    ASSERT_EQ(kMaxPostBytes, atBound.size());

    const std::string page413 = std::string("Status: 413 Request Entity Too Large\r\n") +
                                "Content-type: text/html; charset=ISO-8859-1\r\n"
                                "Cache-Control: no-cache\r\n";
    const std::string text413 =
        "<body>\n<br>zwconfig: Error: Can't save config file!<br>\n"
        "the post is larger than the 8388608 bytes the editor reads<br>\n"
        "To save a larger configuration, raise this bound, the same number in both places of the source: "
        "client_max_body_size of the location = /zatwebconfig in deploy/nginx-zatweb.conf, and kMaxPostBytes in "
        "editor/editor.h. Then build and install again (the install writes nginx/nginx-zatweb.conf) and reload "
        "nginx.<br>\n</body>\n</html>\n";
    struct Case {
        const char* what;
        std::string body;
        const char* length;   // CONTENT_LENGTH; nullptr: none
        std::streamoff read;  // how much of the body the editor may read
    } cases[] = {
        {"a post that says it is larger", save, "8388609", 0},
        {"a length past 64 bits", save, "18446744073709551617", 0},
        {"a post larger than it says", atBound + "&", "1000", static_cast<std::streamoff>(kMaxPostBytes)},
        {"a post larger than the bound, no length given", atBound + "x", nullptr,
         static_cast<std::streamoff>(kMaxPostBytes)},
    };
    for (const Case& c : cases) {
        WriteFile(m_conf, kSmallConf);
        std::vector<std::string> params = {"REQUEST_METHOD=POST", "REMOTE_ADDR=10.0.0.9", "SCRIPT_NAME=/zwc"};
        if (c.length) params.push_back(std::string("CONTENT_LENGTH=") + c.length);
        std::vector<const char*> envp;
        for (const std::string& p : params) envp.push_back(p.c_str());
        envp.push_back(nullptr);
        std::istringstream in(c.body);
        std::ostringstream out, err;
        HandleRequest(envp.data(), in, out, err, m_conf);
        std::string page = out.str();
        EXPECT_EQ(0u, page.find(page413)) << c.what << "\n" << page.substr(0, 600);
        EXPECT_EQ(page.size() - text413.size(), page.find(text413)) << c.what << "\n" << page.substr(0, 1200);
        EXPECT_EQ(kSmallConf, FileText(m_conf)) << c.what;
        EXPECT_LE(in.tellg(), c.read) << c.what;
        EXPECT_NE(std::string::npos, err.str().find(" zatwebconfig[" + std::to_string(getpid()) + "]: " + m_conf +
                                                    " not saved (request from 10.0.0.9): the post is larger than "
                                                    "the 8388608 bytes the editor reads\n"))
            << c.what << "\n" << err.str();
    }

    std::string page = Page(atBound, {"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + std::to_string(kMaxPostBytes)});
    EXPECT_EQ(0u, page.find("Content-type: text/html; charset=ISO-8859-1\r\n")) << page.substr(0, 600);
    EXPECT_NE(std::string::npos, FileText(m_conf).find("<Locap name=\"b\" address=\"hb\" port=\"2\"/>"));
}

TEST_F(EditorTest, APostIsTakenWholeOrNotAtAll) {
    // A post whose length is no length, or whose body is not as long as its
    // length says or broke off, is not the form that was sent: it is refused
    // with the reason and no form, and nothing of it is saved (here the LOCAP
    // rows after the settings would be lost).
    const std::string save = SaveBody("&LocapCount=1&LocapName0=b&LocapHost0=hb&LocapPort0=2");
    const std::string n = std::to_string(save.size()), lessOne = std::to_string(save.size() - 1);
    const size_t settings = save.find("&LocapCount");
    const std::string cut = std::to_string(settings);
    const std::string notALength = "\" is not a number of bytes", kNone = "<none>";
    struct Case {
        const char* what;
        std::string length;   // CONTENT_LENGTH; kNone: none
        size_t sent;          // bytes of save the body holds
        bool breaksOff;       // after them the connection breaks
        std::string reason;   // empty: saved
    } cases[] = {
        {"no length", kNone, save.size(), false, ""},
        {"an empty length", "", save.size(), false, ""},
        {"leading zeros", "000" + n, save.size(), false, ""},
        {"a sign", "+" + n, save.size(), false, "the post's length \"+" + n + notALength},
        {"a negative length", "-1", save.size(), false, "the post's length \"-1" + notALength},
        {"a blank before", " " + n, save.size(), false, "the post's length \" " + n + notALength},
        {"a blank after", n + " ", save.size(), false, "the post's length \"" + n + " " + notALength},
        {"a hexadecimal length", "0x1a0", save.size(), false, "the post's length \"0x1a0" + notALength},
        {"not digits", "abc", save.size(), false, "the post's length \"abc" + notALength},
        {"a body cut short", n, settings, false,
         "the post holds " + cut + " bytes, not the " + n + " bytes its length says"},
        {"a body longer than its length", lessOne, save.size(), false,
         "the post holds " + n + " bytes, not the " + lessOne + " bytes its length says"},
        {"a body that breaks off", n, settings, true, "the post broke off after " + cut + " bytes"},
        {"a body without a length that breaks off", kNone, settings, true,
         "the post broke off after " + cut + " bytes"},
    };
    for (const Case& c : cases) {
        WriteFile(m_conf, kSmallConf);
        std::vector<std::string> params = {"REQUEST_METHOD=POST", "REMOTE_ADDR=10.0.0.9", "SCRIPT_NAME=/zwc"};
        if (c.length != kNone) params.push_back("CONTENT_LENGTH=" + c.length);
        std::vector<const char*> envp;
        for (const std::string& p : params) envp.push_back(p.c_str());
        envp.push_back(nullptr);
        std::istringstream whole(save.substr(0, c.sent));
        BreaksOff broken(save, c.sent);
        std::istream in(c.breaksOff ? static_cast<std::streambuf*>(&broken) : whole.rdbuf());
        std::ostringstream out, err;
        HandleRequest(envp.data(), in, out, err, m_conf);
        const std::string page = out.str();
        if (c.reason.empty()) {
            EXPECT_NE(std::string::npos, page.find("<br>zwconfig: Config file saved.<br>\n")) << c.what << "\n"
                                                                                             << page.substr(0, 900);
            EXPECT_NE(std::string::npos, FileText(m_conf).find("<Locap name=\"b\" address=\"hb\" port=\"2\"/>"))
                << c.what;
            continue;
        }
        const std::string text = "<body>\n<br>zwconfig: Error: Can't save config file!<br>\n" +
                                 MarkupEscaped(c.reason) + "<br>\n</body>\n</html>\n";
        EXPECT_EQ(0u, page.find("Status: 400 Bad Request\r\n")) << c.what << "\n" << page.substr(0, 600);
        EXPECT_EQ(page.size() - text.size(), page.find(text)) << c.what << "\n" << page.substr(0, 1200);
        EXPECT_EQ(kSmallConf, FileText(m_conf)) << c.what;
        EXPECT_NE(std::string::npos, err.str().find(" not saved (request from 10.0.0.9): " + c.reason + "\n"))
            << c.what << "\n" << err.str();
        // A length that is none is not read by.
        if (c.reason.find(notALength) != std::string::npos) {
            EXPECT_EQ(0, in.tellg()) << c.what;
        }
    }
}

TEST_F(EditorProgram, APostWhoseConnectionBreaksOffSavesNothing) {
    // Behind a web server that passes a post on as it comes, a browser that
    // goes away mid-post leaves a body that ends without its end: what came
    // is part of a form, never saved.  The same request whole saves.
    if (access("/usr/bin/cgi-fcgi", X_OK) != 0) GTEST_SKIP() << "cgi-fcgi is not installed";
    Start({"ZATWEBCONFPATH=" + m_conf});
    const std::string save = SaveBody("&LocapCount=1&LocapName0=b&LocapHost0=hb&LocapPort0=2");
    for (bool whole : {false, true}) {
        WriteFile(m_conf, kSmallConf);
        RawRequest({"REQUEST_METHOD=POST", "SCRIPT_NAME=/zwc"}, save.substr(0, save.find("&LocapCount")),
                          whole);
        // Answered once the editor is done with the request before.
        EXPECT_NE(std::string::npos, Request("GET", "").find("</html>\n")) << whole;
        EXPECT_EQ(whole, FileText(m_conf) != kSmallConf) << whole << "\n" << FileText(m_conf);
    }
}

TEST_F(EditorTest, TheFormOfARefusedPostFollowsItsSize) {
    // A refused save's form draws of each row the fields it posted: a post of
    // rows that hold one short field each (which no browser sends, but any
    // client may) costs the page a few dozen bytes for each byte posted, as
    // a browser's post of short values does, not the hundred and more that
    // a row of every column's input for each would cost.
    WriteFile(m_conf, kSmallConf);
    for (const char* field : {"LocapName", "TransactionName", "AppGroupUrl"}) {
        std::string body = "nextaction=write_file&ServerRoot=/x&LocapCount=99999&TransactionCount=99999"
                           "&AppGroupCount=99999";
        for (int i = 0; i < 20000; ++i) body += "&" + std::string(field) + std::to_string(i) + "=x";
        const std::string page = Page(body);
        EXPECT_EQ(0u, page.find("Status: 400 Bad Request\r\n")) << field;
        EXPECT_NE(std::string::npos, page.find("name=\"" + std::string(field) + "19999\"")) << field;
        std::cout << field << " rows: a post of " << body.size() << " bytes, a page of " << page.size() << "\n";
        EXPECT_LT(page.size(), 48 * body.size()) << field;
    }
}

TEST_F(EditorCost, ARefusedPostAtTheBoundOfTheSmallestRowsCostsBoundedMemory) {
    // The most rows a post can hold, in a save refused for a missing field,
    // whose form shows every row: emptied LOCAP rows, a few bytes each, and
    // application groups of a one-letter URL, the row a save keeps for the
    // fewest bytes posted, whose form is the largest page a post can have.
    if (access("/usr/bin/cgi-fcgi", X_OK) != 0) GTEST_SKIP() << "cgi-fcgi is not installed";
    struct Case {
        const char* field;   // the one field of each row
        const char* value;
        std::string last;    // what the form shows of the last row, with %r its index, %n its number
    } cases[] = {
        {"LocapName", "",
         "<input type=\"hidden\" name=\"LocapName%r\" value=\"\">Row %n emptied: left out when saved</td></tr>\n"},
        {"AppGroupUrl", "x",
         "name=\"AppGroupUrl%r\"\n                        size=\"12\"\n                        value=\"x\" "
         "aria-label=\"AppGroups: URL, row %n\"\n"},
    };
    for (const Case& c : cases) {
        Stop();
        unlink(m_sock.c_str());
        WriteFile(m_conf, kSmallConf);
        Start();
        std::string body = "nextaction=write_file&ServerRoot=/x&LocapCount=999999999&AppGroupCount=999999999";
        int rows = 0;
        for (std::string field;
             body.size() + (field = "&" + std::string(c.field) + std::to_string(rows) + "=" + c.value).size() <=
             kMaxPostBytes;
             ++rows)
            body += field;
        Served s = Serve("POST", body);
        EXPECT_EQ(0u, s.head.find("Status: 400 Bad Request\r\n")) << c.field << "\n" << s.head.substr(0, 600);
        EXPECT_NE(std::string::npos, s.head.find("the field ServerAdmin is missing<br>\n")) << c.field;
        std::string last = c.last;
        last.replace(last.find("%r"), 2, std::to_string(rows - 1));
        last.replace(last.find("%n"), 2, std::to_string(rows));
        EXPECT_NE(std::string::npos, s.tail.find(last))
            << c.field << "\n" << s.tail.substr(s.tail.size() - std::min<size_t>(2000, s.tail.size()));
        EXPECT_LT(s.peakRssKb, 512 * 1024) << c.field;
        EXPECT_EQ(kSmallConf, FileText(m_conf)) << c.field;
    }
}

TEST_F(EditorCost, TheFormOfALargeFileIsWrittenAsItIsMade) {
    // 20,000 LOCAPs and 20,000 transactions: a page of tens of megabytes,
    // whose making needs the file's tables, not room for the page.
    if (access("/usr/bin/cgi-fcgi", X_OK) != 0) GTEST_SKIP() << "cgi-fcgi is not installed";
    std::string file = "<ZwConf>\n";
    for (int i = 0; i < 20000; ++i) {
        char entry[400];
        snprintf(entry, sizeof entry,
                 "<Locap NAME=\"LOC%05d\" ADDRESS=\"host%05d.example.org\" PORT=\"%d\"/>\n"
                 "<Transaction NAME=\"TRX%05d\" ID=\"ID%05d\" LOCAP=\"LOC%05d\" CDA=\"CDA TEXT\"/>\n",
                 i, i, 2000 + i, i, i, i);
        file += entry;
    }
    WriteFile(m_conf, file + "</ZwConf>\n");
    Start();
    Served s = Serve("GET", "");
    EXPECT_EQ(0u, s.head.find("Content-type: text/html; charset=ISO-8859-1\r\n")) << s.head.substr(0, 600);
    EXPECT_NE(std::string::npos, s.tail.find("name=\"TransactionName19999\"")) << s.tail.substr(0, 600);
    EXPECT_LT(s.peakRssKb - s.baseRssKb, static_cast<long>(s.pageBytes / 1024));
}
