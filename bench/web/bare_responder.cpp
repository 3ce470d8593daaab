// The bare FastCGI responder of the round-trip benchmark: reads the request's
// input and answers every request with the same page of a given size, as fast
// as libfcgi lets it. It stands for "nginx and FastCGI alone".
//
//   bare_responder SIZE      (descriptor 0 is the FastCGI listen socket)
#include <fcgiapp.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    long size = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 4096;
    if (size < 64 || size > 16 * 1024 * 1024) size = 4096;
    std::string page = "<html><head><title>bare</title></head><body>\n";
    page.resize(static_cast<size_t>(size) - 15, 'x');
    page += "</body></html>\n";

    FCGX_Init();
    FCGX_Request req;
    FCGX_InitRequest(&req, 0, 0);
    char buf[8192];
    while (FCGX_Accept_r(&req) >= 0) {
        while (FCGX_GetStr(buf, sizeof buf, req.in) > 0) {
        }
        FCGX_PutS("Content-type: text/html\r\n\r\n", req.out);
        FCGX_PutStr(page.data(), static_cast<int>(page.size()), req.out);
        FCGX_Finish_r(&req);
    }
    return 0;
}
