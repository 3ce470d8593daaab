// CZwApp: start-up as the operator sees it, the request loop of a gateway
// worker and the URL dispatch.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "ZbParserIntegrator.h"
#include "ZwApp.h"
#include "common/log.h"
#include "zpage/secret.h"
#include "zpage/settings.h"
#include "zpage/zpage.h"

using namespace zwgw;

namespace {

bool logging(int32_t bit) { return (logCtrlFlgs & bit) != 0; }

const int kPollMs = 300000;
// How long a worker that refuses to start waits before it ends: its
// supervisor restarts it at once, and nothing is gained by trying again
// 30 times a second. Requests that come meanwhile are answered with 503.
const unsigned kRefusedPause = 5;
// Where a worker that has no log tells why it refuses to start.
const char kFallbackLog[] = ZAT_LOG_DIR "/zatweb.log";

// What start-up told, kept until the start succeeds or is refused.
std::string startupText;
bool starting = true;

const char* env(const char* name) {
    const char* v = getenv(name);
    return v ? v : nullptr;
}

}  // namespace

void CZwApp::SplitUri(const char* uri, std::string& first, std::string& full,
                      std::string& transaction) {
    first.clear();
    full.clear();
    transaction.clear();
    if (!uri) return;
    size_t end = strcspn(uri, "?");
    size_t i = 0;
    if (i < end && uri[i] == '/') {
        first = full = "/";
        i++;
    }
    while (i < end && uri[i] != '/') {
        first += uri[i];
        full += uri[i];
        i++;
    }
    if (i >= end) return;   // a single segment: no transaction
    first += '/';
    full += '/';
    full.append(uri + i + 1, end - i - 1);
    // The last segment, upper-cased.
    while (i < end && uri[i] == '/') {
        i++;
        transaction.clear();
        while (i < end && uri[i] != '/') {
            transaction += static_cast<char>(toupper(static_cast<unsigned char>(uri[i])));
            i++;
        }
    }
}

void zwgw::NoteStartupText(const char* text) {
    if (starting && startupText.size() < 8192) startupText += text;
}

int CZwApp::Init(bool reconf) {
    // Under a supervisor standard error is /dev/null: what keeps the worker
    // from starting or from logging (the log's own failures to open go
    // there too) must reach the operator elsewhere.
    logOperatorChannel("zatweb", kFallbackLog);
    int r = CZwServerContext::Init(reconf);
    std::string told;
    told.swap(startupText);
    starting = false;
    if (r < 0) {
        logOperator("refused to start (%d)%s\n%s", r, told.empty() ? ", no reason given" : ":",
                    told.c_str());
        if (!reconf && zPageIsResponder()) AnswerUnavailableFor(kRefusedPause);
    }
    return r;
}

void CZwApp::CloseDroppedSessions() {
    CZwDtpProtocol& protocol = m_conversation.GetProtocol();
    if (!protocol.HasDroppedSessions()) return;
    zPageFinish();   // the browser has its page before the hosts are asked
    protocol.CloseDroppedSessions(&GetLocapTable());
}

int CZwApp::AutoUpgrade(CZwServerContext*) {
    const char* script = env("SCRIPT_FILENAME");
    if (!script) return 1;
    struct stat st;
    if (stat(script, &st) != 0) {
        if (logging(LOG_WARN)) logPrintf("#App: binary %s could not be stat()-ed\n", script);
        return 1;
    }
    if (m_programTime > 0 && st.st_mtime != m_programTime) return 0;
    m_programTime = st.st_mtime;
    return 1;
}

int CZwApp::Run() {
    int served = 0;
    for (;;) {
        CloseDroppedSessions();
        if (maxRunUsage > 0 && served >= maxRunUsage) {
            if (logging(LOG_TRACE)) logPrintf("#Hit MaxUsage of %ld\n", maxRunUsage);
            break;
        }
        // What a host sent along with an earlier message waits in its
        // transport, where the poll does not see it: it is socket input.
        int buffered = m_conversation.GetProtocol().BufferedInputSocket();
        if (buffered >= 0) {
            zPageFinish();
            OnSocketInput(buffered);
            continue;
        }
        int ready = zPagePoll(kPollMs);
        if (ready < 0) break;
        if (ready > 1) {
            OnSocketInput(ready - 1);
            continue;
        }
        if (!zPageAccept()) {
            logPrintf("#ZwApp: Error on Accept\n");
            break;
        }
        served++;
        if (!ServeRequest()) break;
    }
    zPageFinish();
    CloseDroppedSessions();
    return 0;
}

