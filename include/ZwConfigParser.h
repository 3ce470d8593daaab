// The gateway configuration as read from its XML file: plain settings and
// three lookup tables (LOCAPs by name, transactions by name, application
// groups by URL).
//
// Reading: Reset(), then ParseZBConfig() for every element of the parsed
// document in document order, then ParseZBComplete(). Elements are recognised
// by tag name alone, ignoring case; unknown elements are ignored wherever they
// stand. The gateway's server context derives from CZwConfigParser.
//
// Reading touches nothing outside the object until ParseZBComplete(): only then
// does the web page engine get the server root and the Setenv assignments, so
// a file that turns out not to read leaves the engine as it was.
#ifndef ZW_CONFIG_PARSER_H
#define ZW_CONFIG_PARSER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct xmlNode;

// A monitor session server.
class CZwLocapInfo {
  public:
    virtual ~CZwLocapInfo() = default;
    std::string m_strAddress;  // host name or address
    int32_t m_nPort = 0;
};

class CZwTransactionInfo {
  public:
    virtual ~CZwTransactionInfo() = default;
    std::string m_strId;          // ID, upper-cased
    std::string m_strLocap;       // LOCAP, upper-cased; empty: the default LOCAP
    std::string m_strCda;         // initial CDA text
    std::string m_strStyleSheet;  // STYLESHEET
    std::string m_strAddHtx;      // ADDHTX: additional template text
    std::string m_strLog;         // LOG
};

class CZwAppGroupInfo {
  public:
    virtual ~CZwAppGroupInfo() = default;
    std::string m_strUrl;          // URL or URI, as written (the key)
    std::string m_strName;         // NAME, upper-cased
    std::string m_strLog;          // LOG
    std::string m_strStore;        // STORE: alternate template directory
    std::string m_strHtml;         // HTML: initial page
    std::string m_strTransaction;  // TRANSACTION or TRID
    std::string m_strCda;          // CDA
    std::string m_strSid = "SID";  // session-id variable name
    bool m_bHubTx = false;         // HUBTX: first letter T or Y
    bool m_bPidPool = false;       // PIDPOOL: first letter T or Y
};

// LOCAPs by name. Keys are compared exactly, trailing blanks ignored.
class CZwLocapTable {
  public:
    virtual ~CZwLocapTable() = default;
    // The record of that name, or null.
    const CZwLocapInfo* Find(const std::string& name) const;
    // Enters (or replaces) the record of that name.
    void Add(const std::string& name, const CZwLocapInfo& info);
    void Clear() { m_map.clear(); }
    const std::map<std::string, CZwLocapInfo>& Records() const { return m_map; }

  private:
    std::map<std::string, CZwLocapInfo> m_map;
};

// Transactions by name, with a built-in default record for unknown names.
class CZwTransactionTable {
  public:
    virtual ~CZwTransactionTable() = default;
    // The record of that name; an empty LOCAP in it is filled with the default
    // LOCAP (and kept). For an unknown name: the built-in default record, its id
    // set to the name, its LOCAP the default LOCAP. Never null.
    CZwTransactionInfo* Find(const std::string& name);
    void Add(const std::string& name, const CZwTransactionInfo& info);
    void Clear() { m_map.clear(); }
    void SetDefaultLocap(const std::string& locap) { m_default.m_strLocap = locap; }
    const std::string& GetDefaultLocap() const { return m_default.m_strLocap; }
    const std::map<std::string, CZwTransactionInfo>& Records() const { return m_map; }

  private:
    std::map<std::string, CZwTransactionInfo> m_map;
    CZwTransactionInfo m_default;
};

// Application groups by URL.
class CZwAppGroupTable {
  public:
    virtual ~CZwAppGroupTable() = default;
    // The record for the key as given, else for the key upper-cased, else null.
    const CZwAppGroupInfo* Find(const std::string& key) const;
    void Add(const std::string& url, const CZwAppGroupInfo& info);
    void Clear() { m_map.clear(); }
    const std::map<std::string, CZwAppGroupInfo>& Records() const { return m_map; }

  private:
    std::map<std::string, CZwAppGroupInfo> m_map;
};

// A number of the file and the values the gateway takes for it.  The reader
// logs any other value and uses the default instead; the editor refuses to
// save one, so that what it saves is what the gateway runs with.
struct CZwNumberRange {
    const char* element;    // element name
    const char* attribute;  // the attribute that holds the number
    int32_t min, max, def;
};

