// Templates of form cookies, requests and DTP messages, found in the stores.
#include "page_lookup.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "ZbParserIntegrator.h"
#include "ZwConversation.h"
#include "zpage/secret.h"
#include "zpage/settings.h"
#include "zpage/template.h"
#include "zpage/zpage.h"

namespace {

// The directory as the file system resolves it; empty when there is none.
std::string realDirectory(const std::string& dir) {
    char* real = realpath(dir.empty() ? "/" : dir.c_str(), nullptr);
    std::string out = real ? real : "";
    free(real);
    return out;
}

// A path from a cookie: control bytes, backslashes and ".." never name a form.
bool plainPath(const char* text) {
    if (!text || !*text || strstr(text, "..")) return false;
    for (const char* p = text; *p; p++)
        if (static_cast<unsigned char>(*p) < 32 || *p == 0x7f || *p == '\\') return false;
    return true;
}

}  // namespace

ZpageTemplate* zwgw::StoredTemplate(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || !zPagePlainName(path.c_str() + slash + 1)) return nullptr;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    std::string dir = realDirectory(path.substr(0, slash));
    if (dir.empty()) return nullptr;
    // The stores the template search looks into; one not configured is none.
    const std::string stores[] = {CZbParserIntegrator::s_strAlternateStorePath,
                                  CZbParserIntegrator::s_strRegularStorePath,
                                  CZbParserIntegrator::s_strCachePath,
                                  CZbParserIntegrator::cm_szBuiltinStore};
    for (const std::string& store : stores)
        if (!store.empty() && realDirectory(store) == dir) return zPageGetFT(path.c_str());
    return nullptr;
}

ZpageTemplate* zwgw::LastForm(const char* cookie) {
    if (!plainPath(cookie)) return nullptr;
    const char* path = zPageAbsDir(cookie);

    return *path ? StoredTemplate(path) : nullptr;
}

ZpageTemplate* zwgw::RequestLastForm() {
    char cookie[ZPAGE_PATH_MAX];
    if (!zPageGetCookie("LAST_ZATWEB_FORM", cookie, sizeof cookie)) return nullptr;
    return LastForm(cookie);
}

ZpageTemplate* zwgw::ScreenTemplate(const std::string& formatName) {
    std::string name = CZwConversation::TemplateName(formatName);
    if (name.empty() || CZbParserIntegrator::FindTemplateFile(name) != 0) return nullptr;
    return zPageGetFT(name.c_str());
}

void zwgw::NamePostedPages() {
    zPageSecretPage(RequestLastForm());
    if (const char* format = zPageRequestValue("mcs.name")) zPageSecretPage(ScreenTemplate(format));
}
