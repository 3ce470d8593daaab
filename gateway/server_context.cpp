// CZwServerContext: start-up, shut-down and the request context of the gateway.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "ZbParserIntegrator.h"
#include "ZwApp.h"
#include "common/crash.h"
#include "common/log.h"
#include "page_lookup.h"
#include "zpage/header.h"
#include "zpage/secret.h"
#include "zpage/settings.h"
#include "zpage/template.h"
#include "zpage/zpage.h"

namespace zwgw {
char binaryName[250];
char sConfFile[256];
CZwFileStamp confMod;
long maxRunUsage = 16000;
std::string sSessId = "SID";
}  // namespace zwgw

using namespace zwgw;

namespace {

bool logging(int32_t bit) { return (logCtrlFlgs & bit) != 0; }

const rlim_t kCoreLimit = 12582912;

// Set once standard error has been sent into the log.
bool stderrIsLog = false;

void tell(bool asError, const char* fmt, va_list ap) {
    char text[1024];
    vsnprintf(text, sizeof text, fmt, ap);
    NoteStartupText(text);
    if (asError)
        logError("%s", text);
    else if (logGetFILE())
        logPrintf("%s", text);
    if (!stderrIsLog) {
        const char* line = text[0] == '#' || text[0] == '~' ? text + 1 : text;
        fprintf(stderr, "zatweb P%d: %s", static_cast<int>(getpid()), line);
        fflush(stderr);
    }
}

void tellError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void tellError(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    tell(true, fmt, ap);
    va_end(ap);
}

// Which version of the file is there (its modification time to the
// nanosecond, size and inode); all zero when it cannot be examined.
CZwFileStamp fileTime(const char* path) { return CZwFileStamp::Of(path); }

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// A text as one shell word: single-quoted, embedded quotes closed and escaped.
std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string htmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '\\': out += "&#92;"; break;   // never a template reference
        default: out += c;
        }
    }
    return out;
}

// A request variable, or null when the request does not have it.
const char* input(const char* name) { return zPageGetInpStr(name); }

// Transaction and LOCAP names travel 8 characters wide.
const size_t kNameWidth = 8;

// A request variable that holds a NUL byte (posted as "%00") reads as the
// text before it; as a name it would be another name.
bool holdsNul(const char* name) {
    const ZpageInpVar* v = zPageFindDataTable(name, 0);
    return v && strlen(v->value) + 1 < v->valueSize;
}

// Why a transaction or LOCAP name from the request cannot be used, or null.
// A transaction's name is the table's key, of any length; what travels is
// checked once the table has answered.
const char* badName(const std::string& name, const char* variable, bool travels) {
    if (!CZwServerContext::IsNameText(name)) return "not made of name characters";
    if (travels && name.size() > kNameWidth) return "longer than 8 characters";
    if (holdsNul(variable)) return "holding a NUL byte";
    return nullptr;
}

}  // namespace

void zwgw::TellFailure(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    tell(false, fmt, ap);
    va_end(ap);
}

CZwServerContext::CZwServerContext()
    : m_bCleanerLoop(false), m_configTime() {}

CZwServerContext::~CZwServerContext() = default;

int CZwServerContext::Init(bool reconf) {
    struct rlimit core = {kCoreLimit, kCoreLimit};
    setrlimit(RLIMIT_CORE, &core);   // may be refused without privileges; harmless

    // The path is taken from the environment once: a reload runs inside a
    // request, whose environment is the web server's, not the process's.
    if (!sConfFile[0]) {
        const char* env = getenv("ZATWEBCONFPATH");
        std::string path = env && env[0] ? env : ZAT_CONF_PATH;
        if (path.size() >= sizeof sConfFile) {
            TellFailure("#App: configuration path longer than %d characters: %s\n",
                        static_cast<int>(sizeof sConfFile - 1), path.c_str());
            return ParserFileNotFound;
        }
        snprintf(sConfFile, sizeof sConfFile, "%s", path.c_str());
    }
    int status = LoadConfiguration();
    if (status != 0) return status;
    return StartUp(reconf);
}

