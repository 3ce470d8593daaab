// zatshm: lists, dumps and removes System V shared memory and decodes the
// gateway's session table.  Options act in the order given, except that -t
// reads the table's id once all options are read, under the root directory
// that -d gives wherever it stands.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZwSessionTable.h"
#include "common/log.h"
#include "common/numstore.h"
#include "tools/zatshm/zatshm.h"

namespace {

bool g_usageShown = false;

void usage(const char* name) {
    if (g_usageShown) return;
    g_usageShown = true;
    printf("Zatrun shared memory display/dump\n");
    printf("%s options:\n", name);
    printf(" -m shmid    Shared memory ID to display/dump\n");
    printf(" -o outfile  File to dump memory to; Default: stdout\n");
    printf(" -r shmid    Remove Shared memory ID\n");
    printf(" -l          List all shared memory usage\n");
    printf(" -t          Decode Zatweb shared memory\n");
    printf(" -d dir      Zatweb root directory, where -t finds logs/.shmid\n");
    printf("\n");
}

// The path without its last component.
std::string parent(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string defaultRoot() {
    const char* conf = getenv("ZATWEBCONFPATH");
    if (conf && *conf) return parent(parent(conf));
    const char* root = getenv("ZATWEBROOT");
    if (root && *root) return root;
    return ZAT_HOME "/";
}

// True for a directory; otherwise false with errno saying why.
bool isDirectory(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
}

// The first line of a small file (at most 254 characters), empty when unreadable.
std::string firstLine(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return std::string();
    char line[255] = "";
    if (!fgets(line, sizeof line, f)) line[0] = '\0';
    fclose(f);
    line[strcspn(line, "\r\n")] = '\0';
    return line;
}

// Shows one segment: the session table when asked for and it is one, else a
// hex dump.  The segment is copied first: nobody's locks are taken, and the
// report must not change (or fault) while the gateway writes.
int showSegment(int id, bool decode, FILE* out, const char* outName, const std::string& root) {
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        printf("Unable to attach %d; '%s'\n", id, strerror(errno));
        return -1;
    }
    fprintf(out, "Shared memory id %d is %d bytes long\n\n", id, static_cast<int>(ds.shm_segsz));
    void* at = shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) {
        printf("Unable to address %d; '%s'\n", id, strerror(errno));
        return -1;
    }
    std::vector<unsigned char> image(static_cast<const unsigned char*>(at),
                                     static_cast<const unsigned char*>(at) + ds.shm_segsz);
    shmdt(at);

    bool table = decode && image.size() >= static_cast<size_t>(CZwSessionTable::cm_nControlBlockSize) &&
                 static_cast<uint32_t>(mldintle(image.data() + CZwSessionTable::CB_MARKER)) ==
                     CZwSessionTable::cm_nMarker;
    if (table) {
        int logger = 0;
        std::string pid = firstLine(root + "/logs/.pid.zatweb.log");
        zatshmParseId(pid.c_str(), &logger);
        zatshmDecodeTable(out, image.data(), image.size(), logger);
    } else if (!image.empty()) {
        dumpHex(out, image.data(), 0, static_cast<int>(image.size()), nullptr);
    }
    fflush(out);
    if (out != stdout) {
        fclose(out);
        printf("Shared memory id %d dumped to %s\n\n", id, outName);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root = defaultRoot();
    FILE* out = stdout;
    std::string outName;
    int id = -1;
    bool haveId = false, badId = false, list = false, removed = false, removeFailed = false;
    bool table = false;   // -t came after the last -m
    std::string badText;

    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "tlhm:o:r:d:")) != -1) {
        switch (c) {
            case 'm':
                haveId = zatshmParseId(optarg, &id);
                badId = !haveId;
                badText = optarg;
                table = false;
                break;
            case 't':
                table = true;
                break;
            case 'o': {
                FILE* f = fopen(optarg, "w");
                if (!f) {
                    printf("Error '%s' opening '%s'\n", strerror(errno), optarg);
                    break;
                }
                if (out != stdout) fclose(out);
                out = f;
                outName = optarg;
                break;
            }
            case 'r': {
                int rid;
                bool ok = false;
                if (!zatshmParseId(optarg, &rid))
                    printf("Error '%s' removing '%s'\n", strerror(EINVAL), optarg);
                else if (shmctl(rid, IPC_RMID, nullptr) != 0)
                    printf("Error '%s' removing '%s'\n", strerror(errno), optarg);
                else {
                    printf("Shared memory '%s' has been removed\n", optarg);
                    ok = true;
                }
                removed = true;
                removeFailed = removeFailed || !ok;
                break;
            }
            case 'l':
                list = true;
                break;
            case 'd':
                // A root that is not there would only end in the listing.
                if (!isDirectory(optarg)) {
                    fprintf(stderr, "Error '%s' opening directory '%s'\n", strerror(errno), optarg);
                    return -1;
                }
                root = optarg;
                break;
            case 'h':
                usage(argv[0]);
                return 0;
            default:
                usage(argv[0]);
                break;
        }
    }

    // The table's id when it can be read, else whatever -m gave.
    bool decode = false;
    if (table) {
        std::string text = firstLine(root + "/logs/.shmid");
        int tid;
        if (zatshmParseId(text.c_str(), &tid)) {
            id = tid;
            haveId = true;
            badId = false;
            decode = true;
        }
    }

    // A removal that failed makes the whole command fail, whatever follows.
    int status;
    if (badId) {
        // An id that is not a number names no segment: nothing is shown.
        printf("Unable to attach %s; '%s'\n", badText.c_str(), strerror(EINVAL));
        status = -1;
    } else if (haveId) {
        status = showSegment(id, decode, out, outName.c_str(), root);
    } else if (!list && removed) {
        status = 0;
    } else {
        if (!list) usage(argv[0]);
        fflush(stdout);
        status = zatshmList(stdout);
    }
    return removeFailed ? -1 : status;
}
