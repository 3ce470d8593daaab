// DTP protocol engine: what the session server sends.  Classification of
// received packets, the reply loop, storing screens and converting screen
// formats, the two screen operations and the check for waiting messages.
#include <cstring>
#include <functional>

#include "ZwDtpProtocol.h"
#include "ZwMCSConverter.h"
#include "common/log.h"
#include "dtp_protocol_internal.h"

using dtpproto::check;
using dtpproto::className;
using dtpproto::guarded;
using dtpproto::logging;
using dtpproto::release;

// Sorts the packets that the session server sends into answers to the current request and messages
// for other sessions. ProcessInterface sends a request and loops: OnReceived classifies what lies
// in m_pRecvPacket, and NextMessage reads on until a packet ends the exchange; a screen then goes
// to StoreScreen, a format to ConvertFormat and a HubTX packet into a pending slot. Between
// requests, TakeInMessage may read one message ahead, marked by m_bReplyPending. It shares the
// receive packet with the replies, so TakeWaitingMessage must deal with it before the next request
// is sent.
typedef CZwSessionTable::Record Record;

namespace {

// The result of our own session's program end, by its reason.
int PrenResult(unsigned char reason) {
    // A blank and 'S' both give CommTransTerminated, the result that ProcessInterface tests for by
    // name besides the negative ones. A reason outside the list counts as an abort.
    switch (reason) {
    case ' ': return CommTransTerminated;
    case 'E': return ZatEof;
    case 'F': return ZatIo;
    case 'K': return ZatSecurity;
    case 'M': return ZatNoMem;
    case 'N': return ZatNotFound;
    case 'S':
        if (logging(LOG_TRACE)) logPrintf("Application LOGOFF\n");
        // Our program has ended: nothing more comes for this exchange.
        return CommTransTerminated;
    case 'T': return ZatTimeout;
    default: return ZatAborted;
    }
}

// The cast must match the packet's real class, so the type picks the getter. Other types give 0,
// which is no usable id; callers check the type first.
uint32_t ReceiverOf(CZwDtpPacket::TPktInterface* iface) {
    switch (iface->GetType()) {
    case DTP_MCSO: return static_cast<CZwDtpPacket::TMcso*>(iface)->GetReceiverId();
    case DTP_HUBTXREAD: return static_cast<CZwDtpPacket::THubTxRead*>(iface)->GetReceiverId();
    case DTP_HUBTXSEND: return static_cast<CZwDtpPacket::THubTxSend*>(iface)->GetReceiverId();
    default: return 0;
    }
}

// True when an entry with this local id exists (held by anyone or not).
bool SessionExists(CZwSessionTable& table, unsigned id) {
    Record* record = nullptr;
    int r = table.Get(id, &record, false, false);
    // A locked entry counts as existing, provided Get also handed back a record; other results
    // count as absent.
    bool found = record && (r == 0 || r == SessTblRecordLocked);
    delete record;
    return found;
}

// The received HubTX packet becomes the pending one, replacing an older one.
template <class T>
void KeepPending(T*& slot, CZwDtpPacket::TPktInterface*& iface, const char* replaced) {
    if (slot) {
        if (logging(LOG_TRACE)) logPrintf("%s", replaced);
        slot->ReleasePacketInterface();
    }
    // Ownership moves to the slot. Clearing iface keeps the Guard in ProcessInterface from
    // releasing the packet that the slot now holds.
    slot = static_cast<T*>(iface);
    iface = nullptr;
}

}  // namespace

// ---- Where a packet came from ----

bool CZwDtpProtocol::FromSessionLocap(Record* record, unsigned receiver) {
    // Compares the locap of the connection the packet came in on with the one in the session's
    // record, both stripped so that padding makes no difference. This keeps a packet from closing
    // or changing a session that belongs to another locap. It depends on m_pRecvSock being set
    // after a message is read; without a socket the answer is false.
    CZwName locap(8);
    record->GetLocap(locap);
    if (m_pRecvSock && CZwName(m_pRecvSock->GetLocap(), 8).Stripped() == locap.Stripped())
        return true;
    logPrintf("#DTP: packet for R%X of locap %s came from locap %s; dropped\n", receiver,
              locap.Stripped().c_str(), m_pRecvSock ? m_pRecvSock->GetLocap().c_str() : "?");
    return false;
}

// ---- OnReceived ----

