// DTP packets as the transport delivers them: the receive dispatch, then
// every getter of the packet's class and of its MCS interface. Only
// CZwPktException may come out, and nothing past the packet may be read
// (the storage after its last byte is poisoned).
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <string>

#include "McsInterface.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/gateway/packet_test_util.h"

namespace {

typedef CZwDtpPacket P;

template <class F>
void Try(F fn) {
    try {
        fn();
    } catch (CZwPktException* e) {
        delete e;
    }
}

void Screen(TZatMsgo* msgo) {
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

void Format(P::TMcso* mcso, TZatScrFmt* fmt) {
    std::string text;
    int offset;
    unsigned short length;
    CTime date;
    Try([&] { fmt->GetName(text); });
    Try([&] {
        if (fmt->GetFormatOffset(offset, length)) mcso->GetBuffer()->DataAt(offset, length);
    });
    Try([&] { fmt->GetFormatType(); });
    Try([&] { fmt->GetFormatGroup(text); });
    Try([&] { fmt->GetFormatName(text); });
    Try([&] { fmt->GetFormatDescription(text); });
    Try([&] { fmt->GetFormatDate(date); });
    Try([&] { fmt->GetFormatLength(); });
}

void Mcs(P::TMcso* mcso) {
    Try([&] { mcso->GetReceiverId(); });
    TMcsInterface* mcs = nullptr;
    Try([&] { mcs = mcso->QueryMcsInterface(); });
    if (!mcs) return;
    unsigned ids[4];
    Try([&] { mcs->GetIds(ids); });
    for (int i = -1; i <= 6; ++i) {
        unsigned short length, type;
        int offset;
        Try([&] { mcs->GetParamInfo(i, length, type, offset); });
    }
    if (auto* msgo = dynamic_cast<TZatMsgo*>(mcs)) Screen(msgo);
    if (auto* fmt = dynamic_cast<TZatScrFmt*>(mcs)) Format(mcso, fmt);
    mcs->ReleasePacketInterface();
}

void HubTx(P::TPktInterface* iface) {
    CZwName name(8);
    if (auto* rd = dynamic_cast<P::THubTxRead*>(iface)) {
        Try([&] { rd->GetReceiverId(); });
        Try([&] { rd->GetGroup(name); });
        Try([&] { rd->GetForm(name); });
    }
    if (auto* s = dynamic_cast<P::THubTxSend*>(iface)) {
        Try([&] { s->GetReceiverId(); });
        Try([&] { s->GetForm(name); });
        Try([&] {
            tcpHTML view = s->GetHTML();
            std::string all(view.GetHeader(), view.GetHeaderLength());
            all.append(view.GetPage(), view.GetTextLength());
        });
    }
}

void Session(P::TPktInterface* iface) {
    CZwName name(8);
    if (auto* a = dynamic_cast<P::TAccept*>(iface)) Try([&] { (void)(a->GetSenderId() + a->GetReceiverId()); });
    if (auto* r = dynamic_cast<P::TReject*>(iface)) Try([&] { r->GetReason(); });
    if (auto* c = dynamic_cast<P::TClose*>(iface)) Try([&] { (void)(c->GetSenderId() + c->GetReceiverId()); });
    if (auto* h = dynamic_cast<P::THello*>(iface)) Try([&] { h->GetLocap(name); });
    if (auto* e = dynamic_cast<P::TPren*>(iface)) {
        CBuffer cda;
        Try([&] { (void)(e->GetReceiverId() + e->GetReason() + e->GetCdaSize()); });
        Try([&] { e->GetCda(cda); });
    }
}

}  // namespace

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

    P::TPktInterface* iface = nullptr;
    Try([&] { iface = packet->QueryPacketInterface(); });
    if (iface) {
        Try([&] { iface->GetType(); });
        Session(iface);
        if (auto* m = dynamic_cast<P::TMcso*>(iface)) Mcs(m);
        HubTx(iface);
        iface->ReleasePacketInterface();
    }

    ASAN_UNPOISON_MEMORY_REGION(end, slack);
    if (packet->GetRefCount() != 1) abort();   // an interface kept its reference
    packet->Release();
    return 0;
}
