// Form input to screen data: the posted fields of a form written into the
// host's screen record through the template's field table.
#include "zpage/zpage.h"
#include "zpage/settings.h"
#include "zpage/template.h"
#include "common/log.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool tracing() { return (logCtrlFlgs & LOG_TRACE) != 0; }

bool isNumericMask(const char* mask) {
    return mask && (mask[0] == '9' || mask[0] == 'Z' || mask[0] == '(' || mask[0] == '-');
}

// Writes a posted number as zoned digits into the len bytes at out, with dec
// decimal places: digits before the first ".", digits after it, "-" or "("
// anywhere makes it negative (carried by the last byte). Integer digits that
// do not fit are cut on the left, fraction digits on the right; the trace
// tells a cut by the field's name, never with the digits (a PIN, perhaps).
void writeNumber(char* out, int len, int dec, const char* v, size_t n, bool hubtx, const char* name) {
    if (len <= 0) return;
    if (dec < 0) dec = 0;
    if (dec > len) dec = len;
    std::string ip, fp;
    bool negative = false, point = false;
    for (size_t i = 0; i < n; i++) {
        char c = v[i];
        if (c == '-' || c == '(') negative = true;
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (isdigit(static_cast<unsigned char>(c))) (point ? fp : ip) += c;
    }
    size_t intLen = static_cast<size_t>(len - dec);
    if (ip.size() > intLen) {
        if (tracing()) logPrintf("#GetMcsData: %s: %zu integer digits cut to %zu\n", name, ip.size(), intLen);
        ip.erase(0, ip.size() - intLen);
    }
    ip.insert(0, intLen - ip.size(), '0');
    if (fp.size() > static_cast<size_t>(dec)) fp.resize(static_cast<size_t>(dec));
    fp.append(static_cast<size_t>(dec) - fp.size(), '0');
    std::string digits = ip + fp;
    memcpy(out, digits.data(), static_cast<size_t>(len));
    if (negative) {
        int d = out[len - 1] - '0';
        out[len - 1] = hubtx ? "}JKLMNOPQR"[d] : static_cast<char>(out[len - 1] | 0x70);
    }
}

// The "not received" trace list, logged whenever it passes 40 characters.
struct Missing {
    const char* path;
    std::string list;
    void add(const char* name) {
        if (!list.empty()) list += ", ";
        list += name;
        if (list.size() > 40) flush();
    }
    void flush() {
        if (!list.empty()) logPrintf("#GetMcsData %s: not received %s\n", path, list.c_str());
        list.clear();
    }
};

}  // namespace

int zPageGetMcsData(char* dest, ZpageTemplate* ft) {
    if (!ft) return -1;
    const char* rel = zPageRelDir(ft->path ? ft->path : "");
    const ZpageField* table = ft->fromWebFields ? ft->fromWebFields : ft->mainFields;
    int count = ft->fromWebFields ? ft->fromWebCount : ft->mainCount;
    if (!table && ft->t3iPath) {
        // A field table without fields: no form data.
        ft->dataLength = 0;
        return 0;
    }
    if (!table) {
        logPrintf("#ERROR zPageGetMcsData called for %s when no 'fromWeb'\n", rel);
        return -1;
    }
    bool view = false;
    if (!dest && ft->screenData && ft->screenData != ft->ownData) {
        dest = ft->screenData;  // the caller's record for this read-back
        view = true;
    }
    if (!dest && ft->mcsSize > 0) {
        int need = ft->mcsSize + 8;
        if (!ft->ownData || ft->ownDataSize < need) {
            char* p = static_cast<char*>(realloc(ft->ownData, static_cast<size_t>(need)));
            if (!p) return -1;
            ft->ownData = p;
            ft->ownDataSize = need;
        }
        memset(ft->ownData, 0, static_cast<size_t>(ft->ownDataSize));
        ft->screenData = ft->ownData;
        ft->flags |= TF_OWNDATA;
        dest = ft->ownData;
    }
    if (!dest) {
        logPrintf("#ERROR zPageGetMcsData called for %s when no 'mcsdata'\n", rel);
        return -1;
    }
    int size = ft->mcsSize > 0 ? ft->mcsSize : 0;
    ft->dataLength = 0;
    memset(dest, 0, static_cast<size_t>(size));
    bool hubtx = (ft->flags & TF_HUBTX) != 0;
    Missing missing{rel, std::string()};
    int result = 0;
    for (int i = 0; i < count; i++) {
        const ZpageField& f = table[i];
        int len = f.length > 0 ? f.length : 0;
        int endAt = f.location + len;
        if (endAt > size) {
            logPrintf("#ERROR zPageGetMcsData: field %s at %d+%d outside the record of %d\n",
                      f.name ? f.name : "", f.location, len, size);
            continue;
        }
        if (endAt > result) result = endAt;
        char* out = dest + f.location;
        ZpageInpVar* v = f.name ? zPageFindDataTable(f.name, 0) : nullptr;
        if (!v) {
            memset(out, 0, static_cast<size_t>(len));
            if (tracing()) missing.add(f.name ? f.name : "");
            continue;
        }
        memset(out, ' ', static_cast<size_t>(len));
        size_t n = strnlen(v->value, v->valueSize);
        if (isNumericMask(f.mask)) {
            writeNumber(out, len, f.decimals, v->value, n, hubtx, f.name);
            continue;
        }
        size_t c = n < static_cast<size_t>(len) ? n : static_cast<size_t>(len);
        memcpy(out, v->value, c);
        if (f.mask && f.mask[0] == 'U')
            for (size_t k = 0; k < c; k++)
                if (out[k] >= 'a' && out[k] <= 'z') out[k] = static_cast<char>(out[k] - 'a' + 'A');
    }
    missing.flush();
    ft->dataLength = result;
    if (view) ft->screenData = nullptr;  // the record keeps no view of the caller's buffer
    return result;
}
