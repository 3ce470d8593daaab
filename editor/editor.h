// The configuration editor: a FastCGI responder that shows the gateway's
// configuration file as an HTML form and rewrites the file on request.
//
// Every request is one page: HandleRequest reads the post (up to
// kMaxPostBytes) and DispatchRequest writes the page that the field
// "nextaction" chooses (the form, a save followed by the form, or an error
// text), each part as it is made.  Nothing is kept between requests but the
// configuration path.
#ifndef ZEDITOR_EDITOR_H
#define ZEDITOR_EDITOR_H

#include <cstddef>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

class CZwConfigParser;

// The largest post the editor reads, in bytes.  The shipped nginx server
// block sets the same number (client_max_body_size of the editor's location),
// so that what nginx lets through the editor takes.  The form of a file of
// 20,000 LOCAPs and 20,000 transactions posts about 6.5 MB.
const size_t kMaxPostBytes = 8 * 1024 * 1024;

// Posted fields by name, plus "ConfigFile" and "ScriptName" set by the program.
typedef std::map<std::string, std::string> RequestMap;

// What the editor needs to know about the request besides its body: the CGI
// parameters that decide whether a save is allowed, and who asked.
struct RequestInfo {
    std::string method;      // REQUEST_METHOD
    std::string scheme;      // REQUEST_SCHEME, else "https" when HTTPS is "on", else "http"
    std::string host;        // HTTP_HOST (a stock nginx passes it without the port)
    std::string serverPort;  // SERVER_PORT
    std::string origin;      // HTTP_ORIGIN
    std::string referer;     // HTTP_REFERER
    std::string remoteAddr;  // REMOTE_ADDR
    std::string remoteUser;  // REMOTE_USER
    std::string bodyProblem; // why the body was not read whole (ParseRequest), else empty
};

// ---- Request handling (request.cpp) ----

// Fills map from a form body "name=value&...": names and values of at most
// 4095 characters, "+" and "%hh" decoded in values, the first value of a name
// kept.  A longer field does not end the form: a value is kept cut, a name
// is left out with its value, and problem (when given) says which field it
// was, so that a save is refused instead of losing what follows.
void ParseRequest(std::istream& in, std::ostream& out, std::ostream& err, RequestMap& map,
                  std::string* problem = nullptr);

// The HTTP status of a page: a refusal or a failure is no success.
const int kHttpOk = 200;
const int kHttpBadRequest = 400;     // a save refused for what it posts, an unknown action
const int kHttpForbidden = 403;      // a save refused for who asks (method, site)
const int kHttpTooLarge = 413;       // a post larger than kMaxPostBytes
const int kHttpServerError = 500;    // a save the file did not take, no configuration path set

// Writes the page for the map's "nextaction", its head (with the status)
// once the status is known and then the body, and returns the status.  A save is made only for a POST whose Origin or Referer, when
// given, names the editor's own scheme, host and port (a URL or host without
// a port: its scheme's default).  A save that is refused or fails answers
// with its reason and writes it, with the time and the requester, to err
// (the request's error stream, which the web server logs); the form then
// shows what was posted, so that no edit is lost, except for a request that
// is not the editor's own, which gets the form as the file holds it.
int DispatchRequest(std::istream& in, std::ostream& out, std::ostream& err, RequestMap& map,
                    const RequestInfo& request);

// Reads the file named by "ConfigFile" into parser (reset first).  True when
// the file was read.
bool ReadConfigFile(const RequestMap& map, CZwConfigParser& parser);

// One whole response: page head, body and tail.  confPath empty gives the
// "not set" error page.  A post larger than kMaxPostBytes (by CONTENT_LENGTH,
// or by what the input holds) is read no further than the bound and answered
// with 413 and a page that names the bound and how to raise it; a post that
// did not arrive whole (a CONTENT_LENGTH that is not digits, a body of
// another length than it says, a body whose input went bad, as the program's
// request input does when the connection breaks off) with 400 and the
// reason.  Neither is saved, nor shown as a form.  params is the request's
// CGI parameter list
// (NAME=value, null-terminated); SCRIPT_NAME is taken from it, else from the
// process environment.
void HandleRequest(const char* const* params, std::istream& in, std::ostream& out,
                   std::ostream& err, const std::string& confPath);

