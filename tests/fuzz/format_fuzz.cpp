// Screen-format reader and converter: any bytes as one MCS screen-format
// definition, read twice into the same format (a second definition must
// start clean), then converted into a page template and field table in a
// scratch directory.
#include <cstdint>
#include <cstdlib>

#include "KivLYTFormat.h"
#include "ZwMCSConverter.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

fuzz::ScratchFile scratch;

void Read(CKivLYTFormat& f, const uint8_t* data, size_t size) {
    CBuffer buf(reinterpret_cast<const char*>(data), int(size));
    try {
        f.ReadFromBuffer(buf);
    } catch (int) {
        // The reader's refusal of a definition it cannot read.
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535) return 0;
    CKivLYTFormat f;
    Read(f, data, size);
    Read(f, data, size);

    CZwMCSConverter conv;
    conv.SetOutputDirectory(BasicSafeString(scratch.Dir().c_str()));
    CBuffer buf(reinterpret_cast<const char*>(data), int(size));
    try {
        conv.Convert(buf);
    } catch (int) {
    }
    scratch.Clear();
    return 0;
}
