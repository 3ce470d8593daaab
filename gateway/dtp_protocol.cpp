// DTP protocol engine: the object, session identities, opening and closing
// sessions, starting programs, and the frame every exchange shares.
#include "ZwDtpProtocol.h"

#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdio>

#include "ZwConfigParser.h"
#include "ZwMCSConverter.h"
#include "common/log.h"
#include "common/numstore.h"
#include "dtp_protocol_internal.h"
#include "zpage/zpage.h"

using dtpproto::className;
using dtpproto::guarded;
using dtpproto::logging;
using dtpproto::release;

typedef CZwSessionTable::Record Record;

namespace {

// The current socket: the transport the last exchange read from.
CZwSocketTransport* m_pSock = nullptr;

}  // namespace

namespace dtpproto {

void check(bool ok, int line) {
    if (!ok) logPrintf("%s Line %d Something asserted\n", "DtpProtocol", line);
}

}  // namespace dtpproto

CZwSocketTransport* CZwDtpProtocol::GetCurrentSocket() { return m_pSock; }

void CZwDtpProtocol::SetCurrentSocket(CZwSocketTransport* socket) { m_pSock = socket; }

bool CZwDtpProtocol::LocapLess::operator()(const CZwName& a, const CZwName& b) const {
    return a.Stripped() < b.Stripped();
}

CZwDtpProtocol::CZwDtpProtocol()
    : m_pConverter(new CZwMCSConverter), m_pRecvPacket(new CZwDtpPacket), m_nSelectedField(-1),
      m_bTableInitialized(false), m_pPendingRead(nullptr), m_pPendingSend(nullptr),
      m_bReplyPending(false), m_pRecvSock(nullptr) {
    m_pRecvPacket->AddRef();
}

CZwDtpProtocol::~CZwDtpProtocol() {
    for (auto& entry : m_sockets) {
        entry.second->Close();
        delete entry.second;
    }
    m_sockets.clear();
    ResetBuffers();
    m_pSock = nullptr;
    m_pRecvSock = nullptr;
    m_bReplyPending = false;
    m_pRecvPacket->Release();
}

int CZwDtpProtocol::Init(const std::string& cacheStore, int pidPoolLow, int pidPoolHigh,
                         int maxSessions, int level) {
    m_pConverter->SetOutputDirectory(cacheStore);
    m_pConverter->SetFccModsStyle(level);
    if (!m_bTableInitialized) {
        int r = m_sessionTable.Init(maxSessions, pidPoolLow, pidPoolHigh);
        if (r < 0) return r;
        m_bTableInitialized = true;
    }
    // The registry lists the processes that serve sessions; the cleaner
    // reloading its configuration is not one of them.
    if (m_pCleaner) return 0;
    return m_sessionTable.RegisterProcessID(getpid());
}

void CZwDtpProtocol::SetInstanceTimeout(int seconds) {
    // Well below the instance time-out, after which the cleaner kills a
    // process that still holds the session's entry.
    long long ms = (seconds > 0 ? seconds : 120) * 500LL;
    m_nReplyWaitMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    // A request for a session that a stuck worker holds waits as long.
    m_sessionTable.SetEntryLockWait(m_nReplyWaitMs);
}

void CZwDtpProtocol::ExpectReply(CZwSocketTransport* socket) {
    socket->SetDeadline(m_nReplyWaitMs);
}

int CZwDtpProtocol::Exit() {
    ReleaseSessionHold();
    ResetBuffers();
    m_pSock = nullptr;
    if (!m_bTableInitialized) return 1;
    return m_sessionTable.UnregisterProcessID(getpid());
}

void CZwDtpProtocol::ReleasePending() {
    if (m_pPendingRead) {
        if (logging(LOG_DEBUG))
            logPrintf("#DTP: pending HubTX read for R%X dropped\n", m_pPendingRead->GetReceiverId());
        m_pPendingRead->ReleasePacketInterface();
        m_pPendingRead = nullptr;
    }
    if (m_pPendingSend) {
        m_pPendingSend->ReleasePacketInterface();
        m_pPendingSend = nullptr;
    }
}