int CZwDtpProtocol::OnReceivedPren(CZwDtpPacket::TPren* pren, unsigned localId) {
    unsigned char reason = pren->GetReason();
    uint32_t receiver = pren->GetReceiverId();
    if (logging(LOG_DEBUG)) {
        if (reason == 'S')
            logPrintf("#PREN message with LOGOFF for session R%X\n", receiver);
        else
            logPrintf("#PREN for session R%X; Reason '%c'\n", receiver, reason);
    }
    // Only the end of the session this request works for gives a result from the reason. The end
    // of another session is dealt with on the side and returns 0, so the reply loop reads on.
    if (receiver == localId) {
        int result = PrenResult(reason);
        // Emptied before GetCda, so nothing from an earlier program end is left in the member.
        m_lastCda.SetLength(0, 0);
        pren->GetCda(m_lastCda);
        Record* own = nullptr;
        if (m_sessionTable.Get(localId, &own, true, true) == 0 && own)
            own->SetProgramStartedState(false);
        // The record is given up before CloseSession is called for the same id; CloseOtherSession
        // keeps this order too.
        delete own;
        CloseSession(localId, false, true);
        return result;
    }
    CloseOtherSession(receiver);
    return 0;
}

// Used for a program end that arrives during another session's request and for one that arrives
// between requests. An unknown id is ignored without a result.
void CZwDtpProtocol::CloseOtherSession(unsigned receiver) {
    Record* other = nullptr;
    if (m_sessionTable.Get(receiver, &other, true, true) != 0 || !other) {
        delete other;
        return;
    }
    // The locap check needs the record while CloseSession takes only the id, so the answer is kept
    // in a variable across the delete. A packet from a different locap leaves the session open and
    // its started state unchanged.
    bool ours = FromSessionLocap(other, receiver);
    if (ours) other->SetProgramStartedState(false);
    delete other;
    if (ours) CloseSession(receiver, false, true);
}

// On a negative result *iface has already been released and set to null. On any other result,
// CommTransTerminated included, the caller still has to release it unless it is null. The record
// may be null; the changes to it are then left out.
int CZwDtpProtocol::OnReceived(CZwDtpPacket* packet, unsigned localId,
                               CZwDtpPacket::TPktInterface** iface, Record* record) {
    *iface = packet->QueryPacketInterface();
    CZwDtpPacket::TPktInterface* p = *iface;
    if (logging(LOG_DEBUG)) logPrintf("#DTP: '%s' was received in OnReceived\n", className(p));
    int result = 0;
    switch (p->GetType()) {
    case DTP_CLOSE:
        // The close is applied to localId; no receiver id is read from the packet.
        CloseSession(localId, true, true);
        result = CommTransTerminated;
        break;
    case DTP_ACCEPT: {
        auto* accept = static_cast<CZwDtpPacket::TAccept*>(p);
        if (accept->GetReceiverId() == localId) {
            if (logging(LOG_DEBUG))
                logPrintf("#DTP: adding DTP id L%X for my R%X\n", accept->GetSenderId(), localId);
            // The sender's id becomes the address for later packets: BuildMcso and SendHubTx put
            // it into what they send, and SendHubTx refuses to run while it is 0.
            if (record) record->SetDtpSessionId(accept->GetSenderId());
        } else {
            if (logging(LOG_WARN))
                logPrintf("DTP: ACCEPT mismatch - session R%X accepted instead of R%X\n",
                          accept->GetReceiverId(), localId);
            result = CommUnexpectedAccept;
        }
        break;
    }
    case DTP_REJECT: {
        auto* reject = static_cast<CZwDtpPacket::TReject*>(p);
        int reason = reject->GetReason();
        // For our own session the reason is only logged and the result is CommBadDtpReply. For
        // another receiver id it selects the result: 7 gives CommBadLocapZb, 10 gives
        // CommZatNotActive, and the rest give CommBadDtpReply again.
        if (reject->GetReceiverId() == localId) {
            if (logging(LOG_DEBUG)) logPrintf("#DTP: Reject R%X: Reason %d\n", localId, reason);
            result = CommBadDtpReply;
            break;
        }
        if (logging(LOG_DEBUG))
            logPrintf("#DTP: Reject R%X (not R%X): Reason %d\n", reject->GetReceiverId(), localId,
                      reason);
        if (reason == 7) {
            if (logging(LOG_DEBUG)) logPrintf("#Problem: Bad Locap Id sent to DTP\n");
            result = CommBadLocapZb;
        } else if (reason == 10) {
            if (logging(LOG_DEBUG)) logPrintf("#Problem: Not Active sent to DTP\n");
            result = CommZatNotActive;
        } else {
            if (reason == 2 && logging(LOG_DEBUG))
                logPrintf("#Problem: BadDtpReply: Bad Terminal Id sent to DTP\n");
            result = CommBadDtpReply;
        }
        break;
    }
    case DTP_PROK:
        if (record) record->SetProgramStartedState(true);
        break;
    case DTP_PREN:
        result = OnReceivedPren(static_cast<CZwDtpPacket::TPren*>(p), localId);
        break;
    case DTP_HELLODTP: {
        CZwName name(8);
        static_cast<CZwDtpPacket::THello*>(p)->GetLocap(name);
        // An empty target name accepts whatever locap the hello carries. Otherwise both names are
        // compared stripped, so padding cannot cause a mismatch.
        if (!m_strTargetLocap.empty() &&
            name.Stripped() != CZwName(m_strTargetLocap, 8).Stripped()) {
            logPrintf("#LOCAP Name mismatch\n");
            result = CommBadLocapZat;
        }
        break;
    }
    default:   // MSGO, MCSO, HubTX packets
        break;
    }
    if (result < 0) {
        // release takes a reference to a base-class pointer and clears only that copy, so *iface
        // has to be set to null separately.
        TBasePktInterface* b = *iface;
        release(b);
        *iface = nullptr;
        if (logging(LOG_TRACE)) logPrintf("#OnReceived returns status %d\n", result);
    }
    return result;
}

