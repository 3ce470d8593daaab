// CZwConversation: the request road from the browser to the host and back.
#include "ZwConversation.h"

#include <cctype>
#include <cstdlib>
#include <ctime>

#include "KivMcsHdr.h"
#include "ZwConfigParser.h"
#include "ZwMCSConverter.h"
#include "ZwName.h"
#include "common/log.h"
#include "zpage/template.h"
#include "zpage/zpage.h"

namespace {

bool logging(int32_t bit) { return (logCtrlFlgs & bit) != 0; }

// Length of the header at the front of each screen buffer. The screen data follows it, so the data
// length is worked out below as GetLength() - kHeader, and mcs.size and mcs.count leave the header
// out.
const int kHeader = CKivMcsHdr::cm_nHeaderLength;

// A header number from the request: decimal, 0 when empty or not a number,
// held to the 16 bits of the header.
uint16_t headerNumber(const std::string& text) {
    // strtoul stops at the first character that is no digit, so "12ab" gives 12, and "70000" is
    // cut to 65535. It also accepts a minus sign and wraps the value round: without the test for
    // '-', "-1" would come out as 65535 instead of 0.
    char* end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 10);
    if (end == text.c_str() || text[0] == '-') return 0;
    return v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v);
}

// The page's date ("%x") or time ("%X") now, trailing blanks removed.
const std::string& localTimeText(bool date) {
    // One static object serves both calls. The order of the two formats fixes the indexes used
    // below: 0 is the date, 1 the time.
    static CLocalTimeTexts texts({"%x", "%X"}, true);
    return texts.Now()[date ? 0 : 1];
}

}  // namespace

// The two timeouts, in seconds, get their values here and are left alone by Reset(), so they
// outlast the single request. RunCleanerProcessLoop() hands them to the cleaner.
CZwConversation::CZwConversation()
    : m_pCda(nullptr),
      m_nPort(0),
      m_nSession(0),
      m_cStatus(' '),
      m_cFiller(' '),
      m_nSize(0),
      m_nCount(0),
      m_bNotify(false),
      m_nInstanceTimeout(120),
      m_nSystemTimeout(240) {
    Reset();
}

CZwConversation::~CZwConversation() = default;

// Pages show the transaction as the request named it, while the host is given the configured id,
// or the same name when there is no entry. The CDA is copied, so the caller's string need not live
// on. A null m_pCda means no CDA at all, which is kept apart from an empty one.
void CZwConversation::SetTransaction(const std::string& transaction,
                                     const CZwTransactionInfo* info, const std::string* cda) {
    m_values.strTransaction = transaction;
    m_strTransactionId = info ? info->m_strId : transaction;
    if (cda) {
        m_strCda = *cda;
        m_pCda = &m_strCda;
    } else {
        m_pCda = nullptr;
    }
}

// An unknown host keeps its LOCAP name but gets an empty address. The port is taken from the
// argument, not from the host entry.
void CZwConversation::SetHost(const std::string& locap, const CZwLocapInfo* host,
                              unsigned short port) {
    m_values.strLocap = locap;
    m_strHost = host ? host->m_strAddress : std::string();
    m_nPort = port;
}

// Stores the text alone. The session number belongs to the former id and is set to 0;
// RequestRoad() looks up the new one.
void CZwConversation::SetSessionId(const std::string& id) {
    m_nSession = 0;
    m_values.strSessionId = id;
}

void CZwConversation::SetFormat(const std::string& name) {
    m_strFormat = name;
    // The cast matters: toupper is undefined for negative values, which a plain char above 127 can
    // be.
    for (char& c : m_strFormat) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
}

void CZwConversation::SetCount(const std::string& text) { m_nCount = headerNumber(text); }
void CZwConversation::SetSize(const std::string& text) { m_nSize = headerNumber(text); }
// A blank status means that no status key was pressed. RequestRoad() and ProcessInput() choose
// their path by it, so an empty text has to become a blank.
void CZwConversation::SetStatus(const std::string& text) { m_cStatus = text.empty() ? ' ' : text[0]; }
void CZwConversation::SetFiller(const std::string& text) { m_cFiller = text.empty() ? ' ' : text[0]; }

