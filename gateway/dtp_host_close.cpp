// DTP protocol engine: closing sessions at their hosts.  The cleaner
// closes expired sessions, a worker the sessions whose connection was
// dropped; both may need new connections, and a host that does not answer
// must hold up neither the other hosts' sessions nor the process for longer
// than the reply bound.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "ZwConfigParser.h"
#include "ZwDtpProtocol.h"
#include "common/log.h"
#include "dtp_protocol_internal.h"

using dtpproto::logging;

typedef CZwSessionTable::Record Record;

void CZwDtpProtocol::CloseAtHosts(const std::vector<unsigned>& ids, const CZwLocapTable* locaps,
                                  const Due_t& due) {
    // First what needs no new connection; the rest by LOCAP.
    std::map<std::string, std::vector<unsigned>> waiting;
    for (unsigned id : ids) {
        std::string locap;
        if (!CloseAtHost(id, locaps, due, locap)) waiting[locap].push_back(id);
    }
    if (waiting.empty()) return;
    std::vector<std::string> names;
    for (const auto& entry : waiting) names.push_back(entry.first);
    // Sessions not closed, with their LOCAP and why.
    std::vector<std::pair<unsigned, std::pair<std::string, int>>> unreached;
    std::map<std::string, int> missed =
        OpenConnections(names, locaps, [&](const std::string& name) {
            std::string again;
            for (unsigned id : waiting[name])
                if (!CloseAtHost(id, locaps, due, again))   // the connection went again
                    unreached.push_back({id, {name, CommDisconnected}});
        });
    for (const auto& entry : missed)
        for (unsigned id : waiting[entry.first]) unreached.push_back({id, entry});
    for (const auto& u : unreached) {
        // Only a session still due is freed: another process may have
        // taken it up meanwhile.
        Record* record = nullptr;
        dtpproto::guarded(record, [&]() -> int {
            if (m_sessionTable.Get(u.first, &record, false, false) == 0 && record &&
                record->IsLockSuccessful() && due(record))
                FreeUnreached(record, u.second.first, u.second.second);
            return 0;
        });
    }
}

bool CZwDtpProtocol::CloseAtHost(unsigned localId, const CZwLocapTable* locaps, const Due_t& due,
                                 std::string& locap) {
    Record* record = nullptr;
    bool done = true;
    try {
        done = CloseAtHostInner(localId, locaps, due, locap, record);
    } catch (CZwPktException* e) {
        logError("#Cleaner: DTP packet exception %d\n", e->GetErrorCode());
        delete e;
    } catch (const CZwSessionTable::Exception& e) {
        logError("#Cleaner: Session Table exception %d\n", e.GetResult());
    } catch (...) {
    }
    delete record;
    return done;
}

bool CZwDtpProtocol::CloseAtHostInner(unsigned localId, const CZwLocapTable* locaps,
                                      const Due_t& due, std::string& locap, Record*& record) {
    if (m_sessionTable.Get(localId, &record, false, false) != 0 || !record) {
        if (logging(LOG_TRACE)) logPrintf("#Cleaner DTP: Not OK GET R%X record\n", localId);
        delete record;
        record = nullptr;
        return true;
    }
    if (!record->IsLockSuccessful()) {
        if (logging(LOG_TRACE)) logPrintf("#Cleaner DTP: record R%X unable to lock\n", localId);
        return true;
    }
    if (logging(LOG_TRACE)) logPrintf("#Cleaner DTP: record R%X locked\n", localId);
    if (!due(record)) return true;
    CZwName name(8);
    record->GetLocap(name);
    locap = name.Stripped();
    const CZwLocapInfo* info = nullptr;
    if (!locap.empty()) {
        if (logging(LOG_TRACE)) logPrintf("#Cleaner DTP: open locap %s\n", locap.c_str());
        info = locaps ? locaps->Find(locap) : nullptr;
    }
    if (!info) {
        // Nobody to tell: the entry goes locally.
        record->Remove();
        return true;
    }
    if (!GetTransport(name)) return false;
    uint32_t accessed = record->GetLastAccessed();
    delete record;
    record = nullptr;
    unsigned id = localId;
    // The session exists and its LOCAP has a connection: nothing is sent
    // here, unless that connection turns out to have ended meanwhile.
    int r = OpenSession(locap, info->m_strAddress, static_cast<unsigned short>(info->m_nPort), id,
                        false, 0);
    if (r != 0) return true;
    r = CloseSession(localId, false, false);
    if (r >= 0) return true;
    if (logging(LOG_WARN))
        logPrintf("Cleaner DTP: first close failed with error %d, next attempt should fix it.\n", r);
    // Still expired at the next pass.
    if (m_sessionTable.Get(localId, &record, false, false) == 0 && record &&
        record->IsLockSuccessful())
        record->SetLastAccessed(accessed);
    return true;
}

