// Random and truncated packets through the receive dispatch and every
// getter: only CZwPktException may escape, and nothing may be read outside
// the packet (the sanitizers watch the reads).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "McsInterface.h"
#include "packet_getters.h"
#include "packet_test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(p, n) ((void)(p), (void)(n))
#define ASAN_UNPOISON_MEMORY_REGION(p, n) ((void)(p), (void)(n))
#endif

namespace {

using namespace packet_test;

// Well-formed packets of every received class, to be cut and bent.
std::vector<std::string> Seeds() {
    std::string header = std::string("SCR1    T001  ") + W(80) + "  " + W(3) + "ABC";
    std::string description(68, 'd');
    return {
        std::string{2, 0, 0, 0} + D(0x1001) + D(7) + std::string(20, ' '),
        std::string{3, 0, 0, 0} + D(0) + D(7) + std::string(17, ' ') + std::string{10, 24, 80},
        std::string{4, 0, 0, 0} + D(0x1001) + D(7) + std::string(20, ' '),
        std::string{7} + std::string(19, '\0'),
        std::string{8, 0, 0, 0} + D(7) + std::string(12, '\0') + "E " + W(0) + D(5) + "CDA!!",
        std::string{11, 0, 0, 0},
        Mcso(129, 2, {Param(3, std::string(156, 'P')), Param(3, header), Param(3, "!L"),
                      Param(3, " *"), Param(3, "error")}),
        Mcso(129, 13, {}),
        Mcso(199, 0, {Param(3, "SCREEN1"), Param(3, description + "DEF")}),
        std::string{48, 0, 0, 0} + D(7) + std::string(16, ' ') + "GRP     " + "FORM1" +
            std::string(19, ' ') + W(0) + W(0) + W(0) + W(0),
        std::string{49, 0, 0, 0} + D(7) + std::string(16, ' ') + "GRP     " + "FORM1" +
            std::string(19, '\0') + W(0) + W(0) + W(2) + W(3) + "HD" + std::string(1, '\0') + "PAG",
        std::string("tDTP") + W(33) + "W" + std::string(1, '\0') + "SIM1    ",
    };
}

void Feed(const std::string& bytes) {
    P* packet = Received(bytes);
    // The storage past the packet's last byte is poisoned, so any read
    // beyond the received bytes is reported by the address sanitizer.
    char* end = packet->GetBuffer() + packet->GetLength();
    size_t slack = size_t(packet->GetActualLength() - packet->GetOffset() - packet->GetLength());
    ASAN_POISON_MEMORY_REGION(end, slack);
    ExercisePacket(packet);
    ASAN_UNPOISON_MEMORY_REGION(end, slack);
    EXPECT_EQ(1, packet->GetRefCount());
    packet->Release();
}

TEST(DtpPacketFuzz, TruncatedSeedsAtEveryLength) {
    for (const std::string& seed : Seeds())
        for (size_t n = 0; n <= seed.size(); ++n) Feed(seed.substr(0, n));
}

TEST(DtpPacketFuzz, RandomAndMutatedBytes) {
    std::mt19937 rng(20261216);
    std::vector<std::string> seeds = Seeds();
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 20000; ++round) {
        std::string bytes;
        if (round % 4 == 0) {
            bytes.resize(size_t(rng() % 120));
            for (char& c : bytes) c = char(byte(rng));
            if (!bytes.empty()) bytes[0] = char(seeds[rng() % seeds.size()][0]);
        } else {
            bytes = seeds[rng() % seeds.size()];
            int flips = 1 + int(rng() % 6);
            for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] = char(byte(rng));
            if (rng() % 2) bytes.resize(rng() % (bytes.size() + 1));
        }
        Feed(bytes);
    }
}

}  // namespace