void CZwDtpProtocol::ResetBuffers() {
    m_pib.SetLength(0, 0);
    if (m_lastMcsData.GetActualLength() > 4096) m_lastMcsData.SetOffset(-m_lastMcsData.GetOffset());
    m_lastMcsData.SetLength(0, 0);
    if (m_lastCda.GetActualLength() > 256) m_lastCda.SetOffset(-m_lastCda.GetOffset());
    m_lastCda.SetLength(0, 0);
    m_lastFccMods.Reset();
    // An end or error page must never show an earlier request's error text.
    m_strLastErrorText.clear();
    m_nSelectedField = -1;
    ReleasePending();
}

CZwSocketTransport* CZwDtpProtocol::GetTransport(const CZwName& locap) {
    auto it = m_sockets.find(locap);
    if (it == m_sockets.end()) return nullptr;
    if (it->second->IsConnected()) return it->second;
    // However the connection ended, nothing may be sent on it any more.
    ForgetTransport(locap);
    return nullptr;
}

int CZwDtpProtocol::IsSessionConnected(const CZwName& locap) {
    return GetTransport(locap) ? 0 : CommDisconnected;
}

bool CZwDtpProtocol::IsReconfigured(const CZwFileStamp& config) {
    if (!m_bTableInitialized) return true;
    return !m_sessionTable.PeekLastReconfiguredStamp().IsLaterThan(config);
}

void CZwDtpProtocol::ForgetTransport(const CZwName& locap) {
    auto it = m_sockets.find(locap);
    if (it == m_sockets.end()) return;
    CZwSocketTransport* t = it->second;
    m_sockets.erase(it);
    t->Close();
    if (m_pSock == t) m_pSock = nullptr;
    if (m_pRecvSock == t) m_pRecvSock = nullptr;
    delete t;
}

void CZwDtpProtocol::ConnectionLost(CZwSocketTransport* socket, unsigned busyId) {
    CZwName locap(socket->GetLocap(), 8);
    ForgetTransport(locap);
    int gone = m_bTableInitialized ? ForgetSessionsOf(locap, busyId) : 0;
    logPrintf("#DTP: connection to locap %s lost; %d session(s) gone with it\n",
              locap.Stripped().c_str(), gone);
}

int CZwDtpProtocol::ForgetSessionsOf(const CZwName& locap, unsigned busyId) {
    // The sessions whose last exchange went over the lost connection: of
    // its LOCAP and last served by this process.  A session that another
    // process holds is being served there and stays.  The others can no
    // longer be served; the host still has them.
    const uint32_t self = static_cast<uint32_t>(getpid());
    const std::string name = locap.Stripped();
    const unsigned char* entries = m_sessionTable.GetSessionTableAddress();
    int gone = 0;
    for (int i = 0; entries && i < m_sessionTable.GetNumberOfEntries(); ++i) {
        const unsigned char* e = entries + static_cast<size_t>(CZwSessionTable::cm_nEntrySize) * i;
        uint32_t id = static_cast<uint32_t>(mldintle(e + CZwSessionTable::E_LOCAL_ID));
        if (id == 0 || id == busyId ||
            static_cast<uint32_t>(mldintle(e + CZwSessionTable::E_LAST_PID)) != self)
            continue;
        Record* record = nullptr;
        guarded(record, [&]() -> int {
            if (m_sessionTable.Get(id, &record, false, false) != 0 || !record) return 0;
            CZwName stored(8);
            record->GetLocap(stored);
            if (record->GetLastPid() != self || stored.Stripped() != name) return 0;
            if (logging(LOG_DEBUG)) logPrintf("#DTP: session R%X gone with its connection\n", id);
            // Still open at the host: closed there on a new connection.
            if (!KeepForClosing(record)) record->Remove();
            ++gone;
            return 0;
        });
    }
    return gone;
}

void CZwDtpProtocol::ForgetTransports() {
    // A forked process must not speak on its parent's connections: close the
    // descriptors without sending anything.
    for (auto& entry : m_sockets) {
        int fd = entry.second->GetSocket();
        if (fd >= 0) {
            zPageDelPoll(fd);
            close(fd);
        }
        delete entry.second;
    }
    m_sockets.clear();
    m_pSock = nullptr;
    m_pRecvSock = nullptr;
    m_bReplyPending = false;
    ReleaseSessionHold();   // a forked child holds no locks
    if (m_pPendingRead) m_pPendingRead->ReleasePacketInterface();
    if (m_pPendingSend) m_pPendingSend->ReleasePacketInterface();
    m_pPendingRead = nullptr;
    m_pPendingSend = nullptr;
}

