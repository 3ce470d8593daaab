// Helpers shared by the source files of the DTP protocol engine.
#ifndef GATEWAY_DTP_PROTOCOL_INTERNAL_H
#define GATEWAY_DTP_PROTOCOL_INTERNAL_H

#include "DtpPacket.h"
#include "SocketTransport.h"
#include "ZwSessionTable.h"
#include "common/log.h"

namespace dtpproto {

inline bool logging(int bit) { return (logCtrlFlgs & bit) != 0; }

// Display name of a packet interface's class.
inline const char* className(const CZwDtpPacket::TPktInterface* iface) {
    return tcpMesgType(static_cast<DtpMesgType>(iface->GetType()));
}

inline void release(TBasePktInterface*& iface) {
    if (iface) iface->ReleasePacketInterface();
    iface = nullptr;
}

// The consistency-check line of the engine; the caller carries on.
void check(bool ok, int line);

// Runs body; every exception becomes the Result of a protocol operation
// (packet exception -1004, session-table exception its result, others
// -1000).  The record is deleted on every path.
template <class Body>
int guarded(CZwSessionTable::Record*& record, Body body) {
    int result;
    try {
        result = body();
    } catch (CZwPktException* e) {
        result = e->ErrorCode2Result();
        delete e;
    } catch (const CZwSessionTable::Exception& e) {
        result = e.GetResult();
    } catch (Result r) {
        result = r;
    } catch (...) {
        result = CommGeneric;
    }
    delete record;
    record = nullptr;
    return result;
}

}  // namespace dtpproto

#endif
