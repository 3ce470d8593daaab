// CZbParserIntegrator: configuration reading, template search and page filling.
#include "ZbParserIntegrator.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "KivMcsHdr.h"
#include "ZwBuffer.h"
#include "ZwConfigParser.h"
#include "common/log.h"
#include "zpage/template.h"
#include "zpage/xml.h"
#include "zpage/zpage.h"

const char* const CZbParserIntegrator::cm_szBuiltinStore = "/usr/local/zatweb/htx/";

std::string CZbParserIntegrator::s_strRegularStorePath;
std::string CZbParserIntegrator::s_strAlternateStorePath;
std::string CZbParserIntegrator::s_strCachePath;

namespace {

bool logging(int32_t bit) { return (logCtrlFlgs & bit) != 0; }

const int kHeader = CKivMcsHdr::cm_nHeaderLength;

}  // namespace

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

int CZbParserIntegrator::OpenConfigFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return ParserFileNotFound;
    XmlRef ref = XmlCreate();
    char work[2048];
    // A parse error is not fatal: whatever was read is used.
    XmlParse(ref, f, work, static_cast<int>(sizeof work), 0);
    fclose(f);
    for (xmlNode* n = XmlWalk(&ref, 1); n; n = XmlWalk(&ref, 2))
        if (n->tag) m_pConfig->ParseZBConfig(n);
    XmlDestroyIt(&ref);
    m_pConfig->ParseZBComplete();
    return 0;
}

int CZbParserIntegrator::FindTemplateFile(std::string& name) {
    try {
        std::string found;
        FILE* f = nullptr;
        if (!name.empty() && name[0] == '/') {
            found = name;
            f = fopen(found.c_str(), "r");
        } else {
            const std::string* stores[] = {&s_strAlternateStorePath, &s_strRegularStorePath,
                                           &s_strCachePath};
            for (int i = 0; i < 3 && !f; i++) {
                if (i == 0 && stores[i]->empty()) continue;
                found = *stores[i] + "/" + name;
                f = fopen(found.c_str(), "r");
                if (f && i == 0 && logging(LOG_DEBUG))
                    logPrintf("#Found %s in Alternate: %s\n", name.c_str(), stores[i]->c_str());
            }
            if (!f) {
                found = std::string(cm_szBuiltinStore) + name;
                f = fopen(found.c_str(), "r");
            }
        }
        if (!f) {
            if (logging(LOG_TRACE)) logPrintf("#Parser: file %s not found\n", name.c_str());
            return FileNotFound;
        }
        struct stat st;
        bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
        fclose(f);
        if (!regular) {
            logError("#Parser: %s not a regular file\n", found.c_str());
            return BadFormat;
        }
        name = found;
        return 0;
    } catch (...) {
        logError("#Parser: unexpected exception in FileFind\n");
        return ParserGeneric;
    }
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
    int r = FindTemplateFile(path);
    if (r < 0) return r;
    m_pTemplate = zPageGetFT(path.c_str());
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

    std::string cda;
    if (m_pCda) {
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
        static const struct {
            const char* name;
            const char* format;
        } clock[] = {{"pib.yyyy", "%Y"}, {"pib.yy", "%y"},   {"pib.mm", "%m"},
                     {"pib.dd", "%d"},   {"pib.hh", "%H"},   {"pib.min", "%M"},
                     {"pib.sec", "%S"},  {"pib.month", "%B"}, {"pib.day", "%A"}};
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        for (const auto& c : clock) {
            char text[64];
            if (strftime(text, sizeof text, c.format, &local) == 0) text[0] = 0;
            zPagePutStr(c.name, text);
        }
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