// ---- Session identities ----

void CZwDtpProtocol::ApplyPidPool(Record* record, int pidPoolValue, bool starting) {
    // A pool number from the browser is taken only when it lies in the pool
    // and no other open session carries it; otherwise the session keeps the
    // number its program started with.
    unsigned wanted = pidPoolValue >= 1 ? static_cast<unsigned>(pidPoolValue) : 0;
    unsigned pool = m_sessionTable.AssignPidPool(*record, wanted);
    if (pidPoolValue >= 1 && pool != wanted)
        logPrintf("#DTP: pid pool %d refused for R%X\n", pidPoolValue,
                  record->GetLocalSessionId());
    if (pool == 0 && starting) m_sessionTable.TellPoolExhausted();
}

unsigned CZwDtpProtocol::GetLocalSessionId(const std::string& guid, bool pidPool,
                                           int pidPoolValue) {
    m_nLookupFailure = SessTblInvalidSessId;
    if (guid.size() < 32) return 0;
    CZwSessionTable::Guid_t g;
    if (!CZwSessionTable::Guid_t::FromText(guid.c_str(), g)) return 0;
    Record* record = nullptr;
    unsigned id = 0;
    m_nFoundSession = 0;
    ReleaseSessionHold();
    guarded(record, [&]() -> int {
        int r = m_sessionTable.Get(g, &record, true, true);
        if (r == ZatTimeout) m_nLookupFailure = r;   // held by a stuck worker
        if (r != 0 || !record) return 0;
        // A session whose connection was dropped is being closed at its host.
        if (!record->IsOpen()) return 0;
        id = record->GetLocalSessionId();
        if (pidPool) ApplyPidPool(record, pidPoolValue, false);
        CZwName locap(8);
        record->GetLocap(locap);
        m_strFoundLocap = locap.Stripped();
        m_nFoundSession = id;
        // A second hold of the lock the record has: it outlives the record.
        m_pSessionHold.reset(new CZwSessionTable::Lock(
            &m_sessionTable, static_cast<int>(record->GetIndex()), 1, false));
        return 0;
    });
    return id;
}

void CZwDtpProtocol::GetSessionLocap(unsigned localId, std::string& out) {
    // A session keeps its LOCAP for life: the one GetLocalSessionId has
    // just seen needs no second look-up.
    if (localId != 0 && localId == m_nFoundSession) {
        out = m_strFoundLocap;
        return;
    }
    out.clear();
    Record* record = nullptr;
    guarded(record, [&]() -> int {
        if (m_sessionTable.Get(localId, &record, true, false) < 0 || !record) return 0;
        CZwName locap(8);
        record->GetLocap(locap);
        out = locap.Stripped();
        return 0;
    });
}

void CZwDtpProtocol::GetSessionId(unsigned localId, std::string& out) {
    // Asked for the page after the request's own exchange, which has just
    // stamped the entry and let go of its lock: read without taking it.
    CZwSessionTable::Guid_t g;
    out = m_sessionTable.FindGuid(localId, g) ? g.ToText() : std::string();
}

unsigned CZwDtpProtocol::GetPoolSessionId(unsigned pidPool) {
    if (pidPool == 0) return 0;
    Record* record = nullptr;
    unsigned id = 0;
    guarded(record, [&]() -> int {
        if (m_sessionTable.GetByPidPool(pidPool, &record, true, true) == 0 && record)
            id = record->GetLocalSessionId();
        return 0;
    });
    return id;
}

// ---- The frame ----

int CZwDtpProtocol::FetchForExchange(unsigned localId, bool needOpen, Record*& record,
                                     CZwSocketTransport*& socket) {
    int r = m_sessionTable.Get(localId, &record, true, true);
    if (r < 0) return r;
    if (!record) return CommGeneric;
    if ((needOpen && !record->IsOpen()) || record->GetDtpSessionId() == 0) return CommClosed;
    CZwName locap(8);
    record->GetLocap(locap);
    socket = GetTransport(locap);
    return socket ? 0 : CommDisconnected;
}

int CZwDtpProtocol::FinishExchange(int result, unsigned localId, bool exchanged) {
    // The request's exchange is over: other workers may have the session.
    ReleaseSessionHold();
    if (result < 0 && exchanged) SessionFailed(localId, result);
    return result;
}

