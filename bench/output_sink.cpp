// FastCGI stand-in of the benchmarks (see output_sink.h): no request input,
// every write appended to one string, no bookkeeping per call.
#include "bench/output_sink.h"
#include "zpage/fcgi_seam.h"

#include <cstdarg>
#include <cstdio>

namespace {

std::string page;

}  // namespace

namespace bench {

void SinkWrite(const char* p, size_t n) { page.append(p, n); }
const std::string& SinkPage() { return page; }
void SinkClear() { page.clear(); }

}  // namespace bench

extern "C" {

ZatFcgiStream _fcgi_sF[3] = {};

int FCGI_Accept(void) { return -1; }
void FCGI_Finish(void) {}
size_t FCGI_fread(void*, size_t, size_t, ZatFcgiStream*) { return 0; }
int FCGI_fflush(ZatFcgiStream*) { return 0; }

size_t FCGI_fwrite(void* ptr, size_t size, size_t nmemb, ZatFcgiStream*) {
    bench::SinkWrite(static_cast<const char*>(ptr), size * nmemb);
    return nmemb;
}

int FCGI_printf(const char* format, ...) {
    char small[1024];
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        bench::SinkWrite(small, static_cast<size_t>(n));
    } else if (n > 0) {
        std::string big(static_cast<size_t>(n), '\0');
        vsnprintf(&big[0], big.size() + 1, format, again);
        bench::SinkWrite(big.data(), big.size());
    }
    va_end(again);
    return n;
}

}  // extern "C"
