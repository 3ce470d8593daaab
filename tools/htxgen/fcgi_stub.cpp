// htxgen's own FastCGI calls: no request ever arrives, and everything the
// engine writes goes into the log file (nowhere when logging is off).
#include <cstdio>

#include "tools/htxgen/htxgen.h"
#include "zpage/standin/fcgi_standin.h"

FILE* htxLogStream = nullptr;

namespace {

class LogStandIn final : public ZatFcgiStandIn {
public:
    bool write(const char* p, size_t n) override {
        FILE* log = htxLogStream;
        return log && fwrite(p, 1, n, log) == n;
    }
    int flush() override {
        FILE* log = htxLogStream;
        return log ? fflush(log) : 0;
    }
};

LogStandIn standIn;

}  // namespace

ZatFcgiStandIn& zatFcgiStandIn() { return standIn; }
