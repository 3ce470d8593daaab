// CZwDtpProtocol: the DTP protocol engine of one gateway process.
//
// It owns the process's connections to the session servers (one transport
// per LOCAP, shared by every session of that LOCAP), the receive packet, the
// screen-format converter and the handle of the shared session table.  The
// conversation opens sessions, starts programs, sends screen input and
// HubTX forms through it; the cleaner process closes expired sessions
// through it.
//
// Sessions have three identities: the local id (the entry's id in the
// session table, logged "R%X"), the DTP id (the session server's number,
// learnt from ACCEPT, logged "L%X") and the browser's id (the entry's GUID
// as 32 lower-case hexadecimal digits).
//
// Every operation fetches the session's entry (which holds the entry lock
// until the operation ends) and turns every exception into a Result: a
// packet exception gives -1004, a session-table exception its own result,
// anything else -1000.  An operation whose exchange fails closes the
// session (the entry is removed) before it returns.
//
// A connection that has ended, however it ended, is forgotten: the next
// operation on its LOCAP opens a new one.  The host's reply is awaited for
// half the instance time-out at most (the cleaner kills a worker that holds
// a session for the whole of it); past that the exchange fails with -5006
// and the connection is dropped.  Opening a connection (connect and the
// server's HELLO) has the same bound.
//
// A session whose connection was dropped (no reply in time, end of stream,
// a broken or over-limit message) is still open at its host: it is kept,
// no longer usable by browsers, and closed with CLOSE over a new
// connection once the request has its answer (CloseDroppedSessions), or
// else by the cleaner.  Only a host that cannot be reached within the
// bound frees a session without CLOSE, and that is logged.
#ifndef ZW_DTP_PROTOCOL_H
#define ZW_DTP_PROTOCOL_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DtpPacket.h"
#include "KivMcsHdr.h"
#include "McsInterface.h"
#include "SocketTransport.h"
#include "ZwBuffer.h"
#include "ZwName.h"
#include "ZwResult.h"
#include "ZwSessionTable.h"

class CZwLocapTable;
class CZwMCSConverter;

class CZwDtpProtocol {
public:
    CZwDtpProtocol();
    virtual ~CZwDtpProtocol();
    CZwDtpProtocol(const CZwDtpProtocol&) = delete;
    CZwDtpProtocol& operator=(const CZwDtpProtocol&) = delete;

    // Converter output directory and FCC style; the session table (created
    // or attached once per object); registers this process unless it is the
    // cleaner.  The table's result when negative, else the registration's.
    // level: the converter's FCC-modification style (FccModsLevel).
    int Init(const std::string& cacheStore, int pidPoolLow, int pidPoolHigh, int maxSessions,
             int level);
    // Unregisters this process (1 when the table was never initialised).
    int Exit();
    // The instance time-out (InstanceCleanup, seconds) bounds the wait for
    // the host's reply: half of it.
    void SetInstanceTimeout(int seconds);
    int GetReplyWaitMs() const { return m_nReplyWaitMs; }
    // Empties the last screen, PIB, CDA and FCC modifications and drops the
    // pending HubTX read and send.
    void ResetBuffers();

    // 0 when this process has a live connection to the LOCAP, else -1001.
    int IsSessionConnected(const CZwName& locap);
    // False when the table was reconfigured after the configuration whose
    // file stamp is given was read.
    bool IsReconfigured(const CZwFileStamp& config);

    // The local id of the entry whose GUID the text's first 32 characters
    // spell (waiting for its lock, stamping it), or 0.  With pidPool set the
    // entry's pid pool becomes pidPoolValue when that lies in the pool and no
    // other open session carries it; otherwise the session keeps the number
    // it carries, and only one without a number takes the next free one.
    // The entry stays locked for the request: the reads of its latest screen
    // and the exchange that follow find it held (no other worker comes in
    // between, and no lock is taken again) until the exchange has ended or
    // ReleaseSessionHold is called.
    unsigned GetLocalSessionId(const std::string& guid, bool pidPool, int pidPoolValue);
    // Lets go of the entry GetLocalSessionId keeps (the end of a request).
    void ReleaseSessionHold() { m_pSessionHold.reset(); }
    // Why the last GetLocalSessionId gave 0: -4005, or -5006 when another
    // process held the session's entry for the whole of the wait.
    int GetLookupFailure() const { return m_nLookupFailure; }
    // out: the entry's GUID as 32 hexadecimal digits; empty when not found.
    void GetSessionId(unsigned localId, std::string& out);
    // out: the LOCAP the session was opened on (blanks removed); empty when
    // the session is not found or has none.
    void GetSessionLocap(unsigned localId, std::string& out);
    unsigned GetPoolSessionId(unsigned pidPool);

