// The session cleaner process: one per session table.  It wakes at a fixed
// interval, closes sessions that have been idle too long at their session
// server, and ends once the table has been removed.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <list>

#include "ZwConfigParser.h"
#include "ZwDtpProtocol.h"
#include "common/log.h"
#include "dtp_protocol_internal.h"

using dtpproto::logging;

typedef CZwSessionTable::Record Record;

int CZwDtpProtocol::RunCleanerLoop(int instanceTimeout, int systemTimeout, CZwLocapTable* locaps,
                                   const CZwFileStamp& configTime, std::string configPath) {
    // The cleaner itself comes back here after reloading a changed
    // configuration: it still holds the cleaner byte and goes on cleaning.
    // Handing over to a forked successor would leave it behind as a worker
    // that no supervisor keeps, one more with every change.
    if (m_pCleaner) return CleanerPasses(instanceTimeout, systemTimeout, locaps, configTime, configPath);
    if (m_sessionTable.CheckCleanerProcessRunning() != SessTblNoCleanerProcess) return 1;
    // Sessions are kept even when no other process of the table is alive (a
    // cleaner handing over after the last worker ended, a restart): freeing
    // them here would leave them open at their hosts.  Any worker can go on
    // serving them, and the new cleaner closes the idle ones at their hosts.
    signal(SIGCHLD, SIG_IGN);
    logForceFlush();
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid != 0) return 1;   // the worker, also when the fork failed

    // The cleaner must never answer on its parent's host connections, and it
    // keeps no hold on its starter's output: a script that runs "-reconf"
    // would otherwise wait for the cleaner's end.
    ForgetTransports();
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    return CleanerLoop(instanceTimeout, systemTimeout, locaps, configTime, configPath);
}

bool CZwDtpProtocol::IsCleanerMissing() {
    // Asked at most once a second: a killed cleaner is replaced soon enough,
    // and the question costs a system call.
    static time_t asked = 0;
    time_t now = time(nullptr);
    if (!m_bTableInitialized || now == asked) return false;
    asked = now;
    return m_sessionTable.CheckCleanerProcessRunning() == SessTblNoCleanerProcess;
}

int CZwDtpProtocol::CleanerLoop(int instanceTimeout, int systemTimeout, CZwLocapTable* locaps,
                                const CZwFileStamp& configTime, const std::string& configPath) {
    logReOpen();
    logOptions("P");   // lines of this process carry its own pid, not its starter's
    if (logging(LOG_DEBUG))
        logPrintf("#Cleaner process started, P%d; timeout %d; expiry %d\n",
                  static_cast<int>(getpid()), instanceTimeout, systemTimeout);
    // Only the process that holds the cleaner byte is the cleaner; the
    // loser of a start race ends at once.
    m_pCleaner.reset(new CZwSessionTable::Cleaner(&m_sessionTable));
    if (!m_pCleaner->IsCleaner()) return EndCleaner();
    m_sessionTable.SetCleanerPid();
    return CleanerPasses(instanceTimeout, systemTimeout, locaps, configTime, configPath);
}

