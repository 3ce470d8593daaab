// zatwebconfig: shows the gateway's configuration file in a browser and
// rewrites it on request.  Started by the web server as a FastCGI responder
// on descriptor 0; serves one request at a time.
#include <fcgiapp.h>
#include <fcgio.h>

#include <csignal>
#include <iostream>
#include <string>

#include "editor/editor.h"

int main() {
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
