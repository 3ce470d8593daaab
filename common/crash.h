// The crash handler: on a fatal signal it writes a report into the log (the
// function the fault lies in, found with nm; a back trace, resolved with
// addr2line), runs the registered crash command and aborts.
#ifndef ZAT_COMMON_CRASH_H
#define ZAT_COMMON_CRASH_H

#include <csignal>

// The crash text of the last report: "<path>: Core dump <signal text>\n" and
// the symbol line (at most 499 characters).
extern char coreDumpMsgs[500];

// Installs the crash handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGSYS,
// to run on an alternate signal stack of the calling thread's own (mapped at
// the thread's first install, given back when the thread ends; a forked child
// inherits it).
// `path` is the program file that nm and addr2line read (when nullptr or too
// long, "Binary: U n k n o w n" is reported). `userCore`, when given, is called
// with the signal number instead of the final abort. Returns the stored path.
const char* gosCoreHandler(const char* path, void (*userCore)(int));

// Registers the command run through the shell after a crash, every "$$"
// replaced by the calling process's id (nullptr keeps the current one). A
// command that does not fit 249 characters is refused and logged; nothing is
// run then. With abortToo the handler also takes SIGABRT.
void gosCoreExtra(const char* cmd, int abortToo);

// Runs addr2line on `binary` for the addresses (at most 16) and logs the
// lines that name a source place: "#Stack back trace follows" before the
// first, then each as "%2d)  %s" (from its last "/" on when fromLastSlash).
// When addr2line cannot be started, logs the error and the command line.
// Allocates nothing, so the crash handler can use it.
void gosLogSourceLines(const char* binary, void* const* addrs, int count, bool fromLastSlash);

// The handler itself (installed with SA_SIGINFO).
void trapCore(int sig, siginfo_t* info, void* context);

#endif
