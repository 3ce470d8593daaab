// Test helper: opens the process log on a private temporary file and gives its
// text back, so tests can match the log lines that the code writes.
#ifndef ZATWEB_TESTS_SUPPORT_LOG_CAPTURE_H
#define ZATWEB_TESTS_SUPPORT_LOG_CAPTURE_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/log.h"
#include "tests/support/file_text.h"

class LogCapture {
  public:
    LogCapture() {
        char tmpl[] = "/tmp/zlogcapXXXXXX";
        if (mkdtemp(tmpl)) dir_ = tmpl;
        path_ = dir_ + "/capture.log";
        logOpen(path_.c_str(), 0);
    }
    ~LogCapture() {
        logClose();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written so far (each "#" line starts with the log's time prefix).
    std::string Text() const {
        logForceFlush();
        return FileText(path_);
    }
    bool Has(const std::string& text) const { return Text().find(text) != std::string::npos; }

  private:
    std::string dir_;
    std::string path_;
};

#endif
