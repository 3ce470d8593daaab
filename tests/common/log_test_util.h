// Shared fixture of the log tests: a fresh log state, a fixed clock and a
// private working directory for every test.
#ifndef ZATWEB_TESTS_LOG_TEST_UTIL_H
#define ZATWEB_TESTS_LOG_TEST_UTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/log.h"
#include "common/log_internal.h"
#include "tests/support/file_text.h"

// 14 May 2026, 09:05:07.42
inline time_t fixedClock(DATETIME* dt) {
    *dt = DATETIME{};
    // Years count from 1970, so 56 is 2026, and 14 May of that year is a Thursday, weekday 4. The
    // fields and the returned seconds name the same moment, read as UTC.
    dt->year = 56;
    dt->month = 5;
    dt->day = 14;
    dt->wkday = 4;
    dt->hours = 9;
    dt->minutes = 5;
    dt->seconds = 7;
    dt->hundrths = 42;
    return 1778749507;
}

// Closing comes first, while zlog::g still describes the log that is open. The three variables are
// unset so that the environment of whoever runs the tests cannot change a result.
inline void resetLog() {
    logClose();
    zlog::g = zlog::LogState{};
    logCtrlFlgs = 0x80;
    logTimeInterval = 0;
    logTimeSec = 0;
    logHexAdrs = 0;
    zlog::clockFn = fixedClock;
    unsetenv("LOGPRINTSPECIAL");
    unsetenv("COB_SET_TRACE");
    unsetenv("MAX_LOG_SIZE");
}


inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetLog();
        char cwd[4096];
        oldCwd_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
        char tmpl[] = "/tmp/zlogtestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    // Closes the log and leaves the directory before deleting it. A chdir or rm that fails is
    // ignored and does not fail the test.
    void TearDown() override {
        resetLog();
        if (chdir(oldCwd_.c_str()) != 0) {
        }
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    // Text of the log file after closing it.
    std::string closeAndRead(const std::string& name) {
        logClose();
        return FileText(name);
    }
    std::string dir_, oldCwd_;
};

#endif
