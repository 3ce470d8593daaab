// The seam's routines over the program's stand-in (see fcgi_standin.h).
#include "zpage/standin/fcgi_standin.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "zpage/fcgi_seam.h"

extern "C" {

ZatFcgiStream _fcgi_sF[3] = {};

int FCGI_Accept(void) { return zatFcgiStandIn().accept(); }

void FCGI_Finish(void) { zatFcgiStandIn().finish(); }

void FCGX_ShutdownPending(void) { zatFcgiStandIn().shutdownPending(); }

size_t FCGI_fread(void* ptr, size_t size, size_t nmemb, ZatFcgiStream*) {
    // Guards the division below.
    if (size == 0) return 0;
    // Counts whole items only: 10 bytes read with size 4 return 2, though all 10 are consumed.
    return zatFcgiStandIn().read(static_cast<char*>(ptr), size * nmemb) / size;
}

size_t FCGI_fwrite(void* ptr, size_t size, size_t nmemb, ZatFcgiStream*) {
    return zatFcgiStandIn().write(static_cast<const char*>(ptr), size * nmemb) ? nmemb : 0;
}

int FCGI_printf(const char* format, ...) {
    // Most texts fit the buffer on the stack; a longer one is formatted again.
    char small[1024];
    va_list ap;
    va_start(ap, format);
    // The first vsnprintf uses up ap, so a second pass needs its own copy.
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    bool written = true;
    // n leaves out the terminating null: 1023 characters still fit, 1024 take the branch below.
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        written = zatFcgiStandIn().write(small, static_cast<size_t>(n));
    } else if (n > 0) {
        std::string big(static_cast<size_t>(n), '\0');
        vsnprintf(&big[0], big.size() + 1, format, again);
        written = zatFcgiStandIn().write(big.data(), big.size());
    }
    va_end(again);
    // A formatting error writes nothing and leaves written true, so the negative n itself is
    // returned.
    return written ? n : -1;
}

int FCGI_fflush(ZatFcgiStream*) { return zatFcgiStandIn().flush(); }

}  // extern "C"
