// Test stand-in of the FastCGI calls of the engine's seam.
//
// Linked into every test program, on the seam's common stand-in
// (zpage/standin/fcgi_standin.h): FCGI_Accept and FCGI_Finish count calls,
// FCGI_fread serves the request body set with setInput, and everything written
// through FCGI_fwrite / FCGI_printf is appended to one captured output. Each
// call is also recorded as an event ("write 8192", "flush", "finish") so tests
// can check how output was cut and flushed.
#ifndef TESTS_SUPPORT_FCGI_CAPTURE_H
#define TESTS_SUPPORT_FCGI_CAPTURE_H

#include <string>
#include <vector>

namespace fcgicap {

void reset();                       // empty input, output, events; no errors
void setInput(const std::string& body);
void setReadError(int err);         // reads return nothing with errno = err
void setAcceptResult(int result);   // what FCGI_Accept returns (default 0)
void setAcceptWaits(bool waits);    // FCGI_Accept waits for ever (signals aside, and a signal
                                    // after FCGX_ShutdownPending makes it return -1)
void setAcceptWaitHook(void (*hook)());  // called inside FCGI_Accept as the wait begins
// Writes fail (return -1, errno = err) once `after` more bytes were written;
// err 0 switches failures off. Flushes fail the same way while failing.
void failWritesAfter(size_t after, int err);
const std::string& output();
void clearOutput();
const std::vector<std::string>& events();
int acceptCount();
int finishCount();

}  // namespace fcgicap

#endif
