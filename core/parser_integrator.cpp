// CZbParserIntegrator: configuration reading, template search and page filling.
#include "ZbParserIntegrator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "KivMcsHdr.h"
#include "ZwBuffer.h"
#include "ZwConfigParser.h"
#include "ZwName.h"
#include "common/keyed_hash.h"
#include "common/log.h"
#include "zpage/template.h"
#include "zpage/xml.h"
#include "zpage/zpage.h"

const char* const CZbParserIntegrator::cm_szBuiltinStore = ZAT_BUILTIN_STORE;

std::string CZbParserIntegrator::s_strRegularStorePath;
std::string CZbParserIntegrator::s_strAlternateStorePath;
std::string CZbParserIntegrator::s_strCachePath;

namespace {

bool logging(int32_t bit) { return (logCtrlFlgs & bit) != 0; }

const int kHeader = CKivMcsHdr::cm_nHeaderLength;

// Opens a path for reading only when it is a regular file. The open does not
// wait (a FIFO of the name would block a reader until a writer comes), and
// the check is made on what was opened. -1 with errno set when nothing opens;
// otherwise the descriptor, or -2 (closed again) when it is something else.
// mtime (when given) receives the file's modification time.
int openRegular(const std::string& path, int64_t* mtime = nullptr) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -2;
    }
    if (mtime) *mtime = static_cast<int64_t>(st.st_mtime);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Where FindTemplateFile found a name lately, by stores and name, so that a
// request looks at that one file instead of searching every store again
// (two templates per screen reply, each once to read the form back and once
// to fill the page), and only once in a request.  A found file that is gone
// or no longer a regular file sends the name through the whole search at
// the next request, so a removed converted template is fetched and
// converted again as before; a template put into an earlier store is found
// at the next whole search, at most kRecheckSeconds later, as the template
// store rechecks its files.
struct FoundTemplate {
    std::string path;
    time_t at;
    int64_t mtime;          // as the last look at the file saw it
    unsigned long request;  // the request that looked (0: none)
};
const time_t kRecheckSeconds = 3;
const size_t kMaxFoundTemplates = 512;

std::unordered_map<std::string, FoundTemplate, KeyedHash>& foundTemplates() {
    static auto* found = new std::unordered_map<std::string, FoundTemplate, KeyedHash>;
    return *found;
}

const char* xmlStatusText(int status) {
    switch (status) {
    case -1: return "an end tag without \">\"";
    case -2: return "an end tag that does not match its element";
    case -3: return "an attribute without \"=\"";
    default: return "a syntax error";
    }
}

}  // namespace

