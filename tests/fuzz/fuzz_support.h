// Shared set-up of the fuzz targets: a quiet log that still formats every
// message, and a scratch file for the readers that only take a path.
#ifndef TESTS_FUZZ_FUZZ_SUPPORT_H
#define TESTS_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <dirent.h>
#include <unistd.h>

#include "common/log.h"

namespace fuzz {

// Opens the log on /dev/null, by default with warnings, debug and trace
// lines on, so the message paths run without filling a disk.
inline void QuietLog(const char* options = "wdt") {
    logOptions(options);
    logOpen("/dev/null", 0);
}

// A file in a private temporary directory, rewritten with each input and
// removed when the process ends normally.
class ScratchFile {
public:
    explicit ScratchFile(const char* name = "input") {
        char tmpl[] = "/tmp/zatfuzz_XXXXXX";
        if (mkdtemp(tmpl)) dir_ = tmpl;
        path_ = dir_ + "/" + name;
    }
    ~ScratchFile() {
        Clear();
        rmdir(dir_.c_str());
    }
    // Removes every file of the directory (what the code under test wrote).
    void Clear() {
        DIR* d = opendir(dir_.c_str());
        if (!d) return;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' || (e->d_name[1] && (e->d_name[1] != '.' || e->d_name[2])))
                unlink((dir_ + "/" + e->d_name).c_str());
        closedir(d);
    }
    const char* Write(const uint8_t* data, size_t size) {
        FILE* f = fopen(path_.c_str(), "wb");
        if (!f) abort();
        if (size && fwrite(data, 1, size, f) != size) abort();
        fclose(f);
        return path_.c_str();
    }
    const std::string& Dir() const { return dir_; }

private:
    std::string dir_;
    std::string path_;
};

}  // namespace fuzz

#endif
