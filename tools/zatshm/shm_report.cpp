// zatshm's reports: the decoded session table and the listing of all
// shared-memory segments.
#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "ZwSessionTable.h"
#include "common/numstore.h"
#include "tools/zatshm/zatshm.h"

namespace {

// Two reports are built here: a decoded view of the session table, and a listing of shared-memory
// segments. The first works on a byte image that the caller has already copied, so each field is
// fetched by offset through small readers, and liveness of processes and host names are looked up
// while printing. The second takes ids and keys from the text of "ipcs -m" and asks the kernel for
// the details of each one. The only state kept between calls is a cache of client names.
typedef CZwSessionTable T;

// The transaction id: 8 bytes inside the stored snapshot, 8 bytes into the PIB.
const int kEntryTrid = T::E_PIB + 8;

// Unsigned, so times compare and subtract without a sign; callers that want a pid or a count cast
// back to int.
uint32_t word(const unsigned char* p) { return static_cast<uint32_t>(mldintle(p)); }

// A process that exists, also when it belongs to another user.
bool alive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH); }

// Goes straight after "P%d", so a dead process reads "P123 missing;" and a live one just "P123".
const char* missing(int pid) { return alive(pid) ? "" : " missing;"; }

struct tm localTime(uint32_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    localtime_r(&tt, &tm);
    return tm;
}

// Up to 8 bytes of blank-padded text, stopping at a NUL.
std::string text8(const unsigned char* p) {
    // A field that uses all 8 bytes has no NUL, so the length is counted and passed on rather than
    // left to strlen.
    size_t n = 0;
    while (n < 8 && p[n]) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// The client's address for the address column: the host name when one is
// found that fits the column, else the dotted address; empty without one
// (0.0.0.0). Any other byte may be 0, as in 10.0.x.x or 127.0.x.x.
std::string clientAddress(const unsigned char* a) {
    uint32_t key = (static_cast<uint32_t>(a[0]) << 24) | (a[1] << 16) | (a[2] << 8) | a[3];
    if (key == 0) return std::string();
    // Lives as long as the process. Failed lookups are stored too, as the dotted form, so many
    // sessions from one nameless client cost one resolver wait.
    static std::map<uint32_t, std::string> names;
    auto it = names.find(key);
    if (it != names.end()) return it->second;
    char dotted[16];
    snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    std::string shown = dotted;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    // The bytes are already in network order, so they are copied as they stand; the key is a
    // host-order number and would not do here.
    memcpy(&sa.sin_addr.s_addr, a, 4);
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes a missing name an error instead of returning the address as text.
    if (getnameinfo(reinterpret_cast<struct sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) == 0 &&
        strlen(host) <= 23)
        shown = host;
    names[key] = shown;
    return shown;
}

// Units are cut off, not rounded: 10240 gives "10240 ", 10241 gives "10K", 2097152 gives "2048K"
// and 2097153 gives "2M". The blank after plain bytes stands where the unit letter would be, which
// keeps right-aligned digits in line.
const char* sizeText(size_t size, char* buf, size_t len) {
    if (size > 2097152)
        snprintf(buf, len, "%dM", static_cast<int>(size / 1048576));
    else if (size < 10241)
        snprintf(buf, len, "%d ", static_cast<int>(size));
    else
        snprintf(buf, len, "%dK", static_cast<int>(size / 1024));
    return buf;
}

// "name(id)", or "id undefined" when the id has no name.
std::string idText(const char* name, int id) {
    char buf[300];
    if (name)
        snprintf(buf, sizeof buf, "%s(%d)", name, id);
    else
        snprintf(buf, sizeof buf, "%d undefined", id);
    return buf;
}

// The entry may sit in static storage that the next lookup overwrites, so its name is copied into
// a string at once.
std::string ownerText(uid_t uid) {
    struct passwd* pw = getpwuid(uid);
    return idText(pw ? pw->pw_name : nullptr, static_cast<int>(uid));
}

std::string groupText(gid_t gid) {
    struct group* gr = getgrgid(gid);
    return idText(gr ? gr->gr_name : nullptr, static_cast<int>(gid));
}

}  // namespace

