// Values that stay out of the log: which names are secret, and the masked
// forms of a screen record, header lines and a cookie line for trace dumps.
#include "zpage/secret.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <unordered_set>

#include "common/log.h"
#include "zpage/output.h"
#include "zpage/settings.h"
#include "zpage/template.h"

namespace {

// Names of password inputs seen by the compiler, upper case with "-" as "_",
// so that they compare as engine names do. Names are never forgotten: a
// name that once was a password input stays masked.
std::unordered_set<std::string>& passwordNames() {
    static std::unordered_set<std::string> names;
    return names;
}

std::string key(const char* name, size_t len) {
    std::string k(name, len);
    for (char& c : k) c = c == '-' ? '_' : static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return k;
}

bool secretBase(const char* name, size_t len) {
    const char* sid = zPageSidName(nullptr);
    if (sid && *sid && zpageSameName(name, len, sid, strlen(sid))) return true;
    if (zpageSameName(name, len, "SID", 3)) return true;
    std::string k = key(name, len);
    if (k.find("PASS") != std::string::npos || k.find("PWD") != std::string::npos) return true;
    return passwordNames().count(k) != 0;
}

}  // namespace

bool zpageSecretName(const char* name, size_t len) {
    if (!name) return false;
    // The name itself, then without each trailing block subscript in turn.
    for (;;) {
        if (secretBase(name, len)) return true;
        size_t digits = 0;
        while (digits < len && isdigit(static_cast<unsigned char>(name[len - 1 - digits]))) digits++;
        if (digits == 0 || digits + 1 >= len || name[len - 1 - digits] != '_') return false;
        len -= digits + 1;
    }
}

void zpageNoteSecretName(const char* name, size_t len) {
    if (name && len > 0) passwordNames().insert(key(name, len));
}

void zpageDumpScreen(const char* title, const char* data, int n, const ZpageField* fields, int count) {
    if (!data || n <= 0) return;
    std::string shown(data, static_cast<size_t>(n));
    for (int i = 0; i < count; i++) {
        const ZpageField& f = fields[i];
        if (!f.name || !zpageSecretName(f.name, strlen(f.name))) continue;
        int times = f.occurs > 1 ? f.occurs : 1;
        int step = f.stride > 0 ? f.stride : f.length;
        for (int k = 0; k < times; k++) {
            long from = static_cast<long>(f.location) + static_cast<long>(k) * step;
            for (long b = from; b < from + f.length && b < n; b++) shown[static_cast<size_t>(b)] = '*';
        }
    }
    logDumpHex(title, shown.data(), n);
}

std::string zpageMaskedCookieLine(const std::string& line) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) return line;
    size_t end = line.find(';', eq);
    if (end == std::string::npos) end = line.size();
    std::string out = line;
    out.replace(eq + 1, end - eq - 1, end - eq - 1, '*');
    return out;
}

void zpageDumpHeader(const char* title, const char* data, int n) {
    if (!data || n <= 0) return;
    std::string shown(data, static_cast<size_t>(n));
    for (size_t from = 0; from < shown.size();) {
        size_t end = shown.find('\n', from);
        if (end == std::string::npos) end = shown.size();
        size_t stop = end > from && shown[end - 1] == '\r' ? end - 1 : end;
        if (stop - from >= 11 && strncasecmp(shown.c_str() + from, "Set-Cookie:", 11) == 0)
            shown.replace(from, stop - from, zpageMaskedCookieLine(shown.substr(from, stop - from)));
        from = end + 1;
    }
    logDumpHex(title, shown.data(), n);
}
