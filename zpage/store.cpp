// Template store: finds template files, loads and compiles each once, keeps
// the compiled form for later requests, reloads a template whose file changed
// and keeps the bytes of template texts under a budget.
//
// Lookup of a name N: N itself when it begins with "." or "/"; otherwise the
// document root (with the template directory) joined with N, the built-in
// template directory with N's last component, and "./" N.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>

#include "common/keyed_hash.h"
#include "common/log.h"
#include "zpage/bounded_log.h"
#include "zpage/compile_internal.h"
#include "zpage/page_work.h"
#include "zpage/settings.h"
#include "zpage/template.h"

using namespace zpage_internal;

namespace {

ZpageTemplate* ftHead = nullptr;
// The records of the list by path (the first in the list of each path), so
// that a look-up, which each include makes, costs the same however many
// templates are loaded.
std::unordered_map<std::string, ZpageTemplate*, KeyedHash> byPath;
int32_t sizeFtab = 0;
int32_t maxSizeFtab = 409600;
char docRoot[512] = " ";
char tmplDir[48] = "htmltmpl";
int64_t fileSize = 0;   // of the last zPageOpenTemplate
int64_t fileTime = -1;
FILE* errf = nullptr;
FILE* dmpf = nullptr;

const int kRecheckSeconds = 3;

int64_t now() { return (int64_t)time(nullptr); }

// Size and time of a regular file; false when there is none.
bool regularFile(const char* path, int64_t* size, int64_t* mtime) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (size) *size = (int64_t)st.st_size;
    if (mtime) *mtime = (int64_t)st.st_mtime;
    return true;
}

// Joins parts into out; false (and out emptied) when the result does not fit.
bool join(char* out, const char* a, const char* b = "", const char* c = "", const char* d = "", const char* e = "") {
    int n = snprintf(out, ZPAGE_PATH_MAX, "%s%s%s%s%s", a, b, c, d, e);
    if (n < 0 || n >= ZPAGE_PATH_MAX) {
        out[0] = 0;
        return false;
    }
    return true;
}

bool isPathName(const char* name) { return name[0] == '.' || name[0] == '/'; }

const char* lastComponent(const char* path) {
    const char* s = strrchr(path, '/');
    return s ? s + 1 : path;
}

bool primaryPath(const char* name, char* out) {
    if (isPathName(name)) return join(out, name);
    const char* root = zPageDocRoot(0);
    if ((unsigned char)tmplDir[0] <= ' ') return join(out, root, "/", name);
    return join(out, root, "/", tmplDir, "/", name);
}

bool localPath(const char* name, char* out) { return isPathName(name) ? join(out, name) : join(out, "./", name); }

bool defaultPath(const char* name, char* out) { return join(out, ZAT_TEMPLATE_DIR, lastComponent(name)); }

bool inUse(const ZpageTemplate* ft) { return ft->inUse > 0 || (ft->flags & TF_INUSE); }

ZpageTemplate* findByPath(const char* path) {
    if (!path[0]) return nullptr;
    auto it = byPath.find(path);
    return it == byPath.end() ? nullptr : it->second;
}

// The record stops standing for its path, which the next record of the same
// path in the list (if any) takes over.
void unindex(ZpageTemplate* ft) {
    if (!ft->path) return;
    auto it = byPath.find(ft->path);
    if (it == byPath.end() || it->second != ft) return;
    byPath.erase(it);
    for (ZpageTemplate* t = ftHead; t; t = t->next)
        if (t != ft && t->path && strcmp(t->path, ft->path) == 0) {
            byPath[ft->path] = t;
            return;
        }
}

// A record for path whose file is still there and unchanged.
ZpageTemplate* findCurrent(const char* path) {
    ZpageTemplate* t = findByPath(path);
    int64_t mtime;
    if (t && regularFile(path, nullptr, &mtime) && mtime == t->fileTime) return t;
    return nullptr;
}

