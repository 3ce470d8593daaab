// The configuration file writer: the posted form becomes the gateway's XML
// configuration file again.
//
// What the request posts is written from the request; everything else the
// old file holds (trace switches, Setenv entries, a part of the form that a
// hand-made request leaves out, attributes and elements this editor does not
// know) is copied over as it was, so a save never loses configuration.  The
// new file is written beside the old one and renamed over it: a reader sees
// the old file or the new one, never a part of either.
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
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ZbParserIntegrator.h"
#include "ZwConfigParser.h"
#include "ZwSessionTable.h"
#include "common/keyed_hash.h"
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

// The form has no field for the log level: a save keeps the file's own.
const char kLogLevel[] = "LogLevel";

// One attribute written from a posted field: the attribute's name (and
// another name the reader takes for it), the field (a row field takes the
// row index after it), whether it is a number (its range is the reader's),
// and whether a request that does not post the field keeps the old file's
// value (the fields a save has always written are emptied instead).  An
// attribute whose value is empty is left out.
struct Column {
    const char* attribute;
    const char* alias;
    const char* field;
    bool number;
    bool keptUnlessPosted;
};

// Entries the form edits beside the plain settings: the element, the
// attributes written from the form in the order the reader needs them (the
// first is a row's key), a marker attribute that a save also writes itself,
// and for a table of rows its fields.
struct Entry {
    const char* element;
    std::vector<Column> columns;
    const char* marker;
    const RowFields* rows;
};

const Entry kLogFile = {"LogFile",
                        {{"value", "", "LogFile", false, true}, {"options", "", "LogOptions", false, true}},
                        "", nullptr};
// LOW before HIGH: the reader moves HIGH along when LOW changes.
const Entry kPidPool = {"PidPool",
                        {{"low", "", "PidPoolLow", true, true}, {"high", "", "PidPoolHigh", true, true}},
                        "", nullptr};
const Entry kLocap = {"Locap",
                      {{"name", "", "LocapName", false, false},
                       {"address", "", "LocapHost", false, false},
                       {"port", "", "LocapPort", true, false}},
                      "default", &kLocapRows};
const Entry kTransaction = {"Transaction",
                            {{"name", "", "TransactionName", false, false},
                             {"id", "", "TransactionId", false, false},
                             {"locap", "", "TransactionLocap", false, false},
                             {"cda", "", "TransactionCda", false, false},
                             {"stylesheet", "", "TransactionStyle", false, false},
                             {"addhtx", "", "TransactionExtraHtx", false, false},
                             {"log", "", "TransactionLog", false, true}},
                            "", &kTransactionRows};
const Entry kAppGroup = {"AppGroup",
                         {{"url", "uri", "AppGroupUrl", false, true},
                          {"name", "", "AppGroupName", false, true},
                          {"pidpool", "", "AppGroupPid", false, true},
                          {"store", "", "AppGroupStore", false, true},
                          {"log", "", "AppGroupLog", false, true},
                          {"html", "", "AppGroupHtml", false, true},
                          {"transaction", "trid", "AppGroupTrid", false, true},
                          {"cda", "", "AppGroupCda", false, true}},
                         "", &kAppGroupRows};

// A value as the file holds it: markup escaped, and each control byte that
// XML cannot hold (all but tab and the line breaks) as the reference of the
// character 256 above it.  The reader keeps the low byte of a reference, so
// the old file's "&#268;" reads as the byte 12: written so, it reads back as
// that byte, and XML tools still read the file.
std::string xmlEscaped(const std::string& v) {
    std::string out;
    size_t from = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(v[i]);
        if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') continue;
        out += HtmlEscape(v.substr(from, i - from)) + "&#" + std::to_string(256 + c) + ";";
        from = i + 1;
    }
    return from == 0 ? HtmlEscape(v) : out + HtmlEscape(v.substr(from));
}