class CZwConfigParser {
  public:
    // Built-in defaults.
    static const char* const cm_szDefaultLogFile;     // ZAT_HOME "/logs/zatweb.log"
    static const char* const cm_szDefaultLogOptions;  // "h3MPK"
    static const char* const cm_szDefaultEngineRoot;  // ZAT_HOME "/": the installed tree
    static const int32_t cm_nPidPoolLow = 1;
    static const int32_t cm_nPidPoolSpan = 150000;    // a LOW sets HIGH = LOW + span

    CZwConfigParser();
    virtual ~CZwConfigParser() = default;

    // Called before every reading of the file.
    void Reset();
    // Handles one element of the document; always 0.
    int ParseZBConfig(xmlNode* node);
    // After the last element: the default LOCAP name becomes the transaction
    // table's default LOCAP, and the engine gets its settings from the file.
    void ParseZBComplete();
    // out = the first VALUE attribute that has a value, else empty.
    static void GetValue(const xmlNode* attributes, std::string& out);
    // The key the reader files an entry under, and the one the editor finds
    // an entry by: of a Locap its NAME, of a Transaction its NAME, of an
    // AppGroup its URL or URI; of several such attributes the last that has
    // a value, as EntryKey(tag, value) gives it.  Empty for an element
    // without one, or of another kind.
    static std::string EntryKey(const xmlNode* element);
    // A name or URL written for an entry of that element, as its table keys
    // it: a LOCAP name upper-cased without trailing blanks, a transaction
    // name upper-cased, an application group's URL as written.
    static std::string EntryKey(const char* element, const std::string& written);
    // Whether the reader files element in one of its tables: a Locap with a
    // name, an address and a port, a Transaction with a name, an AppGroup
    // with a URL or URI (a later entry of the same key may still replace
    // it).  The reader drops every other Locap, Transaction and AppGroup.
    static bool IsEntry(const xmlNode* element);
    // The attributes of element in the order written, of several that share
    // a name (in any case) only the one whose value the reader takes: of a
    // VALUE the first that has a value (a LogFile's: the last), of a Locap's
    // PORT the last that is a port, else the last that has a value; the
    // first of them when none has.  PidPool's LOW and HIGH, which act on the
    // pool in turn, are all kept.
    static std::vector<const xmlNode*> TakenAttributes(const xmlNode* element);

    // The range of the number that element holds in attribute (names in any
    // case); null when it holds none.
    static const CZwNumberRange* NumberRange(const char* element, const char* attribute = "VALUE");
    // The number text gives, as the reader reads it: a whole decimal, blanks
    // around it allowed, within the range.  False (and *value untouched) for
    // anything else.
    static bool ReadNumber(const CZwNumberRange& range, const std::string& text, int32_t* value);

    // The file being read, named in the notes about its values.
    void SetFileName(const std::string& path) { m_strFileName = path; }
    // Values refused or replaced by a default since the last Reset, one log
    // line each; they are logged as they are found, too.
    const std::vector<std::string>& GetNotes() const { return m_notes; }
    // Ends a reading's notes: one for each kind with the count not kept.
    void CloseNotes();