void CZwDtpProtocol::SessionFailed(unsigned localId, int result) {
    m_strTargetLocap.clear();
    Record* record = nullptr;
    bool kept = false;
    guarded(record, [&]() -> int {
        if (m_sessionTable.Get(localId, &record, true, false) != 0 || !record) return 0;
        CZwName locap(8);
        record->GetLocap(locap);
        kept = !GetTransport(locap) && KeepForClosing(record);
        return 0;
    });
    if (!kept) CloseSession(localId, result == CommClosed, true);
}

bool CZwDtpProtocol::KeepForClosing(Record* record) {
    if (record->GetDtpSessionId() == 0) return false;
    unsigned id = record->GetLocalSessionId();
    CZwName locap(8);
    record->GetLocap(locap);
    // Not open: no browser's request finds it any more.
    record->SetOpenState(false);
    bool listed = false;
    for (unsigned d : m_dropped) listed = listed || d == id;
    if (!listed) m_dropped.push_back(id);
    logPrintf("#DTP: session R%X lost its connection to locap %s; closed on a new one\n", id,
              locap.Stripped().c_str());
    return true;
}

void CZwDtpProtocol::FreeUnreached(Record* record, const std::string& locap, int why) {
    if (record->GetDtpSessionId() != 0)
        logPrintf("#DTP: session R%X freed without CLOSE: locap %s not reached (%d)\n",
                  record->GetLocalSessionId(), locap.c_str(), why);
    record->Remove();
}

void CZwDtpProtocol::CloseDroppedSessions(const CZwLocapTable* locaps) {
    std::vector<unsigned> ids;
    ids.swap(m_dropped);
    CloseAtHosts(ids, locaps, [](Record* record) {
        // Served again meanwhile it cannot be (no lookup finds it): a
        // session that is open is another one in the same entry.
        return !record->IsOpen();
    });
}

// ---- OpenSession ----

int CZwDtpProtocol::OpenSession(const std::string& locap, const std::string& host,
                                unsigned short port, unsigned& sessionId, bool pidPool,
                                int pidPoolValue) {
    Record* record = nullptr;
    bool fetched = false;
    const bool existing = sessionId != 0;
    int result = guarded(record, [&]() -> int {
        return OpenSessionInner(locap, host, port, sessionId, pidPool, pidPoolValue, record,
                                fetched);
    });
    // A session-table exception carrying a notice is not a success here.
    if (result > 0 && result != CommTransTerminated) result = CommGeneric;
    if (result < 0) {
        m_strTargetLocap.clear();
        if (fetched && sessionId != 0) {
            // An existing session fails here only when its host was not
            // reached; a new one may have been accepted before it failed.
            if (existing)
                guarded(record, [&]() -> int {
                    if (m_sessionTable.Get(sessionId, &record, true, false) == 0 && record)
                        FreeUnreached(record, locap, result);
                    return 0;
                });
            else
                SessionFailed(sessionId, result);
        }
    }
    return result;
}