// ---- The reply loop ----

int CZwDtpProtocol::NextMessage(CZwSocketTransport* socket) {
    // A message already lying in m_pRecvPacket is used without a read, and m_pRecvSock keeps
    // naming the connection it came from. Only a fresh read sets it to this socket.
    if (m_bReplyPending) {
        m_bReplyPending = false;
    } else {
        int r = socket->ReadMessage(*m_pRecvPacket);
        if (r < 0) return r;
        m_pRecvSock = socket;
    }
    SetCurrentSocket(socket);
    return 0;
}

void CZwDtpProtocol::TakeWaitingMessage() {
    if (!m_bReplyPending) return;
    // The message arrived between requests and answers none of ours: a
    // program end closes its session, a screen is stored for its session,
    // anything else is dropped.
    m_bReplyPending = false;
    CZwDtpPacket::TPktInterface* iface = nullptr;
    TMcsInterface* mcs = nullptr;
    try {
        // OnWaitingMessage handles a program end as soon as it arrives and does not leave it
        // waiting, so a screen is the one type that needs work here.
        iface = m_pRecvPacket->QueryPacketInterface();
        if (iface->GetType() == DTP_MCSO) {
            uint32_t receiver = ReceiverOf(iface);
            mcs = static_cast<CZwDtpPacket::TMcso*>(iface)->QueryMcsInterface();
            StoreForOtherSession(mcs, receiver);
        } else {
            if (logging(LOG_DEBUG))
                logPrintf("#DTP: waiting '%s' packet dropped\n", className(iface));
        }
    } catch (CZwPktException* e) {
        // Exceptions stop here because the waiting message has nothing to do with the request
        // about to be sent: a broken one costs only itself.
        logPrintf("#DTP: waiting packet dropped, exception %d\n", e->GetErrorCode());
        delete e;
    } catch (...) {
        logPrintf("#DTP: waiting packet dropped\n");
    }
    // The MCS interface is released before the packet interface it was queried from, the same
    // order as in the reply loop.
    TBasePktInterface* m = mcs;
    release(m);
    TBasePktInterface* b = iface;
    release(b);
}

// The result says whether the session was found, not whether anything was stored: a packet from
// another locap or of an MCS type not handled below also returns true. ProcessInterface uses it
// only to choose a trace line.
bool CZwDtpProtocol::StoreForOtherSession(TMcsInterface* mcs, unsigned receiver) {
    Record* other = nullptr;
    if (m_sessionTable.Get(receiver, &other, true, true) != 0 || !other) {
        if (logging(LOG_DEBUG))
            logPrintf("#BadDtpReply:%d: Session R%X not found; Drop it\n", __LINE__, receiver);
        delete other;
        return false;
    }
    if (FromSessionLocap(other, receiver)) {
        if (logging(LOG_TRACE)) logPrintf("#DTP: processing MCSO for R%X\n", receiver);
        // Another session's screen never touches this request's buffers.
        CBuffer pib, screen;
        CZwFccMods fcc;
        std::string errorText;
        int selected = -1;
        char type = mcs->GetMcsType();
        try {
            if (type == 'O' || type == 'E' || type == 'V')
                StoreScreen(mcs, other, pib, screen, fcc, errorText, selected);
            else if (type == 'S')
                ConvertFormat(mcs);
        } catch (...) {
            // The record is a plain pointer, so it must be deleted here before the exception
            // travels on; the callers do not know of it.
            delete other;
            throw;
        }
    }
    delete other;
    return true;
}

