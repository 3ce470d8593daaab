// Values that stay out of the log. The session id, the pid-pool number and
// cookie values are always shown as "*"; so is what belongs to a password
// input, and every value of a page that fills in the NAME of a password input
// when it is rendered (the name the value comes back under is not in the
// page). Whether a name is a password input is decided by the page the value
// belongs to, its processed includes counted: the page a request's values
// are read through (which the program names, loading it when this process
// has not seen it yet) and every page sent in the request, never by what the
// process happened to compile or serve before.
#ifndef ZPAGE_SECRET_H
#define ZPAGE_SECRET_H

#include <cstddef>
#include <string>

struct ZpageField;
struct ZpageTemplate;

// ---- for programs ----

// The program's way to the pages that a request's values belong to (a
// screen's template, a form named by its cookie): called before any of them
// is logged, for the request line and once the input is parsed; it reads the
// values it needs with zPageRequestValue and names the pages with
// zPageSecretPage.
void zPageSetPostedPageFinder(void (*finder)());

// The password inputs of ft (and of its processed includes) count as secret
// in the dumps of this request (null: nothing).
void zPageSecretPage(const ZpageTemplate* ft);

// A value of the request for the finder: while a request line is being
// masked, from its query (the input is not parsed yet); else from the parsed
// input (zPageGetInpStr). Null when absent.
const char* zPageRequestValue(const char* name);

// A request line (URI) for the log: the values of its query that are secret
// by the pages the query belongs to replaced by "*" of the same length. The
// pages of the last request are forgotten first and the finder names this
// one's from the query.
std::string zPageMaskedRequestLine(const char* uri);

// In n bytes of screen data laid out by ft's field table, the bytes of the
// fields whose values are secret by ft (its includes counted) become "*". posted: the data is a form
// read back (the fromweb table, else the main one); else a page's data (the
// toweb table, else the main one).
void zPageMaskScreen(const ZpageTemplate* ft, bool posted, char* data, int n);

// Form data ("name=value&...") with the values of names secret by ft (its
// includes counted; null: by the pages of this request) replaced by "*" of
// the same length.
std::string zPageMaskedForm(const ZpageTemplate* ft, const char* text);

// Header lines with the value of every "Set-Cookie:" line masked.
std::string zPageMaskedHeader(const char* data, int n);

// True when a request body of the content type of len bytes at type (the
// request's Content-Type; none given: len 0) is form data ("name=value&..."),
// whose values the dumps mask by name. Another body (multipart/form-data,
// text/plain) is shown as "*" whole: which of its values belong to a
// password input is not read from it.
bool zPageFormDataType(const char* type, size_t len);

// ---- inside the engine ----

// True for the name of a variable or posted field whose value is secret in
// this request: the session-id variable, "pib.pidPoolValue", a name
// containing "pass" or "pwd", or a password input of a page of the request.
// Block subscripts ("_1", "_2_3") after a name do not hide it, nor do the
// escapes of a posted name: it counts as it came and as the host's form
// decoder takes it.
bool zpageSecretName(const char* name, size_t len);

// A new request: forgets the pages of the last one and, when tracing, asks
// the program's finder for the pages of this one.
void zpageSecretRequest();

// Notes the name of a password input of ft (the compiler calls it for every
// one, and for the variables of its tag), as written: it is read as a browser
// reads a NAME (zpageAttrText) and counts as the browser posts it too (its
// line breaks as CR LF, encoded), for a page read in windows-1252 or in UTF-8
// and a form that posts in either.
// zpageFreeSecretNames lets go of what was noted.
void zpageNoteSecretName(ZpageTemplate* ft, const char* name, size_t len);
void zpageFreeSecretNames(ZpageTemplate* ft);

// The password-input names taken into the sets of pages and requests since
// the process began (each time one is taken): the work of gathering them,
// for tests to bound.
unsigned long long zpageSecretKeysTaken();

// Hex dump of n bytes of a screen record into the log, with the bytes of the
// fields (of the count in fields) whose names are secret shown as "*".
void zpageDumpScreen(const char* title, const char* data, int n, const ZpageField* fields, int count);

// A Set-Cookie line for the log: the value (after "name=" up to ";") masked.
std::string zpageMaskedCookieLine(const std::string& line);

// Hex dump of n bytes of response header lines into the log, masked as
// zPageMaskedHeader does.
void zpageDumpHeader(const char* title, const char* data, int n);

#endif