    // Opens a new session (sessionId 0: it receives the new local id) or
    // connects an existing one.  A new connection reads the server's HELLO
    // (which must name locap) and answers with ours; a new session then
    // sends OPEN and waits for ACCEPT.  An existing session keeps the LOCAP
    // it was opened on.  0 or a negative Result.
    int OpenSession(const std::string& locap, const std::string& host, unsigned short port,
                    unsigned& sessionId, bool pidPool, int pidPoolValue);
    // Sends CLOSE when the host has accepted the session (it has a DTP id,
    // open or not) and its LOCAP's connection lives; removes the entry
    // unless the send failed (always when remove is set).  broken, or a
    // failed send without remove, drops the LOCAP's connection.
    int CloseSession(unsigned localId, bool broken, bool remove);
    // Starts transaction on the session (PRST); the reply is the program's
    // first screen, a program end or a HubTX packet.
    int StartProgram(unsigned localId, const std::string& transaction, const std::string* cda);

    // Sends the screen input (MCSO) and processes the reply.  status has no effect.
    int SendMcso(unsigned localId, CBuffer& screenData, char status);
    // Asks the host for a screen format and converts it into the cache
    // store: 0, -1010 when the reply has no format, or the converter's result.
    int GetScreenFormat(unsigned localId, const std::string& formatName);
    // screenData keeps its 20-byte header and receives `length` bytes of the
    // session's latest screen data (zero-filled where it is shorter).
    int LoadLastMcsData(unsigned localId, CBuffer& screenData, uint16_t length);
    // Between requests: takes in a message waiting on the current socket
    // (fd -1) or on the transport that owns fd.  A program end closes its
    // session (0); anything else waits for the next exchange (1).  0 when
    // nothing arrived within waitMs.  A connection found ended is forgotten
    // together with the sessions this process last served on it (0).
    // waitMs cm_nReceivedOnly: only what this process has read already (what
    // came along with the last reply); the socket itself is not asked.
    int IsMsgAvail(int fd = -1, int waitMs = 10);
    static const int cm_nReceivedOnly = -1;
    // The socket of a connection whose transport holds input that came
    // along with an earlier message (which no poll of the socket reports),
    // or -1: the request loop takes it in as it takes in socket input.
    int BufferedInputSocket() const;

    // Answers the pending HubTX read with the request's data; on success with
    // a page, formName holds its form name and *page views it (valid until
    // the next message is read).  -1004 when no read is pending, -7 when a
    // text or the data block does not fit its 16-bit length.
    int SendHubTx(unsigned localId, const char* uri, const char* env, const char* extra,
                  const char* input, std::string& formName, tcpHTML** page);

    // Starts the cleaner process when none runs.  1 in the process that goes
    // on serving (also the parent of a new cleaner); in the cleaner 0 when the
    // table was removed, 2 when the configuration changed.  The cleaner has
    // forgotten the worker's host connections without sending on them; it
    // must never return into a request.  After 2 the cleaner keeps the
    // cleaner byte: called again (with the reloaded values) it goes on
    // cleaning in the same process.
    int RunCleanerLoop(int instanceTimeout, int systemTimeout, CZwLocapTable* locaps,
                       const CZwFileStamp& configTime, std::string configPath);
    // True when no process holds the table's cleaner byte (asked at most once
    // a second; false in between): the caller starts a cleaner.
    bool IsCleanerMissing();
    // Closes one expired session at its server (CLOSE), or only removes it
    // when its LOCAP is not configured.
    void CloseExpiredSession(int timeout, unsigned localId, CZwLocapTable* locaps);
    // True while sessions whose connection was dropped wait to be closed.
    bool HasDroppedSessions() const { return !m_dropped.empty(); }
    // Closes them at their hosts over new connections (between requests).
    void CloseDroppedSessions(const CZwLocapTable* locaps);

    // Reply processing shared by the operations above.
    int OnReceived(CZwDtpPacket* packet, unsigned localId, CZwDtpPacket::TPktInterface** iface,
                   CZwSessionTable::Record* record);
    int ProcessInterface(TBasePktInterface* request, CZwSocketTransport* socket, unsigned localId,
                         CZwSessionTable::Record* record);
    int ProcessMcsInterface(TMcsInterface* mcs, CZwSessionTable::Record* record);

