// Bounded logging of the messages a template can repeat (see bounded_log.h).
#include "zpage/bounded_log.h"
#include "zpage/page_work.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/log.h"

namespace zpage_internal {

BoundedLog* BoundedLog::current = nullptr;

// The stretch that was innermost is kept in outer_ and put back by the destructor, so these
// objects must be destroyed in the reverse order of their construction, as local variables are.
BoundedLog::BoundedLog(const char* what, int logged) : what_(what), logged_(logged), outer_(current) {
    current = this;
}

BoundedLog::~BoundedLog() {
    current = outer_;
    for (const Kind& k : kinds_) {
        if (k.seen <= k.logged) continue;
        if (k.counted) {
            logPrintf(k.fmt, k.seen - k.logged);
            continue;
        }
        const char* last = k.last.c_str();
        while (*last == ' ') last++;
        logPrintf("#%lld more of this %s message not logged, the last: %s", k.seen - k.logged, what_, last);
    }
}

BoundedLog::Kind& BoundedLog::kind(const char* fmt, int logged, bool counted) {
    // Kinds are matched by the text of the format, not its address, so equal literals in different
    // places share one count. The limit given at the first occurrence stays in force for the rest
    // of the stretch.
    for (Kind& k : kinds_)
        if (strcmp(k.fmt, fmt) == 0) return k;
    kinds_.push_back(Kind{fmt, 0, logged, counted, std::string()});
    return kinds_.back();
}

void BoundedLog::write(const char* fmt, const char* text) {
    if (!current) {
        logPrintf("#%s", text);
        return;
    }
    Kind& k = current->kind(fmt, current->logged_, false);
    if (++k.seen <= k.logged)
        logPrintf("#%s", text);
    else
        k.last = text;
}

bool BoundedLog::due(const char* counted, int logged) {
    if (!current) return true;
    // The occurrence is counted before the comparison: with a limit of 4 the fourth call still
    // returns true and the fifth is the first left for the closing line.
    return ++current->kind(counted, logged, true).seen <= logged;
}

void logBounded(const char* fmt, ...) {
    pageWork(kLogLineWork);
    char buf[4096];   // longer than a log line: the log cuts it where it cuts any
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    BoundedLog::write(fmt, buf);
}

}  // namespace zpage_internal
