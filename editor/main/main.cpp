// zatwebconfig: shows the gateway's configuration file in a browser and
// rewrites it on request.  Started by the web server as a FastCGI responder
// on descriptor 0; serves one request at a time.
#include <fcgiapp.h>
#include <fcgio.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "editor/editor.h"
#include "zpage/zpage.h"

int main() {
    // Run by hand it has no request to serve: say so rather than end in silence.
    if (!zPageIsResponder()) {
        std::cerr << "zatwebconfig is a FastCGI responder: the web server or spawn-fcgi starts it, "
                     "with a listening socket on descriptor 0\n";
        return EXIT_FAILURE;
    }
    std::string confPath = ConfigPathFromEnvironment();
    std::streambuf* cinBuf = std::cin.rdbuf();
    std::streambuf* coutBuf = std::cout.rdbuf();
    std::streambuf* cerrBuf = std::cerr.rdbuf();
    // A browser that goes away must not end the editor.
    signal(SIGPIPE, SIG_IGN);

    FCGX_Init();
    FCGX_Request request;
    FCGX_InitRequest(&request, 0, 0);
    while (FCGX_Accept_r(&request) >= 0) {
        {
            fcgi_streambuf in(request.in), out(request.out), err(request.err);
            std::cin.rdbuf(&in);
            std::cout.rdbuf(&out);
            std::cerr.rdbuf(&err);
            std::cin.clear();
            std::cout.clear();
            std::cerr.clear();
            // The test path may change between requests; the other one is fixed at start.
            std::string path = ConfigPathFromEnvironment();
            if (path.empty()) path = confPath;
            HandleRequest(request.envp, std::cin, std::cout, std::cerr, path);
            std::cout.flush();
            std::cerr.flush();
            std::cin.rdbuf(cinBuf);
            std::cout.rdbuf(coutBuf);
            std::cerr.rdbuf(cerrBuf);
        }
        FCGX_Finish_r(&request);
    }
    std::cin.rdbuf(cinBuf);
    std::cout.rdbuf(coutBuf);
    std::cerr.rdbuf(cerrBuf);
    return 0;
}
