// DTP packets as the transport delivers them: the receive dispatch, then
// every getter of the packet's class and of its MCS interface. Only
// CZwPktException may come out, and nothing past the packet may be read
// (the storage after its last byte is poisoned).
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <string>

#include "McsInterface.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/gateway/packet_getters.h"
#include "tests/gateway/packet_test_util.h"

typedef CZwDtpPacket P;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000) return 0;
    P* packet = packet_test::Received(std::string(reinterpret_cast<const char*>(data), size));
    char* end = packet->GetBuffer() + packet->GetLength();
    size_t slack = size_t(packet->GetActualLength() - packet->GetOffset() - packet->GetLength());
    ASAN_POISON_MEMORY_REGION(end, slack);

    packet_test::ExercisePacket(packet);

    ASAN_UNPOISON_MEMORY_REGION(end, slack);
    if (packet->GetRefCount() != 1) abort();   // an interface kept its reference
    packet->Release();
    return 0;
}