// Releases what a record holds apart from its path and the record itself.
void releaseContents(ZpageTemplate* ft) {
    freeSegments(ft);
    sizeFtab -= ft->textSize;
    if (sizeFtab < 0) sizeFtab = 0;
    free(ft->text);
    ft->text = nullptr;
    ft->textSize = 0;
    // The record owns only ownData (TF_OWNDATA marks screenData pointing at
    // it); any other screen data is a view of the caller's buffer.
    if (ft->flags & TF_OWNFCC) free(ft->fccMods);
    free(ft->ownData);
    ft->ownData = nullptr;
    ft->ownDataSize = 0;
    ft->screenData = nullptr;
    ft->fccMods = nullptr;
    ft->dataLength = 0;
    zPageFreeFieldTables(ft);
    free(ft->t3iPath);
    ft->t3iPath = nullptr;
    ft->mcsSize = ft->fccModsSize = 0;
    ft->flags &= TF_INUSE;
}

void unlinkRecord(ZpageTemplate* ft) {
    for (ZpageTemplate** pp = &ftHead; *pp; pp = &(*pp)->next)
        if (*pp == ft) {
            *pp = ft->next;
            ft->next = nullptr;
            return;
        }
}

void releaseRecord(ZpageTemplate* ft) {
    unindex(ft);
    unlinkRecord(ft);
    releaseContents(ft);
    free(ft->path);
    free(ft);
}

void budgetCheck() {
    while (sizeFtab > maxSizeFtab && ftHead && ftHead->next) {
        // The oldest record behind the head that nobody is walking.
        ZpageTemplate* victim = nullptr;
        for (ZpageTemplate* t = ftHead->next; t; t = t->next)
            if (!inUse(t)) victim = t;
        if (!victim) break;
        releaseRecord(victim);
    }
    if (maxSizeFtab < 32) {
        ZpageTemplate* t = ftHead;
        while (t) {
            ZpageTemplate* next = t->next;
            if (!inUse(t)) releaseRecord(t);
            t = next;
        }
    }
}

void moveToHead(ZpageTemplate* ft) {
    if (ftHead != ft) {
        unlinkRecord(ft);
        ft->next = ftHead;
        ftHead = ft;
    }
    if (ft->path) byPath[ft->path] = ft;
}

// Template path with its extension replaced by ".t3i".
bool t3iPathOf(const char* path, char* out) {
    if (!join(out, path)) return false;
    char* base = const_cast<char*>(lastComponent(out));
    char* dot = strrchr(base, '.');
    if (dot) *dot = 0;
    return strlen(out) + 4 < (size_t)ZPAGE_PATH_MAX && (strcat(out, ".t3i"), true);
}


bool htmlBaseName(const char* path) {
    const char* b = lastComponent(path);
    return strncasecmp(b, "html-", 5) == 0;
}

// Reads the open file into ft's text.
bool readText(ZpageTemplate* ft, FILE* fp) {
    if (fileSize < 0 || fileSize > 0x7fff0000) return false;
    ft->text = static_cast<char*>(calloc((size_t)fileSize + 32, 1));
    if (!ft->text) return false;
    int64_t got = 0;
    while (got < fileSize) {
        size_t want = fileSize - got < 4096 ? (size_t)(fileSize - got) : 4096;
        size_t n = fread(ft->text + got, 1, want, fp);
        if (n == 0) break;
        got += (int64_t)n;
        sizeFtab += (int32_t)n;
    }
    ft->text[got] = 0;
    ft->textSize = (int32_t)got;
    return true;
}

}  // namespace

void zPageToolFieldTable(ZpageTemplate* ft) {
    if (ft->toWebCount > 0 && ft->mainCount == 0) {
        ft->mainFields = ft->toWebFields;
        ft->mainCount = ft->toWebCount;
        ft->toWebFields = nullptr;
        ft->toWebCount = 0;
        for (int i = 0; i < ft->mainCount; i++)
            if (ft->mainFields[i].occurs < 1) ft->mainFields[i].occurs = 1;
    }
}

void fixupPath(char* path) {
    for (char* p = path; p && *p; p++)
        if (*p == '\\') *p = '/';
}

