// The session cleaner process: one per session table.  It wakes at a fixed
// interval, closes sessions that have been idle too long at their session
// server, and ends once the table has been removed.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <list>
#include <vector>

#include "ZwConfigParser.h"
#include "ZwDtpProtocol.h"
#include "common/log.h"
#include "dtp_protocol_internal.h"

using dtpproto::logging;

typedef CZwSessionTable::Record Record;

namespace {

// Whether a listed session, found again under its lock, is still expired:
// idle for more than timeout seconds.
std::function<bool(Record*)> StillExpired(int timeout) {
    return [timeout](Record* record) {
        uint32_t now = static_cast<uint32_t>(time(nullptr));
        if (timeout < 0 ||
            ZwIdleSeconds(now, record->GetLastAccessed()) <= static_cast<uint32_t>(timeout))
            return false;
        if (logging(LOG_TRACE)) logPrintf("#Cleaner DTP: record still expired\n");
        return true;
    };
}

}  // namespace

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

    // The cleaner must never answer on its parent's host connections.
    ForgetTransports();
    LetGoOfDescriptors();
    return CleanerLoop(instanceTimeout, systemTimeout, locaps, configTime, configPath);
}

void CZwDtpProtocol::LetGoOfDescriptors() {
    // The FastCGI listener (descriptor 0) above all: held by the cleaner, a
    // stopped pool would keep its socket, requests would queue on it for
    // nobody, and the pool could not be started again on it.  Nor does the
    // cleaner hold its starter's output: a script that runs "-reconf" would
    // wait for the cleaner's end.  Kept: standard error (the log, where the
    // worker sent it), the log itself and the table's lock file.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        if (null > STDERR_FILENO) close(null);
    }
    std::vector<int> keep = {STDERR_FILENO, m_sessionTable.GetLockingFileDescriptor()};
    if (FILE* log = logGetFILE()) keep.push_back(fileno(log));
    keep.push_back(INT_MAX);
    std::sort(keep.begin(), keep.end());
    int from = STDERR_FILENO + 1;
    for (int fd : keep) {
        if (fd < from) continue;
        // Every descriptor from `from` up to the next one kept.
        unsigned last = fd == INT_MAX ? ~0U : static_cast<unsigned>(fd - 1);
        if (fd > from && close_range(static_cast<unsigned>(from), last, 0) != 0)
            for (int other = from; other < fd && other < 65536; ++other) close(other);
        from = fd == INT_MAX ? fd : fd + 1;
    }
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
    // A change of the file since the configuration in force was read
    // (configTime: the file's stamp then) ends the passes. A stamp read here
    // instead would hide a change made while this cleaner started.
    const CZwFileStamp& noted = configTime;
    int interval = instanceTimeout / 3 < 1 ? 1 : instanceTimeout / 3;
    std::list<int> expired;
    for (long wake = 0;; ++wake) {
        sleep(static_cast<unsigned>(interval));
        // The cleaner byte stays held while the caller reloads.
        if (CZwFileStamp::Of(configPath.c_str()) != noted || !IsReconfigured(configTime)) return 2;
        if (wake % 25 == 0 && logging(LOG_TRACE))
            logPrintf("#Cleaner DTP: wake up and check state\n");
        int r = cleaner.Run(expired);
        std::vector<unsigned> ids;
        for (int id : expired) {
            if (logging(LOG_DEBUG))
                logPrintf("#Cleaner DTP: closing killed session R%X\n", static_cast<unsigned>(id));
            if (id != 0) ids.push_back(static_cast<unsigned>(id));
        }
        expired.clear();
        // All at once: a host that does not answer holds up no other's sessions.
        CloseAtHosts(ids, locaps, StillExpired(instanceTimeout));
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
    CloseAtHosts({localId}, locaps, StillExpired(timeout));
}
