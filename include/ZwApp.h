// The gateway program's application object.
//
// CZwServerContext is the configuration (by inheritance) and owns the
// conversation; it reads the configuration and sets the process up (Init),
// turns one browser request into a conversation step (ProcessRequest) and
// answers with an error page when there is nothing else to show.
// CZwApp adds the request loop: it waits for requests and host input,
// dispatches each request by its URL, reloads the configuration in place when
// it changed and ends the process when the program file changed or the
// request limit is reached.
#ifndef ZW_APP_H
#define ZW_APP_H

#include <ctime>
#include <string>

#include "ZwConfigParser.h"
#include "ZwConversation.h"

class CZwHttpServerContext {};

// Process-wide values of the gateway program.
namespace zwgw {
extern char binaryName[250];   // full path of the running program
extern char sConfFile[256];    // configuration file read at start-up
extern CZwFileStamp confMod;   // its file's stamp when it was read
extern long maxRunUsage;       // request limit (0 or less: none)
extern std::string sSessId;    // request variable of the session id ("SID"; empty: none)

// Writes a start-up or reload failure where an operator sees it: into the log
// when one is open, and to standard error as long as that is not the log.
void TellFailure(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Keeps what start-up told, for the report of a refused start.
void NoteStartupText(const char* text);
// Answers every request that reaches the listener with 503 for the given
// time: the pause of a worker that refused to start.
void AnswerUnavailableFor(unsigned seconds);
}  // namespace zwgw

class CZwServerContext : public CZwHttpServerContext, public CZwConfigParser {
public:
    CZwServerContext();
    ~CZwServerContext() override;

    // 0 serve requests; 1 this process was the cleaner and its loop ended;
    // otherwise the configuration reader's status or a negative Result.
    int Init(bool reconf);
    void Exit();

    // Reads the configuration file into a copy of the configuration and takes
    // it over only when the whole file was read; otherwise the configuration
    // in force stays and the failure is told. 0 or the reader's status.
    int LoadConfiguration();

    // Reloads the configuration when the file or the session table's stamp
    // says it changed; 0 or a negative result when the loop must end.
    int OnBeginRequest();
    void OnEndRequest();
    int OnSocketInput(int fd = -1) { return m_conversation.CheckSocket(fd); }

    const CZwAppGroupInfo* GetAppGroupTable(const std::string& key) const {
        return CZwConfigParser::GetAppGroupTable().Find(key);
    }
    // Sets (or clears) the alternate template store for the request.
    void SetAlternateStore(const std::string& store);
    void SetAlternateStore();

    int ProcessRequest(const std::string& uriTransaction, const char* uri, const char* hubTxEnv,
                       const char* extra, const char* parsedInput, bool usePidPool,
                       int pidPoolValue);
    void OutputErrorFile(int result);
    // Answers the request with header lines and an empty body ("no page"),
    // with the status of the result when that is a failure.
    static void SendNoPage(int result = 0);
    // The HTTP status of an answer to a result ("404 Not Found"), or null for
    // a result that is no failure.
    static const char* ErrorStatus(int result);

    CZwConversation& GetConversation() { return m_conversation; }
    const std::string& GetRequestTransaction() const { return m_strTransaction; }
    const std::string& GetRequestSessionId() const { return m_strSessionId; }

    // True when text is a transaction or LOCAP name: letters, digits and "$#@_-.".
    static bool IsNameText(const std::string& text);

protected:
    // Start-up after the configuration was read: log, protocol, table, engine,
    // cleaner decision.
    int StartUp(bool reconf);
    // Starts a cleaner when none runs; a cleaner that sees the configuration
    // change reloads and goes on cleaning.  1 when this process was the
    // cleaner and its table is gone, else 0.
    int DecideCleaner();
    // Ends a cleaner forked during a request once it comes back here; r in
    // the process that forked it.
    int EndForkedCleaner(pid_t before, int r);
    bool ReloadDue();
    int Reload();
    static void PutStatus(int result);

    void SetPibProperties(const std::string& uriTransaction);
    void SetMcsProperties();
    void SetCdaProperties();
    void ClearRequestTexts();

    CZwConversation m_conversation;
    bool m_bCleanerLoop;
    std::string m_strTransaction;
    std::string m_strLocap;
    std::string m_strSessionId;
    std::string m_strCdaText;
    CZwFileStamp m_configTime;
    bool m_bNotesLogged = false;   // the reader's notes went into an open log
};

class CZwApp : public CZwServerContext {
public:
    CZwApp() : m_programTime(0) {}

    // CZwServerContext::Init; a refused start is also told to syslog and,
    // without a log, to the fallback log file, and a worker that a
    // supervisor would restart at once waits a moment first, answering
    // what reaches it meanwhile with 503.
    int Init(bool reconf);
    int Run();
    void Exit() { CZwServerContext::Exit(); }
    // 0 when the program file changed since the first request, else 1.
    int AutoUpgrade(CZwServerContext* context);

    // Keys of a request URI (only the part before "?" counts): the first
    // segment with its "/" (first), the whole path (full) and the last
    // segment upper-cased (transaction; empty after a trailing "/" or for a
    // single segment).
    static void SplitUri(const char* uri, std::string& first, std::string& full,
                         std::string& transaction);

    // One request after accept: false when the loop must end.
    bool ServeRequest();
    // Closes the sessions whose host connection was dropped, at their hosts,
    // once the browser has its answer.
    void CloseDroppedSessions();

private:
    time_t m_programTime;
};

#endif