std::map<std::string, int> CZwDtpProtocol::OpenConnections(
    const std::vector<std::string>& names, const CZwLocapTable* locaps,
    const std::function<void(const std::string&)>& ready) {
    struct Opening {
        std::string name;
        CZwSocketTransport* socket;
        bool connected;   // greeting: waiting for the server's HELLO
    };
    std::vector<Opening> opening;
    std::map<std::string, int> missed;
    auto drop = [&](Opening& o, int why) {
        o.socket->Close();
        delete o.socket;
        o.socket = nullptr;
        missed[o.name] = why;
    };
    for (const std::string& name : names) {
        const CZwLocapInfo* info = locaps ? locaps->Find(name) : nullptr;
        if (!info) {
            missed[name] = CommBadLocapZat;
            continue;
        }
        if (logging(LOG_TRACE)) logPrintf("#DTP: creating new socket for locap %s\n", name.c_str());
        Opening o = {name, new CZwSocketTransport(name), false};
        ExpectReply(o.socket);   // the connect and the server's HELLO together
        int r = o.socket->BeginCreate(info->m_strAddress, static_cast<unsigned short>(info->m_nPort));
        o.connected = r == 0;
        if (r < 0)
            drop(o, r);
        else
            opening.push_back(o);
    }
    // All were given the same deadline.
    while (!opening.empty()) {
        int left = opening.front().socket->MsLeft();
        if (left == 0) break;
        std::vector<pollfd> fds;
        for (const Opening& o : opening)
            fds.push_back({o.socket->GetSocket(), static_cast<short>(o.connected ? POLLIN : POLLOUT), 0});
        int n = poll(fds.data(), fds.size(), left);
        if (n < 0 && errno != EINTR) break;
        for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
            Opening& o = opening[i];
            if (fds[i].revents == 0) continue;
            if (!o.connected) {
                int r = o.socket->CompleteCreate();
                if (r < 0)
                    drop(o, r);
                else
                    o.connected = true;
                continue;
            }
            // The server's greeting has come (or the connection ended): the
            // HELLO is read, checked against the LOCAP, and answered.
            m_strTargetLocap = o.name;
            Record* none = nullptr;
            int r = dtpproto::guarded(none, [&]() { return Greet(o.socket, 0, nullptr); });
            m_strTargetLocap.clear();
            if (r < 0) {
                drop(o, r);
                continue;
            }
            CZwName key(o.name, 8);
            ForgetTransport(key);
            m_sockets[key] = o.socket;
            o.socket = nullptr;
            ready(o.name);
        }
        opening.erase(std::remove_if(opening.begin(), opening.end(),
                                     [](const Opening& o) { return o.socket == nullptr; }),
                      opening.end());
    }
    for (Opening& o : opening) {
        logPrintf("#DTP: no connection to locap %s within %d ms\n", o.name.c_str(), m_nReplyWaitMs);
        drop(o, ZatTimeout);
    }
    return missed;
}