int CZwDtpProtocol::OpenSessionInner(const std::string& locap, const std::string& host,
                                     unsigned short port, unsigned& sessionId, bool pidPool,
                                     int pidPoolValue, Record*& record, bool& fetched) {
    // A message that waited since the last request is handled now, not lost.
    TakeWaitingMessage();
    bool isNew = sessionId == 0;
    if (logging(LOG_TRACE)) {
        if (isNew)
            logPrintf("#DTP: Open new session to locap %s\n", locap.c_str());
        else
            logPrintf("#DTP: Open session R%X to locap %s\n", sessionId, locap.c_str());
    }
    int r = m_sessionTable.Get(sessionId, &record, true, true);
    if (r < 0) return r;
    CZwName name(locap, 8);
    if (!record) {
        logPrintf("#DTP: OpenSession NULL record received!\n");
        return CommGeneric;
    }
    fetched = true;
    sessionId = record->GetLocalSessionId();
    if (pidPool) ApplyPidPool(record, pidPoolValue, isNew);
    // An existing session stays on the LOCAP it was opened on.
    CZwName stored(8);
    record->GetLocap(stored);
    if (isNew || stored.Stripped().empty()) {
        record->SetLocap(name);
    } else if (stored.Stripped() != name.Stripped()) {
        logPrintf("#DTP: session R%X belongs to locap %s, not %s\n", sessionId,
                  stored.Stripped().c_str(), name.Stripped().c_str());
        fetched = false;   // the session itself is fine: keep it
        return CommBadLocapZat;
    }
    if (pidPool && logging(LOG_TRACE))
        logPrintf("#DTP Session R%X has PIDPOOL %d\n", sessionId, record->GetSessionPidPool());
    m_strTargetLocap = locap;

    CZwSocketTransport* socket = GetTransport(name);
    if (socket) {
        // A message that arrived meanwhile, or the end of a connection, is
        // taken in now: on the current socket, and on the one about to be
        // used.  The session being opened stays whatever happened.
        bool current = socket == GetCurrentSocket();
        if (GetCurrentSocket()) TakeInMessage(GetCurrentSocket(), 10, sessionId);
        socket = GetTransport(name);
        if (socket && !current) TakeInMessage(socket, 0, sessionId);
        socket = GetTransport(name);
    }
    if (socket) {
        if (!isNew) return 0;
        if (logging(LOG_TRACE)) logPrintf("#DTP: found socket for locap %s\n", locap.c_str());
    } else {
        if (logging(LOG_TRACE))
            logPrintf("#DTP: creating new socket for locap %s\n", locap.c_str());
        socket = new CZwSocketTransport(locap);
        m_sockets[name] = socket;
        ExpectReply(socket);   // the connect and the server's HELLO together
        r = socket->Create(host, port);
        if (r < 0) {
            // No dead transport stays behind to fail later sessions.
            ForgetTransport(name);
            return r == CommDisconnected ? CommClosed : r;
        }
        // A connection whose greeting failed is never used for a session.
        try {
            r = Greet(socket, sessionId, record);
        } catch (...) {
            ForgetTransport(name);
            throw;
        }
        if (r < 0) {
            ForgetTransport(name);
            return r;
        }
    }
    if (isNew) {
        auto* open = CZwDtpPacket::TOpen::CreatePacketInterface(m_strLocap, sessionId, 0);
        if (!open) return NoMemory;
        if (logging(LOG_DEBUG)) {
            if (pidPool)
                logPrintf("#DTP: Sending OPEN packet for Session R%X PIDPOOL %d\n", sessionId,
                          record->GetSessionPidPool());
            else
                logPrintf("#DTP: Sending OPEN packet for Session R%X\n", sessionId);
        }
        r = ProcessInterface(open, socket, sessionId, record);
        if (r != 0 && logging(LOG_TRACE)) logPrintf("#Open result not ok: %d\n", r);
        if (r < 0) return r;
        if (record->GetDtpSessionId() == 0) {
            // No ACCEPT for this session came back.
            logPrintf("#DTP: no ACCEPT for session R%X\n", sessionId);
            return CommBadDtpReply;
        }
        record->SetOpenState(true);
    }
    m_strTargetLocap.clear();
    return 0;
}

int CZwDtpProtocol::Greet(CZwSocketTransport* socket, unsigned sessionId, Record* record) {
    // Within the deadline the connect was given.
    int r = socket->ReadMessage(*m_pRecvPacket);
    if (r < 0) return r;
    m_pRecvSock = socket;
    CZwDtpPacket::TPktInterface* iface = nullptr;
    r = OnReceived(m_pRecvPacket, sessionId, &iface, record);
    if (r < 0) return r;
    bool hello = iface && iface->GetType() == DTP_HELLODTP;
    if (!hello) {
        if (logging(LOG_DEBUG))
            logPrintf("#Problem: BadDtpReply: Got %s instead of HELLO\n",
                      iface ? className(iface) : "nothing");
        TBasePktInterface* b = iface;
        release(b);
        return CommBadDtpReply;
    }
    iface->ReleasePacketInterface();
    auto* ours = CZwDtpPacket::THello::CreatePacketInterface(m_strLocap, 0, 0);
    if (!ours) return NoMemory;
    if (logging(LOG_DEBUG))
        logPrintf("#DTP: Sending ZatrunHELLO packet for session R%X\n", sessionId);
    CBuffer none;
    r = socket->SendMessage(*ours->GetBuffer(), none, 0);
    ours->ReleasePacketInterface();
    return r;
}

// ---- CloseSession ----