void CZwConversation::SetDefaultStyle(const std::string& stylesheet,
                                      const std::string& additionalHtml) {
    m_protocol.GetConverter().SetStylesheetFile(stylesheet);
    m_protocol.GetConverter().SetAdditionalHTMLFile(additionalHtml);
}

void CZwConversation::SetUserIds(const std::string& unixUser, const std::string& user) {
    m_values.strUser = unixUser;
    m_protocol.SetUnixUserId(unixUser);
    m_values.strUser = user;
    m_protocol.SetUserId(user);
}

void CZwConversation::InitParserPaths(const std::string& regular, const std::string& cache) {
    CZbParserIntegrator::SetRegularStorePath(regular);
    CZbParserIntegrator::SetCachePath(cache);
}

int CZwConversation::InitDtp(const std::string& cacheStore, const std::string& additionalHtml,
                             const std::string& stylesheet, int pidPoolLow, int pidPoolHigh,
                             int maxSessions, int fccModsLevel) {
    SetDefaultStyle(stylesheet, additionalHtml);
    return m_protocol.Init(cacheStore, pidPoolLow, pidPoolHigh, maxSessions, fccModsLevel);
}

void CZwConversation::SetReconfigureTimestamp(const CZwFileStamp& time) {
    m_protocol.GetSessionTable().SetLastReconfigured(time);
}

// When this call starts a cleaner it forks, and so returns in both processes: with 1 at once in
// the worker, and later in the cleaner with 0 when it has to end or 2 when the configuration
// changed. After 2 the cleaner byte is still held, and the caller is expected to reload and call
// again. The worker also gets 1 if a cleaner already runs or the fork failed.
int CZwConversation::RunCleanerProcessLoop(CZwLocapTable* locaps, const CZwFileStamp& configTime,
                                           const std::string& configPath) {
    return m_protocol.RunCleanerLoop(m_nInstanceTimeout, m_nSystemTimeout, locaps, configTime,
                                     configPath);
}

std::string CZwConversation::TemplateName(const std::string& formatName) {
    // The converter's own naming, so that a converted format is found.
    std::string name = CZwMCSConverter::GetFormatFileName(formatName, ".htx");
    // Nothing but the suffix is left when there is no format name. Callers take the empty result
    // as "no page": RequestRoad() then skips reading the form, and ShowPage() does not ask the
    // host for a format.
    if (name == ".htx") return std::string();
    // A name from the request or the host is one plain file name, never a path.
    if (!zPagePlainName(name.c_str())) {
        logPrintf("#Conversation: template name %s refused\n", name.c_str());
        return std::string();
    }
    return name;
}

// Brings the object back to the state before a request, so it has to run before the setters, whose
// values it would wipe out. The record layout and the timeouts stay, as they do not depend on the
// request.
void CZwConversation::Reset() {
    m_protocol.ReleaseSessionHold();
    m_protocol.ResetBuffers();
    m_strTransactionId.clear();
    m_values.strTransaction.clear();
    m_values.strLocap.clear();
    m_values.strSessionId.clear();
    m_values.strUser.clear();
    m_strHost.clear();
    m_strFormat.clear();
    m_strLocalSubscreen.clear();
    m_pCda = nullptr;
    m_strCda.clear();
    m_nPort = 0;
    m_nSession = 0;
    m_cStatus = ' ';
    m_cFiller = ' ';
    m_nSize = 0;
    m_nCount = 0;
    m_bNotify = false;
    zPagePutClear();
}

void CZwConversation::UseMcsRecord() {
    // The record only describes where the header's items lie (its items
    // write into the buffer they are given): laid out once, it serves every
    // request until an error page adds the error items to it.
    if (m_bMcsRecordOnly) return;
    m_mcsRecord.InitializeRecord();
    m_bMcsRecordOnly = true;
}