    void SetLocap(const std::string& locap) { m_strLocap = locap; }
    const std::string& GetLocap() const { return m_strLocap; }
    void SetUserId(const std::string& id) { m_strUserId = id; }
    void SetUnixUserId(const std::string& id) { m_strUnixUserId = id; }

    CBuffer& GetLastMcsData() { return m_lastMcsData; }
    const std::string& GetLastErrorText() const { return m_strLastErrorText; }
    CZwFccMods& GetLastFccMods() { return m_lastFccMods; }
    CBuffer& GetLastCda() { return m_lastCda; }
    int GetLastSelectedField() const { return m_nSelectedField; }
    bool IsReadPending() const { return m_pPendingRead != nullptr; }

    CZwMCSConverter& GetConverter() { return *m_pConverter; }
    CZwSessionTable& GetSessionTable() { return m_sessionTable; }
    // The live transport of a LOCAP (null when this process has none); a
    // dead one met here is forgotten.
    CZwSocketTransport* GetTransport(const CZwName& locap);
    // The current socket: the transport the last exchange read from.
    static CZwSocketTransport* GetCurrentSocket();

private:
    struct LocapLess {
        bool operator()(const CZwName& a, const CZwName& b) const;
    };
    typedef std::map<CZwName, CZwSocketTransport*, LocapLess> SocketMap_t;
    typedef CZwSessionTable::Record Record_t;

    static void SetCurrentSocket(CZwSocketTransport* socket);

    int OpenSessionInner(const std::string& locap, const std::string& host, unsigned short port,
                         unsigned& sessionId, bool pidPool, int pidPoolValue, Record_t*& record,
                         bool& fetched);
    // The greeting on a new connection: the server's HELLO (naming the
    // target LOCAP), then ours.  0 or a negative Result.
    int Greet(CZwSocketTransport* socket, unsigned sessionId, Record_t* record);
    int CloseSessionInner(unsigned localId, bool broken, bool remove, Record_t*& record);
    // A session whose exchange failed: kept for closing on a new connection
    // when its connection is gone and the host knows it, else closed now.
    void SessionFailed(unsigned localId, int result);
    // The session's connection is gone: it can no longer be served and
    // waits to be closed at its host (false: it has no DTP id, the host
    // does not know it).
    bool KeepForClosing(Record_t* record);
    // A session whose host was not reached (why: the result), its record
    // holding the entry lock: freed without CLOSE, and logged.
    void FreeUnreached(Record_t* record, const std::string& locap, int why);

    // Closing sessions at their hosts, shared by the cleaner (expired
    // sessions) and the workers (dropped ones).  due says whether a
    // session, found again under its lock, is still to be closed.  A
    // session is closed on this process's connection to its LOCAP, or on
    // a new one; new connections to several hosts are opened side by side,
    // each within the reply bound, and a host's sessions are closed as soon
    // as its connection is greeted, so a host that does not answer holds up
    // no other.  Sessions of a host not reached in time are freed without CLOSE.
    typedef std::function<bool(Record_t*)> Due_t;
    void CloseAtHosts(const std::vector<unsigned>& ids, const CZwLocapTable* locaps,
                      const Due_t& due);
    // One session: true when done with (closed, removed or skipped); false
    // when its LOCAP needs a new connection first (locap: its name).
    bool CloseAtHost(unsigned localId, const CZwLocapTable* locaps, const Due_t& due,
                     std::string& locap);
    bool CloseAtHostInner(unsigned localId, const CZwLocapTable* locaps, const Due_t& due,
                          std::string& locap, Record_t*& record);
    // Opens and greets connections to the named LOCAPs side by side within
    // the reply bound, calling ready(name) for each as soon as it is
    // entered in the socket map.  The names not reached are returned, each
    // with why (a Result).
    std::map<std::string, int> OpenConnections(const std::vector<std::string>& names,
                                             const CZwLocapTable* locaps,
                                             const std::function<void(const std::string&)>& ready);
    int CleanerLoop(int instanceTimeout, int systemTimeout, CZwLocapTable* locaps,
                    const CZwFileStamp& configTime, const std::string& configPath);
    // The cleaner's wake-ups until the table is gone (0, the cleaner byte
    // released) or the configuration changed (2, the byte still held).
    int CleanerPasses(int instanceTimeout, int systemTimeout, CZwLocapTable* locaps,
                      const CZwFileStamp& configTime, const std::string& configPath);
    // Lets go of the cleaner byte; 0, the cleaner's loop has ended.
    int EndCleaner();
    // In a new cleaner: closes every descriptor the worker held (the
    // FastCGI listener first) but standard error, the log and the lock file.
    void LetGoOfDescriptors();

