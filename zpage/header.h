// Engine-internal: the response stream (write-behind buffer, content-type
// lines, FastCGI error checks) shared by the renderer and the input reader.
#ifndef ZPAGE_HEADER_H
#define ZPAGE_HEADER_H

#include <cstddef>

// Adds bytes to the page body. Small pieces are held; a text that does not fit
// goes out directly in pieces of at most 8192 bytes. isData picks the wording
// of the failure log lines (template text or a value); a value's bytes are
// shown there as "*".
void zpageSendText(const char* data, size_t n, bool isData = false);
// Adds a value to the page body with "&", "<", ">", '"' and "'" written as
// HTML entities (cut and held as zpageSendText does with the escaped text).
// The bytes of the escaped text.
size_t zpageSendEscaped(const char* data, size_t n);
// Writes the held bytes.
void zpageFlushText();
// Drops held bytes without writing them and resets the unflushed count.
void zpageDropText();
// Writes formatted text straight to the stream (after the held bytes), with
// the error check.
void zpagePrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes bytes straight to the stream (after the held bytes); false when the
// write failed (reported by the error check).
bool zpageWrite(const char* data, size_t n);
// Writes the content-type lines when they are still due for this response.
void zpageContentType();
// The same with the caller's own lines (each ending "\r\n") in their place.
void zpageContentTypeAs(const char* lines);
// The content-type lines due before the header lines that a HubTX host sent
// with its page: its own Content-type line stands in for ours.
void zpageContentTypeBefore(const char* lines, size_t n);
// Whether header lines hold a Content-type line (any case).
bool zpageNamesContentType(const char* lines, size_t n);
// Marks the content-type lines as due again (after a page).
void zpageContentTypeDue();
// A new request begins: an error response of the previous one no longer
// closes the stream.
void zpageResponseBegin();
// Error check after a FastCGI call that failed: logs it; a broken pipe (the
// web server closed the connection) ends the process with status -1.
void zpageFcgiError(int errnum, int line);

#endif
