// FastCGI stand-in of the benchmarks (see output_sink.h): no request input,
// every write appended to one string, no bookkeeping per call.
#include "bench/output_sink.h"
#include "zpage/standin/fcgi_standin.h"

namespace {

std::string page;

class SinkStandIn final : public ZatFcgiStandIn {
public:
    bool write(const char* p, size_t n) override {
        page.append(p, n);
        return true;
    }
};

SinkStandIn standIn;

}  // namespace

namespace bench {

void SinkWrite(const char* p, size_t n) { page.append(p, n); }
const std::string& SinkPage() { return page; }
void SinkClear() { page.clear(); }

}  // namespace bench

ZatFcgiStandIn& zatFcgiStandIn() { return standIn; }