int CZwDtpProtocol::CleanerPasses(int instanceTimeout, int systemTimeout, CZwLocapTable* locaps,
                                  const CZwFileStamp& configTime, const std::string& configPath) {
    if (systemTimeout < instanceTimeout) {
        systemTimeout = instanceTimeout + 240;
        if (logging(LOG_DEBUG))
            logPrintf("#Cleaner Adjusted values: timeout %d; expiry %d\n", instanceTimeout,
                      systemTimeout);
    }
    CZwSessionTable::Cleaner& cleaner = *m_pCleaner;
    cleaner.SetRecordTimeout(instanceTimeout > 0 ? static_cast<unsigned>(instanceTimeout) : 0);
    cleaner.SetTableTimeout(systemTimeout > 0 ? static_cast<unsigned>(systemTimeout) : 0);
    CZwFileStamp noted = CZwFileStamp::Of(configPath.c_str());
    int interval = instanceTimeout / 3 < 1 ? 1 : instanceTimeout / 3;
    std::list<int> expired;
    for (long wake = 0;; ++wake) {
        sleep(static_cast<unsigned>(interval));
        // The cleaner byte stays held while the caller reloads.
        if (CZwFileStamp::Of(configPath.c_str()) != noted || !IsReconfigured(configTime)) return 2;
        if (wake % 25 == 0 && logging(LOG_TRACE))
            logPrintf("#Cleaner DTP: wake up and check state\n");
        int r = cleaner.Run(expired);
        for (int id : expired) {
            if (logging(LOG_DEBUG))
                logPrintf("#Cleaner DTP: closing killed session R%X\n", static_cast<unsigned>(id));
            CloseExpiredSession(instanceTimeout, static_cast<unsigned>(id), locaps);
        }
        expired.clear();
        if (r == SessTblStopCleanerProcess) return EndCleaner();
    }
}

int CZwDtpProtocol::EndCleaner() {
    m_pCleaner.reset();
    if (logging(LOG_DEBUG)) logPrintf("#Cleaner DTP: terminating now");
    return 0;
}

void CZwDtpProtocol::CloseExpiredSession(int timeout, unsigned localId, CZwLocapTable* locaps) {
    if (localId == 0) return;
    Record* record = nullptr;
    try {
        CloseExpiredInner(timeout, localId, locaps, record);
    } catch (CZwPktException* e) {
        logError("#Cleaner: DTP packet exception %d\n", e->GetErrorCode());
        delete e;
    } catch (const CZwSessionTable::Exception& e) {
        logError("#Cleaner: Session Table exception %d\n", e.GetResult());
    } catch (...) {
    }
    delete record;
}

void CZwDtpProtocol::CloseExpiredInner(int timeout, unsigned localId, CZwLocapTable* locaps,
                                       Record*& record) {
    if (m_sessionTable.Get(localId, &record, false, false) != 0 || !record) {
        if (logging(LOG_TRACE)) logPrintf("#Cleaner DTP: Not OK GET R%X record\n", localId);
        delete record;
        record = nullptr;
        return;
    }
    if (!record->IsLockSuccessful()) {
        if (logging(LOG_TRACE)) logPrintf("#Cleaner DTP: record R%X unable to lock\n", localId);
        return;
    }
    if (logging(LOG_TRACE)) logPrintf("#Cleaner DTP: record R%X locked\n", localId);
    uint32_t accessed = record->GetLastAccessed();
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    if (timeout < 0 || ZwIdleSeconds(now, accessed) <= static_cast<uint32_t>(timeout)) return;
    if (logging(LOG_TRACE)) logPrintf("#Cleaner DTP: record still expired\n");
    CZwName name(8);
    record->GetLocap(name);
    std::string locap = name.Stripped();
    const CZwLocapInfo* info = nullptr;
    if (!locap.empty()) {
        if (logging(LOG_TRACE)) logPrintf("#Cleaner DTP: open locap %s\n", locap.c_str());
        info = locaps ? locaps->Find(locap) : nullptr;
    }
    if (!info) {
        // Nobody to tell: the entry goes locally.
        record->Remove();
        return;
    }
    delete record;
    record = nullptr;
    unsigned id = localId;
    int r = OpenSession(locap, info->m_strAddress, static_cast<unsigned short>(info->m_nPort), id,
                        false, 0);
    if (r != 0) return;
    r = CloseSession(localId, false, false);
    if (r >= 0) return;
    if (logging(LOG_WARN))
        logPrintf("Cleaner DTP: first close failed with error %d, next attempt should fix it.\n", r);
    if (m_sessionTable.Get(localId, &record, false, false) == 0 && record &&
        record->IsLockSuccessful())
        record->SetLastAccessed(accessed);
}