// Takes over the request: it is released once SendMessage has returned, whether sending worked or
// not, so callers must not use it afterwards. The caller keeps the record.
int CZwDtpProtocol::ProcessInterface(TBasePktInterface* request, CZwSocketTransport* socket,
                                     unsigned localId, Record* record) {
    auto* req = static_cast<CZwDtpPacket::TPktInterface*>(request);
    if (logging(LOG_TRACE))
        logPrintf("#DTP: ProcessInterface %s reply=%s for R%X\n", className(req),
                  m_pRecvPacket->GetActualLength() > 0 ? "TRUE" : "FALSE", localId);
    // SendMessage puts the reply into m_pRecvPacket, where a message read ahead may still lie.
    // Sending first would overwrite it.
    TakeWaitingMessage();
    ExpectReply(socket);
    int result = socket->SendMessage(*request->GetBuffer(), *m_pRecvPacket, 1);
    request->ReleasePacketInterface();
    if (result < 0) return result;
    m_pRecvSock = socket;
    SetCurrentSocket(socket);

    CZwDtpPacket::TPktInterface* iface = nullptr;
    TMcsInterface* mcs = nullptr;
    // Interfaces in flight are released should anything throw.
    struct Guard {
        // The members are references, so the destructor sees what the loop last put into the two
        // variables and releases it on a plain return as well as on a throw. Code that takes an
        // interface over must therefore clear the variable, as KeepPending does.
        CZwDtpPacket::TPktInterface*& iface;
        TMcsInterface*& mcs;
        ~Guard() {
            TBasePktInterface* m = mcs;
            release(m);
            mcs = nullptr;
            TBasePktInterface* b = iface;
            release(b);
            iface = nullptr;
        }
    } guard{iface, mcs};

    // For example, a PROK, then an MCSO of type 'F' and then one of type 'O', both for localId:
    // the first two rounds read on, and the third breaks out with iface and mcs still set for the
    // code after the loop.
    for (;;) {
        result = OnReceived(m_pRecvPacket, localId, &iface, record);
        if (result < 0 || result == CommTransTerminated) {
            if (logging(LOG_TRACE))
                logPrintf("#%s:%d result not ok: %d\n", __FILE__, __LINE__, result);
            return result;
        }
        if (logging(LOG_TRACE)) logPrintf("#DTP: '%s' now processing ..\n", className(iface));
        int type = iface->GetType();
        bool readOn = false;
        if (type == DTP_PREN || type == DTP_PROK || type == DTP_MSGO ||
            result == CommUnexpectedAccept) {
            readOn = true;
        } else if (type == DTP_MCSO || type == DTP_HUBTXREAD || type == DTP_HUBTXSEND) {
            uint32_t receiver = ReceiverOf(iface);
            if (type == DTP_MCSO) {
                mcs = static_cast<CZwDtpPacket::TMcso*>(iface)->QueryMcsInterface();
                if (logging(LOG_TRACE))
                    logPrintf("#DTP: Now Processing MCSO Session R%X\n", receiver);
            }
            if (receiver == localId) {
                // Without this test the free message would end the exchange as an unknown MCS
                // type, and the screen that is still to come would be missed.
                if (mcs && mcs->GetMcsType() == 'F') {
                    if (logging(LOG_TRACE)) logPrintf("#DTP: ignore MCSO FREE\n");
                    readOn = true;
                }
            } else {
                if (logging(LOG_WARN))
                    logPrintf("#DTP: unexpected reply; Got %s session R%X, wanted R%X; %s\n",
                              className(iface), receiver, localId,
                              m_bReplyPending ? "Reply pending" : "Read next");
                bool found;
                if (type == DTP_MCSO) {
                    found = StoreForOtherSession(mcs, receiver);
                } else if ((found = SessionExists(m_sessionTable, receiver))) {
                    // A HubTX packet can only answer the session's own request.
                    if (logging(LOG_DEBUG)) logPrintf("#BadDtpReply: Type %s\n", className(iface));
                    // The refused packet must not count as a waiting message when the next request
                    // starts. Its interface is released by the guard.
                    m_bReplyPending = false;
                    return CommBadDtpReply;
                } else if (logging(LOG_DEBUG)) {
                    logPrintf("#BadDtpReply:%d: Session R%X not found; Drop it\n", __LINE__,
                              receiver);
                }
                if (logging(LOG_TRACE))
                    logPrintf(found ? "#DTP: wait for msg from R%X\n"
                                    : "#DTP: Now wait for msg from R%X\n",
                              localId);
                readOn = true;
            }
        }
        if (!readOn) break;
        // Both interfaces refer to the message in m_pRecvPacket, so they are given up before
        // NextMessage reads the next one over it.
        TBasePktInterface* m = mcs;
        release(m);
        mcs = nullptr;
        TBasePktInterface* b = iface;
        release(b);
        iface = nullptr;
        result = NextMessage(socket);
        if (result < 0) return result;
    }

    // Finish.
    result = 0;
    // mcs is set only for an MCSO, which is why it can be tested before the HubTX types. A packet
    // that no branch takes, such as a matching hello or the accept for this session, ends the
    // exchange with 0.
    int type = iface->GetType();
    if (mcs) {
        if (logging(LOG_TRACE)) logPrintf("#DTP: processing MCSO\n");
        result = ProcessMcsInterface(mcs, record);
    } else if (type == DTP_HUBTXREAD) {
        if (logging(LOG_TRACE)) logPrintf("#DTP: processing HUBTX Read\n");
        KeepPending(m_pPendingRead, iface, "#HBX: releasing old Read packet\n");
        return 0;
    } else if (type == DTP_HUBTXSEND) {
        if (logging(LOG_TRACE)) logPrintf("#DTP: processing HUBTX Send [%x]\n", localId);
        KeepPending(m_pPendingSend, iface, "#HBX: releasing old Send packet\n");
        return 0;
    } else if (logging(LOG_DEBUG)) {
        logPrintf("#DTP: '%s' packet is ignored\n", className(iface));
    }
    if (logging(LOG_TRACE)) logPrintf("#DTP: ProcessInterface return for R%X\n", localId);
    return result;
}