// Writes the header items into the given screen through the record, so UseMcsRecord() must have
// run before. With all set, function and hold are blanked too, as for a screen on its way to the
// host; without it, those two stay as the host sent them.
void CZwConversation::SetHeaderValues(CBuffer& screen, const std::string& name, uint16_t size,
                                      uint16_t count, char status, char filler, bool all) {
    m_mcsRecord.SetValue(&screen, std::string("mcs.name"), name);
    m_mcsRecord.SetValue(&screen, std::string("mcs.terminal"), std::string("    "));
    if (all) {
        m_mcsRecord.SetValue(&screen, std::string("mcs.function"), std::string(" "));
        m_mcsRecord.SetValue(&screen, std::string("mcs.hold"), std::string(" "));
    }
    m_mcsRecord.SetValue(&screen, "mcs.size", size);
    m_mcsRecord.SetValue(&screen, "mcs.count", count);
    m_mcsRecord.SetValue(&screen, std::string("mcs.status"), std::string(1, status));
    m_mcsRecord.SetValue(&screen, std::string("mcs.filler"), std::string(1, filler));
}

// No exception leaves this method; each one ends as ParserGeneric. The two named types are thrown
// as pointers, so the handler has to delete them.
int CZwConversation::ProcessRequest(const char* uri, const char* hubTxEnv, const char* extra,
                                    const char* parsedInput, bool usePidPool, int pidPoolValue,
                                    bool hubTxEnabled) {
    try {
        return RequestRoad(uri, hubTxEnv, extra, parsedInput, usePidPool, pidPoolValue,
                           hubTxEnabled);
    } catch (CZwDataException* e) {
        delete e;
    } catch (CZwPktException* e) {
        delete e;
    } catch (...) {
    }
    return ParserGeneric;
}

// Tries once more if the connection turned out to be closed. For a request without a session id,
// the number is set back to 0 first, so that the second try starts a new session and not the one
// begun on the lost connection. With an id, the same session is opened again.
int CZwConversation::OpenWithRetry(bool usePidPool, int pidPoolValue) {
    int r = m_protocol.OpenSession(m_values.strLocap, m_strHost, m_nPort, m_nSession, usePidPool,
                                   pidPoolValue);
    if (r == CommClosed) {
        if (m_values.strSessionId.empty()) m_nSession = 0;
        r = m_protocol.OpenSession(m_values.strLocap, m_strHost, m_nPort, m_nSession, usePidPool,
                                   pidPoolValue);
    }
    return r;
}

// A session lives at the host where it was opened, even if the request names another LOCAP. Name,
// address and port are therefore replaced together through SetHost(). Nothing changes if no LOCAP
// is stored or it is the same.
void CZwConversation::UseSessionLocap() {
    std::string stored;
    m_protocol.GetSessionLocap(m_nSession, stored);
    if (stored.empty() || stored == m_values.strLocap) return;
    const CZwLocapInfo* info = m_pLocaps ? m_pLocaps->Find(stored) : nullptr;
    if (!info) return;   // no longer configured: the request fails on its own LOCAP
    logPrintf("#Conversation: session R%X stays on locap %s, not %s\n", m_nSession, stored.c_str(),
              m_values.strLocap.c_str());
    SetHost(stored, info, static_cast<unsigned short>(info->m_nPort));
}

// Opens a connection just for CommDisconnected; any other state counts as connected and gives 0.
int CZwConversation::ConnectExisting() {
    if (m_protocol.IsSessionConnected(CZwName(m_values.strLocap, 8)) != CommDisconnected) return 0;
    return OpenWithRetry(false, 0);
}

// The screen is sent a second time under two conditions: the send reported CommClosed, and the
// connection is really gone. There is one repeat at most, and a failure to reconnect is returned
// in place of the send's result.
int CZwConversation::SendScreenReply(CBuffer& screen) {
    int r = m_protocol.SendMcso(m_nSession, screen, m_cStatus);
    if (r == CommClosed &&
        m_protocol.IsSessionConnected(CZwName(m_values.strLocap, 8)) == CommDisconnected) {
        if (logging(LOG_WARN))
            logPrintf("#Conversation: Session R%X was disconnected from the host, retry\n",
                      m_nSession);
        r = ConnectExisting();
        if (r != 0) return r;
        r = m_protocol.SendMcso(m_nSession, screen, m_cStatus);
    }
    return r;
}

