// Capturing stand-in of the FastCGI stdio calls (see fcgi_capture.h).
#include "tests/support/fcgi_capture.h"
#include "zpage/standin/fcgi_standin.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

std::string input;
size_t inputPos = 0;
int readError = 0;
int acceptResult = 0;
bool acceptWaits = false;
volatile sig_atomic_t stopAsked = 0;   // FCGX_ShutdownPending was called
void (*waitHook)() = nullptr;
// Bytes that may still be written before the failure; it counts only while failErr is nonzero.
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
        // With failWritesAfter(5, EPIPE), a write of 3 bytes leaves 2; a following write of 4
        // keeps 2 bytes and fails. A write that fits exactly still succeeds.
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
    stopAsked = 0;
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
// Leaves the input position, the counters and any pending write failure as they are.
void clearOutput() { captured.clear(); eventList.clear(); }
const std::vector<std::string>& events() { return eventList; }
int acceptCount() { return accepts; }
int finishCount() { return finishes; }

}  // namespace fcgicap

namespace {

class CaptureStandIn final : public ZatFcgiStandIn {
public:
    int accept() override {
        accepts++;
        // As libfcgi's accept, which goes on waiting when a signal interrupts it.
        // A signal after FCGX_ShutdownPending ends the wait without a request.
        if (acceptWaits && waitHook) waitHook();
        while (acceptWaits && !stopAsked) pause();
        return stopAsked ? -1 : acceptResult;
    }

    void shutdownPending() override { stopAsked = 1; }

    void finish() override {
        finishes++;
        eventList.push_back("finish");
    }

    size_t read(char* p, size_t want) override {
        if (readError != 0) {
            // The result 0 also means end of input; only errno tells the two apart.
            errno = readError;
            return 0;
        }
        // inputPos never passes input.size(), so this cannot wrap: a 10-byte body read 4 at a time
        // gives 4, 4, 2, then 0.
        size_t n = input.size() - inputPos;
        if (n > want) n = want;
        memcpy(p, input.data() + inputPos, n);
        inputPos += n;
        return n;
    }

    bool write(const char* p, size_t n) override {
        // Logged before the capture, so a failing write shows its full requested size.
        event("write", n);
        return capture(p, n);
    }

    int flush() override {
        eventList.push_back("flush");
        // Fails once the byte allowance is used up, even if every write so far succeeded.
        if (failErr != 0 && failAfter == 0) {
            errno = failErr;
            return -1;
        }
        return 0;
    }
};

CaptureStandIn standIn;

}  // namespace

ZatFcgiStandIn& zatFcgiStandIn() { return standIn; }
