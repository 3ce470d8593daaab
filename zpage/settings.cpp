// Engine settings: server root, path conversions, session-id name and the
// environment assignments applied at every request.
#include "zpage/settings.h"

#include <execinfo.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/crash.h"
#include "common/log.h"

namespace {

const int kRootMax = 199;    // characters of the server root with its "/"
const int kPathMax = 255;    // characters of a zPageAbsDir result
const int kSidMax = 31;      // characters of the session-id name
const int kDirMax = 255;     // characters of the directory settings
const int kEnvSlots = 24;
const size_t kHostMax = 255;

// The installed tree of the build's prefix.
char serverRoot[kRootMax + 1] = ZAT_HOME "/";
int srLen = static_cast<int>(sizeof ZAT_HOME "/" - 1);
char abspath[kPathMax + 1];
char sSessId[kSidMax + 1] = "SID";
std::string setInEnv[kEnvSlots];
std::string binaryName;
char secureDir[kDirMax + 1];
char imageDir[kDirMax + 1];
// The derived assignments, which the environment refers to: a new host is
// written over the old one, so the process keeps no string per host.
char localHttp[sizeof "LOCALHTTP=http://" + kHostMax];
char localHttps[sizeof "LOCALHTTPS=https://" + kHostMax];

bool startsWith(const std::string& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// Puts NAME=value into the environment (setenv copies, so nothing here has to
// outlive the call).
void putAssignment(const std::string& text) {
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return;
    setenv(text.substr(0, eq).c_str(), text.c_str() + eq + 1, 1);
}

// A host name, IPv4 or bracketed IPv6 address, optionally with ":port".
bool validHost(const char* h) {
    if (!h || !*h) return false;
    size_t len = strlen(h);
    if (len > kHostMax) return false;
    const char* p = h;
    if (*p == '[') {
        ++p;
        const char* start = p;
        while (isxdigit(static_cast<unsigned char>(*p)) || *p == ':' || *p == '.') ++p;
        if (p == start || *p != ']') return false;
        ++p;
    } else {
        const char* start = p;
        while (isalnum(static_cast<unsigned char>(*p)) || *p == '-' || *p == '.') ++p;
        if (p == start) return false;
    }
    if (*p == ':') {
        ++p;
        const char* start = p;
        while (isdigit(static_cast<unsigned char>(*p))) ++p;
        if (p == start || p - start > 5) return false;
    }
    return *p == 0;
}

// Writes prefix and host (at most kHostMax characters) into entry, which
// becomes the environment's entry of its name; the C library keeps the
// pointer, so a later host only rewrites the text.
void putDerived(char* entry, size_t size, const char* prefix, const char* host) {
    snprintf(entry, size, "%s%s", prefix, host);
    putenv(entry);
}

void setDir(char* target, const char* dir, const char* what) {
    target[0] = 0;
    if (!dir) return;
    if (strlen(dir) > static_cast<size_t>(kDirMax)) {
        logPrintf("#%s too long, ignored: %.60s...\n", what, dir);
        return;
    }
    strcpy(target, dir);
}

}  // namespace

const char* zPageServerRoot(const char* dir) {
    if (!dir) return serverRoot;
    size_t len = strlen(dir);
    bool slash = len && dir[len - 1] == '/';
    if (len + (slash ? 0 : 1) > static_cast<size_t>(kRootMax)) {
        logPrintf("#ServerRoot too long, ignored: %.60s...\n", dir);
        return serverRoot;
    }
    memcpy(serverRoot, dir, len);
    if (!slash) serverRoot[len++] = '/';
    serverRoot[len] = 0;
    srLen = static_cast<int>(len);
    return serverRoot;
}

namespace {

bool regularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string collapseSlashes(const std::string& full) {
    std::string out;
    out.reserve(full.size());
    for (size_t i = 0; i < full.size(); ++i)
        if (!(full[i] == '/' && i + 1 < full.size() && full[i + 1] == '/')) out += full[i];
    return out;
}

}  // namespace

// zPageAbsDir undoes zPageRelDir for every template file wherever its store
// lies, and the two look only at the files, never at what a process has
// loaded: the last-form cookie names the same file in every worker. A path
// of its own (outside the root) comes back unchanged; a relative one is the
// file under the root, else the one under the root's "htx/".
const char* zPageAbsDir(const char* path) {
    std::string rel = path ? path : "";
    std::string out;
    if ((rel[0] == '/' || rel[0] == '.') && regularFile(rel)) {
        out = rel;
    } else {
        out = collapseSlashes(std::string(serverRoot) + rel);
        if (!regularFile(out)) {
            std::string underHtx = collapseSlashes(std::string(serverRoot) + "htx/" + rel);
            if (regularFile(underHtx)) out = underHtx;
        }
    }
    if (out.size() > static_cast<size_t>(kPathMax)) {
        logPrintf("#Path too long, ignored: %.60s...\n", out.c_str());
        abspath[0] = 0;
        return abspath;
    }
    memcpy(abspath, out.c_str(), out.size() + 1);
    return abspath;
}

const char* zPageRelDir(const char* path) {
    if (!path) return nullptr;
    if (strncmp(path, serverRoot, static_cast<size_t>(srLen)) != 0) return path;
    path += srLen;
    // "htx/" is left out unless the rest names a file of the root itself.
    if (strncmp(path, "htx/", 4) == 0 && !regularFile(std::string(serverRoot) + (path + 4))) path += 4;
    return path;
}

const char* zPageSidName(const char* name) {
    if (!name) return sSessId;
    if (strlen(name) > static_cast<size_t>(kSidMax)) {
        logPrintf("#Session-id name too long, ignored: %.60s\n", name);
        return sSessId;
    }
    strcpy(sSessId, name);
    return sSessId;
}

int zPageSaveEnvVar(const char* assignment) {
    if (!assignment) return 0;
    if (!strchr(assignment, '=') || *assignment == '=') {
        logPrintf("#SetEnv entry without a name and \"=\" ignored: %.80s\n", assignment);
        return 0;
    }
    int freeSlot = -1;
    for (int i = 0; i < kEnvSlots; ++i) {
        if (setInEnv[i].empty()) {
            if (freeSlot < 0) freeSlot = i;
        } else if (setInEnv[i] == assignment) {
            return 1;
        }
    }
    if (freeSlot < 0) {
        logPrintf("#SetEnv table is full at %d\n", kEnvSlots);
        return 0;
    }
    setInEnv[freeSlot] = assignment;
    return 1;
}

bool zPageEnvVarsFull() {
    for (const auto& s : setInEnv)
        if (s.empty()) return false;
    return true;
}

const char* zPageGetEnvVars(int index) {
    if (index < 0 || index >= kEnvSlots || setInEnv[index].empty()) return nullptr;
    return setInEnv[index].c_str();
}

void zPageClearEnvVars() {
    for (auto& s : setInEnv) {
        if (s.empty()) continue;
        unsetenv(s.substr(0, s.find('=')).c_str());
        s.clear();
    }
}

void zPageSetEnvVars() {
    bool haveHttp = false;
    bool haveHttps = false;
    for (const auto& s : setInEnv) {
        if (s.empty()) continue;
        putAssignment(s);
        if (startsWith(s, "LOCALHTTP=")) haveHttp = true;
        if (startsWith(s, "LOCALHTTPS=")) haveHttps = true;
    }
    const char* portText = getenv("SERVER_PORT");
    int port = portText ? atoi(portText) : 80;
    // The host comes from the client: use it only when it looks like a host.
    const char* host = getenv("HTTP_HOST");
    if (!validHost(host)) host = getenv("SERVER_NAME");
    if (!validHost(host)) host = "localhost";
    if (!haveHttp) putDerived(localHttp, sizeof localHttp, "LOCALHTTP=http://", host);
    if (!haveHttps)
        putDerived(localHttps, sizeof localHttps, port == 80 ? "LOCALHTTPS=http://" : "LOCALHTTPS=https://", host);
}

void saveBinaryName(const char* path) { binaryName = path ? path : ""; }

void zPageSetSecureDir(const char* dir) { setDir(secureDir, dir, "SecureDir"); }
void zPageSetImageDir(const char* dir) { setDir(imageDir, dir, "ImageDir"); }

void memCheckError(int status) {
    switch (status) {
        case -1:
            logPrintf("#Mcheck Disabled\n");
            return;
        case 0:
            return;
        case 1:
            logPrintf("#Mcheck: Block freed twice\n");
            break;
        case 2:
        case 3:
            logPrintf("#Mcheck: Block clobbered\n");
            break;
        default:
            break;
    }
    void* frames[16];
    const int n = backtrace(frames, 16);
    // From the caller on: the first frame is this routine.
    gosLogSourceLines(binaryName.c_str(), frames + 1, n > 1 ? n - 1 : 0, true);
    logPrintf("**************************************\n");
}
