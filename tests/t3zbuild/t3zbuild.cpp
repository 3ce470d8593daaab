// Writes the screen-format fixtures as <dir>/<name>.t3z (default: the
// fixtures directory of the source tree).
#include <cstdio>
#include <string>

#include "tests/t3zbuild/t3zfixtures.h"

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : T3Z_DEFAULT_DIR;
    int failures = 0;
    for (const t3z::Fixture& f : t3z::StandardFixtures()) {
        std::string path = dir + "/" + f.file + ".t3z";
        FILE* out = fopen(path.c_str(), "wb");
        if (!out || (!f.bytes.empty() && fwrite(f.bytes.data(), 1, f.bytes.size(), out) != f.bytes.size())) {
            fprintf(stderr, "t3zbuild: cannot write %s\n", path.c_str());
            ++failures;
        }
        if (out && fclose(out) != 0)
            ++failures;
    }
    return failures ? 1 : 0;
}
