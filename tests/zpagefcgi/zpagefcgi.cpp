// A small FastCGI responder on the web page engine, for end-to-end tests:
// zpagefcgi <template> [<log file> [accept-first]]
//
// Every request copies the posted fields "name", "qty" and "note" and the
// cookie "session" into the page, sets the cookie "seen", and sends the
// template. "big=N" adds a value of N bytes (a value holds at most 65535);
// "sleep=N" waits N seconds first.
// With accept-first the program waits in accept before its first poll, as a
// worker of a pool does whose poll saw a connection that another took.
#include "zpage/zpage.h"
#include "common/log.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

void copyInput(const char* name) {
    const char* v = zPageGetInpStr(name);
    if (v) zPagePutStr(name, v);
}

void serve(const char* tmpl) {
    zPageGetParsedInput(nullptr, nullptr);
    for (const char* name : {"name", "qty", "note"}) copyInput(name);
    char session[64];
    if (zPageGetCookie("session", session, sizeof session)) zPagePutStr("session", session);
    int big = zPageGetInt("big", 0);
    if (big > 0) zPagePutStr("big", std::string(static_cast<size_t>(big), 'x').c_str());
    int pause = zPageGetInt("sleep", 0);
    if (pause > 0) sleep(static_cast<unsigned>(pause));
    zPagePutCookie("seen", "yes", 0, nullptr);
    if (!zPageSendTemplate(tmpl, nullptr)) logPrintf("#Template %s not sent\n", tmpl);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    signal(SIGPIPE, SIG_IGN);
    if (argc > 2) {
        logOptions("tA");
        logOpen(argv[2], 0);
    }
    bool acceptFirst = argc > 3 && strcmp(argv[3], "accept-first") == 0;
    for (;;) {
        if (acceptFirst) {
            acceptFirst = false;
            logPrintf("#Accepting before any poll\n");
        } else {
            int ready = zPagePoll(60000);
            if (ready < 0) break;
            if (ready != 1) continue;
        }
        if (!zPageAccept()) break;
        serve(argv[1]);
    }
    logClose();
    return 0;
}
