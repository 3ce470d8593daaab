// zatwebconfig: shows the gateway's configuration file in a browser and
// rewrites it on request.  Started by the web server as a FastCGI responder
// on descriptor 0; serves one request at a time.
#include <fcgiapp.h>
#include <fcgio.h>

#include <csignal>
#include <cstdlib>
#include <ios>
#include <iostream>
#include <string>

#include "editor/editor.h"
#include "zpage/zpage.h"

namespace {

// The request's body as the web server sends it.  A body that breaks off
// (the connection closed before the web server ended the body, as when the
// browser goes away mid-post and the web server passes the post on as it
// comes) does not end as a whole body does: reading it fails, so that the
// stream that reads it goes bad and the editor takes no part of a form for
// the whole.
class RequestBody : public fcgi_streambuf {
public:
    explicit RequestBody(FCGX_Stream* in) : fcgi_streambuf(in), in_(in) {}

protected:
    int underflow() override { return checked(fcgi_streambuf::underflow()); }
    int uflow() override { return checked(fcgi_streambuf::uflow()); }
    std::streamsize xsgetn(char_type* s, std::streamsize n) override {
        std::streamsize got = fcgi_streambuf::xsgetn(s, n);
        if (got <= 0 && n > 0) checked(EOF);
        return got;
    }

private:
    int checked(int c) {
        if (c == EOF && FCGX_GetError(in_) != 0) throw std::ios_base::failure("the request's body broke off");
        return c;
    }

    FCGX_Stream* in_;
};

}  // namespace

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
            RequestBody in(request.in);
            fcgi_streambuf out(request.out), err(request.err);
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
