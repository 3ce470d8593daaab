// The web page engine's only door to FastCGI.
//
// The engine calls exactly these six routines of the FastCGI developer kit's
// stdio layer, and its flag-setter FCGX_ShutdownPending. They are declared
// here instead of through the kit's own header, whose macros rename the whole
// of stdio. Real programs link them from libfcgi (-lfcgi); the template
// generator, the tests and the benchmarks link zpage/standin/fcgi_standin.cpp,
// which defines every one of them, the stream array _fcgi_sF (three entries)
// included, over a stand-in of their own: a routine added here is added there
// too, once. C linkage ignores parameter types, so the stream parameters are
// declared with an engine-side type of the same layout as the kit's stream
// record (two pointers).
//
// Every FastCGI program ignores SIGPIPE, so a closed connection comes back
// from a write as errno EPIPE instead of killing the process.
#ifndef ZPAGE_FCGI_SEAM_H
#define ZPAGE_FCGI_SEAM_H

#include <cstddef>

struct ZatFcgiStream {
    void* stdioStream;
    void* fcgxStream;
};

extern "C" {
int FCGI_Accept(void);
void FCGI_Finish(void);
size_t FCGI_fread(void* ptr, size_t size, size_t nmemb, ZatFcgiStream* fp);
size_t FCGI_fwrite(void* ptr, size_t size, size_t nmemb, ZatFcgiStream* fp);
int FCGI_printf(const char* format, ...);
int FCGI_fflush(ZatFcgiStream* fp);
// Asks a wait in FCGI_Accept to give up at the next signal that interrupts
// it (the kit's SIGUSR1 handler does the same); signal-safe.
void FCGX_ShutdownPending(void);

// The kit's standard streams: [0] input, [1] output, [2] errors.
extern ZatFcgiStream _fcgi_sF[];
}

inline ZatFcgiStream* zatFcgiIn() { return &_fcgi_sF[0]; }
inline ZatFcgiStream* zatFcgiOut() { return &_fcgi_sF[1]; }

#endif