// The XML reader does not take processing instructions, but a configuration
// file may well start with a declaration.
size_t CZbParserIntegrator::XmlHeadLength(const char* head, size_t n) {
    size_t bom = n >= 3 && memcmp(head, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t at = bom;
    while (at < n && blank(head[at])) at++;
    if (n - at > 6 && memcmp(head + at, "<?xml", 5) == 0 && (blank(head[at + 5]) || head[at + 5] == '?')) {
        for (size_t i = at + 5; i + 1 < n; i++)
            if (head[i] == '?' && head[i + 1] == '>') return i + 2;
    }
    return bom;
}

void CZbParserIntegrator::SkipXmlDeclaration(FILE* f) {
    char head[kXmlHeadMax];
    size_t n = fread(head, 1, sizeof head, f);
    fseek(f, static_cast<long>(XmlHeadLength(head, n)), SEEK_SET);
}

CZbParserIntegrator::CZbParserIntegrator(CZwConfigParser* config)
    : m_pTemplate(nullptr),
      m_pFccMods(nullptr),
      m_pCda(nullptr),
      m_pScreenData(nullptr),
      m_pConfig(config),
      m_nSelectedField(-1),
      m_pValues(nullptr) {}

CZbParserIntegrator::CZbParserIntegrator(_tagT3IVALUES* values, CBuffer* screenData,
                                         const std::string& errorText)
    : m_pTemplate(nullptr),
      m_pFccMods(nullptr),
      m_pCda(nullptr),
      m_pScreenData(screenData),
      m_pConfig(nullptr),
      m_nSelectedField(-1),
      m_pValues(values),
      m_strErrorText(errorText) {}

CZbParserIntegrator::~CZbParserIntegrator() { ReleaseFileTab(); }

void CZbParserIntegrator::ReleaseFileTab() {
    if (!m_pTemplate) return;
    // The record only borrowed these for one open.
    m_pTemplate->screenData = nullptr;
    m_pTemplate->dataLength = 0;
    m_pTemplate->fccMods = nullptr;
    m_pTemplate->fccModsSize = 0;
    m_pTemplate = nullptr;
}

int CZbParserIntegrator::OpenFile(const std::string& name, bool send, bool loadData) {
    if (m_pConfig) return OpenConfigFile(name);
    return OpenHtmlFile(name, send, loadData);
}

int CZbParserIntegrator::OpenConfigFile(const std::string& path, std::string* why) {
    std::string reason;
    int status = ReadConfigFile(path, reason);
    if (why) *why = reason;
    return status;
}

int CZbParserIntegrator::ReadConfigDocument(const std::string& path,
                                            const std::function<void(xmlNode*)>& visit, std::string& why) {
    int fd = openRegular(path);
    if (fd == -1) {
        why = std::string("cannot be opened: ") + strerror(errno);
        return ParserFileNotFound;
    }
    if (fd == -2) {
        why = "is not a regular file";
        return BadFormat;
    }
    FILE* f = fdopen(fd, "r");
    if (!f) {
        why = std::string("cannot be read: ") + strerror(errno);
        close(fd);
        return ParserFileNotFound;
    }
    SkipXmlDeclaration(f);
    XmlRef ref = XmlCreate();
    char work[2048];
    int xml = XmlParse(ref, f, work, static_cast<int>(sizeof work), 0);
    int readError = ferror(f) ? errno : 0;
    fclose(f);

    // Settings are taken only from a file that was read whole: a part of one
    // would quietly leave the rest at the built-in defaults.
    int status = 0;
    xmlNode* first = ref.root ? XmlWalk(&ref, 1) : nullptr;
    if (!ref.root) {
        why = "cannot be read: out of memory";
        status = NoMemory;
    } else if (readError) {
        why = std::string("cannot be read: ") + strerror(readError);
        status = ParserFileNotFound;
    } else if (xml != 0) {
        why = std::string("does not parse: ") + xmlStatusText(xml);
        status = BadFormat;
    } else if (!first) {
        why = "holds no configuration";
        status = BadFormat;
    } else {
        xmlRoot* r = ref.root;
        xmlNode* open = r->tagClosed && r->cur->owner ? r->cur->owner : r->cur;
        if (open != r->root) {
            why = std::string("ends before its element <") + (open->tag ? open->tag : "") +
                  "> is closed";
            status = BadFormat;
        }
    }
    if (status == 0)
        for (xmlNode* n = first; n; n = XmlWalk(&ref, 2))
            if (n->tag) visit(n);
    XmlDestroyIt(&ref);
    return status;
}

int CZbParserIntegrator::ReadConfigFile(const std::string& path, std::string& why) {
    m_pConfig->SetFileName(path);
    int status = ReadConfigDocument(path, [this](xmlNode* n) { m_pConfig->ParseZBConfig(n); }, why);
    if (status == 0) m_pConfig->ParseZBComplete();
    return status;
}

int CZbParserIntegrator::FindTemplateFile(std::string& name, int64_t* mtime) {
    try {
        if (!name.empty() && name[0] == '/') return SearchStores(name, mtime);
        static std::string key;
        key.assign(s_strAlternateStorePath).append(1, '\0').append(s_strRegularStorePath);
        key.append(1, '\0').append(s_strCachePath).append(1, '\0').append(name);
        auto& recent = foundTemplates();
        time_t now = time(nullptr);
        unsigned long request = zPageRequestNumber();
        int64_t seen = -1;
        auto it = recent.find(key);
        if (it != recent.end()) {
            FoundTemplate& found = it->second;
            // A request uses its screen's template twice (the form read back,
            // the page filled): the file is looked at once for both.
            bool looked = request != 0 && found.request == request;
            struct stat st;
            if (!looked && now >= found.at && now - found.at < kRecheckSeconds &&
                stat(found.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                looked = true;
                found.mtime = static_cast<int64_t>(st.st_mtime);
                found.request = request;
            }
            if (looked) {
                name = found.path;
                if (mtime) *mtime = found.mtime;
                return 0;
            }
            recent.erase(it);
        }
        int r = SearchStores(name, &seen);
        if (r == 0) {
            if (recent.size() >= kMaxFoundTemplates) recent.clear();
            recent[key] = FoundTemplate{name, now, seen, request};
            if (mtime) *mtime = seen;
        }
        return r;
    } catch (...) {
        logError("#Parser: unexpected exception in FileFind\n");
        return ParserGeneric;
    }
}

void CZbParserIntegrator::SetCachePath(const std::string& path) {
    s_strCachePath = path;
    if (path.empty()) {
        char* cwd = getcwd(nullptr, 0);
        if (cwd) s_strCachePath = cwd;
        free(cwd);
    }
}

int CZbParserIntegrator::SearchStores(std::string& name, int64_t* mtime) {
    // A store entry that is not a regular file (a directory, a FIFO) is
    // refused, never opened in a way that could wait.
    std::string found;
    int fd = -1;
    if (!name.empty() && name[0] == '/') {
        found = name;
        fd = openRegular(found, mtime);
    } else {
        const std::string* stores[] = {&s_strAlternateStorePath, &s_strRegularStorePath,
                                       &s_strCachePath};
        for (int i = 0; i < 3 && fd == -1; i++) {
            if (i == 0 && stores[i]->empty()) continue;
            // One "/" between store and name: the path is the template's
            // key in the engine's store and in the last-form cookie.
            found = *stores[i];
            if (found.empty() || found.back() != '/') found += '/';
            found += name;
            fd = openRegular(found, mtime);
            if (fd >= 0 && i == 0 && logging(LOG_DEBUG))
                logPrintf("#Found %s in Alternate: %s\n", name.c_str(), stores[i]->c_str());
        }
        if (fd == -1) {
            found = std::string(cm_szBuiltinStore) + name;
            fd = openRegular(found, mtime);
        }
    }
    if (fd == -1) {
        if (logging(LOG_TRACE)) logPrintf("#Parser: file %s not found\n", name.c_str());
        return FileNotFound;
    }
    if (fd == -2) {
        logError("#Parser: %s not a regular file\n", found.c_str());
        return BadFormat;
    }
    close(fd);
    name = found;
    return 0;
}

int CZbParserIntegrator::OpenHtmlFile(const std::string& name, bool send, bool loadData) {
    try {
        return OpenHtmlInner(name, send, loadData);
    } catch (CZwDataException* e) {
        delete e;
    } catch (...) {
    }
    return ParserGeneric;
}

int CZbParserIntegrator::OpenHtmlInner(const std::string& name, bool send, bool loadData) {
    ReleaseFileTab();
    std::string path = name;
    int64_t mtime = -1;
    int r = FindTemplateFile(path, &mtime);
    if (r < 0) return r;
    // The search has just looked at the file: the engine's check whether
    // its loaded copy is current takes that look instead of its own.
    m_pTemplate = zPageGetCheckedFT(path.c_str(), mtime);
    if (!m_pTemplate) return ParserFileNotFound;

    r = BindScreenData(send, loadData);
    if (r < 0) return r;
    PutPageValues();

    std::string active;
    if (m_nSelectedField >= 0) {
        char field[256];
        int len = 0, count = 0;
        if (zPageGetOrd(m_pTemplate, m_nSelectedField, field, sizeof field, &len, &count))
            active = field;
    }
    zPagePutStr("mcs.activefield", active.c_str());
    m_pTemplate->flags |= TF_LASTFORM;

    // An empty CDA (a program end without one) is an empty text, not a field
    // of width 0.
    std::string cda;
    if (m_pCda && m_pCda->GetLength() > 0) {
        CBuffer copy(*m_pCda);
        copy.GetCobolString(cda, copy.GetLength(), 0);
    }
    zPagePutStr("cda.text", cda.c_str());

    if (send) {
        if (!zPageSendPreloadedTemplate(m_pTemplate, nullptr, nullptr)) return ParserGeneric;
    } else if (m_pTemplate->screenData && m_pScreenData) {
        int size = zPageGetMcsData(m_pTemplate->screenData, m_pTemplate);
        // A failed read-back leaves the header (and what was there) alone.
        if (size >= 0) m_pScreenData->SetLength(kHeader + size, 1);
    }
    return 0;
}

int CZbParserIntegrator::BindScreenData(bool send, bool loadData) {
    ZpageTemplate* ft = m_pTemplate;
    if (loadData) {
        if (!ft->t3iPath || !ft->t3iPath[0]) {
            if (logging(LOG_TRACE)) logPrintf("#zwparser: loadData but no t3i file\n");
            return ParserGeneric;
        }
        if (m_pScreenData) {
            CBuffer& data = *m_pScreenData;
            CKivMcsHdr hdr;
            int before = data.GetOffset();
            {
                CBuffer peek(data);
                hdr.LoadFromBuffer(peek, kHeader);
            }
            if (logging(LOG_TRACE)) {
                logPrintf("#Parser: buffer offset was %d, now is %d\n", before, data.GetOffset());
                logPrintf("#Parser: zpage mcs size is %d, mcs buffer is %d\n", ft->mcsSize,
                          hdr.GetSize());
            }
            if (ft->mcsSize > hdr.GetSize()) {
                std::string fill(static_cast<size_t>(ft->mcsSize - hdr.GetSize()), hdr.GetFiller());
                data.AddChars(fill.data(), static_cast<int>(fill.size()));
            }
            // Whatever the header claims, the record the engine reads or
            // writes lies inside the buffer (zero-filled where it is short).
            int mcsSize = ft->mcsSize > 0 ? ft->mcsSize : 0;
            if (data.GetLength() < kHeader + mcsSize) data.SetLength(kHeader + mcsSize, 1);
            int available = data.GetLength() - kHeader;
            ft->screenData = data.GetBuffer() + kHeader;
            ft->dataLength = hdr.GetCount() < available ? hdr.GetCount() : available;
            ft->mcsFiller = static_cast<uint8_t>(hdr.GetFiller());
        }
        if (m_pFccMods) {
            const CBuffer& mods = m_pFccMods->GetBuffer();
            ft->fccMods = const_cast<char*>(mods.GetBuffer());
            ft->fccModsSize = mods.GetLength();
        }
    } else if (m_pScreenData) {
        ft->screenData = m_pScreenData->GetBuffer();
        ft->dataLength = m_pScreenData->GetLength();
        if (logging(LOG_TRACE)) logPrintf("#zwparser: mcsdata\n");
    }
    (void)send;
    return 0;
}

void CZbParserIntegrator::PutPageValues() {
    if (m_pValues) {
        zPagePutSid(m_pValues->strSessionId.c_str());
        zPagePutStr("pib.transaction", m_pValues->strTransaction.c_str());
        zPagePutStr("pib.user", m_pValues->strUser.c_str());
        zPagePutStr("pib.terminal", m_pValues->strTerminal.c_str());
        zPagePutStr("pib.date", m_pValues->strDate.c_str());
        zPagePutStr("pib.time", m_pValues->strTime.c_str());
        zPagePutStr("pib.locap", m_pValues->strLocap.c_str());
        static const char* const names[] = {"pib.yyyy", "pib.yy",  "pib.mm",
                                            "pib.dd",   "pib.hh",  "pib.min",
                                            "pib.sec",  "pib.month", "pib.day"};
        static CLocalTimeTexts clock({"%Y", "%y", "%m", "%d", "%H", "%M", "%S", "%B", "%A"},
                                     false);
        const std::vector<std::string>& texts = clock.Now();
        for (size_t i = 0; i < texts.size(); i++) zPagePutStr(names[i], texts[i].c_str());
    }
    zPagePutStr("mcs.error", m_strErrorText.c_str());
}

int CZbParserIntegrator::InitZPage() {
    for (size_t i = 0; i < g_ResultNameCount; i++) {
        if (!g_ResultNames[i].isConstant) continue;
        std::string name = std::string("err.") + g_ResultNames[i].name;
        zPageConsInt(name.c_str(), g_ResultNames[i].value);
    }
    return 0;
}

int CZbParserIntegrator::ExitZPage() {
    zPagePutClear();
    zPageTemplateCache(0);
    zPageFreeFlds();
    return 0;
}
