// The error page that the installation ships (deploy/htx/zatweb-error.htx),
// filled by the gateway for every code the configuration guide describes,
// and the guide's table of codes checked against what the page says.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ZbParserIntegrator.h"
#include "ZwApp.h"
#include "tests/support/fcgi_capture.h"
#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"
#include "zpage/zpage.h"

namespace {

const char kUnreachable[] = "The host cannot be reached, or the connection to it was lost.";
const char kNotSetUp[] = "The gateway is not set up for the host of the transaction DEMO.";
const char kOther[] = "The gateway could not complete your request.";

// What the page says for a code, and the words of the guide's row for it
// (empty: the guide lists the code in no row, so "anything else" holds).
struct Case {
    int code;
    const char* page;
    const char* guide;
};

const Case kCases[] = {
    {-7, "The request named no transaction, or a name that is not valid.", "named no transaction"},
    {-1000, kUnreachable, "cannot be reached"},
    {-1001, kUnreachable, "cannot be reached"},
    {-1002, kUnreachable, "cannot be reached"},
    {-1003, kUnreachable, "cannot be reached"},
    {-1004, kUnreachable, "cannot be reached"},
    {-1005, kUnreachable, "cannot be reached"},
    {-1006, kNotSetUp, "LOCAP is not configured"},
    {-1007, kNotSetUp, "refused the gateway's LOCAP"},
    {-1008, kUnreachable, "cannot be reached"},
    {-1009, kUnreachable, "cannot be reached"},
    {-1010, kUnreachable, "cannot be reached"},
    {-4004, "Too many sessions are open at the moment. Please try again later.", "sessions are in use"},
    {-4005,
     "Your session has ended: it was idle for too long, the gateway was restarted, "
     "or the host ended or lost it.",
     "the host ended or lost it"},
    {-4009,
     "Your session has ended: it was idle for too long, the gateway was restarted, "
     "or the host ended or lost it.",
     "the host ended or lost it"},
    {-5004, "You may not run the transaction DEMO.", "refused the transaction"},
    {-5005, "The host does not know the transaction DEMO.", "does not know the transaction"},
    {-5006, "The host did not answer in time, or another request of your session is still running.",
     "did not answer in time"},
    // Just outside the communication range, and codes of other areas.
    {-999, kOther, ""},
    {-1011, kOther, ""},
    {-1, kOther, ""},
    {-2000, kOther, ""},
    {-3001, kOther, ""},
    {-4000, kOther, ""},
    {-5001, kOther, ""},
};

// A row of the guide's table of codes: the codes it names (a list such as
// "-4005, -4009", or a range "-1000 to -1010") and its words.
struct GuideRow {
    int low = 0, high = 0;     // a range, when low < high
    std::vector<int> codes;    // single codes
    std::string text;
};

std::vector<GuideRow> GuideRows() {
    std::istringstream in(FileText(std::string(ZAT_SOURCE_DIR) + "/docs/configuration.md"));
    std::vector<GuideRow> rows;
    std::string line;
    bool inTable = false;
    while (std::getline(in, line)) {
        if (line.rfind("| Code | Name | What happened |", 0) == 0) {
            inTable = true;
            continue;
        }
        if (!inTable) continue;
        if (line.rfind("|", 0) != 0) break;
        if (line.rfind("|---", 0) == 0) continue;
        std::string cell = line.substr(1, line.find('|', 1) - 1);
        GuideRow row;
        row.text = line;
        size_t to = cell.find(" to ");
        if (to != std::string::npos) {
            row.low = std::stoi(cell.substr(to + 4));
            row.high = std::stoi(cell.substr(0, to));
        } else {
            std::istringstream codes(cell);
            std::string one;
            while (std::getline(codes, one, ',')) row.codes.push_back(std::stoi(one));
        }
        rows.push_back(row);
    }
    return rows;
}

// The row that speaks of a code: one naming it beats a range holding it.
const GuideRow* RowFor(const std::vector<GuideRow>& rows, int code) {
    const GuideRow* range = nullptr;
    for (const GuideRow& r : rows) {
        for (int c : r.codes)
            if (c == code) return &r;
        if (r.low < r.high && code >= r.low && code <= r.high) range = &r;
    }
    return range;
}

class ShippedErrorPage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        std::ofstream(dir_.File("z.conf")) << "<ZwConf><OnErrorPage VALUE=\"zatweb-error.htx\"/></ZwConf>";
        ASSERT_EQ(CZbParserIntegrator(&ctx_).OpenConfigFile(dir_.File("z.conf")), 0);
        CZbParserIntegrator::SetRegularStorePath(std::string(ZAT_SOURCE_DIR) + "/deploy/htx/");
        CZbParserIntegrator::InitZPage();
    }
    void TearDown() override { CZbParserIntegrator::SetRegularStorePath(""); }
    // What the page says between its heading and the code, without the
    // blank lines around it.
    std::string Words(int code) {
        fcgicap::reset();
        ctx_.GetConversation().SetTransaction("DEMO", nullptr, nullptr);
        ctx_.OutputErrorFile(code);
        const std::string& out = fcgicap::output();
        const std::string heading = "<h1>Request not completed</h1>";
        const std::string codeLine = "<p>(Code " + std::to_string(code) + ")</p>";
        size_t from = out.find(heading), to = out.find(codeLine);
        if (from == std::string::npos || to == std::string::npos || to < from) return "no page: " + out;
        from = out.find_first_not_of(" \n", from + heading.size());
        to = out.find_last_not_of(" \n", to - 1);
        return out.substr(from, to + 1 - from);
    }
    TempDir dir_{"zwerrpage"};
    CZwServerContext ctx_;
};

}  // namespace

TEST_F(ShippedErrorPage, SaysWhatHappenedForEveryCodeTheGuideDescribes) {
    for (const Case& c : kCases) EXPECT_EQ(Words(c.code), std::string("<p>") + c.page + "</p>") << c.code;
}

TEST_F(ShippedErrorPage, TheGuideSaysWhatThePageSays) {
    std::vector<GuideRow> rows = GuideRows();
    ASSERT_FALSE(rows.empty()) << "no table of codes in docs/configuration.md";
    std::set<int> cases;
    for (const Case& c : kCases) cases.insert(c.code);
    // Every code the guide names, and every code of its ranges, is a case.
    for (const GuideRow& r : rows) {
        std::vector<int> codes = r.codes;
        for (int c = r.low; r.low < r.high && c <= r.high; ++c) codes.push_back(c);
        for (int c : codes) EXPECT_TRUE(cases.count(c)) << "the guide describes " << c << ": " << r.text;
    }
    for (const Case& c : kCases) {
        const GuideRow* row = RowFor(rows, c.code);
        if (!*c.guide) {
            EXPECT_EQ(row, nullptr) << c.code << ": " << row->text;
            continue;
        }
        ASSERT_NE(row, nullptr) << c.code;
        EXPECT_NE(row->text.find(c.guide), std::string::npos) << c.code << ": " << row->text;
    }
}