char* zPageDocRoot(int) {
    if ((unsigned char)docRoot[0] > ' ') return docRoot;
    const char* env = getenv("DOCUMENT_ROOT");
    const char* root = env ? env : "/usr/local/apache/htdocs";
    if (strlen(root) >= sizeof docRoot) {
        logPrintf("#Document root too long: %.60s...\n", root);
        root = "/usr/local/apache/htdocs";
    }
    strcpy(docRoot, root);
    fixupPath(docRoot);
    return docRoot;
}

FILE* zPageOpenTemplate(char* path, const char* mode) {
    bool reading = mode && mode[0] == 'r';
    if (regularFile(path, &fileSize, &fileTime)) {
        if (!reading) return fopen(path, mode);
        // Opened without blocking and checked again, so that a FIFO or a
        // device put in the file's place is never read.
        int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            FILE* fp = fdopen(fd, "r");
            if (fp) return fp;
        }
        if (fd >= 0) close(fd);
        return nullptr;
    }
    fileSize = 0;
    fileTime = -1;
    if (!reading) {
        struct stat st;
        return stat(path, &st) == 0 ? nullptr : fopen(path, mode);   // something else stands there
    }
    char dflt[ZPAGE_PATH_MAX];
    if (!defaultPath(path, dflt) || !regularFile(dflt, &fileSize, &fileTime)) return nullptr;
    logPrintf("#Default to %s\n", dflt);
    strcpy(path, dflt);
    return zPageOpenTemplate(path, mode);
}

void zPageLogFiles(FILE* msg, FILE* dump) {
    errf = msg;
    dmpf = dump;
}

int zPageLoadTemplate(const char* name, FILE* msg, FILE* dump, uint8_t tool) {
    if (!name || !name[0]) return 0;
    int64_t t = now();
    char primary[ZPAGE_PATH_MAX], local[ZPAGE_PATH_MAX], dflt[ZPAGE_PATH_MAX];
    bool havePrimary = primaryPath(name, primary);
    bool haveLocal = localPath(name, local);
    if (!havePrimary && !haveLocal) {
        logBounded("Unable to open %.200s... (name too long)\n", name);
        return 0;
    }

    ZpageTemplate* ft = findByPath(primary);
    if (!ft) ft = findByPath(local);
    // A record read from the built-in directory stands for the name as long as
    // no file of that name appears in the document root or here.
    if (!ft && defaultPath(name, dflt) && !regularFile(primary, nullptr, nullptr) &&
        !regularFile(local, nullptr, nullptr))
        ft = findByPath(dflt);
    if (ft) {
        ft->useCount++;
        if (t - ft->lastCheck < kRecheckSeconds) return 1;
        ft->lastCheck = t;
        int64_t mtime;
        if (regularFile(ft->path, nullptr, &mtime) && mtime == ft->fileTime) {
            moveToHead(ft);
            return 1;
        }
        // A record being walked keeps its text; it is reloaded once free.
        if (inUse(ft)) return 1;
    }

    char path[ZPAGE_PATH_MAX];
    strcpy(path, primary);
    FILE* fp = havePrimary ? zPageOpenTemplate(path, "r") : nullptr;
    if (!fp) {
        logBounded("Unable to open %s\n", path);
        strcpy(path, local);
        fp = haveLocal ? zPageOpenTemplate(path, "r") : nullptr;
        if (!fp) {
            logBounded("Unable to open %s\n", path);
            return 0;
        }
    }

    if (ft) {
        if (logCtrlFlgs & LOG_TRACE) logPrintf("#Reload template %s\n", path);
        releaseContents(ft);
        if (strcmp(ft->path, path) != 0) {
            char* copy = strdup(path);
            if (copy) {
                unindex(ft);
                free(ft->path);
                ft->path = copy;
            }
        }
    } else {
        if (logCtrlFlgs & LOG_TRACE) logPrintf("#Load template %s\n", zPageRelDir(path));
        ft = static_cast<ZpageTemplate*>(calloc(1, sizeof(ZpageTemplate)));
        if (ft) ft->path = strdup(path);
        if (!ft || !ft->path) {
            free(ft);
            fclose(fp);
            return 0;
        }
    }
    // A load, first or again, puts its record at the head, which the budget
    // check below never evicts: a load keeps what it has just read.
    moveToHead(ft);

    ft->fileTime = fileTime;
    ft->loadTime = ft->lastCheck = t;
    ft->useCount++;
    bool read = readText(ft, fp);
    fclose(fp);
    if (!read) {
        logPrintf("#Unable to read %s\n", path);
        releaseRecord(ft);
        return 0;
    }
    ft->errorCount = ft->warningCount = 0;

    char t3i[ZPAGE_PATH_MAX];
    int64_t t3iSize = 0;
    if (t3iPathOf(ft->path, t3i) && regularFile(t3i, &t3iSize, nullptr)) {
        ft->t3iPath = strdup(t3i);
        zPageLoadDataDesc(ft, t3i, 1);
        if (tool) zPageToolFieldTable(ft);
    } else if (tool) {
        logPrintf("#No file %s \n", t3i);
        if (!htmlBaseName(ft->path)) printf("Could not find T3I file: %s\n", t3i);
    }

    zPageCompile(ft, msg);
    pageWorkLoaded(static_cast<size_t>(ft->textSize) + static_cast<size_t>(t3iSize),
                   static_cast<size_t>(ft->segmentCount) * sizeof(ZpageSegment));
    if ((logCtrlFlgs & LOG_TRACE) && (ft->errorCount || ft->warningCount))
        logPrintf("Template %s has %d warnings and %d errors\n", ft->path, ft->warningCount, ft->errorCount);
    if (dump) zPageDumpTemplate(ft, dump);
    budgetCheck();
    return 1;
}

