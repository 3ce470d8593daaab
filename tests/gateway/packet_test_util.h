// Test helper: packet bytes from named parts, received packets as the
// transport leaves them, and the code of a thrown CZwPktException.
#ifndef TESTS_GATEWAY_PACKET_TEST_UTIL_H
#define TESTS_GATEWAY_PACKET_TEST_UTIL_H

#include <string>
#include <vector>

#include "DtpPacket.h"

namespace packet_test {

// Bytes from hex digits; blanks are ignored.
inline std::string H(const char* hex) {
    std::string out, digits;
    for (const char* p = hex; *p; ++p)
        if (*p != ' ') digits += *p;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

// Big-endian 16 and 32 bits.
inline std::string W(unsigned v) { return std::string{char(v >> 8), char(v & 0xff)}; }
inline std::string D(unsigned v) { return W(v >> 16) + W(v & 0xffff); }

// The unread bytes of a buffer.
inline std::string Bytes(const CBuffer& b) {
    return std::string(b.GetLength() ? b.GetBuffer() : "", static_cast<size_t>(b.GetLength()));
}

// One MCS parameter: length word (the data's length unless given), type, data.
inline std::string Param(unsigned type, const std::string& data, int lengthWord = -1) {
    return W(lengthWord < 0 ? unsigned(data.size()) : unsigned(lengthWord)) + W(type) + data;
}

// An MCSO for local id 7 with the MCS ids 1 to 4, the function, the
// parameter count (the number of parameters unless given), the total and
// the parameters.
inline std::string Mcso(unsigned fclass, unsigned fcode, const std::vector<std::string>& params,
                        int count = -1) {
    std::string body;
    for (const std::string& p : params) body += p;
    return std::string{30, 0, 0, 0} + D(7) + std::string(12, ' ') + D(0) + D(1) + D(2) + D(3) +
           D(4) + W(fclass) + W(fcode) + W(count < 0 ? unsigned(params.size()) : unsigned(count)) +
           W(unsigned(body.size())) + body;
}

// A packet as the transport leaves it: the length prefix, then the packet,
// with the read position on the class byte. The caller holds one reference.
inline CZwDtpPacket* Received(const std::string& packet) {
    CZwDtpPacket* p = new CZwDtpPacket;
    std::string framed = D(unsigned(packet.size())) + packet;
    p->AddChars(framed.data(), static_cast<int>(framed.size()));
    p->SetOffset(4);
    p->AddRef();
    return p;
}

// Code of the CZwPktException that fn throws (the object is deleted); 0 when none.
template <class F>
int PktError(F fn) {
    try {
        fn();
    } catch (CZwPktException* e) {
        int code = e->GetErrorCode();
        delete e;
        return code;
    }
    return 0;
}

}  // namespace packet_test

#endif