// Without a session id, a session is opened and the program started, which may go on to ask for
// the request's variables (HubTX). With an id, the form's input is put into a screen and sent to
// the running session. Either way the first failure ends the road, and success leads to
// ShowPage().
int CZwConversation::RequestRoad(const char* uri, const char* hubTxEnv, const char* extra,
                                 const char* parsedInput, bool usePidPool, int pidPoolValue,
                                 bool hubTxEnabled) {
    // This is the protocol's own buffer, not a copy: the input is built in it, and ShowPage() and
    // ProcessInput() fetch the same one. It is emptied so that nothing of the last exchange gets
    // into this one.
    CBuffer& screen = m_protocol.GetLastMcsData();
    screen.SetLength(0, 0);

    if (!m_values.strSessionId.empty()) {
        m_nSession = m_protocol.GetLocalSessionId(m_values.strSessionId, usePidPool, pidPoolValue);
        if (logging(LOG_TRACE)) logPrintf("#Now have session R%X\n", m_nSession);
        // Without this return, an id that is not found would fall into the branch for 0 below and
        // start a new session.
        if (m_nSession == 0) return m_protocol.GetLookupFailure();
    } else {
        m_nSession = 0;
    }

    int result = 0;
    bool hubTx = false;
    tcpHTML* answer = nullptr;
    if (m_nSession == 0) {
        result = OpenWithRetry(usePidPool, pidPoolValue);
        if (result != 0) {
            if (logging(LOG_TRACE)) logPrintf("# Open result not OK: %d\n", result);
            return result;
        }
        result = m_protocol.StartProgram(m_nSession, m_strTransactionId, m_pCda);
        if (result == 0 && hubTxEnabled && m_protocol.IsReadPending()) {
            if (logging(LOG_TRACE)) logPrintf("# Handle HubTX transaction\n");
            hubTx = true;
            // The request's variables for the host, gathered only now that
            // a host program asks for them.
            if (!hubTxEnv) hubTxEnv = zPageGetHubTXEnv();
            result = m_protocol.SendHubTx(m_nSession, uri ? uri : "", hubTxEnv ? hubTxEnv : "",
                                          extra ? extra : "", parsedInput ? parsedInput : "",
                                          m_strFormat, &answer);
        }
    } else {
        // Has to come before ConnectExisting(), which checks and opens the connection of the LOCAP
        // now in m_values.
        UseSessionLocap();
        result = ConnectExisting();
        if (result != 0) return result;
        UseMcsRecord();
        SetHeaderValues(screen, m_strFormat, m_nSize, m_nCount, m_cStatus, m_cFiller, true);
        // A status key sends the header alone and a count of 0 takes no
        // bytes of the latest screen: then nothing would use it.
        if (m_cStatus == ' ' && m_nCount != 0)
            m_protocol.LoadLastMcsData(m_nSession, screen, m_nCount);
        std::string form = TemplateName(m_strFormat);
        if (!form.empty()) {
            // Without the page values: only pages show them, and every page
            // (the answer's, an end or an error page) puts them itself.
            CZbParserIntegrator reader(nullptr, &screen, m_protocol.GetLastErrorText());
            // The result is not looked at: if the form cannot be opened, the exchange goes on with
            // the header values set above.
            reader.OpenFile(form, false, true);
        }
        // Comes after the form has been read, because a count of 0 is worked out from the length
        // the screen has by then.
        ProcessInput(m_cStatus);
        if (m_strLocalSubscreen.empty()) {
            result = SendScreenReply(screen);
        } else {
            if (logging(LOG_TRACE))
                logPrintf("#Conversation: Using local subscreen %s\n", m_strLocalSubscreen.c_str());
            // Nothing goes to the host here. ShowPage() takes the format name from the screen's
            // header, so writing the name there is enough to bring up the subscreen.
            m_mcsRecord.SetValue(&screen, std::string("mcs.name"), m_strLocalSubscreen);
            result = 0;
        }
    }

    // Tested before the result, so a notified conversation is reported as such even when the
    // exchange failed.
    if (m_bNotify) return ConversationNotified;
    if (result != 0) return result;
    return ShowPage(hubTx, answer);
}

