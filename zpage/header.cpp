// Response headers, cookies and the write-behind buffer of the page body.
#include "zpage/header.h"
#include "zpage/attr_text.h"
#include "zpage/secret.h"
#include "zpage/fcgi_seam.h"
#include "zpage/template.h"
#include "zpage/zpage.h"
#include "common/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <string>

namespace {

// Every page says its character set: a single-byte set that maps every byte,
// so the host's bytes are shown as they are and come back unchanged, whatever
// the browser would have guessed.
const char sContentType[] = "Content-type: text/html; charset=ISO-8859-1\r\nCache-Control: no-cache\r\n";
const char sCacheControl[] = "Cache-Control: no-cache\r\n";
constexpr size_t holdMax = 4094;
// A text too big for the hold goes out in pieces of this size, so a failed write can be logged
// with the offset of its piece.
constexpr size_t pieceMax = 8192;
constexpr size_t flushAfter = 32768;

bool bContentTypeDue = true;
char holdText[holdMax + 4];
// Bytes at the front of holdText that are still to be written. It stays at or below holdMax, and
// every direct write must empty the hold first or the output would change order.
size_t textHeld = 0;
// Bytes that the loop in zpageSendText has sent since its last stream flush. Held text written by
// zpageFlushText is not counted.
size_t sentNoFlush = 0;
// Set once an error response has answered the request: whatever else is
// written for it would land after a complete response, so it is dropped.
bool bResponseClosed = false;
// Status of the error response given to the current request; 0 while there is none.
int refusedStatus = 0;

bool tracing() { return (logCtrlFlgs & LOG_TRACE) != 0; }

// One raw write of the stream; false (after the error check) when it failed.
bool rawWrite(const char* p, size_t n, int line) {
    // A dropped write counts as success, so callers do not report an error for a response that is
    // already complete.
    if (bResponseClosed) return true;
    // Cleared so that an old errno is not blamed for this write. If the write fails and leaves it
    // 0, EIO is reported, because zpageFcgiError ignores 0.
    errno = 0;
    size_t r = FCGI_fwrite(const_cast<char*>(p), 1, n, zatFcgiOut());
    // The cast catches an error return of -1, which as an unsigned size would look larger than n
    // and pass the second test.
    if (static_cast<long>(r) < 0 || r < n) {
        zpageFcgiError(errno ? errno : EIO, line);
        return false;
    }
    return true;
}

void streamFlush(int line) {
    if (bResponseClosed) return;
    errno = 0;
    if (FCGI_fflush(zatFcgiOut()) != 0) zpageFcgiError(errno ? errno : EIO, line);
}

const char* reasonPhrase(int code) {
    switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return code < 500 ? "Client Error" : "Server Error";
    }
}

// HTTP dates are English whatever the locale.
std::string gmtExpiry(int32_t seconds) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // A negative number of seconds gives a time in the past. A t of 0, for example, is written as
    // "Thu, 01-Jan-1970 00:00:00 GMT".
    time_t t = time(nullptr) + seconds;
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%s, %02d-%s-%04d %02d:%02d:%02d GMT", days[tm.tm_wday],
             tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace

void zpageFcgiError(int errnum, int line) {
    if (errnum == 0) return;
    logPrintf("#ERROR: FastCGI %d %s in %s:%d\n", errnum, strerror(errnum), "zpageout", line);
    logForceFlush();
    // With the connection gone the process ends here. Other errors return, so the caller still has
    // to deal with its failed write.
    if (errnum == EPIPE) {
        logClose();
        exit(-1);
    }
}

void zpageFlushText() {
    if (textHeld == 0) return;
    size_t n = textHeld;
    // Emptied before the write, so bytes whose write failed are not sent a second time by the next
    // flush.
    textHeld = 0;
    rawWrite(holdText, n, __LINE__);
}

bool zpageWrite(const char* data, size_t n) {
    zpageFlushText();
    return n == 0 || rawWrite(data, n, __LINE__);
}

void zpageDropText() {
    textHeld = 0;
    sentNoFlush = 0;
}