int CZwServerContext::LoadConfiguration() {
    // The stamp is taken before the file is read: a change made while it is
    // read is seen as a change again.
    CZwFileStamp stamp = fileTime(sConfFile);
    m_bNotesLogged = logGetFILE() != nullptr;
    // Read as a fresh start would read it: what the file no longer names goes
    // back to its default instead of staying from the reading before.
    CZwConfigParser fresh;
    fresh.Reset();
    std::string why;
    int status = CZbParserIntegrator(&fresh).OpenConfigFile(sConfFile, &why);
    // Either way this version of the file has been dealt with: a file that
    // does not read is not tried again until it changes.
    confMod = stamp;
    if (status != 0) {
        m_configTime = stamp;
        TellFailure("#Config: %s %s\n", sConfFile, why.c_str());
        TellFailure("#Status %d parsing %s\n", status, sConfFile);
        return status;
    }
    static_cast<CZwConfigParser&>(*this) = fresh;
    return 0;
}

int CZwServerContext::StartUp(bool reconf) {
    std::string options = GetLogOptions() + "hP";
    if (IsTraceComEnabled()) options += "S";
    logOptions(options.c_str());
    FILE* log = logOpen(GetLogFile().empty() ? nullptr : GetLogFile().c_str(), 0);
    if (log && dup2(fileno(log), 2) >= 0) stderrIsLog = true;
    logOptions("F");
    // What the reader noted before there was a log to write it to.
    if (!m_bNotesLogged)
        for (const std::string& note : GetNotes()) TellFailure("%s", note.c_str());
    m_bNotesLogged = true;

    // After a crash a copy of the log stays beside it ("$$" is the pid).
    std::string logPath = logGetFname() ? logGetFname() : GetLogFile();
    std::string quoted = shellQuoted(logPath);
    std::string crash = "cp " + quoted + " " + quoted + "$$.err";
    gosCoreExtra(crash.c_str(), 1);

    maxRunUsage = GetMaxUsage();
    if (logging(LOG_DEBUG))
        logPrintf("#Zatweb version 2.2 %s Init for P%d\n", "Mar 12 2017", static_cast<int>(getpid()));

    int r = m_conversation.InitDtp(GetCacheStore(), GetAdditionalHtx(), GetStyleSheetHtml(),
                                   GetPidPoolLow(), GetPidPoolHigh(), GetMaxSessions(),
                                   GetFccModsLevel());
    if (r < 0) {
        tellError("#App: failed to initialize DTP, error %d\n", r);
        return r;
    }
    m_configTime = confMod;
    if (reconf) m_conversation.SetReconfigureTimestamp(confMod);

    CZbParserIntegrator::InitZPage();
    // Trace dumps of a request mask what the page it posts treats as secret.
    zPageSetPostedPageFinder(&zwgw::NamePostedPages);
    m_conversation.SetThisLocap(GetThisLocap());
    m_conversation.SetLocapTable(&GetLocapTable());
    m_conversation.SetInstanceTimeout(GetInstanceTimeout());
    m_conversation.SetSystemTimeout(GetSystemTimeout());
    CZbParserIntegrator::SetRegularStorePath(GetRegularStore());
    CZbParserIntegrator::SetCachePath(GetCacheStore());

    if (m_bCleanerLoop) return 0;
    return DecideCleaner();
}

int CZwServerContext::DecideCleaner() {
    m_bCleanerLoop = true;
    int last = 1;
    for (;;) {
        last = m_conversation.RunCleanerProcessLoop(&GetLocapTable(), m_configTime, sConfFile);
        if (last != 2) break;
        // The cleaner reloads and goes on cleaning: a file that does not read
        // leaves the configuration in force as it is, and a failed start-up
        // (logged) is tried again at the next wake.
        m_conversation.SetReconfigureTimestamp(fileTime(sConfFile));
        if (LoadConfiguration() == 0) StartUp(false);
    }
    m_bCleanerLoop = false;
    return last == 0 ? 1 : 0;
}

void CZwServerContext::Exit() {
    m_conversation.ExitDtp();
    CZbParserIntegrator::ExitZPage();
    logClose();
}