const std::string* field(const RequestMap& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

// The first decimal character reference ("&#N;") of a value; empty when
// there is none.
std::string characterReference(const std::string& v) {
    for (size_t at = v.find("&#"); at != std::string::npos; at = v.find("&#", at + 2)) {
        size_t end = at + 2;
        while (end < v.size() && v[end] >= '0' && v[end] <= '9') ++end;
        if (end > at + 2 && end < v.size() && v[end] == ';') return v.substr(at, end + 1 - at);
    }
    return std::string();
}

// Why a value cannot go into the file as it is; empty when it can.  Every
// value must read back as written: no control bytes, no character
// reference (it may stand for a character the file's bytes cannot hold),
// nothing longer than the reader takes, and a number (range given) only
// when the gateway runs with it.
std::string valueProblem(const std::string& name, const std::string& v, const CZwNumberRange* range,
                         size_t max = kMaxValue) {
    if (v.size() > max) return "the value of " + name + " is longer than " + std::to_string(max) + " characters";
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7F) return "the value of " + name + " holds a control character";
    // A browser turns a character outside the page's ISO-8859-1 into the
    // same reference a user may type: the two cannot be told apart.
    std::string ref = characterReference(v);
    if (!ref.empty())
        return "the value of " + name + " holds the character reference \"" + ref +
               "\": character references are not taken; type the character itself (ISO-8859-1 only)";
    int32_t number;
    if (range && !CZwConfigParser::ReadNumber(*range, v, &number))
        return "the value of " + name + " is not a number from " + std::to_string(range->min) + " to " +
               std::to_string(range->max);
    return std::string();
}

// ---- The old file ----

struct Attribute {
    std::string name, value;
};

// One element of the old file as it was written, the key the gateway files
// it under (empty when it is no entry of a table), and whether the gateway
// files it in a table at all: the form shows a row only for such an entry.
struct OldElement {
    std::string tag;
    std::vector<Attribute> attributes;
    std::string text;
    std::string key;
    bool entry;

    bool Is(const char* name) const { return strcasecmp(tag.c_str(), name) == 0; }
    // The value of the first attribute of one of these names, else empty.
    std::string Value(std::initializer_list<const char*> names) const {
        for (const Attribute& a : attributes)
            for (const char* n : names)
                if (strcasecmp(a.name.c_str(), n) == 0) return a.value;
        return std::string();
    }
};

std::string nodeText(const xmlNode* n) {
    return n->value && n->vallen > 0 ? std::string(n->value, static_cast<size_t>(n->vallen)) : std::string();
}

// Whether the reader made an element of markup that is none: a processing
// instruction ("<?name?>") or a CDATA section ("<![CDATA[...]]>") that ends
// its element.  Neither holds anything the gateway reads, and written back as
// an element neither would be XML; like comments, they are not kept.
bool notAnElement(const char* tag) { return tag[0] == '?' || tag[0] == '['; }

// Every element of the file but the root, in file order, read as the
// gateway reads the file; none when there is no file or it is empty (it
// holds nothing to keep).  Why, when a file is there but does not read:
// its settings could not be kept.
std::vector<OldElement> oldElements(const std::string& path, std::string& why) {
    std::vector<OldElement> elements;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return elements;
    } else if (S_ISREG(st.st_mode) && st.st_size == 0) {
        return elements;
    }
    std::string reason;
    int status = CZbParserIntegrator::ReadConfigDocument(
        path,
        [&](xmlNode* n) {
            if (n->isAttribute || strcasecmp(n->tag, "ZwConf") == 0 || notAnElement(n->tag)) return;
            OldElement e{n->tag, {}, nodeText(n), CZwConfigParser::EntryKey(n), CZwConfigParser::IsEntry(n)};
            // Each name once, as XML requires: the attribute the gateway takes.
            for (const xmlNode* a : CZwConfigParser::TakenAttributes(n)) e.attributes.push_back({a->tag, nodeText(a)});
            elements.push_back(e);
        },
        reason);
    if (status != 0) why = path + " " + reason + ": the settings it holds could not be kept";
    return elements;
}

std::string attr(const std::string& name, const std::string& value) {
    return " " + name + "=\"" + xmlEscaped(value) + "\"";
}

