// The one output stand-in of the benchmarks: the page engine's FastCGI calls
// (FCGI_fwrite, FCGI_printf) and the reference's emitter both append to the
// same in-memory page, so neither side pays for output the other does not.
#ifndef BENCH_OUTPUT_SINK_H
#define BENCH_OUTPUT_SINK_H

#include <cstddef>
#include <string>

namespace bench {

// Appends n bytes to the page.
void SinkWrite(const char* p, size_t n);
// The page written since the last SinkClear.
const std::string& SinkPage();
// Empties the page, keeping its storage.
void SinkClear();

}  // namespace bench

#endif