void CZwServerContext::ClearRequestTexts() {
    m_strTransaction.clear();
    m_strLocap.clear();
    m_strSessionId.clear();
    m_strCdaText.clear();
}

bool CZwServerContext::ReloadDue() {
    if (!m_conversation.IsReconfigured(m_configTime)) return true;
    return static_cast<unsigned char>(sConfFile[0]) > ' ' && fileTime(sConfFile) != confMod;
}

int CZwServerContext::Reload() {
    if (LoadConfiguration() != 0) {
        TellFailure("#App: configuration of %s not reloaded; the one in force stays\n", sConfFile);
        return 0;
    }
    pid_t before = getpid();
    return EndForkedCleaner(before, StartUp(false));
}

int CZwServerContext::EndForkedCleaner(pid_t before, int r) {
    if (getpid() != before) {
        // A cleaner forked here returns into a request that its parent
        // has answered: it must not answer it again.
        Exit();
        _exit(r == 1 ? 1 : 0);
    }
    return r;
}

int CZwServerContext::OnBeginRequest() {
    // A changed configuration is reloaded in place, whoever changed it: the
    // worker keeps its host connections and the pool stays whole.
    if (ReloadDue()) {
        int r = Reload();
        if (r < 0) return r;
    } else if (m_conversation.GetProtocol().IsCleanerMissing()) {
        // A cleaner that was killed is replaced by the next worker that notices.
        pid_t before = getpid();
        EndForkedCleaner(before, DecideCleaner());
    }
    ClearRequestTexts();
    zPageSetEnvVars();
    return 0;
}

void CZwServerContext::OnEndRequest() {
    m_conversation.Reset();
    ClearRequestTexts();
}

void CZwServerContext::SetAlternateStore(const std::string& store) {
    CZwConfigParser::SetAlternateStore(store);
    CZbParserIntegrator::SetAlternateStorePath(store);
}

void CZwServerContext::SetAlternateStore() {
    CZwConfigParser::SetAlternateStore();
    CZbParserIntegrator::SetAlternateStorePath(std::string());
}

bool CZwServerContext::IsNameText(const std::string& text) {
    for (char c : text)
        if (!isalnum(static_cast<unsigned char>(c)) && !strchr("$#@_-.", c)) return false;
    return true;
}

void CZwServerContext::SetPibProperties(const std::string& uriTransaction) {
    std::string line = "#App: found ";
    if (const char* t = input("pib.transaction")) {
        m_strTransaction = t;
        line += "transaction as " + m_strTransaction;
    } else if (!uriTransaction.empty() && static_cast<unsigned char>(uriTransaction[0]) > ' ') {
        m_strTransaction = uriTransaction;
        line += "Use URI Tran " + m_strTransaction;
    }
    if (const char* l = input("pib.locap")) {
        m_strLocap = l;
        line += ", locap as " + m_strLocap;
    }
    if (logging(LOG_TRACE)) logPrintf("%s\n", line.c_str());
}

void CZwServerContext::SetMcsProperties() {
    auto either = [](const char* lower, const char* upperName) {
        const char* v = input(lower);
        return v ? v : input(upperName);
    };
    auto found = [](const char* what, const char* value) {
        if (logging(LOG_TRACE) && static_cast<unsigned char>(value[0]) > ' ')
            logPrintf("#App: found %s as %s\n", what, value);
    };
    if (const char* v = input("mcs.name")) {
        m_conversation.SetFormat(v);
        if (logging(LOG_TRACE)) logPrintf("#App: found %s as %s\n", "name", v);
    }
    if (const char* v = either("mcs.count", "MCSCOUNT")) m_conversation.SetCount(v);
    if (const char* v = either("mcs.size", "MCSSIZE")) m_conversation.SetSize(v);
    if (const char* v = either("mcs.status", "MCSSTATUS")) {
        m_conversation.SetStatus(v);
        found("status", v);
    }
    if (const char* v = input("mcs.filler")) {
        m_conversation.SetFiller(v);
        found("filler", v);
    }
    if (const char* v = input("mcs.page")) m_conversation.SetLocalSubscreen(v);
    if (const char* v = input("mcs.notify")) m_conversation.SetNotifyMode(v);
}