ZpageTemplate* zPageGetFT(const char* name) {
    if (!name || !name[0]) return nullptr;
    char primary[ZPAGE_PATH_MAX], local[ZPAGE_PATH_MAX], dflt[ZPAGE_PATH_MAX];
    primaryPath(name, primary);
    localPath(name, local);
    defaultPath(name, dflt);
    ZpageTemplate* ft = findCurrent(primary);
    if (!ft) ft = findCurrent(dflt);
    if (!ft) ft = findCurrent(local);
    if (ft) return ft;
    zPageLoadTemplate(name, errf, dmpf, 0);
    ft = findByPath(primary);
    if (!ft) ft = findByPath(dflt);
    if (!ft) ft = findByPath(local);
    if (ft) return ft;
    // With the list of the loaded templates: a page whose blocks repeat an
    // include not found writes it a few times.
    if ((logCtrlFlgs & LOG_TRACE) &&
        BoundedLog::due("#%lld more templates not found not logged in this page\n", kPageTemplateListings)) {
        logPrintf("Could not find %s or %s\n", name, primary);
        for (ZpageTemplate* t = ftHead; t; t = t->next) logPrintf("#Template: %s\n", t->path);
    }
    return nullptr;
}

ZpageTemplate* zPageGetCheckedFT(const char* path, int64_t mtime) {
    if (path && isPathName(path)) {
        ZpageTemplate* ft = findByPath(path);
        if (ft && ft->fileTime == mtime) return ft;
    }
    return zPageGetFT(path);
}

void zPageTemplateCache(int32_t budget) {
    maxSizeFtab = budget;
    budgetCheck();
}

ZpageTemplate* zPageFindLoaded(const char* path) { return path ? findByPath(path) : nullptr; }

int zPagePlainName(const char* name) {
    if (!name || !name[0] || name[0] == '.') return 0;
    size_t n = strlen(name);
    if (n >= (size_t)ZPAGE_PATH_MAX) return 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)name[i];
        if (c < ' ' || c == 0x7f || c == '/' || c == '\\') return 0;
    }
    return strstr(name, "..") ? 0 : 1;
}

void zPageFreeTemplate(ZpageTemplate* ft) {
    if (!ft) return;
    int32_t keep = sizeFtab;   // a record outside the store does not count
    releaseContents(ft);
    sizeFtab = keep;
    free(ft->path);
    free(ft);
}