// ---- Screens and formats ----

int CZwDtpProtocol::StoreScreen(TMcsInterface* mcs, Record* record, CBuffer& pib, CBuffer& screen,
                                CZwFccMods& fcc, std::string& errorText, int& selected) {
    // The cast holds because both callers pass only the types 'O', 'E' and 'V'. Results go into
    // the caller's buffers: the protocol's members for the current session, local ones for another
    // session.
    auto* msgo = static_cast<TZatMsgo*>(mcs);
    char type = mcs->GetMcsType();
    unsigned ids[4];
    mcs->GetIds(ids);
    record->SetMcsIds(ids[0], ids[1], ids[2], ids[3]);
    if (logging(LOG_TRACE)) logPrintf("#Process ZATMSG%c\n", type);

    msgo->GetSnapShot(pib);
    record->SetPib(pib);
    msgo->GetMcsData(screen);
    msgo->GetFccMods(fcc.GetBuffer());
    errorText.clear();
    msgo->GetErrorText(errorText);

    // The selected field is the lower of the cursor index and the first field marked '*', and -1
    // means none. The mods hold two bytes per field, so a '*' at byte 7 gives 7 / 2 = field 3; it
    // replaces a cursor index of 5 but not one of 2. The search uses the mods as received, before
    // TranslateMods works on them.
    selected = -1;
    msgo->GetCursorModIndex(selected);
    const CBuffer& mods = fcc.GetBuffer();
    const void* star = mods.GetLength() > 0 ? memchr(mods.GetBuffer(), '*', mods.GetLength())
                                            : nullptr;
    if (star) {
        int field = static_cast<int>(static_cast<const char*>(star) - mods.GetBuffer()) / 2;
        if (selected < 0 || field < selected) selected = field;
    }
    fcc.TranslateMods();

    // The code below reads at fixed places: the screen's name at 0, a length word at 18 and the
    // record from 20. When this check refuses the data, the ids and the pib are already in the
    // session record, but its latest screen is still the old one.
    if (screen.GetLength() < 20) {
        logError("#DTP: BadDtpReply: incomplete MCS packet\n");
        return CommBadDtpReply;
    }
    // The word gives the length of the record after the 20 bytes in front. With a count of 100, a
    // buffer of 150 bytes is cut to 120; a shorter buffer stays as it is.
    uint16_t count = screen.GetWORD(18);
    if (screen.GetLength() > 20 + count) screen.SetLength(20 + count, 1);
    if (logging(LOG_DEBUG)) logPrintf("#DTP: MCS subpacket is %c\n", type);

    if (type == 'E') {
        if (logging(LOG_DEBUG)) logPrintf("#DTP: MSGE received, checking for high values\n");
        CBuffer latest;
        // The old data serves only if its first 8 bytes, the screen's name, equal those of the new
        // data. Otherwise it is emptied, and the loop below then puts blanks in place of 0xFF.
        if (record->GetLatestMcsData(latest) != 0 || latest.GetLength() < 20 ||
            memcmp(latest.GetBuffer(), screen.GetBuffer(), 8) != 0)
            latest.SetLength(0, 0);
        else
            latest.SetOffset(20);
        char* data = screen.GetBuffer() + 20;
        int n = screen.GetLength() - 20;
        if (n > 0 && memchr(data, 0xFF, static_cast<size_t>(n))) {
            if (logging(LOG_DEBUG)) logPrintf("#DTP: processing high values\n");
            // A byte 0xFF means that the host left this position unchanged. With 0xFF at positions
            // 1 and 2 and an old record "XY", position 1 becomes 'Y', while position 2 lies past
            // the old record and becomes a blank.
            for (int i = 0; i < n; ++i)
                if (static_cast<unsigned char>(data[i]) == 0xFF)
                    data[i] = i < latest.GetLength() ? latest.GetBuffer()[i] : ' ';
            if (logging(LOG_DEBUG)) logPrintf("#DTP: values retrieved from last MCS data\n");
        }
    }
    // Stored after the replacement, so that the next 'E' screen finds real values to copy and not
    // 0xFF again.
    record->SetLatestMcsData(screen);
    return 0;
}

