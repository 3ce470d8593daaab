// Writes the page of the editor's answer to a post larger than it reads, for
// the web server to give when it refuses such a post itself (the shipped
// server block's error_page 413), so that both answers say the same.
//
//   zatwebconfig_413_page FILE
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "editor/editor.h"
#include "zpage/standin/fcgi_standin.h"

namespace {

// The program serves no request: the page engine's FastCGI output, of which
// there is none, goes nowhere.
class NoRequests final : public ZatFcgiStandIn {
public:
    bool write(const char*, size_t) override { return true; }
};
NoRequests standIn;

}  // namespace

ZatFcgiStandIn& zatFcgiStandIn() { return standIn; }

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: zatwebconfig_413_page FILE\n";
        return EXIT_FAILURE;
    }
    std::ofstream page(argv[1], std::ios::binary | std::ios::trunc);
    WriteTooLargePage(page);
    page.close();
    if (!page) {
        std::cerr << "zatwebconfig_413_page: cannot write " << argv[1] << "\n";
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
