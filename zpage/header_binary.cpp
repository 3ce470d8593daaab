// Program-file check: lets a long-running FastCGI program notice that its
// binary was replaced.
#include "zpage/header.h"
#include "zpage/template.h"
#include "zpage/zpage.h"
#include "common/log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

std::string binName;  // empty until zPageBinarySetup found SCRIPT_FILENAME
int64_t binTime = 0;
int binTry = 0;
constexpr int binTryMax = 1;

bool statTime(const std::string& path, int64_t* t) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    *t = st.st_mtime;
    return true;
}

// The store's document root buffer holds docRootSize bytes; a root that does
// not fit is refused, never cut.
constexpr size_t docRootSize = 512;
void setDocRoot(const std::string& root) {
    if (root.size() >= docRootSize) {
        logPrintf("#Document root too long: %.60s...\n", root.c_str());
        return;
    }
    memcpy(zPageDocRoot(0), root.c_str(), root.size() + 1);
}

}  // namespace

void zPageBinarySetup() {
    if (!binName.empty()) return;
    const char* script = getenv("SCRIPT_FILENAME");
    if (script && *script) {
        binName = script;
        if (!statTime(binName, &binTime)) zpagePrintf("Binary %s could not be stated<br>\n", script);
    }
    const char* docRoot = getenv("DOCUMENT_ROOT");
    if (docRoot) setDocRoot(std::string(docRoot) + "/htmltmpl");
    const char* tmpl = getenv("ZPAGETEMPLATE");
    if (tmpl) setDocRoot(tmpl);
}

int zPageBinaryOk() {
    if (++binTry < binTryMax) return 1;
    binTry = 0;
    int64_t t = 0;
    if (!statTime(binName, &t)) {
        zpagePrintf("Binary OK %s could not be stated<br>\n", binName.c_str());
        return 0;
    }
    return t == binTime ? 1 : 0;
}
