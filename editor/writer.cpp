// The configuration file writer: the posted form becomes the gateway's XML
// configuration file again.
//
// The form edits only part of the file.  Everything else the old file holds
// (log file, pid pool, trace switches, application groups, Setenv entries, a
// transaction's LOG, elements this editor does not know) is copied over as it
// was, so a save never loses configuration.  The new file is written beside
// the old one and renamed over it: a reader sees the old file or the new one,
// never a part of either.
#include <fcntl.h>
#include <strings.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ZwSessionTable.h"
#include "common/numstore.h"
#include "editor/editor.h"
#include "zpage/xml.h"

namespace {

// What the configuration reader takes of one value, and of the server root.
const size_t kMaxValue = XML_MAX_VALUE;
const size_t kMaxServerRoot = 198;

// How long a save waits for the session table's control block: 50 x 0.1 s.
const int kStampTries = 50;
const useconds_t kStampPauseUs = 100000;

const char kSeparator[] = "<!-- ================================================================= -->\n";

// The general settings in the order written, each with its comment lines.
struct Setting {
    const char* name;
    bool number;
    std::vector<const char*> comment;
};

const std::vector<Setting>& settings() {
    static const std::vector<Setting> list = {
        {"ServerRoot", false,
         {"ServerRoot: the top of the directory tree under which the configuration,",
          "error and log files are kept.  Do NOT add a slash at the end."}},
        {"ServerAdmin", false,
         {"ServerAdmin: the address to which problems with the gateway should be",
          "mailed.  It appears on some generated error pages."}},
        {"LogLevel", false,
         {"LogLevel: controls the number of messages logged.",
          "Possible values are: debug, info, notice, warn, error, crit, alert, emerg."}},
        {"RegularStore", false,
         {"RegularStore: the directory where converted .htx and .t3i files are",
          "regularly stored."}},
        {"Cache", false, {"Cache: the directory where converted .htx and .t3i files are cached."}},
        {"ThisLocap", false, {"ThisLocap: the LOCAP of this machine and this gateway."}},
        {"AdditionalHtml", false,
         {"AdditionalHtml: the file whose contents are added at the bottom of",
          "generated .htx files."}},
        {"DefaultStylesheet", false,
         {"DefaultStylesheet: the .css file named in the header of generated .htx files."}},
        {"FccModsSupport", false,
         {"FccModsSupport: how complex generated templates are in their support of",
          "FCC modifiers.  Possible values are: full, limited, none."}},
        {"OnPRENPage", false,
         {"OnPRENPage: the .htx page that tells the user that the transaction",
          "ended successfully."}},
        {"OnErrorPage", false,
         {"OnErrorPage: the .htx page that tells the user that the transaction failed."}},
        {"InstanceCleanup", true,
         {"InstanceCleanup: the time-out in seconds after which the cleaner ends an",
          "idle session."}},
        {"SystemCleanup", true,
         {"SystemCleanup: the time-out in seconds after which the cleaner releases the",
          "shared session table when no session uses it."}},
        {"MaxSessions", true,
         {"MaxSessions: the maximum number of DTP sessions to all LOCAPs together."}},
    };
    return list;
}

// Attributes the writer sets for Locap and Transaction entries.
const char* const kLocapAttributes[] = {"name", "address", "port", "default"};
const char* const kTransactionAttributes[] = {"name", "id", "locap", "cda", "stylesheet", "addhtx"};

std::string xmlEscaped(const std::string& v) { return HtmlEscape(v); }

std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

const std::string* field(const RequestMap& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

std::string fieldOrEmpty(const RequestMap& map, const std::string& name) {
    const std::string* v = field(map, name);
    return v ? *v : std::string();
}

// A decimal as the C library reads it; no number counts as 0.
long long loose(const std::string& s) { return strtoll(s.c_str(), nullptr, 10); }

// A positive decimal that fits 32 bits, digits only.
bool positiveNumber(const std::string& s, long long max = INT32_MAX) {
    if (s.empty() || s.size() > 10) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    long long v = strtoll(s.c_str(), nullptr, 10);
    return v >= 1 && v <= max;
}

bool plainText(const std::string& s, size_t max) {
    if (s.size() > max) return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// Row indexes i < count for which prefix + i was posted, ascending.  The
// rows are found from the posted names, so a huge count costs nothing.
std::vector<int> postedRows(const RequestMap& map, const char* prefix, const char* countName) {
    std::vector<int> rows;
    const std::string* countText = field(map, countName);
    if (!countText) return rows;
    long long count = loose(*countText);
    std::set<int> found;
    size_t n = strlen(prefix);
    for (auto it = map.lower_bound(prefix); it != map.end() && it->first.compare(0, n, prefix) == 0; ++it) {
        std::string digits = it->first.substr(n);
        if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits[0] == '0') ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        int i = atoi(digits.c_str());
        if (i < count) found.insert(i);
    }
    rows.assign(found.begin(), found.end());
    return rows;
}

struct LocapRow {
    std::string name, host, port;
    bool isDefault;
};

struct TransactionRow {
    std::string name, id, locap, cda, style, extra;
};

std::string rowField(const RequestMap& map, const char* prefix, int i) {
    return fieldOrEmpty(map, prefix + std::to_string(i));
}

std::vector<LocapRow> locapRows(const RequestMap& map) {
    std::vector<LocapRow> rows;
    const std::string* def = field(map, "DefaultLocap");
    long long defaultRow = def ? loose(*def) : -1;
    for (int i : postedRows(map, "LocapName", "LocapCount")) {
        if (field(map, "LocapDelete" + std::to_string(i))) continue;
        LocapRow r{rowField(map, "LocapName", i), rowField(map, "LocapHost", i),
                   rowField(map, "LocapPort", i), i == defaultRow};
        if (r.name.empty() || r.host.empty() || r.port.empty()) continue;
        rows.push_back(r);
    }
    return rows;
}

std::vector<TransactionRow> transactionRows(const RequestMap& map) {
    std::vector<TransactionRow> rows;
    for (int i : postedRows(map, "TransactionName", "TransactionCount")) {
        if (field(map, "TransactionDelete" + std::to_string(i))) continue;
        TransactionRow r{rowField(map, "TransactionName", i), rowField(map, "TransactionId", i),
                         rowField(map, "TransactionLocap", i), rowField(map, "TransactionCda", i),
                         rowField(map, "TransactionStyle", i), rowField(map, "TransactionExtraHtx", i)};
        if (r.name.empty() || r.id.empty()) continue;
        rows.push_back(r);
    }
    return rows;
}

// Every value that goes into the file must read back as written: no control
// bytes, nothing longer than the reader takes, and numbers the gateway can
// run with.
bool valuesValid(const RequestMap& map, const std::vector<LocapRow>& locaps,
                 const std::vector<TransactionRow>& transactions) {
    for (const Setting& s : settings()) {
        const std::string& v = *field(map, s.name);
        size_t max = strcmp(s.name, "ServerRoot") == 0 ? kMaxServerRoot : kMaxValue;
        if (!plainText(v, max) || (s.number && !positiveNumber(v))) return false;
    }
    for (const LocapRow& r : locaps)
        if (!plainText(r.name, kMaxValue) || !plainText(r.host, kMaxValue) || !positiveNumber(r.port, 65535))
            return false;
    for (const TransactionRow& r : transactions)
        for (const std::string* v : {&r.name, &r.id, &r.locap, &r.cda, &r.style, &r.extra})
            if (!plainText(*v, kMaxValue)) return false;
    return true;
}

bool among(const char* tag, const char* const* names, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (strcasecmp(tag, names[i]) == 0) return true;
    return false;
}

std::string nodeText(const xmlNode* n) {
    return n->value && n->vallen > 0 ? std::string(n->value, static_cast<size_t>(n->vallen)) : std::string();
}

std::string attributeText(const xmlNode* a) {
    return std::string(" ") + a->tag + "=\"" + xmlEscaped(nodeText(a)) + "\"";
}

// What the old file holds beyond what the form writes.
struct Carried {
    std::string elements;                          // whole elements, in file order
    std::map<std::string, std::string> locap;       // extra attributes by LOCAP name
    std::map<std::string, std::string> transaction; // extra attributes by transaction name
};

// Extra attributes of an entry, keyed by its upper-cased NAME.
void carryAttributes(const xmlNode* n, const char* const* written, size_t count,
                     std::map<std::string, std::string>& byName) {
    std::string name, extra;
    for (const xmlNode* a = n->attr; a; a = a->next) {
        if (!a->tag) continue;
        if (strcasecmp(a->tag, "name") == 0) name = upper(nodeText(a));
        if (!among(a->tag, written, count)) extra += attributeText(a);
    }
    if (!name.empty()) byName[name] = extra;
}

Carried carriedFromOldFile(const std::string& path) {
    Carried kept;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return kept;
    XmlRef ref = XmlCreate();
    if (!ref.root) {
        fclose(f);
        return kept;
    }
    char work[2048];
    XmlParse(ref, f, work, static_cast<int>(sizeof work), 0);
    fclose(f);
    const size_t nLocap = sizeof kLocapAttributes / sizeof *kLocapAttributes;
    const size_t nTrans = sizeof kTransactionAttributes / sizeof *kTransactionAttributes;
    for (xmlNode* n = XmlWalk(&ref, 1); n; n = XmlWalk(&ref, 2)) {
        if (!n->tag || n->isAttribute || strcasecmp(n->tag, "ZwConf") == 0) continue;
        if (strcasecmp(n->tag, "Locap") == 0) {
            carryAttributes(n, kLocapAttributes, nLocap, kept.locap);
            continue;
        }
        if (strcasecmp(n->tag, "Transaction") == 0) {
            carryAttributes(n, kTransactionAttributes, nTrans, kept.transaction);
            continue;
        }
        bool written = false;
        for (const Setting& s : settings()) written = written || strcasecmp(n->tag, s.name) == 0;
        if (written) continue;
        std::string line = std::string("<") + n->tag;
        for (const xmlNode* a = n->attr; a; a = a->next)
            if (a->tag) line += attributeText(a);
        std::string text = nodeText(n);
        if (text.find_first_not_of(" \t\r\n") != std::string::npos)
            line += ">" + xmlEscaped(text) + "</" + n->tag + ">\n";
        else
            line += "/>\n";
        kept.elements += line;
    }
    XmlDestroyIt(&ref);
    return kept;
}

void comment(std::string& out, const std::vector<const char*>& lines) {
    out += "<!--\n";
    for (const char* l : lines) out += std::string("  -- ") + l + "\n";
    out += "  -->\n";
}

std::string attr(const char* name, const std::string& value) {
    return std::string(" ") + name + "=\"" + xmlEscaped(value) + "\"";
}

std::string fileText(const RequestMap& map, const std::vector<LocapRow>& locaps,
                     const std::vector<TransactionRow>& transactions, const Carried& kept) {
    std::string out = "<ZwConf>\n";
    comment(out, {"This is the main configuration file of the Zatweb gateway.",
                  "Its directives fall into three sections: those that affect the overall",
                  "behaviour of the gateway, those that define the Zatrun LOCAPs, and those",
                  "that define the transaction programs.",
                  "File names that do not begin with \"/\" are taken relative to ServerRoot."});
    out += "\n\n\n<!-- The directives that affect the overall operation of Zatweb. -->\n";
    out += kSeparator;
    for (const Setting& s : settings()) {
        out += "\n";
        comment(out, s.comment);
        out += std::string("<") + s.name + attr("value", *field(map, s.name)) + "/>\n";
    }

    out += "\n<!-- The directives in this section define the available Zatrun locaps. -->\n";
    out += kSeparator;
    out += "\n";
    comment(out, {"Locap: a Zatrun session server.  Its child elements give the LOCAP's",
                  "name, the address (host name or IP address) and the port of its session",
                  "server; default marks the LOCAP used by transactions that name none."});
    for (const LocapRow& r : locaps) {
        out += "<Locap" + attr("name", r.name) + attr("address", r.host) + attr("port", r.port);
        if (r.isDefault) out += " default=\"yes\"";
        auto extra = kept.locap.find(upper(r.name));
        if (extra != kept.locap.end()) out += extra->second;
        out += "/>\n";
    }

    out += "\n<!-- The directives that define available ZAT transaction programs. -->\n";
    out += kSeparator;
    out += "\n";
    comment(out, {"Transaction: a transaction program.  Its child elements give the name",
                  "used in URLs, the transaction id, the locap it runs on, the CDA text",
                  "supplied when the transaction starts (blanks written as \"+\"), and the",
                  "stylesheet and additional HTML file used for templates generated",
                  "during the transaction."});
    for (const TransactionRow& r : transactions) {
        out += "<Transaction" + attr("name", r.name) + attr("id", r.id);
        if (!r.locap.empty()) out += attr("locap", r.locap);
        if (!r.cda.empty()) out += attr("cda", r.cda);
        if (!r.style.empty()) out += attr("stylesheet", r.style);
        if (!r.extra.empty()) out += attr("addhtx", r.extra);
        auto extra = kept.transaction.find(upper(r.name));
        if (extra != kept.transaction.end()) out += extra->second;
        out += "/>\n";
    }

    if (!kept.elements.empty()) {
        out += "\n<!-- Settings not shown in the configuration form, kept as they were. -->\n";
        out += kSeparator;
        out += kept.elements;
    }
    out += "</ZwConf>\n";
    return out;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes text to a new file beside target and renames it over target.  The
// new file gets the old one's mode (and owner, where allowed).
bool replaceFile(const std::string& target, const std::string& text) {
    struct stat old;
    bool haveOld = stat(target.c_str(), &old) == 0;
    if (haveOld && !S_ISREG(old.st_mode)) return false;
    std::string tmp = target + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return false;
    bool ok = fchmod(fd, haveOld ? (old.st_mode & 07777) : 0644) == 0;
    if (ok && haveOld && (old.st_uid != geteuid() || old.st_gid != getegid()))
        (void)!fchown(fd, old.st_uid, old.st_gid);   // best effort: the mode is what matters
    ok = ok && writeAll(fd, text) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(name.data(), target.c_str()) == 0;
    if (!ok) unlink(name.data());
    return ok;
}

// Tells the gateway workers of this working directory to reload: the table's
// last-reconfigured time becomes the file's modification time.  Only an
// existing table is touched; none is created.
void stampSessionTable(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    key_t key = ftok(".", 'j');
    if (key == -1 || shmget(key, 0, 0) == -1) return;
    try {
        CZwSessionTable table;
        if (table.Init(0, 0, 0) != 0) return;
        if (static_cast<uint32_t>(mldintle(table.GetControlBlockAddress() + CZwSessionTable::CB_MARKER)) !=
            CZwSessionTable::cm_nMarker)
            return;
        // A worker stuck while holding the control block must not hang the
        // editor: try for a few seconds, then leave the stamp out.
        for (int tries = 0; tries < kStampTries; ++tries) {
            CZwSessionTable::Lock lock(&table, CZwSessionTable::Lock::LockControlBlock, false);
            if (lock.IsLockSuccessful()) {
                table.SetLastReconfigured(CZwFileStamp(st));
                return;
            }
            usleep(kStampPauseUs);
        }
    } catch (const CZwSessionTable::Exception&) {
        // The file is saved; workers still notice the new file after their next request.
    }
}

// The file the path names, following a symbolic link so that the link stays.
std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

}  // namespace

bool WriteConfigFile(const RequestMap& map) {
    const std::string* path = field(map, "ConfigFile");
    if (!path || path->empty()) return false;
    for (const Setting& s : settings())
        if (!field(map, s.name)) return false;
    std::vector<LocapRow> locaps = locapRows(map);
    std::vector<TransactionRow> transactions = transactionRows(map);
    if (!valuesValid(map, locaps, transactions)) return false;

    std::string target = resolved(*path);
    std::string text = fileText(map, locaps, transactions, carriedFromOldFile(target));
    if (!replaceFile(target, text)) return false;
    stampSessionTable(target);
    return true;
}