// Digits are checked first because strtol alone would accept leading blanks, a sign or trailing
// text. On failure *id keeps its old value, so a caller can preset a default.
bool zatshmParseId(const char* text, int* id) {
    if (!text || !*text) return false;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    // strtol reports overflow only through errno and never clears it. Values that fit a long but
    // not an int are caught by the INT_MAX test.
    errno = 0;
    long v = strtol(text, nullptr, 10);
    if (errno != 0 || v > INT_MAX) return false;
    *id = static_cast<int>(v);
    return true;
}

// Both forms are 10 characters wide up to 9999 hours: 3599 gives "     59:59", 3600 gives "
// 1:00:00".
std::string elapsedTime(uint32_t seconds) {
    char buf[32];
    if (seconds < 3600)
        snprintf(buf, sizeof buf, "     %02d:%02d", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
    else
        snprintf(buf, sizeof buf, "%4d:%02d:%02d", static_cast<int>(seconds / 3600),
                 static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    return buf;
}

void zatshmDecodeTable(FILE* out, const unsigned char* image, size_t size, int loggerPid) {
    if (size < static_cast<size_t>(T::cm_nControlBlockSize)) return;
    const unsigned char* cb = image;
    int n = static_cast<int>(word(cb + T::CB_ENTRIES));
    // Only the entries that the segment really holds.
    size_t held = (size - T::cm_nControlBlockSize) / T::cm_nEntrySize;
    // The count comes from the image and is not relied on: 100 claimed entries with room for 40
    // show 40, and a negative count shows none. The printed totals still use the claimed number.
    size_t shown = n > 0 ? (static_cast<size_t>(n) < held ? static_cast<size_t>(n) : held) : 0;
    // Taken once, so the heading and every elapsed time refer to the same moment.
    uint32_t now = static_cast<uint32_t>(time(nullptr));

    struct tm t = localTime(now);
    fprintf(out, " %4d possible Zatweb sessions at %04d/%02d/%02d %02d:%02d:%02d\n\n", n, t.tm_year + 1900,
            t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    t = localTime(word(cb + T::CB_LAST_ACCESSED));
    fprintf(out, " Zatweb Processes     Last access %02d:%02d:%02d\n", t.tm_hour, t.tm_min, t.tm_sec);
    // The editor's or "-reconf"'s stamp, to the nanosecond: two changes in
    // one second are two stamps.
    if (uint32_t reconfigured = word(cb + T::CB_LAST_RECONFIGURED)) {
        t = localTime(reconfigured);
        // The modulo keeps the fraction to nine digits whatever the image holds.
        fprintf(out, " Last reconfigured    %04d/%02d/%02d %02d:%02d:%02d.%09u\n", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<unsigned>(word(cb + T::CB_LAST_RECONFIGURED_NS) % 1000000000u));
    }
    if (loggerPid > 0) fprintf(out, "  Logger: P%d%s ", loggerPid, missing(loggerPid));
    int cleaner = static_cast<int>(word(cb + T::CB_CLEANER_PID));
    fprintf(out, " Cleaner: P%d%s ", cleaner, missing(cleaner));
    fprintf(out, "\n Servers:");
    int listed = 0;
    for (int i = 0; i < T::gnMaxNumberOfPids; ++i) {
        int pid = static_cast<int>(word(cb + T::CB_PIDS + 4 * i));
        // An empty slot is skipped, not taken as the end, since used slots may follow it.
        if (pid == 0) continue;
        fprintf(out, " P%d%s ", pid, missing(pid));
        if (++listed % 5 == 0) fprintf(out, "\n        : ");
    }
    fprintf(out, "\n");
    if (n <= 0) return;

    // Two passes over the same entries group active before expired while keeping table order,
    // without sorting.
    for (int pass = 0; pass < 2; ++pass) {
        bool active = pass == 0;
        int rows = 0;
        for (size_t i = 0; i < shown; ++i) {
            const unsigned char* e = image + T::cm_nControlBlockSize + i * T::cm_nEntrySize;
            uint32_t local = word(e + T::E_LOCAL_ID), dtp = word(e + T::E_DTP_ID);
            // An entry with no DTP id is unused. With both ids it is active, with the DTP id alone
            // expired, so each used entry appears in exactly one pass.
            if (dtp == 0 || (active ? local == 0 : local != 0)) continue;
            // The heading waits for the first row, so an empty group prints neither heading nor
            // total.
            if (rows++ == 0)
                fprintf(out,
                        active ? "\nLocap    %-16s %-16s Trid      Accessed     Elapsed Server\n"
                               : "\nLocap    %-16s %-16s Trid      Expired      Elapsed\n",
                        "Client Adrs", "Session");
            // The longest text is 19 characters, two ids of 8 hex digits plus "L" and ":R", and
            // the NUL.
            char session[24];
            if (active)
                snprintf(session, sizeof session, "L%X:R%X", dtp, local);
            else
                snprintf(session, sizeof session, "L%X", dtp);
            uint32_t accessed = word(e + T::E_LAST_ACCESSED);
            struct tm a = localTime(accessed);
            std::string elapsed = elapsedTime(ZwIdleSeconds(now, accessed));
            std::string locap = text8(e + T::E_LOCAP), trid = text8(e + kEntryTrid);
            std::string address = clientAddress(e + T::E_ADDRESS);
            if (active) {
                int pid = static_cast<int>(word(e + T::E_LAST_PID));
                fprintf(out, "%.8s %-16s %-16s %.8s  %02d:%02d:%02d, %s P%d %s\n", locap.c_str(), address.c_str(),
                        session, trid.c_str(), a.tm_hour, a.tm_min, a.tm_sec, elapsed.c_str(), pid,
                        pid != 0 && !alive(pid) ? "!!" : "");
            } else {
                fprintf(out, "%.8s %-16s %-16s %.8s  %02d:%02d:%02d, %s\n", locap.c_str(), address.c_str(), session,
                        trid.c_str(), a.tm_hour, a.tm_min, a.tm_sec, elapsed.c_str());
            }
        }
        if (rows > 0)
            fprintf(out, active ? "***   %d active of possible %d sessions   ***\n"
                                : "***   %d expired of possible %d sessions   ***\n",
                    rows, n);
    }
}

// Two layouts are known: "m" lines give id then key, "0x" lines give key then id. Headings and
// blank lines match neither. A half-read line may already have set one of the outputs, so use them
// only after true.
bool zatshmParseIpcsLine(const char* line, int* id, unsigned* key) {
    int third;
    if (strncmp(line, "m   ", 4) == 0) return sscanf(line + 3, "%d %x %d ", id, key, &third) >= 2;
    if (strncmp(line, "0x", 2) == 0) return sscanf(line, "%x %d ", key, id) == 2;
    return false;
}

int zatshmList(FILE* out) {
    // popen starts a shell, so it succeeds even when ipcs does not exist; that case shows up only
    // in the exit status at the end.
    FILE* p = popen("ipcs -m 2>/dev/null", "r");
    if (!p) {
        fprintf(out, "Error %s starting 'ipcs -m'\n", strerror(errno));
        return -1;
    }
    char line[255];
    int listed = 0;
    bool stopped = false;
    while (fgets(line, sizeof line, p)) {
        // The rest of an overlong line is not a line of its own.
        bool whole = strchr(line, '\n') != nullptr;
        int id;
        unsigned key;
        // Must be parsed before the next loop, which reuses the buffer to swallow the rest of an
        // overlong line.
        bool segment = !stopped && zatshmParseIpcsLine(line, &id, &key);
        while (!whole && fgets(line, sizeof line, p)) whole = strchr(line, '\n') != nullptr;
        if (!segment) continue;
        struct shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) != 0) {
            fprintf(out, "Problem Stat %d errno %s\n", listed, strerror(errno));
            // No more rows are printed, but reading goes on to the end so that ipcs is not cut off
            // by a closed pipe and its exit status stays meaningful.
            stopped = true;
            continue;
        }
        if (listed++ == 0) fprintf(out, "    Shmid     ShmKey     Size  #use  Owner / Group\n");
        char size[32];
        fprintf(out, "%9d 0x%08X %9s %4d  %s / %s\n", id, key, sizeText(ds.shm_segsz, size, sizeof size),
                static_cast<int>(ds.shm_nattch), ownerText(ds.shm_perm.uid).c_str(),
                groupText(ds.shm_perm.gid).c_str());
    }
    // Exit status 127 is the shell's "command not found", reported as ENOENT; errno counts only
    // when pclose itself failed.
    int status = pclose(p);
    if (status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == 127)) {
        fprintf(out, "Error %s starting 'ipcs -m'\n", strerror(status == -1 ? errno : ENOENT));
        return -1;
    }
    return stopped ? -1 : 0;
}