// For a host screen, the header of the reply names the page; for HubTX it is the format already
// set. If the template of a host screen is not found, its format is fetched from the host and the
// page opened once more.
int CZwConversation::ShowPage(bool hubTx, tcpHTML* answer) {
    CBuffer& screen = m_protocol.GetLastMcsData();
    CKivMcsHdr hdr;
    if (!hubTx) {
        // A reply shorter than the header is lengthened first, since kHeader bytes are loaded from
        // it next.
        if (screen.GetLength() < kHeader) screen.SetLength(kHeader, 1);
        {
            CBuffer peek(screen);
            hdr.LoadFromBuffer(peek, kHeader);
        }
        if (screen.GetLength() - kHeader < hdr.GetSize()) {
            // The header may announce more data than came. With a size of 100 and 60 bytes after
            // the header, 40 blanks are added, so the fields at the end of the screen still lie
            // inside the buffer.
            std::string blanks(static_cast<size_t>(hdr.GetSize() - (screen.GetLength() - kHeader)), ' ');
            screen.AddChars(blanks.data(), static_cast<int>(blanks.size()));
        }
        // Header names are filled up at the end with blanks or NULs, which must not get into the
        // file name: "MENU    " becomes "MENU".
        std::string name = hdr.GetName();
        while (!name.empty() && (name.back() == ' ' || name.back() == 0)) name.pop_back();
        SetFormat(name);
    }
    std::string page = TemplateName(m_strFormat);

    m_values.strDate = localTimeText(true);
    m_values.strTime = localTimeText(false);
    m_protocol.GetSessionId(m_nSession, m_values.strSessionId);

    UseMcsRecord();
    CZbParserIntegrator filler(&m_values, hubTx ? nullptr : &screen,
                               m_protocol.GetLastErrorText());
    // For HubTX no header was loaded, so these are the values of a newly made CKivMcsHdr. A NUL
    // status or filler becomes a blank, the value this class uses for "none".
    m_nSize = hdr.GetSize();
    m_nCount = hdr.GetCount();
    m_cStatus = hdr.GetStatus() ? hdr.GetStatus() : ' ';
    m_cFiller = hdr.GetFiller() ? hdr.GetFiller() : ' ';
    if (!hubTx) SetHeaderValues(screen, m_strFormat, m_nSize, m_nCount, m_cStatus, m_cFiller, false);
    filler.SetFccMods(&m_protocol.GetLastFccMods());
    filler.SetSelectedField(m_protocol.GetLastSelectedField());
    filler.SetCda(nullptr);

    // Takes the format, size, count, status and filler from the members, so it must follow their
    // update above and come before the page is opened.
    PrepareZPageRequest(0, nullptr);

    int result;
    if (hubTx && page.empty()) {
        logPrintf("#REMIND QVX to complete this!\n");
        return ConversationNoForm;
    }
    if (hubTx && answer) {
        if (answer->GetHeaderLength() > 0)
            zPageSaveHdrData(answer->GetHeader(), answer->GetHeaderLength());
        zPageSaveMcsData(answer->GetPage(), answer->GetTextLength());
    }
    // An empty page name counts as not found, but the fetch below leaves it out, as there is no
    // format to ask for.
    result = page.empty() ? static_cast<int>(FileNotFound) : filler.OpenFile(page, true, true);

    if (result == FileNotFound && !hubTx && !page.empty()) {
        // The host is asked with the name from the header, ended at the first NUL but with its
        // trailing blanks, not with the trimmed name in m_strFormat.
        std::string name = hdr.GetName().c_str();
        if (logging(LOG_DEBUG)) logPrintf("#Conversation: screen format %s not found\n", name.c_str());
        int r = m_protocol.GetScreenFormat(m_nSession, name);
        // A failed fetch replaces FileNotFound as the result. After a good one, the second open
        // decides, and there is no further try.
        result = r == 0 ? filler.OpenFile(page, true, true) : r;
    }

    // Only what came along with the reply: the request loop watches every
    // host socket between requests, so a message that comes later is taken
    // in there before the next exchange; a 10 ms wait here would hold back
    // every page and cap a worker at about 100 requests a second.
    if (m_protocol.IsMsgAvail(-1, CZwDtpProtocol::cm_nReceivedOnly) && logging(LOG_TRACE))
        logPrintf("#Note Message was pending in socket!\n");
    return result;
}

