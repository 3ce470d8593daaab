// The cleaner pass: lists idle sessions and removes an idle, empty table.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <ctime>

#include "ZwSessionTable.h"
#include "common/log.h"
#include "SessTableWords.h"

using sesstbl::Ld;
using sesstbl::Now;


CZwSessionTable::Cleaner::Cleaner(CZwSessionTable* table)
    : m_lock(table, Lock::LockCleaner, false), m_nRecordTimeout(0), m_nTableTimeout(0) {}

CZwSessionTable::Cleaner::~Cleaner() {}

// A lock holder may be killed only when it is one of this table's own
// registered processes, and never the cleaner itself or init.
static bool MayKill(CZwSessionTable* table, int pid) {
    if (pid <= 1 || pid == getpid())
        return false;
    const unsigned char* pids = table->GetControlBlockAddress() + CZwSessionTable::CB_PIDS;
    for (int i = 0; i < CZwSessionTable::gnMaxNumberOfPids; ++i)
        if (Ld(pids + 4 * i) == static_cast<uint32_t>(pid))
            return true;
    return false;
}

// Whether the segment of table id has been removed (by hand: zatshm -r, or
// ipcrm) while this process is attached to it. Its key then names no table,
// or a new one that the workers started since have made.
static bool Removed(int id) {
    struct shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) != 0 || (ds.shm_perm.mode & SHM_DEST) != 0;
}

Result CZwSessionTable::Cleaner::Run(std::list<int>& expired) {
    if (!m_lock.IsLockSuccessful())
        return SessTblStopCleanerProcess;
    CZwSessionTable* table = GetSessionTable();
    uint32_t now = Now();
    int n = table->GetNumberOfEntries();
    if (table->GetNumberOfNotEmptyEntries() > 0) {
        for (int i = 0; i < n; ++i) {
            const unsigned char* e = table->GetSessionTableAddress() + cm_nEntrySize * i;
            uint32_t id = Ld(e + E_LOCAL_ID);
            if (id == 0 || ZwIdleSeconds(now, Ld(e + E_LAST_ACCESSED)) < m_nRecordTimeout)
                continue;
            {
                Lock entry(table, i, 1, false);
                if (!entry.IsLockSuccessful()) {
                    int holder = entry.GetLockProcessId();
                    if (MayKill(table, holder)) {
                        kill(holder, SIGKILL);
                    } else if (holder != 0) {
                        logPrintf("#Cleaner: entry %d held by process %d, not killed\n", i,
                                  holder);
                    }
                }
            }
            expired.push_back(static_cast<int>(id));
        }
        return ResultSuccess;
    }

    // A removed table is cleaned until its sessions have been closed, and
    // then let go of at once: holding the cleaner byte until its expiry
    // would leave the table that now has the key without a cleaner, and its
    // sessions open at their hosts however long they are idle. The id file
    // is that table's, if any, and stays.
    if (Removed(table->GetSharedMemoryId())) {
        if (logCtrlFlgs & LOG_DEBUG)
            logPrintf("#Cleaner: session table %d was removed\n", table->GetSharedMemoryId());
        shmdt(table->GetSharedMemoryAddress());
        table->m_pAddress = nullptr;
        return SessTblStopCleanerProcess;
    }

    table->CheckProcessIDs();
    Lock control(table, Lock::LockControlBlock, true);
    if (ZwIdleSeconds(now, Ld(table->GetControlBlockAddress() + CB_LAST_ACCESSED)) <
        m_nTableTimeout)
        return ResultSuccess;
    struct shmid_ds ds;
    int id = table->GetSharedMemoryId();
    if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_nattch > 1)
        return ResultSuccess;
    shmctl(id, IPC_RMID, nullptr);
    unlink("../logs/.shmid");
    // The handle stays usable for the lock file; only the segment goes.
    shmdt(table->GetSharedMemoryAddress());
    table->m_pAddress = nullptr;
    return SessTblStopCleanerProcess;
}