void CZwServerContext::SetCdaProperties() {
    const char* v = input("cda.text");
    if (!v) v = input("CDATEXT");
    if (v) m_strCdaText = v;
}

int CZwServerContext::ProcessRequest(const std::string& uriTransaction, const char* uri,
                                     const char* hubTxEnv, const char* extra,
                                     const char* parsedInput, bool usePidPool, int pidPoolValue) {
    SetPibProperties(uriTransaction);
    SetMcsProperties();
    SetCdaProperties();
    if (!sSessId.empty()) {
        if (const char* sid = input(sSessId.c_str())) {
            m_strSessionId = sid;
            if (logging(LOG_TRACE))
                logPrintf("#App: found %s as %s\n", sSessId.c_str(),
                          std::string(strlen(sid), '*').c_str());   // kept out of the log
        }
    }
    if (m_strTransaction.empty() && m_strSessionId.empty()) {
        logError("#App: no transaction id and no session id\n");
        OutputErrorFile(InvalidParam);
        return 0;
    }
    auto refuse = [&](const char* what, const char* why) {
        // Refused whole: cut to its first characters it would name another.
        logError("#App: transaction or locap name refused: %s name %s\n", what, why);
        m_conversation.SetTransaction(m_strTransaction, nullptr, nullptr);
        OutputErrorFile(InvalidParam);
        return 0;
    };
    if (const char* why = badName(m_strTransaction, "pib.transaction", false))
        return refuse("transaction", why);
    if (const char* why = badName(m_strLocap, "pib.locap", true)) return refuse("locap", why);
    m_strTransaction = upper(m_strTransaction);
    CZwTransactionInfo* tran = GetTransactionTable().Find(m_strTransaction);
    // The program start carries the entry's ID, which is the name itself
    // where no entry has the name.
    if (tran->m_strId.size() > kNameWidth)
        return refuse("transaction", tran->m_strId == m_strTransaction
                                         ? "longer than 8 characters"
                                         : "of an entry whose ID is longer than 8 characters");
    m_strLocap = m_strLocap.empty() ? tran->m_strLocap : upper(m_strLocap);
    const CZwLocapInfo* locap = GetLocapTable().Find(m_strLocap);
    if (!locap) {
        logError("#App: locap not found and no default defined in zatweb.conf\n");
        m_conversation.SetTransaction(m_strTransaction, nullptr, nullptr);
        OutputErrorFile(CommBadLocapZat);
        return 0;
    }
    if (m_strCdaText.empty()) m_strCdaText = tran->m_strCda;
    if (logging(LOG_TRACE))
        logPrintf("#Using Locap: %s on host %s port %d; %s\n", m_strLocap.c_str(),
                  locap->m_strAddress.c_str(), static_cast<int>(locap->m_nPort),
                  IsHubTxEnabled() ? "HUBTX Allowed" : "MCS Only");

    m_conversation.SetTransaction(m_strTransaction, tran, &m_strCdaText);
    m_conversation.SetHost(m_strLocap, locap, static_cast<unsigned short>(locap->m_nPort));
    m_conversation.SetSessionId(m_strSessionId);
    m_conversation.SetDefaultStyle(
        tran->m_strStyleSheet.empty() ? GetStyleSheetHtml() : tran->m_strStyleSheet,
        tran->m_strAddHtx.empty() ? GetAdditionalHtx() : tran->m_strAddHtx);

    int result = m_conversation.ProcessRequest(uri, hubTxEnv, extra, parsedInput, usePidPool,
                                               pidPoolValue, IsHubTxEnabled());
    if (result == CommTransTerminated) {
        if (GetPrenInfoHtx().empty()) {
            SendNoPage();
            return 0;
        }
        int r = m_conversation.ProcessHtx(GetPrenInfoHtx(), 0, nullptr);
        if (r != 0) SendNoPage(r);   // the end page could not be found or filled
        return r;
    }
    if (result < 0) {
        if (GetErrorHtx().empty()) logError("#App: Failed to produce output file, error %d\n", result);
        OutputErrorFile(result);
    } else if (result > 0) {
        SendNoPage(result);   // notify mode and other notices: no page
    }
    return 0;
}