void zpageSendText(const char* data, size_t n, bool isData) {
    // The closed test has to come before the copy: bytes held now would otherwise stay in holdText
    // and come out in the next response.
    if (n == 0 || bResponseClosed) return;
    // With 4000 bytes held, a text of 94 still fits. One of 95 first pushes out the 4000 and is
    // then written directly, not held.
    if (textHeld + n <= holdMax) {
        memcpy(holdText + textHeld, data, n);
        textHeld += n;
        return;
    }
    zpageFlushText();
    size_t done = 0;
    while (done < n) {
        size_t piece = n - done < pieceMax ? n - done : pieceMax;
        // Tested before the piece is sent: four full pieces make exactly 32768, which is not over
        // the limit, so the flush comes ahead of the fifth.
        if (sentNoFlush + piece > flushAfter) {
            streamFlush(__LINE__);
            sentNoFlush = 0;
        }
        errno = 0;
        size_t r = FCGI_fwrite(const_cast<char*>(data + done), 1, piece, zatFcgiOut());
        if (static_cast<long>(r) < 0 || r < piece) {
            // Saved at once, because the logging calls that follow may change errno.
            int err = errno ? errno : EIO;
            zpageFcgiError(err, __LINE__);
            logPrintf(isData ? "#Error %d writing data to web server at %d of %d\n"
                             : "#Error %d writing to web server at %d of %d\n",
                      err, static_cast<int>(done), static_cast<int>(n));
            // The first bytes of what was being written; those of a value as
            // "*": it may be a password.
            int show = n < 70 ? static_cast<int>(n) : 70;
            if (isData)
                logPrintf("data[%s]\n", std::string(static_cast<size_t>(show), '*').c_str());
            else
                logPrintf("text[%.*s]\n", show, data);
            // The rest of the text is given up; what was sent before the failure stays sent.
            return;
        }
        sentNoFlush += r;
        done += piece;
    }
}

namespace {

// HTML replacement of a byte, or null when it stands for itself.
const char* entity(unsigned char c) {
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return nullptr;
    }
}

// Length of the longest entity, "&quot;". Buffers for escaped text are sized by it, so a longer
// entity added above must raise it or escape would write past their end.
constexpr size_t entityMax = 6;

// Bytes that are written as entities.
struct Specials {
    bool is[256] = {};
    Specials() {
        // Filled from entity itself, so the table and the switch cannot disagree about which bytes
        // are special.
        for (int c = 0; c < 256; c++) is[c] = entity(static_cast<unsigned char>(c)) != nullptr;
    }
};
const Specials specials;

// Writes the escaped form of n bytes at data to out; returns its length.
size_t escape(const char* data, size_t n, char* out) {
    // The caller provides room for n * entityMax bytes, as nothing is checked here, and no NUL is
    // added. "a<b" becomes "a&lt;b" and returns 6.
    char* at = out;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (!specials.is[c]) {
            *at++ = static_cast<char>(c);
            continue;
        }
        const char* e = entity(c);
        size_t len = strlen(e);
        memcpy(at, e, len);
        at += len;
    }
    return static_cast<size_t>(at - out);
}

}  // namespace

size_t zpageSendEscaped(const char* data, size_t n) {
    // With an empty hold, a value of up to 682 bytes (4092 at worst) is escaped straight into the
    // buffer. One of 683 could need 4098 and takes the way through a string, even if little of it
    // needs escaping.
    if (textHeld + n * entityMax <= holdMax) {   // fits however many bytes need escaping
        size_t escaped = escape(data, n, holdText + textHeld);
        textHeld += escaped;
        return escaped;
    }
    // Held when the escaped text fits, else written as one text, as any other.
    std::string out(n * entityMax, '\0');
    out.resize(escape(data, n, &out[0]));
    zpageSendText(out.data(), out.size(), true);
    return out.size();
}

void zpagePrintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char small[512];
    va_list ap2;
    // The first vsnprintf uses up ap, so a second pass over the arguments needs its own copy.
    va_copy(ap2, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    zpageFlushText();
    // A text of 511 bytes still fits beside its NUL. From 512 on it is formatted again at its full
    // length, and a negative n, a formatting error, writes nothing.
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        rawWrite(small, static_cast<size_t>(n), __LINE__);
    } else if (n > 0) {
        std::string big(static_cast<size_t>(n), '\0');
        vsnprintf(&big[0], big.size() + 1, fmt, ap2);
        rawWrite(big.data(), big.size(), __LINE__);
    }
    va_end(ap2);
}