    const std::string& GetServerRoot() const { return m_strServerRoot; }
    const std::string& GetServerAdmin() const { return m_strServerAdmin; }
    const std::string& GetRegularStore() const { return m_strRegularStore; }
    const std::string& GetAlternateStore() const { return m_strAlternateStore; }
    void SetAlternateStore(const std::string& store) { m_strAlternateStore = store; }
    void SetAlternateStore() { m_strAlternateStore.clear(); }
    const std::string& GetCacheStore() const { return m_strCacheStore; }
    const std::string& GetPrenInfoHtx() const { return m_strPrenInfoHtx; }
    const std::string& GetErrorHtx() const { return m_strErrorHtx; }
    const std::string& GetStyleSheetHtml() const { return m_strStyleSheetHtml; }
    const std::string& GetAdditionalHtx() const { return m_strAdditionalHtx; }
    const std::string& GetThisLocap() const { return m_strThisLocap; }
    const std::string& GetDefaultLocap() const { return m_strDefaultLocap; }
    const std::string& GetLogFile() const { return m_strLogFile; }
    const std::string& GetLogOptions() const { return m_strLogOptions; }
    int32_t GetLogLevel() const { return m_nLogLevel; }
    int32_t GetFccModsLevel() const { return m_nFccModsLevel; }  // 0 none, 1 limited, 2 full
    int32_t GetCacheCleanup() const { return m_nCacheCleanup; }
    int32_t GetInstanceTimeout() const { return m_nInstanceTimeout; }
    int32_t GetSystemTimeout() const { return m_nSystemTimeout; }
    int32_t GetMaxSessions() const { return m_nMaxSessions; }
    int32_t GetPidPoolLow() const { return m_nPidPoolLow; }
    int32_t GetPidPoolHigh() const { return m_nPidPoolHigh; }
    CZwTransactionTable& GetTransactionTable() { return m_transactions; }
    CZwLocapTable& GetLocapTable() { return m_locaps; }
    CZwAppGroupTable& GetAppGroupTable() { return m_appGroups; }
    const CZwTransactionTable& GetTransactionTable() const { return m_transactions; }
    const CZwLocapTable& GetLocapTable() const { return m_locaps; }
    const CZwAppGroupTable& GetAppGroupTable() const { return m_appGroups; }
    int32_t GetMaxUsage() const { return m_nMaxUsage; }
    bool IsTraceAppEnabled() const { return m_bTraceApp; }
    bool IsTraceDtpEnabled() const { return m_bTraceDtp; }
    bool IsTraceComEnabled() const { return m_bTraceCom; }
    bool IsTraceXmlEnabled() const { return m_bTraceXml; }
    bool IsHubTxEnabled() const { return m_bHubTx; }

  private:
    struct Directive;
    static const Directive sm_directives[];
    static const CZwNumberRange sm_numbers[];

    // Logs a note about the file and keeps it for GetNotes().
    void Note(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // A number of the range (ReadNumber). Otherwise a note names the
    // element, the file and the text, and *value keeps what it held, which
    // the note names as the value used. False then.
    bool CheckedNumber(const char* element, const CZwNumberRange& range, const std::string& text,
                       int32_t* value);

    void SetServerRoot(xmlNode* node);
    void SetLogFile(xmlNode* node);
    void SetPidPool(xmlNode* node);
    void SetFccMods(xmlNode* node);
    void SetHubTx(xmlNode* node);
    // The address, port and DEFAULT mark of a Locap element as the reader
    // takes them: of each the last that has a value, of PORT the last that
    // is a port (else 0).  A reader given in noter notes each PORT that is not.
    static CZwLocapInfo ReadLocap(const xmlNode* node, bool* isDefault, CZwConfigParser* noter);
    void AddLocap(xmlNode* node);
    void AddTransaction(xmlNode* node);
    void AddAppGroup(xmlNode* node);
    void AddSetenv(xmlNode* node);

    std::string m_strServerRoot;
    std::string m_strServerAdmin;
    std::string m_strRegularStore;
    std::string m_strAlternateStore;
    std::string m_strCacheStore;
    std::string m_strPrenInfoHtx;
    std::string m_strErrorHtx;
    std::string m_strStyleSheetHtml;
    std::string m_strAdditionalHtx;
    std::string m_strThisLocap;
    std::string m_strDefaultLocap;
    std::string m_strLogFile;
    std::string m_strLogOptions;
    std::string m_strEngineRoot;              // what the engine gets as its server root
    std::vector<std::string> m_setenv;        // NAME=VALUE assignments for the engine
    std::string m_strFileName;
    std::vector<std::string> m_notes;
    // Notes of the reading under way by kind (their format): how many, and
    // the last one not kept.
    struct NoteKind {
        long long seen = 0;
        std::string last;
    };
    std::map<std::string, NoteKind> m_noteKinds;
    int32_t m_nLogLevel = 3;
    int32_t m_nFccModsLevel = 0;
    int32_t m_nCacheCleanup = 30;
    int32_t m_nInstanceTimeout = 120;
    int32_t m_nSystemTimeout = 240;
    int32_t m_nMaxSessions = 1024;
    int32_t m_nPidPoolLow = cm_nPidPoolLow;
    int32_t m_nPidPoolHigh = cm_nPidPoolLow + cm_nPidPoolSpan;
    CZwTransactionTable m_transactions;
    CZwLocapTable m_locaps;
    CZwAppGroupTable m_appGroups;
    int32_t m_nMaxUsage = 16000;
    bool m_bTraceApp = true;
    bool m_bTraceDtp = true;
    bool m_bTraceCom = false;
    bool m_bTraceXml = false;
    bool m_bHubTx = true;
};

#endif
