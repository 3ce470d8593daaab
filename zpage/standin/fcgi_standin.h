// The common half of every stand-in of the FastCGI seam (zpage/fcgi_seam.h)
// for programs that do not link libfcgi: htxgen, the tests, the benchmarks.
//
// fcgi_standin.cpp defines every routine of the seam, _fcgi_sF included, and
// passes each call on to the program's ZatFcgiStandIn. A routine added to the
// seam is added there once, with the behaviour of a program that never gets a
// request, so no stand-in can miss it. A stand-in supplies only what is its
// own: where the output goes and, for the tests, requests and failures.
#ifndef ZPAGE_STANDIN_FCGI_STANDIN_H
#define ZPAGE_STANDIN_FCGI_STANDIN_H

#include <cstddef>

class ZatFcgiStandIn {
public:
    // FCGI_Accept: 0 for a request, -1 for none (by default none ever comes).
    virtual int accept() { return -1; }
    // FCGI_Finish.
    virtual void finish() {}
    // FCGX_ShutdownPending; called from signal handlers.
    virtual void shutdownPending() {}
    // FCGI_fread: up to n bytes of the request body into p; how many (0 at
    // its end, or when the read failed, with errno set).
    virtual size_t read(char* p, size_t n) {
        (void)p;
        (void)n;
        return 0;
    }
    // FCGI_fwrite and FCGI_printf: writes n bytes; false when that failed
    // (errno set).
    virtual bool write(const char* p, size_t n) = 0;
    // FCGI_fflush: 0, or -1 when it failed (errno set).
    virtual int flush() { return 0; }

protected:
    ~ZatFcgiStandIn() = default;
};

// The program's stand-in; each stand-in defines this once, returning an
// object of namespace scope (FCGX_ShutdownPending comes from signal handlers).
ZatFcgiStandIn& zatFcgiStandIn();

#endif