// The definition is read from m_pRecvPacket at the offset that the interface reports, so this must
// run while the message is still in that packet.
int CZwDtpProtocol::ConvertFormat(TMcsInterface* mcs) {
    auto* fmt = static_cast<TZatScrFmt*>(mcs);
    std::string name;
    int offset = 0;
    unsigned short length = 0;
    // Both getters run before the test, so the trace line can show whatever they found. A length
    // of 0 is treated like a missing format.
    bool named = fmt->GetName(name);
    bool found = fmt->GetFormatOffset(offset, length);
    if (!named || !found || length == 0) {
        if (logging(LOG_TRACE))
            logPrintf("#Processing format %s failed: sLen %d, nOffset %d, sts %s\n", name.c_str(),
                      length, offset, found ? "TRUE" : "FALSE");
        return CommScreenFormatNotFound;
    }
    if (logging(LOG_TRACE)) logPrintf("#Process screen format %s received\n", name.c_str());
    // Exactly the definition's bytes: the reader can never run past them.
    CBuffer definition(m_pRecvPacket->DataAt(offset, length), length);
    int result = m_pConverter->Convert(definition);
    if (result != 0) logPrintf("#Problem converting screen %s; status %d\n", name.c_str(), result);
    return result;
}

int CZwDtpProtocol::ProcessMcsInterface(TMcsInterface* mcs, Record* record) {
    char type = mcs->GetMcsType();
    if (type == 'O' || type == 'E' || type == 'V') {
        // Done for screens only: a format that arrives leaves the buffers of the last screen as
        // they are.
        ResetBuffers();
        return StoreScreen(mcs, record, m_pib, m_lastMcsData, m_lastFccMods, m_strLastErrorText,
                           m_nSelectedField);
    }
    if (type == 'S') return ConvertFormat(mcs);
    if (logging(LOG_TRACE)) logPrintf("#Process unknown type '%c'\n", type);
    // A type not handled above is no error; the exchange ends as if it had succeeded.
    return 0;
}

// ---- SendMcso, GetScreenFormat ----

