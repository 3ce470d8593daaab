// htxgen's own FastCGI calls: no request ever arrives, and everything the
// engine writes goes into the log file (nowhere when logging is off).
#include <cstdarg>
#include <cstdio>

#include "tools/htxgen/htxgen.h"
#include "zpage/fcgi_seam.h"

FILE* htxLogStream = nullptr;

extern "C" {

ZatFcgiStream _fcgi_sF[3] = {};

int FCGI_Accept(void) { return -1; }

void FCGI_Finish(void) {}

void FCGX_ShutdownPending(void) {}

size_t FCGI_fread(void*, size_t, size_t, ZatFcgiStream*) { return 0; }

size_t FCGI_fwrite(void* ptr, size_t size, size_t nmemb, ZatFcgiStream*) {
    FILE* log = htxLogStream;
    return log ? fwrite(ptr, size, nmemb, log) : 0;
}

int FCGI_printf(const char* format, ...) {
    FILE* log = htxLogStream;
    if (!log) return 0;
    va_list ap;
    va_start(ap, format);
    int n = vfprintf(log, format, ap);
    va_end(ap);
    return n;
}

int FCGI_fflush(ZatFcgiStream*) {
    FILE* log = htxLogStream;
    return log ? fflush(log) : 0;
}

}  // extern "C"
