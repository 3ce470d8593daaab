// Web page engine: the calls that FastCGI programs make.
//
// One process serves one request at a time; all state is process-wide.
// A request goes: zPagePoll / zPageAccept (wait for work), zPageGetParsedInput
// (decode the query string and the posted body), look-ups (zPageGetInpStr,
// zPageGetCookie), puts into the output variable table (zPagePutStr, ...),
// then a page send (zPageSendPreloadedTemplate), which writes the response
// header, cookies and body through the engine's write-behind buffer.
//
// Strings returned by the engine point into its own storage and stay valid
// until the next call that changes that storage.
#ifndef ZPAGE_ZPAGE_H
#define ZPAGE_ZPAGE_H

#include <cstddef>
#include <cstdint>

struct ZpageTemplate;

// ---------------------------------------------------------------------------
// Request acceptance, polling and signals
// ---------------------------------------------------------------------------

// Waits for the next FastCGI request. 1: a request is ready; 0: accept failed.
// Ends the process (status 0) when termination was requested.
int zPageAccept();
// Completes the current response, then waits up to timeoutMs (negative: no
// limit) for the FastCGI listener or a registered socket. 0: time-out;
// negative: error; 1: the listener is ready; n > 1: socket n - 1 has input.
int zPagePoll(int timeoutMs);
// Completes the current response and marks the process idle.
void zPageFinish();
// How many requests the process has accepted: while one is served, its
// own number (0 before the first).
unsigned long zPageRequestNumber();
// Asks the process to end: at once when idle, after the current request when busy.
void zPageTerminate();
// Makes a wait in zPageAccept give up (return 0) when a signal interrupts it;
// for a signal handler (it only sets the FastCGI kit's flag).
void zPageStopAccept();
// Registers a socket for zPagePoll (at most five). Returns 1 when it is watched
// (also when it already was), 0 when it is not (descriptor 0 or a full set; a
// full set is logged).
int zPageAddPoll(int fd);
// Removes a registered socket; the others stay in order.
void zPageDelPoll(int fd);
// Logs the request input table.
void zPageDumpData();
// True when descriptor 0 is a listening socket: the process is a FastCGI
// responder that a web server or a supervisor started, not a command run
// by hand.
bool zPageIsResponder();

// ---------------------------------------------------------------------------
// Request input table and accessors
// ---------------------------------------------------------------------------

// One decoded input variable. Sizes of decoded entries count the terminating
// NUL; entries added by zPageChgInpStr do not.
struct ZpageInpVar {
    char* name;
    char* value;
    uint32_t nameSize;
    uint32_t valueSize;
    uint32_t lines;        // 1 + number of line feeds in the value
    uint32_t entryIndex;
    uint32_t nameOffset;   // offsets into the input string area
    uint32_t valueOffset;
};

// Largest request body accepted (CONTENT_LENGTH). A larger length (413) or a
// malformed one (400), and a body that ends before its length, answer the
// request with an error response (zPageErrorResponse); nothing is decoded.
constexpr size_t ZPAGE_MAX_CONTENT = 1024 * 1024;

// A CONTENT_LENGTH read strictly: decimal digits only (leading zeros and
// all, however many).  0 when it is a length of at most limit (in *len; null
// or empty text: no body, 0), else the status that refuses the request: 413
// for a larger length, however large, 400 for anything that is not a length
// (a sign, a blank, a hexadecimal form).
int zPageContentLength(const char* text, size_t limit, size_t* len);

