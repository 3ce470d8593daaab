// Log messages that a template, or a file or form handed over, can repeat
// without bound. A compile can meet the same fault in every directive; a page
// can log a line for every include, transaction link or expression that
// fails, and a repeat block repeats them as often as its count says; a field
// table, the configuration, a screen format or a posted form can hold the same
// fault in every element. Within one stretch of work (a compile, a page send,
// the load of a field table, the reading of the configuration, a conversion,
// the reading of a posted form) each kind of message, told by the format it
// is made from whatever its names and numbers, is logged for its first few
// occurrences (a compile's faults repeat one mistake, so three tell it, as do
// a file's or a form's; a page logs each include it processes, so an ordinary
// page keeps every line); the rest are counted and told in one line when the
// stretch ends. Outside any stretch every message
// is logged. Output of many lines (the trace option's listing of the
// variables) is bounded the same way, through due().
#ifndef ZPAGE_BOUNDED_LOG_H
#define ZPAGE_BOUNDED_LOG_H

#include <string>
#include <vector>

namespace zpage_internal {

constexpr int kCompileLinesOfAKind = 3;
constexpr int kPageLinesOfAKind = 32;
// Listings of the variables a page writes with the trace option, and of the
// loaded templates (one with each include it does not find).
constexpr int kPageVariableListings = 4;
constexpr int kPageTemplateListings = 4;
// Lines of the listings of the variables a page writes together: a listing
// of a full variable area would be tens of megabytes.
constexpr int kPageVariableListingLines = 32768;

class BoundedLog {
public:
    // what names the stretch in its closing lines ("compile", "page");
    // logged is how many messages of a kind it logs. Stretches nest: a
    // message counts in the innermost one.
    BoundedLog(const char* what, int logged);
    ~BoundedLog();
    BoundedLog(const BoundedLog&) = delete;
    BoundedLog& operator=(const BoundedLog&) = delete;

    // Logs text, a message made from fmt, with "#" in front, within the
    // bound of the stretch under way. fmt must outlive the stretch (a
    // literal).
    static void write(const char* fmt, const char* text);

    // Whether one more of a kind of output that is not one message (a
    // listing), told by counted, is to be written: the first `logged` of
    // the stretch are; the rest are counted and told when it ends in one
    // line made from counted, a literal "#" format with one %lld for their
    // count. Outside any stretch: always.
    static bool due(const char* counted, int logged);

private:
    struct Kind {
        const char* fmt;
        long long seen;
        int logged;         // how many of the kind are logged
        bool counted;       // fmt is the line that counts the rest (due)
        std::string last;   // the last message not logged
    };
    Kind& kind(const char* fmt, int logged, bool counted);
    static BoundedLog* current;
    const char* what_;
    int logged_;
    BoundedLog* outer_;
    std::vector<Kind> kinds_;   // a few: one per message format met
};

// Formats a message (without its "#") and logs it through BoundedLog::write.
void logBounded(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zpage_internal

#endif
