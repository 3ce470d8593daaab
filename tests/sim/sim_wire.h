// Packet encoder and decoder of the simulated session server.
//
// Written on its own, from the wire layouts, without the gateway's packet
// classes: every offset here is counted from the packet's class byte.
#ifndef ZATSIM_SIM_WIRE_H
#define ZATSIM_SIM_WIRE_H

#include <cstdint>
#include <string>
#include <vector>

namespace zatsim {

using Bytes = std::vector<unsigned char>;

// Packet classes that the server speaks.
enum : int {
    kOpen = 1, kAccept = 2, kReject = 3, kClose = 4, kPrst = 6, kProk = 7, kPren = 8,
    kMsgo = 11, kMcso = 30, kHubRead = 48, kHubSend = 49, kHello = 116
};

void put16(Bytes& b, size_t at, unsigned v);
void put32(Bytes& b, size_t at, uint32_t v);
unsigned get16(const Bytes& b, size_t at);      // 0 past the end
uint32_t get32(const Bytes& b, size_t at);      // 0 past the end
void putText(Bytes& b, size_t at, const std::string& s, size_t width);  // blank-padded
std::string getText(const Bytes& b, size_t at, size_t width);           // raw, cut at the end
void append16(Bytes& b, unsigned v);
void append32(Bytes& b, uint32_t v);
void appendBytes(Bytes& b, const Bytes& more);

// The 4-byte big-endian length prefix followed by the packet.
Bytes frame(const Bytes& packet);

Bytes helloPacket(const std::string& locap);
// Session header: ACCEPT (class 2) or REJECT (class 3) or CLOSE (class 4).
Bytes sessionPacket(int cls, uint32_t sender, uint32_t receiver, const std::string& locap,
                    unsigned reason);
Bytes prokPacket();
Bytes msgoPacket();
Bytes prenPacket(uint32_t receiver, char reason, const Bytes& cda);

// One MCS parameter: u16 length, u16 type, data.
struct McsParam {
    unsigned type = 3;
    Bytes data;
    int lengthWord = -1;   // >= 0: written instead of the data's length (fault)
};
Bytes mcsoPacket(uint32_t receiver, const uint32_t ids[4], unsigned fclass, unsigned fcode,
                 const std::vector<McsParam>& params);
// The 20-byte MCS header followed by the data.
Bytes mcsData(const std::string& name, const std::string& terminal, unsigned size, char status,
              unsigned count, const Bytes& data);
Bytes hubReadPacket(uint32_t receiver, const std::string& group, const std::string& form);
Bytes hubSendPacket(uint32_t receiver, const std::string& group, const std::string& form,
                    const Bytes& header, const Bytes& page);

// What is wrong with a packet from the gateway by its layout ("" when
// nothing is): sizes, fixed bytes and the lengths it announces.
std::string checkGatewayPacket(const Bytes& p);

// One-line description of a packet for the record.
std::string describe(const Bytes& p);
std::string hex(const Bytes& p);

// Text with trailing blanks and NULs removed.
std::string strip(const std::string& s);

}  // namespace zatsim

#endif