const char* CZwServerContext::ErrorStatus(int result) {
    switch (result) {
    case InvalidParam: return "400 Bad Request";
    case ZatSecurity: return "403 Forbidden";
    case SessTblInvalidSessId:
    case SessTblInvalidSessGuid:
    case ZatNotFound: return "404 Not Found";
    case SessTblFull:
    case ZatNoMem: return "503 Service Unavailable";
    case ZatTimeout: return "504 Gateway Timeout";
    case ConversationNoForm: return "502 Bad Gateway";
    default: break;
    }
    if (result >= 0) return nullptr;
    // The host or the way to it failed.
    if ((result <= CommGeneric && result > FormatGeneric) || (result <= ZatAborted && result >= ZatNoMem))
        return "502 Bad Gateway";
    return "500 Internal Server Error";
}

void CZwServerContext::PutStatus(int result) {
    if (const char* status = ErrorStatus(result)) zPagePutHeader((std::string("Status: ") + status).c_str());
}

void CZwServerContext::SendNoPage(int result) {
    // An answer without a body: the web server still needs the header lines.
    PutStatus(result);
    zpageContentType();
    zpageWrite("\r\n", 2);
    zpageContentTypeDue();
}

void CZwServerContext::OutputErrorFile(int result) {
    std::string admin = GetServerAdmin();
    if (!GetErrorHtx().empty()) {
        PutStatus(result);
        // A page that cannot be found or filled leaves the answer without a body.
        if (m_conversation.ProcessHtx(GetErrorHtx(), result, &admin) != 0) SendNoPage();
        return;
    }
    logError("#App: Failed to produce output file %s, error %d\n", "", result);
    if (logging(LOG_DEBUG)) logPrintf("#App: printing header\n");
    // The built-in page's own header lines, then its status.
    zpageContentTypeAs("Content-Type: text/html; charset=ISO-8859-1\r\nCache-Control: no-cache\r\n");
    PutStatus(result);

    // The built-in page is a template of its own, filled by the engine like
    // any other (values HTML-escaped).
    std::string text = "<!DOCTYPE html>\n<html lang=\"en\"><head><title>Application Terminated</title>"
                       "<style>p { text-align: center }</style>";
    if (!GetStyleSheetHtml().empty())
        text += "<link rel=\"stylesheet\" type=\"text/css\" href=\"" +
                htmlEscaped(GetStyleSheetHtml()) + "\">";
    text += "</head>\n<body>\n<p>Application \\{pib.transaction} ended with code "
            "\\{err.code}</p>\n";
    if (!admin.empty() && result < 0)
        text += "<p>More information could be available in the Web Server log "
                "file.<br>\nTo report this error, please contact Web Master at<br>\n"
                "<a href=\"mailto:\\{err.administrator}\">\\{err.administrator}</a><br>\n"
                "Please describe what you were doing at the time that the error occured.</p>\n";
    text += "</body></html>\n";

    zPagePutStr("pib.transaction", m_conversation.GetPageValues().strTransaction.empty()
                                       ? m_strTransaction.c_str()
                                       : m_conversation.GetPageValues().strTransaction.c_str());
    zPagePutInt("err.code", result);
    zPagePutStr("err.administrator", admin.c_str());

    auto* ft = static_cast<ZpageTemplate*>(calloc(1, sizeof(ZpageTemplate)));
    if (!ft) {
        SendNoPage();
        return;
    }
    ft->path = strdup("Application Terminated");
    ft->text = strdup(text.c_str());
    if (!ft->path || !ft->text) {
        free(ft->text);
        ft->text = nullptr;
        zPageFreeTemplate(ft);
        SendNoPage();
        return;
    }
    ft->textSize = static_cast<int32_t>(text.size());
    zPageCompile(ft, nullptr);
    zPageSendPreloadedTemplate(ft, nullptr, nullptr);
    zPageFreeTemplate(ft);
}
