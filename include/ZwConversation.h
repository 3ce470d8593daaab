// CZwConversation: carries one browser request to the host and back.
//
// The request context sets the transaction, LOCAP, host, screen-header
// values and session id; ProcessRequest then finds the browser's session or
// opens a new one, starts the transaction or sends the posted screen back,
// and fills and sends the page for the screen the host returned (fetching
// and converting its screen format first when no template exists).
// ProcessHtx fills a configured end or error page.  Reset empties the
// conversation after every request.
//
// CZwErrorLoader adds the "err." items of an error page to a record.
#ifndef ZW_CONVERSATION_H
#define ZW_CONVERSATION_H

#include <cstdint>
#include <string>

#include "DataRecord.h"
#include "ZbParserIntegrator.h"
#include "ZwDtpProtocol.h"
#include "ZwResult.h"

class CZwLocapTable;
class CZwTransactionInfo;
class CZwLocapInfo;

class CZwErrorLoader {
public:
    explicit CZwErrorLoader(CDataRecord* record) : m_pRecord(record) {}
    // Adds "err.administrator", "err.code" and one item per named result
    // code; -3002 without a record, else 0.
    int LoadErrorFields(int result, const std::string& administrator);

private:
    CDataRecord* m_pRecord;
};

// Result of a request in notify mode: the screen was sent, no page follows.
const int ConversationNotified = 1003;
// Result of a HubTX exchange whose answer names no form: there is no page to show.
const int ConversationNoForm = 1004;

class CZwConversation {
public:
    CZwConversation();
    virtual ~CZwConversation();
    CZwConversation(const CZwConversation&) = delete;
    CZwConversation& operator=(const CZwConversation&) = delete;

    // Request settings (each copies its text).
    void SetTransaction(const std::string& transaction, const CZwTransactionInfo* info,
                        const std::string* cda);
    void SetHost(const std::string& locap, const CZwLocapInfo* host, unsigned short port);
    void SetSessionId(const std::string& id);
    // Upper-cased; the name the host gave the screen format.
    void SetFormat(const std::string& name);
    void SetCount(const std::string& text);
    void SetSize(const std::string& text);
    void SetStatus(const std::string& text);
    void SetFiller(const std::string& text);
    void SetLocalSubscreen(const std::string& text) { m_strLocalSubscreen = text; }
    void SetNotifyMode(const std::string&) { m_bNotify = true; }

    // Start-up settings.
    void SetThisLocap(const std::string& name) { m_protocol.SetLocap(name); }
    void SetInstanceTimeout(int seconds) {
        m_nInstanceTimeout = seconds;
        m_protocol.SetInstanceTimeout(seconds);   // bounds the wait for the host's reply
    }
    void SetSystemTimeout(int seconds) { m_nSystemTimeout = seconds; }
    void SetDefaultStyle(const std::string& stylesheet, const std::string& additionalHtml);
    // The configured LOCAPs: an existing session is served on its own LOCAP.
    void SetLocapTable(const CZwLocapTable* locaps) { m_pLocaps = locaps; }
    void SetUserIds(const std::string& unixUser, const std::string& user);
    void InitParserPaths(const std::string& regular, const std::string& cache);

    int InitDtp(const std::string& cacheStore, const std::string& additionalHtml,
                const std::string& stylesheet, int pidPoolLow, int pidPoolHigh, int maxSessions,
                int fccModsLevel);
    void ExitDtp() { m_protocol.Exit(); }
    void SetReconfigureTimestamp(const CZwFileStamp& time);
    // True when the caller's configuration (its file's stamp `time`) is up to date.
    bool IsReconfigured(const CZwFileStamp& time) { return m_protocol.IsReconfigured(time); }
    // 1 go on as a worker; in the cleaner 2 configuration changed, 0 table removed.
    int RunCleanerProcessLoop(CZwLocapTable* locaps, const CZwFileStamp& configTime,
                              const std::string& configPath);

    // hubTxEnv null: the request's variables for a HubTX answer are
    // gathered from its environment when one is sent.
    int ProcessRequest(const char* uri, const char* hubTxEnv, const char* extra,
                       const char* parsedInput, bool usePidPool, int pidPoolValue,
                       bool hubTxEnabled);
    int ProcessInput(char status);
    int PrepareZPageRequest(int result, const std::string* administrator);
    int ProcessHtx(const std::string& page, int result, const std::string* administrator);
    void Reset();
    // Input on a host socket between requests (fd -1: the current socket).
    int CheckSocket(int fd = -1) { return m_protocol.IsMsgAvail(fd); }

    // The template file of a format name: up to its first blank, lower-cased,
    // ".htx"; empty for an empty name or one that is not a plain file name.
    static std::string TemplateName(const std::string& formatName);

    CZwDtpProtocol& GetProtocol() { return m_protocol; }
    const std::string& GetFormat() const { return m_strFormat; }
    const std::string& GetTransactionId() const { return m_strTransactionId; }
    unsigned GetSessionNumber() const { return m_nSession; }
    const _tagT3IVALUES& GetPageValues() const { return m_values; }

private:
    int RequestRoad(const char* uri, const char* hubTxEnv, const char* extra,
                    const char* parsedInput, bool usePidPool, int pidPoolValue,
                    bool hubTxEnabled);
    int OpenWithRetry(bool usePidPool, int pidPoolValue);
    int ConnectExisting();
    // An existing session stays on the LOCAP it was opened on, whatever the request names.
    void UseSessionLocap();
    int SendScreenReply(CBuffer& screen);
    int ShowPage(bool hubTx, tcpHTML* answer);
    // Lays the MCS record out as the 20-byte header when it is not so already.
    void UseMcsRecord();
    void SetHeaderValues(CBuffer& screen, const std::string& name, uint16_t size, uint16_t count,
                         char status, char filler, bool all);

    std::string m_strTransactionId;
    std::string m_strHost;
    std::string m_strFormat;
    std::string m_strLocalSubscreen;
    const std::string* m_pCda;
    std::string m_strCda;
    uint16_t m_nPort;
    uint32_t m_nSession;
    char m_cStatus;
    char m_cFiller;
    uint16_t m_nSize;
    uint16_t m_nCount;
    bool m_bNotify;
    CZwDtpProtocol m_protocol;
    _tagT3IVALUES m_values;
    CDataRecord m_mcsRecord;
    bool m_bMcsRecordOnly = false;   // m_mcsRecord holds the header's items and no others
    int m_nInstanceTimeout;
    int m_nSystemTimeout;
    const CZwLocapTable* m_pLocaps = nullptr;
};

#endif
