// Request input decoding: query string, posted body (read through the
// FastCGI stand-in) and cookie header, then every kind of look-up, and the
// posted fields written into a screen record through a field table.
// Input: query, body and cookie header separated by NUL bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fcgi_capture.h"
#include "zpage/accept.h"
#include "zpage/template.h"
#include "zpage/zpage.h"

namespace {

ZpageTemplate* order;   // a template record with the fixture field table

std::string Part(const uint8_t*& p, const uint8_t* end) {
    const uint8_t* stop = static_cast<const uint8_t*>(memchr(p, 0, size_t(end - p)));
    if (!stop) stop = end;
    std::string s(p, stop);
    p = stop < end ? stop + 1 : end;
    return s;
}

// Names to look up: the first ones of the query, plus a few fixed ones.
std::vector<std::string> Names(const std::string& query) {
    std::vector<std::string> names = {"a", "A", "B", "C", "pib.transaction", ""};
    size_t pos = 0;
    for (int i = 0; i < 4 && pos < query.size(); ++i) {
        size_t amp = query.find('&', pos);
        std::string item = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        names.push_back(item.substr(0, item.find('=')));
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return names;
}

void LookUps(const std::vector<std::string>& names) {
    const int subs[] = {0, 1, 2, -1, 70000};
    for (const std::string& n : names) {
        const char* name = n.c_str();
        zPageGetInpStr(name);
        for (int sub : {0, 1, 3, -1}) {
            zPageGetStr(name, sub);
            zPageGetInt(name, sub);
            zPageGetHex(name, sub);
            zPageGetDbl(name, sub);
            zPageFindDataTable(name, sub);
        }
        for (int count = 0; count <= 5; count += 2) {
            zPageGetStrX(name, count, subs);
            zPageGetIntX(name, count, subs);
            zPageGetDblX(name, count, subs);
            zPageGetHexX(name, count, subs);
        }
        char cookie[16];
        zPageGetCookie(name, cookie, sizeof cookie);
        zPageGetCookie(name, cookie, 1);
    }
    char text[ZPAGE_VALUE_BUF];
    int i = 0, h = 0;
    double d = 0;
    zPageGetValues(nullptr, 1, "text", text, "Inum", &i, "Hhex", &h, "Ddbl", &d, nullptr);
    char env[64];
    zPageGetHubTXEnv(env, sizeof env);
    zPageGetHubTXEnv();
    zPageChgInpStr(names.back().c_str(), "changed value longer than before");
    zPageChgInpStr("new-name", "v");
    char ord[8];
    int len = 0, count = 0;
    for (int n = -1; n < 5; ++n) zPageGetOrd(order, n, ord, sizeof ord, &len, &count);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLog();
    order = static_cast<ZpageTemplate*>(calloc(1, sizeof(ZpageTemplate)));
    order->path = strdup("order.htx");
    if (!zPageLoadDataDesc(order, ZAT_FIXTURES "/templates/order.t3i", 0)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 256 * 1024) return 0;
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    std::string query = Part(p, end);
    std::string body = Part(p, end);
    std::string cookie = Part(p, end);

    setenv("QUERY_STRING", query.c_str(), 1);
    setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
    setenv("HTTP_COOKIE", cookie.c_str(), 1);
    setenv("REQUEST_METHOD", "POST", 1);
    fcgicap::reset();
    fcgicap::setInput(body);
    zpageInputAvail = true;
    int click[2];
    zPageGetParsedInput(nullptr, click);
    LookUps(Names(query));
    zPageDumpData();
    zPageGetMcsData(nullptr, order);

    // The same bytes decoded as a given text, as the gateway does for HubTX replies.
    std::string all(reinterpret_cast<const char*>(data), size);
    zPageGetParsedInput(all.c_str(), nullptr);
    LookUps(Names(all));
    return 0;
}
