// Every getter of a received packet, of its class and of its MCS interface,
// for the tests that feed random or damaged packets: only CZwPktException may
// come out of them, and they must read nothing past the packet.
#pragma once

#include <string>

#include "DtpPacket.h"
#include "McsInterface.h"

namespace packet_test {

typedef CZwDtpPacket P;

// Runs one step so that a packet error ends that step only and the next ones still run. The
// exception is thrown as a pointer, so the handler has to delete it. An exception of another type
// passes through to the test.
template <class F>
inline void Try(F fn) {
    try {
        fn();
    } catch (CZwPktException* e) {
        delete e;
    }
}

inline void ExerciseMcs(CZwDtpPacket::TMcso* mcso) {
    TMcsInterface* mcs = nullptr;
    Try([&] { mcs = mcso->QueryMcsInterface(); });
    // The query may have thrown, in which case there is nothing to read or release.
    if (!mcs) return;
    unsigned ids[4];
    Try([&] { mcs->GetIds(ids); });
    // Takes in an index below the first parameter and, for a packet with fewer than seven, indexes
    // past its count.
    for (int i = -1; i <= 6; ++i) {
        unsigned short length, type;
        int offset;
        Try([&] { mcs->GetParamInfo(i, length, type, offset); });
    }
    // The packet's contents decide which class stands behind the interface, so the casts pick the
    // getters that apply.
    if (auto* msgo = dynamic_cast<TZatMsgo*>(mcs)) {
        CBuffer b;
        std::string text;
        int cursor;
        CKivSnapShot snap;
        CKivMcsData data;
        Try([&] { msgo->GetSnapShot(b); });
        Try([&] { msgo->GetSnapShot(snap); });
        Try([&] { msgo->GetMcsData(b); });
        Try([&] { msgo->GetMcsData(data); });
        Try([&] { msgo->GetFccMods(b); });
        Try([&] { msgo->GetCursorModIndex(cursor); });
        Try([&] { msgo->GetErrorText(text); });
    }
    if (auto* fmt = dynamic_cast<TZatScrFmt*>(mcs)) {
        std::string text;
        int offset;
        unsigned short length;
        CTime date;
        Try([&] { fmt->GetName(text); });
        Try([&] {
            // The range goes to the packet's buffer only when the lookup reports a format, since
            // offset and length have no initial value.
            if (fmt->GetFormatOffset(offset, length)) mcso->GetBuffer()->DataAt(offset, length);
        });
        Try([&] { fmt->GetFormatType(); });
        Try([&] { fmt->GetFormatGroup(text); });
        Try([&] { fmt->GetFormatName(text); });
        Try([&] { fmt->GetFormatDescription(text); });
        Try([&] { fmt->GetFormatDate(date); });
        Try([&] { fmt->GetFormatLength(); });
    }
    // Reached also after getters that threw a packet error, because Try has swallowed it, so the
    // interface is still given back.
    mcs->ReleasePacketInterface();
}

inline void ExercisePacket(CZwDtpPacket* packet) {
    P::TPktInterface* iface = nullptr;
    Try([&] { iface = packet->QueryPacketInterface(); });
    if (!iface) return;
    CZwName name(8);
    Try([&] { iface->GetType(); });
    if (auto* a = dynamic_cast<P::TAccept*>(iface)) Try([&] { (void)(a->GetSenderId() + a->GetReceiverId()); });
    if (auto* r = dynamic_cast<P::TReject*>(iface)) Try([&] { r->GetReason(); });
    if (auto* c = dynamic_cast<P::TClose*>(iface)) Try([&] { (void)(c->GetSenderId() + c->GetReceiverId()); });
    if (auto* h = dynamic_cast<P::THello*>(iface)) Try([&] { h->GetLocap(name); });
    if (auto* e = dynamic_cast<P::TPren*>(iface)) {
        CBuffer cda;
        Try([&] { (void)(e->GetReceiverId() + e->GetReason() + e->GetCdaSize()); });
        Try([&] { e->GetCda(cda); });
    }
    if (auto* m = dynamic_cast<P::TMcso*>(iface)) {
        Try([&] { m->GetReceiverId(); });
        ExerciseMcs(m);
    }
    if (auto* rd = dynamic_cast<P::THubTxRead*>(iface)) {
        Try([&] { rd->GetReceiverId(); });
        Try([&] { rd->GetGroup(name); });
        Try([&] { rd->GetForm(name); });
    }
    if (auto* s = dynamic_cast<P::THubTxSend*>(iface)) {
        Try([&] { s->GetReceiverId(); });
        Try([&] { s->GetForm(name); });
        // The view gives pointers and lengths. Copying header and page reads every byte they span,
        // so a length beyond the packet becomes a real read that a memory checker can see.
        Try([&] {
            tcpHTML view = s->GetHTML();
            std::string all(view.GetHeader(), view.GetHeaderLength());
            all.append(view.GetPage(), view.GetTextLength());
        });
    }
    // ExerciseMcs has already given back its nested interface. The packet itself stays the
    // caller's to release.
    iface->ReleasePacketInterface();
}

}  // namespace packet_test