namespace {

// An MCSO for the session with an MCS interface of the given type, filled by
// fill with the session's MCS ids.  0 and the packet, or a negative Result.
int BuildMcso(const std::string& own, unsigned localId, Record* record, char type,
              const std::function<int(TMcsInterface*, const uint32_t*)>& fill,
              CZwDtpPacket::TMcso*& out) {
    // Stays null on each failing path, so the caller has nothing to release then. On success the
    // caller owns the packet.
    out = nullptr;
    auto* mcso = CZwDtpPacket::TMcso::CreatePacketInterface(own, localId,
                                                            record->GetDtpSessionId());
    if (!mcso) return NoMemory;
    TMcsInterface* mcs = nullptr;
    int filled = 0;
    try {
        mcs = mcso->CreateMcsInterface(type);
        // check only reports. If there is no interface, fill is skipped, filled stays 0 and the
        // function ends with InvalidParam.
        check(mcs != nullptr, __LINE__);
        uint32_t ids[4];
        record->GetMcsIds(ids[0], ids[1], ids[2], ids[3]);
        // fill reports success with a value other than 0, the reverse of the results used
        // elsewhere here.
        if (mcs) filled = fill(mcs, ids);
    } catch (...) {
        TBasePktInterface* m = mcs;
        release(m);
        mcso->ReleasePacketInterface();
        throw;
    }
    TBasePktInterface* m = mcs;
    release(m);
    if (!filled) {
        mcso->ReleasePacketInterface();
        return InvalidParam;
    }
    out = mcso;
    return 0;
}

}  // namespace

int CZwDtpProtocol::SendMcso(unsigned localId, CBuffer& screenData, char) {
    return Exchange(localId, true, [&](Record* record, TBasePktInterface*& request) -> int {
        // The pib that StoreScreen saved in the session's record replaces whatever an earlier
        // exchange left in the member, and it travels back to the host with the input.
        m_pib.SetLength(0, 0);
        record->GetPib(m_pib);
        CZwDtpPacket::TMcso* mcso = nullptr;
        int r = BuildMcso(m_strLocap, localId, record, 'I',
                          [&](TMcsInterface* mcs, const uint32_t* ids) {
                              return static_cast<TZatMsgi*>(mcs)->Init(m_pib, screenData, ids[0],
                                                                       ids[1], ids[2], ids[3]);
                          },
                          mcso);
        if (r < 0) return r;
        // Handed over only once it is completely built; on failure BuildMcso has already released
        // the packet.
        request = mcso;
        // Written when the exchange ends, unless the host's next screen
        // replaces it first (as it nearly always does).
        record->DeferLatestMcsData(screenData);
        if (logging(LOG_DEBUG)) logPrintf("DTP: Sending MCSO packet on session R%X\n", localId);
        return 0;
    });
}

// The request is an MCSO of type 'F' that carries the name. The definition comes back as type 'S',
// which ProcessMcsInterface gives to ConvertFormat.
int CZwDtpProtocol::GetScreenFormat(unsigned localId, const std::string& formatName) {
    return Exchange(localId, false, [&](Record* record, TBasePktInterface*& request) -> int {
        CZwDtpPacket::TMcso* mcso = nullptr;
        int r = BuildMcso(m_strLocap, localId, record, 'F',
                          [&](TMcsInterface* mcs, const uint32_t* ids) {
                              return static_cast<TZatScrFmt*>(mcs)->Init(
                                  CZwName(formatName, 8), ids[0], ids[1], ids[2], ids[3]);
                          },
                          mcso);
        if (r < 0) return r;
        request = mcso;
        if (logging(LOG_DEBUG))
            logPrintf("#DTP: Sending MCSO (screen format) request on session R%X\n", localId);
        return 0;
    });
}

// Puts the record of the session's latest screen behind the first 20 bytes that screenData already
// has; those bytes are kept, and whatever followed them is dropped.
int CZwDtpProtocol::LoadLastMcsData(unsigned localId, CBuffer& screenData, uint16_t length) {
    Record* record = nullptr;
    return guarded(record, [&]() -> int {
        int r = m_sessionTable.Get(localId, &record, true, true);
        if (r < 0) return r;
        if (!record) return CommGeneric;
        CBuffer work;
        r = record->GetLatestMcsData(work);
        if (r < 0) return r;
        // Skips the 20 bytes in front of the stored record, or everything when less is stored.
        // With length 80 the caller's 20 bytes are followed by 80 of the record, 100 in all.
        work.SetOffset(work.GetLength() < 20 ? work.GetLength() : 20);
        work.SetLength(length, 1);
        screenData.SetLength(screenData.GetLength() < 20 ? screenData.GetLength() : 20, 1);
        screenData += work;
        return 0;
    });
}

// ---- Between requests ----

