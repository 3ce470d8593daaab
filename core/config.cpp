// Configuration reader: one element of the parsed configuration file at a time,
// looked up by tag name in the directive table below.
#include "ZwConfigParser.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "ZwSessionTable.h"
#include "common/keyed_hash.h"
#include "common/log.h"
#include "zpage/bounded_log.h"
#include "zpage/settings.h"
#include "zpage/xml.h"

namespace {

// Setenv texts have to fit the engine's assignment strings.
const size_t kSetenvNameMax = 47;
const size_t kSetenvValueMax = 199;

// Two null pointers do not count as the same, so a missing tag matches nothing.
bool same(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

// An attribute written with an empty value is treated by the readers as if it were absent.
bool hasValue(const xmlNode* a) { return a->value && a->vallen > 0; }

std::string text(const xmlNode* a) { return std::string(a->value, static_cast<size_t>(a->vallen)); }

// Upper-cases the attribute's value in the document itself, so that later
// readers of the same node see it too.
std::string upperInPlace(xmlNode* a) {
    // Changes just a to z, whatever the locale. The length stays the same, so it can be done in
    // place.
    for (int i = 0; i < a->vallen; ++i)
        if (a->value[i] >= 'a' && a->value[i] <= 'z') a->value[i] = static_cast<char>(a->value[i] - 'a' + 'A');
    return text(a);
}

std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// A whole decimal number, blanks around it allowed; false for anything else
// (an empty text, other characters, more than 64 bits).
bool decimal(const std::string& s, long long* out) {
    const char* p = s.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    const char* digits = *p == '-' || *p == '+' ? p + 1 : p;
    // strtoll would skip further white space after the blanks and reports a text without digits as
    // 0. Requiring a digit here rejects both "" and "+ 5".
    if (*digits < '0' || *digits > '9') return false;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(p, &end, 10);
    if (errno == ERANGE) return false;
    while (*end == ' ' || *end == '\t') ++end;
    // Anything left after the trailing blanks, as in "12x", makes the whole text invalid.
    if (*end) return false;
    *out = v;
    return true;
}

// First letter T or Y (any case).
bool yes(const std::string& s) { return !s.empty() && (s[0] == 'T' || s[0] == 't' || s[0] == 'Y' || s[0] == 'y'); }

// On unless the value is "false" (any case).
bool falseSwitch(const std::string& s) { return strcasecmp(s.c_str(), "false") != 0; }

// Removes trailing blanks only; a text of nothing but blanks becomes empty.
std::string stripped(const std::string& s) {
    size_t end = s.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// Calls f(attribute) for each attribute that has a value, in the order written.
template <class F>
void eachAttribute(const xmlNode* node, F f) {
    for (xmlNode* a = node->attr; a; a = a->next)
        if (a->tag && hasValue(a)) f(a);
}

// A LOCAP the reader enters into its table: one with a name, an address and a port.
bool usableLocap(const std::string& name, const CZwLocapInfo& info) {
    return !name.empty() && !info.m_strAddress.empty() && info.m_nPort != 0;
}

// Which of an element's attributes of one name the reader takes.
enum class Taken { kFirst, kLast, kLastPort, kEach };

// Mirrors how the readers below treat repeated attributes, so a change in one of them has to be
// made here too. PidPool applies each bound in turn, and a Locap keeps its last valid port.
Taken takenOf(const char* element, const char* attribute) {
    if (same(element, "PidPool") && (same(attribute, "LOW") || same(attribute, "HIGH"))) return Taken::kEach;
    if (same(element, "Locap") && same(attribute, "PORT")) return Taken::kLastPort;
    // GetValue and a Setenv take the first; a LogFile reads its VALUE as it reads OPTIONS.
    if (same(attribute, "VALUE") && !same(element, "LogFile")) return Taken::kFirst;
    return Taken::kLast;
}

}  // namespace

// ---- Tables ----

const CZwLocapInfo* CZwLocapTable::Find(const std::string& name) const {
    // Add strips the name in the same way, so trailing blanks never decide a lookup. Case does:
    // the parser enters names in upper case.
    auto it = m_map.find(stripped(name));
    return it == m_map.end() ? nullptr : &it->second;
}

void CZwLocapTable::Add(const std::string& name, const CZwLocapInfo& info) { m_map[stripped(name)] = info; }

CZwTransactionInfo* CZwTransactionTable::Find(const std::string& name) {
    auto it = m_map.find(name);
    if (it != m_map.end()) {
        // The default is written into the entry at its first lookup, so a default set afterwards
        // no longer changes that entry.
        if (it->second.m_strLocap.empty()) it->second.m_strLocap = m_default.m_strLocap;
        return &it->second;
    }
    // An unknown name gets the shared default entry with its id overwritten, so the result is
    // never null. The next unknown name changes the same object; copy what has to outlast it.
    m_default.m_strId = name;
    return &m_default;
}

void CZwTransactionTable::Add(const std::string& name, const CZwTransactionInfo& info) { m_map[name] = info; }

const CZwAppGroupInfo* CZwAppGroupTable::Find(const std::string& key) const {
    auto it = m_map.find(key);
    // The exact spelling goes first, then the upper-cased one: a request for "/shop" finds an
    // entry "/SHOP", but "/SHOP" does not find "/shop".
    if (it == m_map.end()) it = m_map.find(upper(key));
    return it == m_map.end() ? nullptr : &it->second;
}

void CZwAppGroupTable::Add(const std::string& url, const CZwAppGroupInfo& info) { m_map[url] = info; }

// ---- Parser ----

const char* const CZwConfigParser::cm_szDefaultLogFile = ZAT_HOME "/logs/zatweb.log";
const char* const CZwConfigParser::cm_szDefaultLogOptions = "h3MPK";
const char* const CZwConfigParser::cm_szDefaultEngineRoot = ZAT_HOME "/";

// Longest idle or clean-up time: a year, far from any overflow of the
// 32-bit times they are added to.
const int32_t kMaxSeconds = 366 * 24 * 3600;

// The columns end in lowest, highest and default value. Each kNumber directive needs a row here,
// because Reset and ParseZBConfig use the result of NumberRange without a null test. The port's
// default of 0 lies outside its range and stands for no port.
const CZwNumberRange CZwConfigParser::sm_numbers[] = {
    {"CacheCleanup", "VALUE", 0, INT32_MAX, 30},
    {"InstanceCleanup", "VALUE", 1, kMaxSeconds, 120},
    {"SystemCleanup", "VALUE", 1, kMaxSeconds, 240},
    {"MaxSessions", "VALUE", 1, CZwSessionTable::cm_nMaxEntries, 1024},
    // 0 or less: no limit.
    {"MaxUsage", "VALUE", INT32_MIN, INT32_MAX, 16000},
    // Pool numbers below 1 mean "none".
    {"PidPool", "LOW", 1, INT32_MAX, cm_nPidPoolLow},
    {"PidPool", "HIGH", 1, INT32_MAX, cm_nPidPoolLow + cm_nPidPoolSpan},
    {"Locap", "PORT", 1, 65535, 0},
};

const CZwNumberRange* CZwConfigParser::NumberRange(const char* element, const char* attribute) {
    for (const CZwNumberRange& r : sm_numbers)
        if (same(element, r.element) && same(attribute, r.attribute)) return &r;
    return nullptr;
}

bool CZwConfigParser::ReadNumber(const CZwNumberRange& range, const std::string& text, int32_t* value) {
    long long v = 0;
    // Compares in 64 bits before narrowing, so a large number cannot wrap into the range. On
    // failure *value is left alone, and callers rely on that to keep their fallback.
    if (!decimal(text, &v) || v < range.min || v > range.max) return false;
    *value = static_cast<int32_t>(v);
    return true;
}

// One element of the file.  A number (its range in sm_numbers) outside its
// range, or no number at all, is noted and the default used; numbers marked
// "reread" go back to their default before every reading.
struct CZwConfigParser::Directive {
    // The kind decides which one of the four member pointers below is used; the macros fill that
    // one and leave the others null.
    enum Kind { kText, kNumber, kFalseSwitch, kIgnore, kCall };
    const char* name;
    Kind kind;
    std::string CZwConfigParser::*text;
    int32_t CZwConfigParser::*number;
    bool CZwConfigParser::*flag;
    void (CZwConfigParser::*call)(xmlNode*);
    bool reread;
};

#define ZW_TEXT(n, m) {n, Directive::kText, &CZwConfigParser::m, nullptr, nullptr, nullptr, false}
#define ZW_NUMBER(n, m, r) {n, Directive::kNumber, nullptr, &CZwConfigParser::m, nullptr, nullptr, r}
#define ZW_SWITCH(n, m) {n, Directive::kFalseSwitch, nullptr, nullptr, &CZwConfigParser::m, nullptr, false}
#define ZW_CALL(n, f) {n, Directive::kCall, nullptr, nullptr, nullptr, &CZwConfigParser::f, false}

// ParseZBConfig searches from the top and stops at the first name that matches, ignoring case. An
// element not listed is passed over silently, and LogLevel is accepted without effect.
const CZwConfigParser::Directive CZwConfigParser::sm_directives[] = {
    ZW_CALL("ServerRoot", SetServerRoot),
    {"LogLevel", Directive::kIgnore, nullptr, nullptr, nullptr, nullptr, false},
    ZW_SWITCH("EnableAppTrace", m_bTraceApp),
    ZW_SWITCH("EnableDtpTrace", m_bTraceDtp),
    ZW_SWITCH("EnableComTrace", m_bTraceCom),
    ZW_SWITCH("EnableXmlTrace", m_bTraceXml),
    ZW_CALL("LogFile", SetLogFile),
    ZW_CALL("PidPool", SetPidPool),
    ZW_TEXT("ServerAdmin", m_strServerAdmin),
    ZW_TEXT("RegularStore", m_strRegularStore),
    ZW_TEXT("Cache", m_strCacheStore),
    ZW_TEXT("OnPRENPage", m_strPrenInfoHtx),
    ZW_TEXT("OnErrorPage", m_strErrorHtx),
    ZW_CALL("FccModsSupport", SetFccMods),
    ZW_TEXT("DefaultStylesheet", m_strStyleSheetHtml),
    ZW_TEXT("AdditionalHtml", m_strAdditionalHtx),
    ZW_TEXT("ThisLocap", m_strThisLocap),
    ZW_NUMBER("CacheCleanup", m_nCacheCleanup, true),
    ZW_NUMBER("InstanceCleanup", m_nInstanceTimeout, true),
    ZW_NUMBER("SystemCleanup", m_nSystemTimeout, true),
    ZW_NUMBER("MaxSessions", m_nMaxSessions, true),
    // A reading without the element keeps the value.
    ZW_NUMBER("MaxUsage", m_nMaxUsage, false),
    ZW_CALL("EnableHubTx", SetHubTx),
    ZW_CALL("Locap", AddLocap),
    ZW_CALL("Transaction", AddTransaction),
    ZW_CALL("AppGroup", AddAppGroup),
    ZW_CALL("Setenv", AddSetenv),
};

#undef ZW_TEXT
#undef ZW_NUMBER
#undef ZW_SWITCH
#undef ZW_CALL

CZwConfigParser::CZwConfigParser() : m_strEngineRoot(cm_szDefaultEngineRoot) {}

// Call before a reading starts: it empties the tables that are filled entry by entry and restores
// the defaults. Texts it does not mention, such as m_strServerAdmin, keep the value of the
// previous reading unless their element turns up again.
void CZwConfigParser::Reset() {
    m_nFccModsLevel = 0;
    m_transactions.Clear();
    m_locaps.Clear();
    // The default LOCAP follows the file being read, not the one read before.
    m_strDefaultLocap.clear();
    m_transactions.SetDefaultLocap("");
    // MaxUsage is not marked reread, so this loop leaves it alone.
    for (const Directive& d : sm_directives)
        if (d.kind == Directive::kNumber && d.reread) this->*d.number = NumberRange(d.name)->def;
    m_bTraceApp = true;
    m_bTraceDtp = true;
    m_bTraceCom = false;
    m_bTraceXml = false;
    m_bHubTx = true;
    m_strLogFile = cm_szDefaultLogFile;
    m_strLogOptions = cm_szDefaultLogOptions;
    m_nPidPoolLow = cm_nPidPoolLow;
    m_nPidPoolHigh = cm_nPidPoolLow + cm_nPidPoolSpan;
    m_strEngineRoot = cm_szDefaultEngineRoot;
    // The file's Setenv entries replace those of the previous reading.
    m_setenv.clear();
    m_notes.clear();
    m_noteKinds.clear();
}

void CZwConfigParser::Note(const char* fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // The leading '#' stays in the kept notes and is dropped for the log.
    zpage_internal::BoundedLog::write(fmt, line + (line[0] == '#'));
    // Notes are grouped by format, not by their finished text. The first few of a kind are kept;
    // after that just the count and the latest text are, so a file with thousands of bad entries
    // cannot flood the list.
    NoteKind& kind = m_noteKinds[fmt];
    if (++kind.seen <= zpage_internal::kCompileLinesOfAKind)
        m_notes.push_back(line);
    else
        kind.last = line;
}

// Adds one closing line for each kind that ran over its limit: three notes too many give "#3 more
// of this configuration message not kept", followed by the last one. The counts are then cleared,
// so later notes start afresh.
void CZwConfigParser::CloseNotes() {
    for (auto& k : m_noteKinds) {
        if (k.second.seen <= zpage_internal::kCompileLinesOfAKind) continue;
        char line[1200];
        // The + 1 skips the '#' of the stored note, so a format given to Note has to start with
        // one.
        snprintf(line, sizeof line, "#%lld more of this configuration message not kept, the last: %s",
                 k.second.seen - zpage_internal::kCompileLinesOfAKind, k.second.last.c_str() + 1);
        m_notes.push_back(line);
    }
    m_noteKinds.clear();
}

// *value must hold the fallback on entry: it stays in force when the text is bad, and the note
// reports it as the number used.
bool CZwConfigParser::CheckedNumber(const char* element, const CZwNumberRange& range,
                                    const std::string& text, int32_t* value) {
    if (ReadNumber(range, text, value)) return true;
    Note("#Config: %s in %s: \"%.80s\" is not a number from %d to %d; %d used\n", element,
         m_strFileName.empty() ? "the configuration" : m_strFileName.c_str(), text.c_str(), range.min,
         range.max, *value);
    return false;
}

void CZwConfigParser::GetValue(const xmlNode* attributes, std::string& out) {
    out.clear();
    // Takes the first VALUE that is not empty. Without one, out stays empty, so an element written
    // without a value clears its text setting.
    for (const xmlNode* a = attributes; a; a = a->next)
        if (a->tag && hasValue(a) && same(a->tag, "VALUE")) {
            out = text(a);
            return;
        }
}

// Gives the form in which a name is entered in its table: a Locap "web1 " becomes "WEB1", a
// Transaction is upper-cased but keeps its blanks, and an AppGroup's URL stays as written.
std::string CZwConfigParser::EntryKey(const char* element, const std::string& written) {
    if (same(element, "Locap")) return stripped(upper(written));
    if (same(element, "Transaction")) return upper(written);
    return written;
}

std::string CZwConfigParser::EntryKey(const xmlNode* element) {
    if (!element || !element->tag) return std::string();
    const bool group = same(element->tag, "AppGroup");
    if (!group && !same(element->tag, "Locap") && !same(element->tag, "Transaction")) return std::string();
    std::string key;
    // No break, so the last name with a value wins; for an AppGroup, URL and URI compete as one
    // attribute. An empty result means the element makes no entry.
    for (const xmlNode* a = element->attr; a; a = a->next)
        if (a->tag && hasValue(a) && (group ? same(a->tag, "URL") || same(a->tag, "URI") : same(a->tag, "NAME")))
            key = text(a);
    return EntryKey(element->tag, key);
}

// Called for one element at a time, between Reset and ParseZBComplete. It returns 0 in every case;
// bad input shows up as notes instead.
int CZwConfigParser::ParseZBConfig(xmlNode* node) {
    if (!node || !node->tag) return 0;
    for (const Directive& d : sm_directives) {
        if (!same(node->tag, d.name)) continue;
        std::string value;
        switch (d.kind) {
            case Directive::kText:
                GetValue(node->attr, this->*d.text);
                break;
            case Directive::kNumber: {
                GetValue(node->attr, value);
                const CZwNumberRange& range = *NumberRange(d.name);
                // The default is put in first because CheckedNumber leaves n alone on failure. A
                // missing VALUE arrives as an empty text, which is no number, so it is noted as
                // well.
                int32_t n = range.def;
                CheckedNumber(d.name, range, value, &n);
                this->*d.number = n;
                break;
            }
            case Directive::kFalseSwitch:
                GetValue(node->attr, value);
                // Any value but "false" switches on, a missing one included: a bare EnableComTrace
                // turns on a trace that Reset had turned off.
                this->*d.flag = falseSwitch(value);
                break;
            case Directive::kCall:
                (this->*d.call)(node);
                break;
            case Directive::kIgnore:
                break;
        }
        break;
    }
    return 0;
}

// Call once after the last element. It passes on what depends on the whole file: the default
// LOCAP, the engine's root and the Setenv entries, which replace those the engine held before.
void CZwConfigParser::ParseZBComplete() {
    if (!m_strDefaultLocap.empty()) m_transactions.SetDefaultLocap(m_strDefaultLocap);
    zPageServerRoot(m_strEngineRoot.c_str());
    zPageClearEnvVars();
    // Once the engine's table is full it refuses every later entry (each
    // with its own line): the rest are counted instead. An entry refused for
    // itself leaves the table as it was.
    size_t offered = 0;
    bool full = false;
    // Fullness is asked for only after a refusal, and the refused entry counts as offered. With
    // room for 3 of 6 entries, the fourth is refused, the loop ends and 2 are reported as not
    // applied.
    while (offered < m_setenv.size() && !full)
        full = !zPageSaveEnvVar(m_setenv[offered++].c_str()) && zPageEnvVarsFull();
    if (offered < m_setenv.size())
        logPrintf("#Config: %zu more Setenv entries not applied\n", m_setenv.size() - offered);
}

void CZwConfigParser::SetServerRoot(xmlNode* node) {
    GetValue(node->attr, m_strServerRoot);
    // An empty element leaves the engine's root at its default instead of "/".
    if (!m_strServerRoot.empty()) m_strEngineRoot = m_strServerRoot;
}

void CZwConfigParser::SetLogFile(xmlNode* node) {
    // An attribute that is left out keeps the default from Reset, as the two are set
    // independently.
    eachAttribute(node, [&](xmlNode* a) {
        if (same(a->tag, "VALUE"))
            m_strLogFile = text(a);
        else if (same(a->tag, "OPTIONS"))
            m_strLogOptions = text(a);
    });
}

void CZwConfigParser::SetPidPool(xmlNode* node) {
    // A bad number leaves the bound as it was.
    eachAttribute(node, [&](xmlNode* a) {
        if (same(a->tag, "LOW")) {
            int32_t low = m_nPidPoolLow;
            if (CheckedNumber("PidPool LOW", *NumberRange("PidPool", "LOW"), text(a), &low) &&
                low != m_nPidPoolLow) {
                // A new LOW also moves HIGH to keep the span, so the order written matters: a HIGH
                // after LOW stands, while one before it is overwritten. The sum is formed in 64
                // bits and capped, as LOW may be close to INT32_MAX.
                m_nPidPoolLow = low;
                int64_t high = static_cast<int64_t>(low) + cm_nPidPoolSpan;
                m_nPidPoolHigh = high > INT32_MAX ? INT32_MAX : static_cast<int32_t>(high);
            }
        } else if (same(a->tag, "HIGH")) {
            CheckedNumber("PidPool HIGH", *NumberRange("PidPool", "HIGH"), text(a), &m_nPidPoolHigh);
        }
    });
}

void CZwConfigParser::SetFccMods(xmlNode* node) {
    std::string value;
    GetValue(node->attr, value);
    // Any other text, an empty one included, means level 0.
    m_nFccModsLevel = same(value.c_str(), "limited") ? 1 : same(value.c_str(), "full") ? 2 : 0;
}

void CZwConfigParser::SetHubTx(xmlNode* node) {
    std::string value;
    GetValue(node->attr, value);
    char first = value.empty() ? 0 : value[0];
    // Goes by the first letter, so "no" switches off here but would not for the trace switches.
    // Without a value it stays on.
    m_bHubTx = !(first == 'F' || first == 'f' || first == 'N' || first == 'n');
}

// Serves AddLocap, which passes itself as noter, and IsEntry, which passes null so that testing an
// element leaves no notes behind.
CZwLocapInfo CZwConfigParser::ReadLocap(const xmlNode* node, bool* isDefault, CZwConfigParser* noter) {
    CZwLocapInfo info;
    const CZwNumberRange& port = *NumberRange("Locap", "PORT");
    eachAttribute(node, [&](xmlNode* a) {
        if (same(a->tag, "ADDRESS")) {
            info.m_strAddress = text(a);
        } else if (same(a->tag, "PORT")) {
            // A bad port leaves the number of an earlier good one in place: PORT="80" followed by
            // PORT="x" yields 80. Taken::kLastPort stands for this rule.
            if (noter)
                noter->CheckedNumber("Locap PORT", port, text(a), &info.m_nPort);
            else
                ReadNumber(port, text(a), &info.m_nPort);
        } else if (same(a->tag, "DEFAULT") && isDefault) {
            *isDefault = yes(text(a));
        }
    });
    return info;
}

// Tells whether the Add methods would enter the element in their table. EntryKey returns an empty
// key for a null element or tag, so the tag is read only once it is known to exist.
bool CZwConfigParser::IsEntry(const xmlNode* element) {
    const std::string key = EntryKey(element);
    return !key.empty() && (!same(element->tag, "Locap") || usableLocap(key, ReadLocap(element, nullptr, nullptr)));
}

std::vector<const xmlNode*> CZwConfigParser::TakenAttributes(const xmlNode* element) {
    // How much the reader prefers an attribute to another of its name: one
    // with a value to one without, of a port one that is a port.
    auto weight = [](const xmlNode* a, Taken rule) {
        int32_t port = 0;
        if (!hasValue(a)) return 0;
        // A port that ReadNumber accepts weighs 2 and one that it rejects weighs 1, so a later bad
        // port cannot displace an earlier good one.
        return rule == Taken::kLastPort && ReadNumber(*NumberRange("Locap", "PORT"), text(a), &port) ? 2 : 1;
    };
    std::unordered_map<std::string, const xmlNode*, KeyedHash> taken;
    for (const xmlNode* a = element->attr; a; a = a->next) {
        if (!a->tag) continue;
        const Taken rule = takenOf(element->tag, a->tag);
        if (rule == Taken::kEach) continue;
        // Keyed by the upper-cased name, so "Port" and "PORT" compete for one slot. A new slot
        // starts out null.
        const xmlNode*& chosen = taken[upper(a->tag)];
        const int w = weight(a, rule);
        // Under kFirst a later attribute must weigh more to replace the chosen one, so the first
        // with a value stays. Otherwise an equal weight is enough, so the last with a value wins.
        // An attribute without a value is chosen only when none of its name has one.
        if (!chosen || (rule == Taken::kFirst ? w > weight(chosen, rule) : w > 0 && w >= weight(chosen, rule)))
            chosen = a;
    }
    std::vector<const xmlNode*> kept;
    // A second pass over the element returns the survivors in the order written, which the map
    // would not preserve. Attributes of kind kEach bypass the map.
    for (const xmlNode* a = element->attr; a; a = a->next)
        if (a->tag && (takenOf(element->tag, a->tag) == Taken::kEach || taken[upper(a->tag)] == a)) kept.push_back(a);
    return kept;
}

void CZwConfigParser::AddLocap(xmlNode* node) {
    const std::string name = EntryKey(node);
    // name is already in upper case; this changes the document's own NAME so that later readers of
    // the node see the same spelling.
    eachAttribute(node, [](xmlNode* a) {
        if (same(a->tag, "NAME")) upperInPlace(a);
    });
    bool isDefault = false;
    const CZwLocapInfo info = ReadLocap(node, &isDefault, this);
    // An explicit DEFAULT replaces whatever default is set, so the last one in the file wins.
    if (isDefault) {
        m_strDefaultLocap = name;
        m_transactions.SetDefaultLocap(name);
    }
    if (!usableLocap(name, info)) {
        Note("#Config: invalid LOCAP info for %s\n", name.c_str());
        return;
    }
    m_locaps.Add(name, info);
    // Without a DEFAULT so far, the first usable LOCAP takes the role. The transaction table hears
    // of it in ParseZBComplete, when a later DEFAULT can no longer change it.
    if (m_strDefaultLocap.empty()) m_strDefaultLocap = name;
}

void CZwConfigParser::AddTransaction(xmlNode* node) {
    const std::string name = EntryKey(node);
    CZwTransactionInfo info;
    // NAME, ID and LOCAP are upper-cased in the document too; the other values keep their
    // spelling. A missing LOCAP stays empty here and is filled in by CZwTransactionTable::Find.
    eachAttribute(node, [&](xmlNode* a) {
        if (same(a->tag, "NAME"))
            upperInPlace(a);
        else if (same(a->tag, "ID"))
            info.m_strId = upperInPlace(a);
        else if (same(a->tag, "LOCAP"))
            info.m_strLocap = upperInPlace(a);
        else if (same(a->tag, "CDA"))
            info.m_strCda = text(a);
        else if (same(a->tag, "STYLESHEET"))
            info.m_strStyleSheet = text(a);
        else if (same(a->tag, "LOG"))
            info.m_strLog = text(a);
        else if (same(a->tag, "ADDHTX"))
            info.m_strAddHtx = text(a);
    });
    if (!name.empty()) m_transactions.Add(name, info);
}

void CZwConfigParser::AddAppGroup(xmlNode* node) {
    CZwAppGroupInfo info;
    info.m_strUrl = EntryKey(node);
    eachAttribute(node, [&](xmlNode* a) {
        if (same(a->tag, "NAME")) {
            info.m_strName = upperInPlace(a);
        } else if (same(a->tag, "STORE")) {
            info.m_strStore = text(a);
        } else if (same(a->tag, "LOG")) {
            info.m_strLog = text(a);
        } else if (same(a->tag, "TRANSACTION") || same(a->tag, "TRID")) {
            info.m_strTransaction = text(a);
        } else if (same(a->tag, "CDA")) {
            info.m_strCda = text(a);
        } else if (same(a->tag, "SID")) {
            info.m_strSid = text(a);
        } else if (same(a->tag, "HTML")) {
            info.m_strHtml = text(a);
        } else if (same(a->tag, "HUBTX")) {
            info.m_bHubTx = yes(text(a));
        } else if (same(a->tag, "PIDPOOL")) {
            info.m_bPidPool = yes(text(a));
        }
    });
    // A group without a URL has no key to be found by and is dropped without a note. A URL that
    // occurs twice keeps its later entry.
    if (!info.m_strUrl.empty()) m_appGroups.Add(info.m_strUrl, info);
}

void CZwConfigParser::AddSetenv(xmlNode* node) {
    std::string name, value;
    eachAttribute(node, [&](xmlNode* a) {
        if (same(a->tag, "NAME"))
            name = upperInPlace(a);
        else if (same(a->tag, "VALUE") && value.empty())
            value = text(a);
    });
    // Looks at the first character only, so a text that starts with a blank is refused while
    // blanks further on are accepted.
    auto printable = [](const std::string& s) {
        return !s.empty() && static_cast<unsigned char>(s[0]) >= 33 && static_cast<unsigned char>(s[0]) <= 127;
    };
    if (!printable(name) || !printable(value)) return;
    // Too long for the engine: refused whole, never cut or half applied.
    if (name.size() > kSetenvNameMax || value.size() > kSetenvValueMax) {
        Note("#Config: Setenv %.47s too long, ignored\n", name.c_str());
        return;
    }
    // Just collected here, in file order; ParseZBComplete hands the entries to the engine once the
    // whole file has been read.
    m_setenv.push_back(name + "=" + value);
}
