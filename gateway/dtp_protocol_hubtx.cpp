// DTP protocol engine: the HubTX form exchange.  A host program that asked
// for the browser's form (a pending HubTX read) gets the request's data and
// answers with a page.
#include <cstdlib>
#include <cstring>

#include "ZwDtpProtocol.h"
#include "common/log.h"
#include "dtp_protocol_internal.h"
#include "page_lookup.h"
#include "zpage/template.h"
#include "zpage/zpage.h"

using dtpproto::guarded;
using dtpproto::logging;

// Answers a host program that is waiting for the browser's form and takes in the page it sends
// back. SendHubTx works in two halves: inside guarded it turns m_pPendingRead into a HubTX read
// packet and passes it to ProcessInterface, and after FinishExchange it turns a packet found in
// m_pPendingSend into a tcpHTML page. Both slots are filled by ProcessInterface when such a packet
// arrives, so a read must have been received before SendHubTx can send anything.
typedef CZwSessionTable::Record Record;

namespace {

// The screen data of the last form posted back, as it travels in a HubTX
// read: zero bytes sent as 0xFE.  Empty unless the request is a POST whose
// form cookie names a form of the template stores, which every worker finds
// (and loads) the same way.
std::string LastFormData() {
    const char* method = getenv("REQUEST_METHOD");
    if (!method || strcmp(method, "POST") != 0) return std::string();
    char cookie[ZPAGE_PATH_MAX];
    if (!zPageGetCookie("LAST_ZATWEB_FORM", cookie, sizeof cookie)) return std::string();
    ZpageTemplate* ft = zwgw::LastForm(cookie);
    if (!ft) {
        logPrintf("#HBX: the form cookie names no form of the template stores; no form data sent\n");
        return std::string();
    }
    int length = zPageGetMcsData(nullptr, ft);
    // A length of zero or below, or a template without screen data, ends in the same empty string
    // as a request that is no POST; SendHubTx then passes SetValues a null pointer and size 0.
    if (length <= 0 || !ft->screenData) return std::string();
    std::string data(ft->screenData, static_cast<size_t>(length));
    for (char& c : data)
        if (c == '\0') c = static_cast<char>(0xFE);
    return data;
}

}  // namespace

int CZwDtpProtocol::SendHubTx(unsigned localId, const char* uri, const char* env,
                              const char* extra, const char* input, std::string& formName,
                              tcpHTML** page) {
    if (logging(LOG_TRACE)) logPrintf("#SendHubTX: for session R%X\n", localId);
    if (page) *page = nullptr;
    Record* record = nullptr;
    // Set just before ProcessInterface is called, so FinishExchange can tell a call that reached
    // the exchange from one that stopped at an earlier check.
    bool exchanged = false;
    int result = guarded(record, [&]() -> int {
        int r = m_sessionTable.Get(localId, &record, true, true);
        if (r < 0) return r;
        if (!record) return CommGeneric;
        if (!record->IsOpen() || record->GetDtpSessionId() == 0) return CommClosed;
        if (!m_pPendingRead) {
            if (logging(LOG_DEBUG))
                logPrintf("#Problem: BadDtpReply: No Read Pending from Zatrun DTP\n");
            return CommBadDtpReply;
        }
        if (logging(LOG_TRACE)) logPrintf("#SendHubTX: for locap %s\n", m_strLocap.c_str());
        CZwName locap(8);
        record->GetLocap(locap);
        CZwSocketTransport* socket = GetTransport(locap);
        if (!socket) return CommDisconnected;
        auto* read = CZwDtpPacket::THubTxRead::CreatePacketInterface(m_strLocap, localId,
                                                                     record->GetDtpSessionId());
        CZwName form(8), group(8);
        m_pPendingRead->GetForm(form);
        m_pPendingRead->GetGroup(group);
        // Form and group are taken out before the release. The slot is cleared here, before the
        // new packet is filled or sent, so one received read is answered at most once: a second
        // call gets CommBadDtpReply until another read arrives.
        m_pPendingRead->ReleasePacketInterface();
        m_pPendingRead = nullptr;
        if (!read) return 0;
        read->SetForm(form);
        read->SetGroup(group);

        // With env "A=1" and input "b=2" text 1 becomes "A=1&b=2"; with null or empty input no "&"
        // is added.
        std::string text1 = env ? env : "";
        if (input && *input) {
            text1 += "&";
            text1 += input;
        }
        std::string data = LastFormData();
        if (!read->SetValues(uri, text1.c_str(), extra, data.empty() ? nullptr : data.data(),
                             static_cast<int>(data.size()))) {
            logPrintf("#DTP: HubTX request for R%X too large; not sent\n", localId);
            // ProcessInterface would release the packet, but it is not reached on this path.
            read->ReleasePacketInterface();
            return InvalidParam;
        }
        if (logging(LOG_DEBUG)) logPrintf("#DTP: Sending HubTX packet on session R%X\n", localId);
        exchanged = true;
        return ProcessInterface(read, socket, localId, record);
    });
    result = FinishExchange(result, localId, exchanged);
    if (result >= 0 && m_pPendingSend) {
        try {
            m_pPage.reset(new tcpHTML(*m_pRecvPacket));
            int h = m_pPage->GetHeaderLength();
            int t = m_pPage->GetTextLength();
            formName = m_pPage->GetForm();
            if (logging(LOG_TRACE))
                logPrintf("#DTP: Display HubTX Form %s txtlen %d  hdrlen %d\n", formName.c_str(),
                          t, h);
            if (page) *page = m_pPage.get();
            // With h = 100 and t = 500 the offset moves to 664, or to the packet's end if that
            // comes first.
            int advance = h + t + 64;
            m_pRecvPacket->SetOffset(advance < m_pRecvPacket->GetLength()
                                         ? advance
                                         : m_pRecvPacket->GetLength());
        } catch (CZwPktException* e) {
            delete e;
            m_pPage.reset();
            result = CommBadDtpReply;
        }
        m_pPendingSend->ReleasePacketInterface();
        m_pPendingSend = nullptr;
    }
    return result;
}