// Settles how much data follows the header. A status key sends none, a count from the request is
// kept, and a count of 0 is replaced by the length the form's input gave the screen.
int CZwConversation::ProcessInput(char status) {
    CBuffer& screen = m_protocol.GetLastMcsData();
    if (status != ' ') {
        // A status key sends the header alone.
        m_nSize = 0;
        m_nCount = 0;
        // The header in the buffer already holds the request's size and count, so clearing the
        // members alone would still send the old numbers.
        m_mcsRecord.SetValue(&screen, "mcs.size", 0u);
        m_mcsRecord.SetValue(&screen, "mcs.count", 0u);
        screen.SetLength(kHeader, 1);
        return 0;
    }
    if (m_nCount != 0) {
        // The screen is lengthened but not cut: with a count of 50 and 30 bytes of data it grows
        // by 20, while longer data stays.
        if (screen.GetLength() < kHeader + m_nCount) screen.SetLength(kHeader + m_nCount, 1);
        return 0;
    }
    if (screen.GetLength() < kHeader) {
        logError("#Conversation: MCS data not initialized\n");
        return ParserBadMcsData;
    }
    // With 25 bytes behind the header, mcs.count becomes 25. The member m_nCount stays 0 until
    // ShowPage() reads the reply's header.
    m_mcsRecord.SetValue(&screen, "mcs.count", static_cast<unsigned>(screen.GetLength() - kHeader));
    return 0;
}

// Hands the current header values to the page variables. Status, size and count go out under two
// names each, such as mcs.status and McsStatus, so a change to one has to be made to the other. A
// null administrator is shown as empty text.
int CZwConversation::PrepareZPageRequest(int result, const std::string* administrator) {
    zPagePutStr("mcs.error", "");
    zPagePutStr("mcs.name", m_strFormat.c_str());
    // Converted pages show the terminal field; the header carries it blank.
    zPagePutStr("mcs.terminal", "    ");
    zPagePutChr("mcs.function", ' ');
    zPagePutChr("mcs.hold", ' ');
    zPagePutChr("mcs.status", m_cStatus);
    zPagePutChr("McsStatus", m_cStatus);
    zPagePutInt("mcs.size", m_nSize);
    zPagePutInt("McsSize", m_nSize);
    zPagePutInt("mcs.count", m_nCount);
    zPagePutInt("McsCount", m_nCount);
    zPagePutChr("mcs.filler", m_cFiller);
    zPagePutStr("mcs.page", m_strLocalSubscreen.c_str());
    zPagePutInt("err.code", result);
    zPagePutStr("err.administrator", administrator ? administrator->c_str() : "");
    return 0;
}

// Fills a page that is not a host screen, such as an end or error page. Unlike ShowPage(), it
// gives the page the last CDA.
int CZwConversation::ProcessHtx(const std::string& page, int result,
                                const std::string* administrator) {
    if (result != 0) {
        // Laid out anew first, so that the error items are added to the plain header record and
        // not to those of an earlier error page.
        m_mcsRecord.InitializeRecord();
        CZwErrorLoader(&m_mcsRecord).LoadErrorFields(result, administrator ? *administrator : "");
        // Makes the next UseMcsRecord() lay out the record again; otherwise later requests would
        // go on with the error items in it.
        m_bMcsRecordOnly = false;
    }
    CZbParserIntegrator filler(&m_values, &m_protocol.GetLastMcsData(),
                               m_protocol.GetLastErrorText());
    filler.SetCda(&m_protocol.GetLastCda());
    PrepareZPageRequest(result, administrator);
    return filler.OpenFile(page, true, false);
}
