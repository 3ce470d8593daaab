// Capturing stand-in of the FastCGI stdio calls (see fcgi_capture.h).
#include "tests/support/fcgi_capture.h"
#include "zpage/fcgi_seam.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

std::string input;
size_t inputPos = 0;
int readError = 0;
int acceptResult = 0;
bool acceptWaits = false;
volatile sig_atomic_t shutdownPending = 0;
void (*waitHook)() = nullptr;
size_t failAfter = 0;
int failErr = 0;
std::string captured;
std::vector<std::string> eventList;
int accepts = 0;
int finishes = 0;

void event(const char* what, size_t n) {
    eventList.push_back(std::string(what) + " " + std::to_string(n));
}

// Appends what fits before an injected failure; false when the write fails.
bool capture(const char* p, size_t n) {
    if (failErr != 0) {
        if (n > failAfter) {
            captured.append(p, failAfter);
            failAfter = 0;
            errno = failErr;
            return false;
        }
        failAfter -= n;
    }
    captured.append(p, n);
    return true;
}

}  // namespace

namespace fcgicap {

void reset() {
    input.clear();
    inputPos = 0;
    readError = 0;
    acceptResult = 0;
    acceptWaits = false;
    shutdownPending = 0;
    waitHook = nullptr;
    failAfter = 0;
    failErr = 0;
    captured.clear();
    eventList.clear();
    accepts = 0;
    finishes = 0;
}

void setInput(const std::string& body) {
    input = body;
    inputPos = 0;
}
void setReadError(int err) { readError = err; }
void setAcceptResult(int result) { acceptResult = result; }
void setAcceptWaits(bool waits) { acceptWaits = waits; }
void setAcceptWaitHook(void (*hook)()) { waitHook = hook; }
void failWritesAfter(size_t after, int err) {
    failAfter = after;
    failErr = err;
}
const std::string& output() { return captured; }
void clearOutput() { captured.clear(); eventList.clear(); }
const std::vector<std::string>& events() { return eventList; }
int acceptCount() { return accepts; }
int finishCount() { return finishes; }

}  // namespace fcgicap

extern "C" {

ZatFcgiStream _fcgi_sF[3] = {};

int FCGI_Accept(void) {
    accepts++;
    // As libfcgi's accept, which goes on waiting when a signal interrupts it.
    // A signal after FCGX_ShutdownPending ends the wait without a request.
    if (acceptWaits && waitHook) waitHook();
    while (acceptWaits && !shutdownPending) pause();
    return shutdownPending ? -1 : acceptResult;
}

void FCGX_ShutdownPending(void) { shutdownPending = 1; }

void FCGI_Finish(void) {
    finishes++;
    eventList.push_back("finish");
}

size_t FCGI_fread(void* ptr, size_t size, size_t nmemb, ZatFcgiStream*) {
    if (readError != 0) {
        errno = readError;
        return 0;
    }
    size_t want = size * nmemb;
    size_t n = input.size() - inputPos;
    if (n > want) n = want;
    memcpy(ptr, input.data() + inputPos, n);
    inputPos += n;
    return size ? n / size : 0;
}

size_t FCGI_fwrite(void* ptr, size_t size, size_t nmemb, ZatFcgiStream*) {
    size_t n = size * nmemb;
    event("write", n);
    if (!capture(static_cast<const char*>(ptr), n)) return static_cast<size_t>(-1);
    return nmemb;
}

int FCGI_printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(&text[0], text.size() + 1, format, ap2);
    va_end(ap2);
    event("printf", text.size());
    if (!capture(text.data(), text.size())) return -1;
    return n;
}

int FCGI_fflush(ZatFcgiStream*) {
    eventList.push_back("flush");
    if (failErr != 0 && failAfter == 0) {
        errno = failErr;
        return -1;
    }
    return 0;
}

}  // extern "C"
