// The operator's channel: syslog and a fallback file for what keeps a
// program from starting or from logging.  A worker started by a supervisor
// has its standard error on /dev/null; its own log may be what failed.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/log.h"
#include "common/log_internal.h"
// Last: its LOG_ macros are not the log's option bits.
#include <syslog.h>

using zlog::g;

void logOperatorChannel(const char* ident, const char* fallback) {
    g.operatorIdent = ident ? ident : "";
    g.operatorFallback = fallback ? fallback : "";
}

void logOperator(const char* fmt, ...) {
    if (g.operatorIdent.empty()) return;
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);

    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &t);
    std::string lines;
    // Opened and closed here: no descriptor of it outlives the call.
    openlog(g.operatorIdent.c_str(), LOG_PID, LOG_DAEMON);
    for (const char* p = text; *p;) {
        const char* end = p;
        while (*end && *end != '\n') ++end;
        // The log's line marks mean nothing here.
        const char* from = (*p == '#' || *p == '~') ? p + 1 : p;
        if (end > from) {
            std::string line(from, static_cast<size_t>(end - from));
            syslog(LOG_ERR, "%s", line.c_str());
            char head[96];
            snprintf(head, sizeof head, "%s %s P%d: ", stamp, g.operatorIdent.c_str(),
                     static_cast<int>(getpid()));
            lines += head + line + "\n";
        }
        p = *end ? end + 1 : end;
    }
    closelog();
    if (g.fp || g.operatorFallback.empty() || lines.empty()) return;
    int fd = open(g.operatorFallback.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                  0640);
    if (fd < 0) return;   // not writable: syslog has it
    if (write(fd, lines.data(), lines.size()) < 0) {
    }
    close(fd);
}