void zpageContentType() { zpageContentTypeAs(sContentType); }

void zpageContentTypeAs(const char* lines) {
    // The first caller decides which lines are sent; later calls do nothing until the lines are
    // due again. On a closed response the mark is left alone, so the next response still gets its
    // lines.
    if (!bContentTypeDue || bResponseClosed) return;
    bContentTypeDue = false;
    zpageFlushText();
    rawWrite(lines, strlen(lines), __LINE__);
}

void zpageContentTypeDue() { bContentTypeDue = true; }

bool zpageNamesContentType(const char* lines, size_t n) {
    static const char kName[] = "content-type:";
    const size_t k = sizeof kName - 1;
    for (size_t at = 0; at < n;) {
        // Compared at the start of each line, so "X-Content-type:" does not match. The length test
        // keeps the comparison inside the n bytes, which need not end in a NUL.
        if (n - at >= k && strncasecmp(lines + at, kName, k) == 0) return true;
        const void* nl = memchr(lines + at, '\n', n - at);
        if (!nl) break;
        at = static_cast<size_t>(static_cast<const char*>(nl) - lines) + 1;
    }
    return false;
}

void zpageContentTypeBefore(const char* lines, size_t n) {
    zpageContentTypeAs(zpageNamesContentType(lines, n) ? sCacheControl : sContentType);
}

int zPagePutHeader(const char* line) {
    zpageContentType();
    if (tracing()) logPrintf("#PutHeader: %s\n", line);
    // An empty line gives a bare "\r\n", which ends the header block.
    std::string text = std::string(line ? line : "") + "\r\n";
    zpageFlushText();
    rawWrite(text.data(), text.size(), __LINE__);
    return 1;
}

int zPagePutCookie(const char* name, const char* value, int32_t seconds, const char* domain) {
    std::string text = "Set-Cookie: ";
    text += name ? name : "";
    text += "=";
    text += zpageFormEncoded(value ? value : "", "");
    text += "; path=/";
    // With 0 seconds no expiry is sent, which makes it a session cookie; a negative number makes
    // the browser discard the cookie.
    if (seconds != 0) text += "; expires=" + gmtExpiry(seconds);
    if (domain) {
        text += "; domain=";
        text += domain;
    }
    text += ";";
    zpageContentType();
    // Logged before the line end is added, so that the log entry stays on one line.
    if (tracing())
        logPrintf("#%s [%s]\n", zpageMaskedCookieLine(text).c_str(), seconds != 0 ? "Persistent" : "Session");
    text += "\r\n";
    zpageFlushText();
    rawWrite(text.data(), text.size(), __LINE__);
    return 1;
}

int zPagePutStatus(int code) {
    // Nothing is written for a code that does not have three digits. The content-type lines are
    // not sent from here either; they stay due.
    if (code < 100 || code > 999) return 0;
    char line[64];
    int n = snprintf(line, sizeof line, "Status: %d %s\r\n", code, reasonPhrase(code));
    if (tracing()) logPrintf("#PutStatus: %d\n", code);
    zpageFlushText();
    rawWrite(line, static_cast<size_t>(n), __LINE__);
    return 1;
}

void zPageErrorResponse(int code, const char* text) {
    if (bResponseClosed) return;
    std::string shown = text ? text : "";
    logPrintf("#Request answered with status %d: %s\n", code, text ? text : "");
    zPagePutStatus(code);
    zpageContentType();
    // The leading "\r\n" is the blank line between the headers and the page.
    std::string page = "\r\n<!DOCTYPE html>\n<html lang=\"en\"><head><title>" + std::to_string(code) + " " +
                       reasonPhrase(code) + "</title></head><body><p>" + shown + "</p></body></html>\n";
    rawWrite(page.data(), page.size(), __LINE__);
    streamFlush(__LINE__);
    refusedStatus = code;
    // Set after the writes above, since rawWrite and streamFlush do nothing once it is true.
    bResponseClosed = true;
    bContentTypeDue = true;   // for the next response
}

int zPageRequestRefused() { return refusedStatus; }

void zpageResponseBegin() {
    // zPageGetInput calls this before it checks the body length, so a refusal of the new request
    // can be written.
    bResponseClosed = false;
    refusedStatus = 0;
}