int CZwDtpProtocol::CloseSession(unsigned localId, bool broken, bool remove) {
    Record* record = nullptr;
    m_strTargetLocap.clear();
    if (logging(LOG_DEBUG)) logPrintf("#DTP: close session R%X\n", localId);
    int result = 0;
    try {
        result = CloseSessionInner(localId, broken, remove, record);
    } catch (CZwPktException* e) {
        logError("#DTP: close session, invalid DTP packet\n");
        result = e->ErrorCode2Result();
        delete e;
    } catch (const CZwSessionTable::Exception& e) {
        logError("#DTP: close session, session table exception\n");
        result = e.GetResult();
    } catch (...) {
        logError("#DTP: close session, unexpected exception\n");
        result = CommGeneric;
    }
    delete record;
    return result;
}

int CZwDtpProtocol::CloseSessionInner(unsigned localId, bool broken, bool remove,
                                      Record*& record) {
    int r = m_sessionTable.Get(localId, &record, true, true);
    if (r < 0) return r;
    if (!record) return CommGeneric;
    CZwName locap(8);
    record->GetLocap(locap);
    CZwSocketTransport* socket = GetTransport(locap);
    int sent = 0;
    // Whatever the entry's open flag says: a session the host has accepted
    // (a DTP id) is closed there.
    if (socket && !broken && record->GetDtpSessionId() != 0) {
        if (logging(LOG_DEBUG)) logPrintf("#DTP: socket found for session R%X\n", localId);
        auto* close = CZwDtpPacket::TClose::CreatePacketInterface(m_strLocap, localId,
                                                                  record->GetDtpSessionId());
        if (!close) {
            sent = NoMemory;
        } else {
            if (logging(LOG_DEBUG))
                logPrintf("#DTP: Sending CLOSE packet for session R%X\n", localId);
            CBuffer none;
            sent = socket->SendMessage(*close->GetBuffer(), none, 0);
            close->ReleasePacketInterface();
        }
        if (sent < 0 && !remove) broken = true;
    }
    if (broken && socket) {
        if (logging(LOG_WARN)) logPrintf("DTP: broken socket, close with session R%X\n", localId);
        ForgetTransport(locap);
        m_pSock = nullptr;
    }
    if (sent >= 0 || remove) {
        if (logging(LOG_TRACE))
            logPrintf("#DTP: removing record from the session table for session R%X\n",
                      localId);
        record->Remove();
    }
    return sent;
}

// ---- StartProgram ----

int CZwDtpProtocol::Exchange(unsigned localId, bool needOpen, const Build_t& build,
                             bool logMissing) {
    Record* record = nullptr;
    bool exchanged = false;
    int result = guarded(record, [&]() -> int {
        CZwSocketTransport* socket = nullptr;
        int r = FetchForExchange(localId, needOpen, record, socket);
        if (r < 0) {
            if (logMissing && !record && logging(LOG_DEBUG))
                logPrintf("#Session R%X was not found\n", localId);
            return r;
        }
        TBasePktInterface* request = nullptr;
        r = build(record, request);
        if (r < 0) return r;
        exchanged = true;
        return ProcessInterface(request, socket, localId, record);
    });
    return FinishExchange(result, localId, exchanged);
}

int CZwDtpProtocol::StartProgram(unsigned localId, const std::string& transaction,
                                 const std::string* cda) {
    auto build = [&](Record* record, TBasePktInterface*& request) -> int {
        ResetBuffers();
        record->DeferLatestMcsData(m_lastMcsData);   // the first screen replaces it
        auto* prst = CZwDtpPacket::TPrst::CreatePacketInterface(m_strLocap, localId,
                                                                record->GetDtpSessionId());
        if (!prst) return NoMemory;
        request = prst;
        prst->SetUser(m_strUnixUserId, m_strUserId, 255, 255, 255, 17);
        prst->SetTransaction(transaction, cda);
        int pool = static_cast<int>(record->GetSessionPidPool());
        if (pool >= 1) {
            prst->SetPidValue(pool);
            zPagePutInt("pib.pidPoolValue", pool);
            if (logging(LOG_DEBUG))
                logPrintf("#DTP: Sending PRST packet on session R%X; PID #%d\n", localId, pool);
        } else if (logging(LOG_DEBUG)) {
            logPrintf("#DTP: Sending PRST packet on session R%X\n", localId);
        }
        return 0;
    };
    return Exchange(localId, true, build, true);
}