// The raw input of the request: query string, "&", body.
const char* zPageGetInput();
// Decodes text (null: the current request's input) into the input table.
// click, when given, receives the image-click x and y (-1 when none).
const char* zPageGetParsedInput(const char* text, int* click);
const char* zPageGetInpStr(const char* name);
const char* zPageGetStr(const char* name, int sub);
int zPageGetInt(const char* name, int sub);
int zPageGetHex(const char* name, int sub);
double zPageGetDbl(const char* name, int sub);
const char* zPageGetStrX(const char* name, int n, const int* subs);
int zPageGetIntX(const char* name, int n, const int* subs);
int zPageGetHexX(const char* name, int n, const int* subs);
double zPageGetDblX(const char* name, int n, const int* subs);
// Null-terminated list of (name, destination) pairs, destination by the name's
// first letter: H int (hex), I int, D double, else text of at most
// ZPAGE_VALUE_BUF bytes with its NUL. Returns 1.
constexpr size_t ZPAGE_VALUE_BUF = 256;
int zPageGetValues(char* result, int sub, ...);
ZpageInpVar* zPageFindDataTable(const char* name, int sub);
ZpageInpVar* zPageFindData(const char* name, int n, const int* subs);
// Sets an input variable: null when the value was written in place, else value.
const char* zPageChgInpStr(const char* name, const char* value);
// Cookie value into dest (at most destSize - 1 bytes). 1 found, 0 not (also
// when the value does not fit; dest is then empty).
int zPageGetCookie(const char* name, char* dest, size_t destSize);
// The request's CGI variables for a HubTX host program, "&"-joined. With dest,
// it is also copied there when it fits destSize (else null is returned).
const char* zPageGetHubTXEnv(char* dest = nullptr, size_t destSize = 0);
// Name of field n of the template's fromweb (else main) table into dest.
// Returns dest, or null for n out of range or a name that does not fit.
char* zPageGetOrd(const ZpageTemplate* ft, int n, char* dest, size_t destSize, int* len, int* count);
void zPageUnqRand(int n);
int zPageGetRand();

// ---------------------------------------------------------------------------
// Form input to screen data
// ---------------------------------------------------------------------------

// Writes the posted fields into the screen record (dest, else the template's
// own record). Returns the record length, or -1 without a field table.
int zPageGetMcsData(char* dest, ZpageTemplate* ft);

// ---------------------------------------------------------------------------
// Output variable table and constants
// ---------------------------------------------------------------------------

int zPageChgFld(const char* name, const char* value, int maxLen);
int zPagePutStr(const char* name, const char* value);
int zPagePutFld(const char* name, const char* value, int length);
int zPagePutInt(const char* name, int32_t value);
int zPagePutHex(const char* name, uint32_t value);
int zPagePutChr(const char* name, char value);
int zPagePutDbl(const char* name, double value, int width, int decimals);
int zPagePutSid(const char* value);
// Groups of name and value(s), ended by a null name; the kind comes from the
// name's first letter: F (string, int length), D (double, int width, int
// decimals flag), H (unsigned), I (int), else a string. A null string ends
// the call with 0.
int zPagePutValues(char* buffer, ...);
// Constants survive zPagePutClear when added before the first put.
int zPageConsInt(const char* name, int32_t value);
int zPageConsStr(const char* name, const char* value);
void zPagePutClear();
void zPageFreeFlds();
void zPageSetSubscripts(int n, const int32_t* subs);
int zPageSidUsed();
void zPageSaveMcsData(const char* data, int length);
void zPageSaveHdrData(const char* data, int length);

// ---------------------------------------------------------------------------
// Response headers, cookies and output buffering
// ---------------------------------------------------------------------------

int zPagePutHeader(const char* line);
// Writes the status line of the response ("Status: 404 Not Found"); the web
// server answers with that status instead of 200. Call it before the page
// (whose send ends the header lines); it may stand before or after the
// content-type lines and cookies. 0 for a code that is not three digits.
int zPagePutStatus(int code);
// Answers the request with a complete error response: the status line, the
// content-type lines, a blank line and a short page showing text (HTML,
// written as it is: the caller's own words, never request data).
// Logged. Anything else written for this request is dropped, so the response
// stays well formed; zPageRequestRefused tells the caller not to act on it.
void zPageErrorResponse(int code, const char* text);
// The status of the error response that answered the current request, or 0.
int zPageRequestRefused();
int zPagePutCookie(const char* name, const char* value, int32_t seconds, const char* domain);
void zPageBinarySetup();
int zPageBinaryOk();

// ---------------------------------------------------------------------------
// Template renderer
// ---------------------------------------------------------------------------

// A transaction-table row: 19 words, [0] code, [2] link prefix, [3] URL.
typedef const char* const* ZpageTranRow;

// Sends the response for a loaded template. data, when given, is the screen
// record for this send (the caller has set ft->dataLength). Returns 1.
int zPageSendPreloadedTemplate(ZpageTemplate* ft, ZpageTranRow row, char* data);
// Loads and sends a template by name. 0 when it cannot be loaded.
int zPageSendTemplate(const char* name, ZpageTranRow row);
// Transaction tables for transaction links: arrays of rows ended by a row
// whose first word is null (either may be null).
void zPageSetTranTab(const ZpageTranRow* local, const ZpageTranRow* remote);

#endif