// A name as the reader compares names, case aside.
std::string lowered(std::string name) {
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

// The element as it stood in the old file (attribute names as written).  An
// attribute the reader takes each of in turn (PidPool's LOW and HIGH) may
// stand more than once: from its second on, the attributes go to another
// element of the same name, so that an element holds each name once and the
// reader meets them all in the same order.
std::string wholeElement(const OldElement& e) {
    std::string done, line = "<" + e.tag;
    std::unordered_set<std::string, KeyedHash> names;
    for (const Attribute& a : e.attributes) {
        if (!names.insert(lowered(a.name)).second) {
            done += line + "/>\n";
            line = "<" + e.tag;
            names = {lowered(a.name)};
        }
        line += attr(a.name, a.value);
    }
    if (e.text.find_first_not_of(" \t\r\n") != std::string::npos)
        return done + line + ">" + xmlEscaped(e.text) + "</" + e.tag + ">\n";
    return done + line + "/>\n";
}

bool named(const std::string& name, const Column& c) {
    return strcasecmp(name.c_str(), c.attribute) == 0 || (*c.alias && strcasecmp(name.c_str(), c.alias) == 0);
}

bool writtenBy(const Entry& entry, const std::string& name) {
    for (const Column& c : entry.columns)
        if (named(name, c)) return true;
    return *entry.marker && strcasecmp(name.c_str(), entry.marker) == 0;
}

// The old file's byte-order mark and XML declaration as they were: the
// declaration tells XML tools which characters the file's bytes are, and
// the new file holds the same bytes.  Empty when it has neither.
std::string oldHead(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::string();
    char head[CZbParserIntegrator::kXmlHeadMax];
    size_t n = 0;
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    while (regular && n < sizeof head) {
        ssize_t got = read(fd, head + n, sizeof head - n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        n += static_cast<size_t>(got);
    }
    close(fd);
    std::string kept(head, CZbParserIntegrator::XmlHeadLength(head, n));
    // A declaration gets a line of its own; a mark alone stands before the root.
    if (!kept.empty() && kept.back() == '>') kept += '\n';
    return kept;
}

// ---- The request ----

// One entry as posted: the value of each column and whether it was posted,
// and for a row the key of the entry it was drawn from, when posted.
struct Row {
    std::vector<std::string> values;
    std::vector<bool> posted;
    std::string key;
    bool keyPosted = false;
    const std::string& operator[](size_t c) const { return values[c]; }
};

struct Posted {
    std::map<std::string, std::string> settings;  // the plain settings by name
    bool logFile = false, pidPool = false;         // entries the request posts
    Row logFileRow, pidPoolRow;
    std::vector<Row> locaps, transactions, appGroups;
    long long defaultLocap = -1;  // index into locaps, -1 none
    bool appGroupRows = false;    // AppGroupCount posted
};

std::string rowName(const char* prefix, int row) {
    return row < 0 ? std::string(prefix) : prefix + std::to_string(row);
}

// An entry's columns for a row (-1: not a row); why when a value that
// would be written cannot be.
Row columnValues(const RequestMap& map, const Entry& entry, int row, std::string& why) {
    Row r;
    for (const Column& c : entry.columns) {
        std::string name = rowName(c.field, row);
        const std::string* v = field(map, name);
        r.values.push_back(v ? *v : std::string());
        r.posted.push_back(v != nullptr);
        // An empty column is left out, so only what is written is checked.
        if (why.empty() && v && !v->empty())
            why = valueProblem(name, *v, c.number ? CZwConfigParser::NumberRange(entry.element, c.attribute) : nullptr);
    }
    if (entry.rows && row >= 0) {
        const std::string* key = field(map, rowName(entry.rows->key, row));
        r.keyPosted = key != nullptr;
        if (key) r.key = *key;
    }
    return r;
}

bool postsAny(const RequestMap& map, const Entry& entry) {
    for (const Column& c : entry.columns)
        if (field(map, c.field)) return true;
    return false;
}

// The old entries of the tables by element and key: of each key the last
// the gateway files, which the form shows.
class OldEntries {
public:
    explicit OldEntries(const std::vector<OldElement>& old) {
        for (const OldElement& e : old)
            if (e.entry) last_[slot(e.tag, e.key)] = &e;
    }

    // The old entry a row edits: the one the gateway files under the key the
    // row was drawn from, so that a row whose key changed keeps what the form
    // does not show; none for a new row (its key is empty).  A request that
    // posts no key edits the entry of the row's own key.
    const OldElement* Edited(const Entry& entry, const Row& row) const {
        const std::string key = CZwConfigParser::EntryKey(entry.element, row.keyPosted ? row.key : row[0]);
        if (key.empty()) return nullptr;
        auto it = last_.find(slot(entry.element, key));
        return it == last_.end() ? nullptr : it->second;
    }

private:
    // Element names match without regard to case, as OldElement::Is does.
    static std::string slot(const std::string& element, const std::string& key) {
        return lowered(element) + '\n' + key;
    }

    std::unordered_map<std::string, const OldElement*, KeyedHash> last_;
};

// Whether a transaction row without an ID is the row of an entry that has
// none: the gateway files such an entry (it starts an empty id for it), so
// its row is written as shown.  A row whose ID was emptied in the form, or a
// new one without an ID, is left out.
bool drawnWithoutId(const Row& row, const OldEntries& entries) {
    if (!row.keyPosted || row.key.empty()) return false;
    const OldElement* old = entries.Edited(kTransaction, row);
    return old && old->Value({"id"}).empty();
}

// The request's fields sorted into what the file gets; why when a field is
// missing or a value cannot be written.
Posted postedFields(const RequestMap& map, const std::vector<OldElement>& old, const OldEntries& entries,
                    std::string& why) {
    Posted p;
    for (const Setting& s : settings()) {
        const std::string* v = field(map, s.name);
        if (!v && strcmp(s.name, kLogLevel) == 0) {
            std::string kept;
            for (const OldElement& e : old)
                if (e.Is(kLogLevel)) kept = e.Value({"value"});
            p.settings[s.name] = kept;
            continue;
        }
        if (!v) {
            if (why.empty()) why = "the field " + std::string(s.name) + " is missing";
            continue;
        }
        size_t max = strcmp(s.name, "ServerRoot") == 0 ? kMaxServerRoot : kMaxValue;
        if (why.empty()) why = valueProblem(s.name, *v, s.number ? CZwConfigParser::NumberRange(s.name) : nullptr, max);
        p.settings[s.name] = *v;
    }

    if ((p.logFile = postsAny(map, kLogFile))) p.logFileRow = columnValues(map, kLogFile, -1, why);
    if ((p.pidPool = postsAny(map, kPidPool))) p.pidPoolRow = columnValues(map, kPidPool, -1, why);

    const std::string* def = field(map, "DefaultLocap");
    long long defaultRow = def ? LooseNumber(*def) : -1;
    for (int i : PostedRows(map, kLocapRows)) {
        if (field(map, rowName("LocapDelete", i))) continue;
        std::string rowWhy;
        Row v = columnValues(map, kLocap, i, rowWhy);
        if (v[0].empty() || v[1].empty() || v[2].empty()) continue;
        if (why.empty()) why = rowWhy;
        if (i == defaultRow) p.defaultLocap = static_cast<long long>(p.locaps.size());
        p.locaps.push_back(v);
    }
    for (int i : PostedRows(map, kTransactionRows)) {
        if (field(map, rowName("TransactionDelete", i))) continue;
        std::string rowWhy;
        Row v = columnValues(map, kTransaction, i, rowWhy);
        if (v[0].empty() || (v[1].empty() && !drawnWithoutId(v, entries))) continue;
        if (why.empty()) why = rowWhy;
        p.transactions.push_back(v);
    }
    p.appGroupRows = field(map, kAppGroupRows.count) != nullptr;
    for (int i : PostedRows(map, kAppGroupRows)) {
        std::string rowWhy;
        Row v = columnValues(map, kAppGroup, i, rowWhy);
        if (v[0].empty()) continue;   // the reader needs the URL
        if (why.empty()) why = rowWhy;
        p.appGroups.push_back(v);
    }
    return p;
}

// ---- The new file ----

// A comment block.  No "--" inside it: XML does not allow one there.
void comment(std::string& out, const std::vector<const char*>& lines) {
    out += "<!--\n";
    for (const char* l : lines) out += std::string("     ") + l + "\n";
    out += "  -->\n";
}

void section(std::string& out, const char* title) {
    out += std::string("\n<!-- ") + title + " -->\n";
    out += kSeparator;
}

// "<Element a="v" .../>": each column's value when posted (and not empty),
// or for a kept column the request leaves out the old entry's attribute of
// the column that the reader takes (the last that has a value); then the
// markers, then the old entry's attributes a save does not write.
std::string entryLine(const Entry& entry, const Row& row, const OldElement* old, const std::string& marks = "") {
    std::string line = std::string("<") + entry.element;
    for (size_t c = 0; c < entry.columns.size(); ++c) {
        const Column& col = entry.columns[c];
        if (row.posted[c] || !col.keptUnlessPosted) {
            if (!row[c].empty()) line += attr(col.attribute, row[c]);
        } else if (old) {
            const Attribute* taken = nullptr;
            for (const Attribute& a : old->attributes)
                if (named(a.name, col) && (!taken || !a.value.empty())) taken = &a;
            if (taken) line += attr(taken->name, taken->value);
        }
    }
    line += marks;
    if (old)
        for (const Attribute& a : old->attributes)
            if (!writtenBy(entry, a.name)) line += attr(a.name, a.value);
    return line + "/>\n";
}

const OldElement* lastOld(const std::vector<OldElement>& old, const char* element) {
    const OldElement* found = nullptr;
    for (const OldElement& e : old)
        if (e.Is(element)) found = &e;
    return found;
}

// The table whose section the new file writes an old element in: the
// section's rows replace the entries the form shows, and the section keeps
// the others (a LOCAP without an address, a group without a URL) as they
// were.  Null for an element of no table, or of one the request leaves out.
const Entry* tableOf(const OldElement& e, const Posted& p) {
    if (e.Is(kLocap.element)) return &kLocap;
    if (e.Is(kTransaction.element)) return &kTransaction;
    if (e.Is(kAppGroup.element) && p.appGroupRows) return &kAppGroup;
    return nullptr;
}

// Whether an old element is written from the request, so that it is not
// also kept as it was.
bool replaced(const OldElement& e, const Posted& p) {
    for (const Setting& s : settings())
        if (e.Is(s.name)) return true;
    if (tableOf(e, p)) return e.entry;
    if (e.Is(kLogFile.element)) return p.logFile;
    if (e.Is(kPidPool.element)) return p.pidPool;
    return false;
}

// The old entries of a table that the form does not show, as they were, in
// the order of the old file.
std::string unshown(const std::vector<OldElement>& old, const Posted& p, const Entry& table) {
    std::string out;
    for (const OldElement& e : old)
        if (!e.entry && tableOf(e, p) == &table) out += wholeElement(e);
    return out;
}

std::string fileText(const Posted& p, const std::vector<OldElement>& old, const OldEntries& entries) {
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
        out += std::string("<") + s.name + attr("value", p.settings.at(s.name)) + "/>\n";
    }
    if (p.logFile) {
        out += "\n";
        comment(out, {"LogFile: the gateway's log file and its default log options."});
        out += entryLine(kLogFile, p.logFileRow, lastOld(old, kLogFile.element));
    }
    if (p.pidPool) {
        out += "\n";
        comment(out, {"PidPool: the lowest and the highest number of the process-id pool that",
                      "application groups using the pool hand out."});
        out += entryLine(kPidPool, p.pidPoolRow, lastOld(old, kPidPool.element));
    }

    section(out, "The directives in this section define the available Zatrun locaps.");
    out += "\n";
    comment(out, {"Locap: a Zatrun session server.  Its child elements give the LOCAP's",
                  "name, the address (host name or IP address) and the port of its session",
                  "server; default marks the LOCAP used by transactions that name none."});
    // A LOCAP the form does not show keeps its DEFAULT mark, and the gateway
    // takes the last mark: such LOCAPs go before the rows when the request
    // marks a row the default, so that its choice holds, and after them
    // otherwise, so that the file's default stays what it was (the form
    // checks no row for a default it does not show).
    const std::string unshownLocaps = unshown(old, p, kLocap);
    if (p.defaultLocap >= 0) out += unshownLocaps;
    for (size_t i = 0; i < p.locaps.size(); ++i)
        out += entryLine(kLocap, p.locaps[i], entries.Edited(kLocap, p.locaps[i]),
                         static_cast<long long>(i) == p.defaultLocap ? " default=\"yes\"" : "");
    if (p.defaultLocap < 0) out += unshownLocaps;

    section(out, "The directives that define available ZAT transaction programs.");
    out += "\n";
    comment(out, {"Transaction: a transaction program.  Its child elements give the name",
                  "used in URLs, the transaction id, the locap it runs on, the CDA text",
                  "supplied when the transaction starts (blanks written as \"+\"), and the",
                  "stylesheet and additional HTML file used for templates generated",
                  "during the transaction."});
    for (size_t i = 0; i < p.transactions.size(); ++i)
        out += entryLine(kTransaction, p.transactions[i], entries.Edited(kTransaction, p.transactions[i]));
    out += unshown(old, p, kTransaction);

    if (p.appGroupRows) {
        section(out, "The directives that define the application groups.");
        out += "\n";
        comment(out, {"AppGroup: an application group.  Its child elements give the URL that",
                      "reaches it, its name, whether it uses the process-id pool, its own",
                      "template store, its log options, its initial page, its default",
                      "transaction and the CDA text of that transaction."});
        for (const Row& v : p.appGroups)
            out += entryLine(kAppGroup, v, entries.Edited(kAppGroup, v));
        out += unshown(old, p, kAppGroup);
    }

    std::string kept;
    for (const OldElement& e : old)
        if (!replaced(e, p) && !tableOf(e, p)) kept += wholeElement(e);
    if (!kept.empty()) {
        section(out, "Settings not shown in the configuration form, kept as they were.");
        out += kept;
    }
    out += "</ZwConf>\n";
    return out;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes text to a new file beside target and renames it over target.  The
// new file gets the old one's mode (and owner, where allowed).  Why it
// failed, or empty.
std::string replaceFile(const std::string& target, const std::string& text) {
    struct stat old;
    bool haveOld = stat(target.c_str(), &old) == 0;
    if (haveOld && !S_ISREG(old.st_mode)) return target + " is not a regular file";
    std::string tmp = target + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return "cannot create a file beside " + target + ": " + strerror(errno);
    bool ok = fchmod(fd, haveOld ? (old.st_mode & 07777) : 0644) == 0;
    if (ok && haveOld && (old.st_uid != geteuid() || old.st_gid != getegid()))
        (void)!fchown(fd, old.st_uid, old.st_gid);   // best effort: the mode is what matters
    ok = ok && writeAll(fd, text) && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(name.data(), target.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (ok) return std::string();
    unlink(name.data());
    return "cannot write " + target + ": " + strerror(err);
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

bool WriteConfigFile(const RequestMap& map, std::string* whyNot, bool* requestAtFault) {
    std::string why;
    bool requestRefused = false;
    const std::string* path = field(map, "ConfigFile");
    if (!path || path->empty()) {
        why = "no configuration file is set";
    } else {
        std::string target = resolved(*path);
        std::vector<OldElement> old = oldElements(target, why);
        if (why.empty()) {
            const OldEntries entries(old);
            Posted posted = postedFields(map, old, entries, why);
            requestRefused = !why.empty();
            if (why.empty()) why = replaceFile(target, oldHead(target) + fileText(posted, old, entries));
        }
        if (why.empty()) stampSessionTable(target);
    }
    if (whyNot) *whyNot = why;
    if (requestAtFault) *requestAtFault = requestRefused;
    return why.empty();
}
