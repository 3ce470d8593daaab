// Test helper: the whole content of a file, byte for byte.
#ifndef ZATWEB_TESTS_SUPPORT_FILE_TEXT_H
#define ZATWEB_TESTS_SUPPORT_FILE_TEXT_H

#include <fstream>
#include <sstream>
#include <string>

// The whole content of path; empty when it cannot be read.
inline std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

#endif