    // Fetches the session's record for an exchange: 0, or a negative Result
    // (-1009 not open or no DTP id, -1001 no transport for its LOCAP).
    int FetchForExchange(unsigned localId, bool needOpen, Record_t*& record,
                         CZwSocketTransport*& socket);
    // After an exchange: a negative result closes the session.
    int FinishExchange(int result, unsigned localId, bool exchanged);
    // The frame of an operation: fetch the session, build builds the request
    // (0 or a negative Result), the exchange, closing the session when it fails.
    typedef std::function<int(Record_t*, TBasePktInterface*&)> Build_t;
    int Exchange(unsigned localId, bool needOpen, const Build_t& build, bool logMissing = false);
    int NextMessage(CZwSocketTransport* socket);
    // IsMsgAvail for one transport; busyId: a session this process is
    // working on, which a lost connection leaves alone.
    int TakeInMessage(CZwSocketTransport* socket, int waitMs, unsigned busyId);
    // A message taken in between requests: a program end closes its
    // session (0), anything else waits for the next exchange (1).
    int OnWaitingMessage(CZwSocketTransport* socket);
    // A connection ended outside an exchange: it is forgotten, and so are
    // the sessions of its LOCAP that this process served last (but busyId).
    void ConnectionLost(CZwSocketTransport* socket, unsigned busyId);
    // Removes those sessions from the table; how many went.
    int ForgetSessionsOf(const CZwName& locap, unsigned busyId);
    // A message that waited since the last request, handled before a new exchange.
    void TakeWaitingMessage();
    int OnReceivedPren(CZwDtpPacket::TPren* pren, unsigned localId);
    // Closes another session named by a program end (only from its own LOCAP).
    void CloseOtherSession(unsigned receiver);
    // Stores another session's screen without touching this request's
    // buffers; false when no such session exists.
    bool StoreForOtherSession(TMcsInterface* mcs, unsigned receiver);
    int StoreScreen(TMcsInterface* mcs, Record_t* record, CBuffer& pib, CBuffer& screen,
                    CZwFccMods& fcc, std::string& errorText, int& selected);
    int ConvertFormat(TMcsInterface* mcs);
    // True when the last message came on the connection of the session's LOCAP.
    bool FromSessionLocap(Record_t* record, unsigned receiver);
    // Settles the session's pool number (the browser's cookie value, else
    // the number it carries, else the next free one); starting: its program
    // is about to start, which is told when no number is left.
    void ApplyPidPool(Record_t* record, int pidPoolValue, bool starting);
    // The one way a transport leaves the map: closed, deleted, and no
    // longer the current socket.
    void ForgetTransport(const CZwName& locap);
    // Arms the bound on the host's reply for the reads that follow.
    void ExpectReply(CZwSocketTransport* socket);
    void ForgetTransports();
    void ReleasePending();

    std::unique_ptr<CZwMCSConverter> m_pConverter;
    CZwSessionTable m_sessionTable;
    SocketMap_t m_sockets;
    std::string m_strLocap;
    std::string m_strTargetLocap;
    CZwDtpPacket* m_pRecvPacket;
    std::string m_strUnixUserId;
    std::string m_strUserId;
    CBuffer m_lastMcsData;
    CBuffer m_pib;
    CZwFccMods m_lastFccMods;
    int m_nSelectedField;
    std::string m_strLastErrorText;
    CBuffer m_lastCda;
    bool m_bTableInitialized;
    CZwDtpPacket::THubTxRead* m_pPendingRead;
    CZwDtpPacket::THubTxSend* m_pPendingSend;
    bool m_bReplyPending;
    // The transport the last message was read from.
    CZwSocketTransport* m_pRecvSock;
    // Held while this process is the cleaner (its hold on the cleaner byte).
    std::unique_ptr<CZwSessionTable::Cleaner> m_pCleaner;
    int m_nReplyWaitMs = 60000;
    int m_nLookupFailure = SessTblInvalidSessId;
    // Sessions whose connection was dropped, to be closed at their hosts.
    std::vector<unsigned> m_dropped;
    // The session GetLocalSessionId found last, and its LOCAP.
    unsigned m_nFoundSession = 0;
    std::string m_strFoundLocap;
    // The entry lock of that session, kept from the look-up to the end of
    // the request's exchange (see ReleaseSessionHold).
    std::unique_ptr<CZwSessionTable::Lock> m_pSessionHold;
    std::unique_ptr<tcpHTML> m_pPage;
};

#endif
