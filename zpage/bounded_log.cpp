// Bounded logging of the messages a template can repeat (see bounded_log.h).
#include "zpage/bounded_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/log.h"

namespace zpage_internal {

BoundedLog* BoundedLog::current = nullptr;

BoundedLog::BoundedLog(const char* what, int logged) : what_(what), logged_(logged), outer_(current) {
    current = this;
}

BoundedLog::~BoundedLog() {
    current = outer_;
    for (const Kind& k : kinds_) {
        if (k.seen <= logged_) continue;
        const char* last = k.last.c_str();
        while (*last == ' ') last++;
        logPrintf("#%lld more of this %s message not logged, the last: %s", k.seen - logged_, what_, last);
    }
}

void BoundedLog::write(const char* fmt, const char* text) {
    if (!current) {
        logPrintf("#%s", text);
        return;
    }
    Kind* kind = nullptr;
    for (Kind& k : current->kinds_)
        if (strcmp(k.fmt, fmt) == 0) kind = &k;
    if (!kind) {
        current->kinds_.push_back(Kind{fmt, 0, std::string()});
        kind = &current->kinds_.back();
    }
    if (++kind->seen <= current->logged_)
        logPrintf("#%s", text);
    else
        kind->last = text;
}

void logBounded(const char* fmt, ...) {
    char buf[4096];   // longer than a log line: the log cuts it where it cuts any
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    BoundedLog::write(fmt, buf);
}

}  // namespace zpage_internal