int CZwDtpProtocol::IsMsgAvail(int fd, int waitMs) {
    // A negative fd means the current connection. An fd that belongs to none of the sockets gives
    // 0, the same answer as no message.
    CZwSocketTransport* socket = GetCurrentSocket();
    if (fd >= 0) {
        socket = nullptr;
        for (auto& entry : m_sockets)
            if (entry.second->GetSocket() == fd) socket = entry.second;
    }
    return socket ? TakeInMessage(socket, waitMs, 0) : 0;
}

// Bytes already read into a transport's buffer no longer make its descriptor readable, so a wait
// on descriptors alone would miss them. This names a connected socket with such input, or returns
// -1.
int CZwDtpProtocol::BufferedInputSocket() const {
    for (const auto& entry : m_sockets)
        if (entry.second->IsConnected() && entry.second->HasBufferedInput())
            return entry.second->GetSocket();
    return -1;
}

// Returns 1 while a message waits in m_pRecvPacket. It returns 0 when there is none, when the
// message was dealt with on arrival and when the connection was lost.
int CZwDtpProtocol::TakeInMessage(CZwSocketTransport* socket, int waitMs, unsigned busyId) {
    // Input that is the connection's end (or a connection already found
    // dead) is taken in too: left alone, it would wake the request loop
    // again and again.
    int polled;
    // With cm_nReceivedOnly only input already in the buffer counts, and the socket is not polled.
    // When a message is already waiting the poll time is 0, because the caller can be told of that
    // message at once.
    if (!socket->IsConnected())
        polled = CommDisconnected;
    else if (waitMs == cm_nReceivedOnly)
        polled = socket->HasBufferedInput() ? CZwSocketTransport::cm_nPollInput
                                            : CZwSocketTransport::cm_nPollTimeout;
    else
        polled = socket->Poll(m_bReplyPending ? 0 : waitMs);
    bool nothing = polled == CZwSocketTransport::cm_nPollTimeout || polled == 1;
    if (m_bReplyPending) {
        if (nothing) return 1;   // never read over a waiting message
        TakeWaitingMessage();    // more has come: the waiting one is handled first
    }
    if (nothing) return 0;
    if (polled == CZwSocketTransport::cm_nPollInput) {
        ExpectReply(socket);   // a message begun must not keep the worker forever
        if (socket->ReadMessage(*m_pRecvPacket) == 0) return OnWaitingMessage(socket);
    }
    // Reached when the socket was not connected, when the poll ended in anything but input or
    // nothing, and when reading the message failed.
    ConnectionLost(socket, busyId);
    return 0;
}

int CZwDtpProtocol::OnWaitingMessage(CZwSocketTransport* socket) {
    // Set before the message is looked at, because CloseOtherSession compares this connection's
    // locap with the session's.
    m_pRecvSock = socket;
    SetCurrentSocket(socket);
    CZwDtpPacket::TPktInterface* iface = nullptr;
    try {
        iface = m_pRecvPacket->QueryPacketInterface();
    } catch (CZwPktException* e) {
        logPrintf("#DTP: waiting packet dropped, exception %d\n", e->GetErrorCode());
        delete e;
        return 0;
    }
    if (iface->GetType() == DTP_PREN) {
        auto* pren = static_cast<CZwDtpPacket::TPren*>(iface);
        // The values start at 0 and keep that if reading them throws; the blank-or-below branch
        // further down then also keeps an unprintable reason out of the trace.
        unsigned char reason = 0;
        uint32_t receiver = 0;
        try {
            reason = pren->GetReason();
            receiver = pren->GetReceiverId();
        } catch (CZwPktException* e) {
            delete e;
        }
        iface->ReleasePacketInterface();
        if (reason == 'S') {
            if (logging(LOG_DEBUG))
                logPrintf("#PREN message with LOGOFF for session R%X\n", receiver);
        } else if (reason <= 32) {
            if (logging(LOG_TRACE)) logPrintf("#PREN message for session R%X\n", receiver);
        } else if (logging(LOG_TRACE)) {
            logPrintf("#PREN message reason '%c' for session R%X\n", reason, receiver);
        }
        // Between requests no session counts as our own, so the reason only chooses a log line and
        // gives no result. The receiver id was read before the interface was released.
        CloseOtherSession(receiver);
        m_bReplyPending = false;
        return 0;
    }
    // Only the bytes in m_pRecvPacket are kept. TakeWaitingMessage queries a new interface from
    // them later, so this one need not live on.
    iface->ReleasePacketInterface();
    m_bReplyPending = true;
    return 1;
}