// The page that answers a post larger than kMaxPostBytes, as HandleRequest
// writes it after the HTTP head.  The build writes it to a file too, which
// nginx gives when it refuses such a post before the editor sees it.
void WriteTooLargePage(std::ostream& out);

// A table of rows as the form posts it: what one row is (for reasons), the
// field that holds the row count, the field whose presence makes a row one
// the request holds, and the hidden field that carries the key of the entry
// the row was drawn from (empty for a new row), and the field whose presence
// has a save leave the row out (null for a table without one).  Row fields
// are the name followed by the row index.
struct RowFields {
    const char* what;
    const char* count;
    const char* posted;
    const char* key;
    const char* deleted;
};
extern const RowFields kLocapRows, kTransactionRows, kAppGroupRows;

// The decimal that text begins with, as the C library reads it; 0 when none.
long long LooseNumber(const std::string& text);

// The rows of the table that the request holds: the indexes below the posted
// count whose row field was posted, ascending.  A count adds no row by
// itself; none when the count is not posted.
std::vector<int> PostedRows(const RequestMap& map, const RowFields& table);

// The configuration path: ZATWEBCONFPATHTEST when set and not empty, else
// ZATWEBCONFPATH, else empty.
std::string ConfigPathFromEnvironment();

// "&", "<", ">" and '"' as entities.
std::string HtmlEscape(const std::string& text);

// ---- The form (form.cpp) ----

void ShowInputElement(std::ostream& out, int indent, const std::string& type,
                      const std::string& name, int size, const std::string& value,
                      const std::string& extra, int maxlength);
void ShowInputElement(std::ostream& out, int indent, const std::string& type,
                      const std::string& name, int size, int value, const std::string& extra,
                      int maxlength);
void ShowTextInputElement(std::ostream& out, int indent, const std::string& name, int size,
                          const std::string& value, int maxlength);
void ShowTextInputElementInRow(std::ostream& out, int indent, const std::string& label,
                               const std::string& name, int size, const std::string& value,
                               int maxlength);
void ShowSelectInputElementInRow(std::ostream& out, int indent, const std::string& label,
                                 const std::string& name, int selected,
                                 const char* const* options, int count);
void ShowRadioButtonInputElement(std::ostream& out, int indent, const std::string& name,
                                 int value, bool checked);

// The configuration form; false (after the error text) when the file cannot
// be read.
bool ShowConfigEditForm(std::istream& in, std::ostream& out, std::ostream& err,
                        const RequestMap& map);
// The configuration form showing the posted fields instead of the file's:
// of each table every row the request holds (PostedRows), numbered from 0 in
// their order.  It shows each field the request posted, and only those, so
// that the form posts back what was posted (with the user's edits): a field
// a request leaves out, which a save fills from the file (a key, a column
// the form shows but a save keeps unless posted, a table's count), stays
// left out.  A row a save leaves out whatever its other fields say (posted
// with every column empty, or with its delete field) is shown as one line
// that says so and posts it again as left out.  So the page follows the
// size of the post.
void ShowPostedForm(std::ostream& out, const RequestMap& map);

// ---- The writer (writer.cpp) ----

// Rewrites "ConfigFile" from the posted fields, keeping every element and
// attribute of the old file that the form does not edit and the file's
// byte-order mark and XML declaration, through a temporary file renamed over
// the old one; then stamps the working directory's session table (when one
// exists) with the new file's modification time.  False, with the old file
// untouched, when a field is missing, a value is one the gateway would not
// use, the file in place does not read (its settings could not be kept) or a
// write fails; whyNot (when given) then says why, else it is emptied, and
// requestAtFault (when given) whether the request was refused (a field or
// value) rather than the file.  A request without LogLevel keeps the old
// file's.
bool WriteConfigFile(const RequestMap& map, std::string* whyNot = nullptr, bool* requestAtFault = nullptr);

#endif