bool CZwApp::ServeRequest() {
    if (OnBeginRequest() < 0) return false;

    const char* uri = env("REQUEST_URI");
    const char* client = env("REMOTE_ADDR");
    if (!client) client = "Unknown";
    std::string first, full, trid;
    SplitUri(uri, first, full, trid);
    if (!uri) {
        first = "No URI!";
        uri = "";
    }
    size_t uriLen = strlen(uri);
    // Masked once the session-id name of the request is known.
    std::string shown;
    if (logging(LOG_REQTRACE)) logPrintf("\n");

    const CZwAppGroupInfo* group = nullptr;
    if (!full.empty() || !first.empty()) {
        const std::string keys[] = {full, full + "/", first, first + "/"};
        for (const std::string& k : keys)
            if (!group && !k.empty() && k != "No URI!" && k != "No URI!/") group = GetAppGroupTable(k);
    }

    bool usePidPool = false;
    int pidPoolValue = 0;
    if (!group) {
        SetAlternateStore();
        sSessId = "SID";
        zPageSidName("SID");
        if (logging(LOG_REQTRACE)) {
            shown = zPageMaskedRequestLine(uri);
            if (uriLen <= 80) {
                logPrintf("# ++++ Process [%s] from %s\n", shown.c_str(), client);
            } else {
                logPrintf("# ++++ Process from %s\n", client);
                logDumpHex(" with URI ", shown.data(), static_cast<int>(shown.size()));
            }
        }
        trid.clear();
    } else {
        sSessId = group->m_strSid;
        std::string sidText = sSessId;
        if (strcasecmp(sSessId.c_str(), "NO") == 0) {
            sSessId.clear();
            sidText = "not used";
        } else {
            zPageSidName(sSessId.c_str());
        }
        std::string poolText;
        if (group->m_bPidPool) {
            usePidPool = true;
            char cookie[32];
            if (zPageGetCookie("PIDPOOL_ID", cookie, sizeof cookie)) {
                pidPoolValue = atoi(cookie);
                poolText = "PIDPOOL " + std::to_string(pidPoolValue) + " ";
            } else {
                poolText = "PIDPOOL ";
            }
        }
        // The group's store first: the request line may look for its form there.
        if (!group->m_strStore.empty())
            SetAlternateStore(group->m_strStore);
        else
            SetAlternateStore();
        if (logging(LOG_REQTRACE)) {
            shown = zPageMaskedRequestLine(uri);
            const char* name = group->m_strName.c_str();
            if (uriLen <= 32) {
                logPrintf("# ++++ Process AppGroup %s from %s with %s[%s] SID is %s\n", name, client,
                          poolText.c_str(), shown.c_str(), sidText.c_str());
            } else if (uriLen <= 60) {
                logPrintf("# ++++ Process AppGroup %s from %s with %s SID is %s\n", name, client,
                          poolText.c_str(), sidText.c_str());
                logPrintf("~     [%s]\n", shown.c_str());
            } else {
                logPrintf("# ++++ Process AppGroup %s from %s %s SID is %s\n", name, client,
                          poolText.c_str(), sidText.c_str());
                logDumpHex(" with URI ", shown.data(), static_cast<int>(shown.size()));
            }
        }
        if (!group->m_strLog.empty() && static_cast<unsigned char>(group->m_strLog[0]) > ' ') {
            logOptions("!t");
            logOptions(group->m_strLog.c_str());
        }
    }

    const char* parsed = zPageGetParsedInput(nullptr, nullptr);
    if (zPageRequestRefused()) {   // already answered with an error response
        OnEndRequest();
        return true;
    }
    std::string parsedInput = parsed ? parsed : "";
    if (trid.empty()) {
        if (const char* t = zPageGetInpStr("pib.transaction")) trid = t;
    }
    const char* sid = sSessId.empty() ? nullptr : zPageGetInpStr(sSessId.c_str());
    bool hasSid = sid && sid[0];

    if (group && !hasSid && trid.empty()) {
        if (!group->m_strHtml.empty()) {
            std::string page = group->m_strHtml;
            if (CZbParserIntegrator::FindTemplateFile(page) == 0) {
                if (logging(LOG_TRACE)) logPrintf("#Send back as initial webpage: %s\n", page.c_str());
                zPageSendTemplate(page.c_str(), nullptr);
            } else {
                logPrintf("#Unable to find initial webpage: %s\n", group->m_strHtml.c_str());
                SendNoPage(FileNotFound);
            }
            OnEndRequest();
            return true;
        }
        if (!group->m_strTransaction.empty()) {
            trid = group->m_strTransaction;
            bool cda = false;
            if (!group->m_strCda.empty() && !zPageGetInpStr("cda.text")) {
                zPageChgInpStr("cda.text", group->m_strCda.c_str());
                cda = true;
            }
            if (logging(LOG_REQTRACE)) {
                logPrintf("#Default transaction %s", trid.c_str());
                if (cda) logPrintf(" with Initial CDA[%s]", group->m_strCda.c_str());
                logPrintf("\n");
            }
        }
    }

    if (!parsedInput.empty() || !trid.empty()) {
        ProcessRequest(trid, uri, nullptr, "", parsedInput.c_str(), usePidPool,
                       pidPoolValue);
    } else {
        if (logging(LOG_DEBUG))
            logPrintf("#App: no query: Uri header '%s' with Trid '%s'\n", first.c_str(), trid.c_str());
        OutputErrorFile(InvalidParam);
    }
    OnEndRequest();

    // A changed configuration file does not end the worker: the next request
    // reloads it (OnBeginRequest).
    if (AutoUpgrade(this) == 0) {
        if (logging(LOG_DEBUG)) logPrintf("#App: binaries updated, terminating old instance\n");
        return false;
    }
    return true;
}
