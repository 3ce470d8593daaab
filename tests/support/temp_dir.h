// Test helper: a directory of a test's own under /tmp, removed with all it
// holds when the helper goes; Text reads a file in it back whole.
#ifndef ZATWEB_TESTS_SUPPORT_TEMP_DIR_H
#define ZATWEB_TESTS_SUPPORT_TEMP_DIR_H

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/file_text.h"

class TempDir {
  public:
    // The directory is "/tmp/<prefix>_XXXXXX"; empty path() when none could be made.
    explicit TempDir(const std::string& prefix) {
        std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
        if (mkdtemp(&tmpl[0])) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of name in the directory.
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // The whole text of name in the directory ("" when it cannot be read).
    std::string Text(const std::string& name) const { return FileText(File(name)); }

  private:
    std::string path_;
};

#endif
