// The editor's request side: the posted form, the dispatch on "nextaction",
// the page frame and the reading of the configuration file.
#include "editor/editor.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <streambuf>

#include "ZbParserIntegrator.h"
#include "ZwConfigParser.h"
#include "ZwEscape.h"
#include "zpage/zpage.h"

namespace {

const size_t kMaxField = 4095;

int hexDigit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A value as a browser sends it: "+" is a blank (a plus arrives as "%2B"),
// "%hh" the byte it gives; a "%" without two hexadecimal digits after it
// stays as it is.
std::string formDecoded(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
            out += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size() && hexDigit(raw[i + 1]) >= 0 && hexDigit(raw[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(raw[i + 1]) * 16 + hexDigit(raw[i + 2]));
            i += 2;
        } else {
            out += raw[i];
        }
    }
    return out;
}

// Reads up to stop or the end of the input, keeping the first kMaxField
// characters and reading past the rest (cut tells whether there was a
// rest).  True when stop ended it.
bool readField(std::istream& in, char stop, std::string& field, bool& cut) {
    field.clear();
    cut = false;
    int c;
    while ((c = in.get()) != std::char_traits<char>::eof()) {
        if (c == stop) return true;
        if (field.size() < kMaxField)
            field += static_cast<char>(c);
        else
            cut = true;
    }
    return false;
}

// The "host[:port]" of an Origin or Referer ("scheme://[user@]host[:port]/..."),
// empty when the text has no authority.
std::string authority(const std::string& url) {
    size_t start = url.find("://");
    if (start == std::string::npos) return std::string();
    start += 3;
    size_t end = url.find_first_of("/?#", start);
    std::string a = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = a.rfind('@');
    return at == std::string::npos ? a : a.substr(at + 1);
}

struct HostPort {
    std::string host, port;   // port empty when none is given
};

// "host", "host:port", "[v6]" or "[v6]:port".
HostPort splitHostPort(const std::string& a) {
    HostPort hp;
    size_t colon = a.rfind(':');
    size_t bracket = a.rfind(']');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
        hp.host = a;
    } else {
        hp.host = a.substr(0, colon);
        hp.port = a.substr(colon + 1);
    }
    return hp;
}

// The port a URL of the scheme stands for when it names none.
std::string defaultPort(const std::string& scheme) {
    if (strcasecmp(scheme.c_str(), "http") == 0) return "80";
    if (strcasecmp(scheme.c_str(), "https") == 0) return "443";
    return std::string();
}

// Why a page at url is not the editor's own site; empty when it is.  Scheme,
// host name and port must be the editor's: its port is that of HTTP_HOST,
// else SERVER_PORT (a stock nginx passes HTTP_HOST without the port), and a
// side that names no port means its scheme's default, as browsers leave
// the port out of Origin for 80 and 443.
std::string otherSite(const std::string& what, const std::string& url, const RequestInfo& r) {
    std::string a = authority(url);
    if (a.empty()) return what + " \"" + url + "\" names no site";
    if (r.host.empty()) return "the request names no host to compare the " + what + " with";
    std::string scheme = url.substr(0, url.find("://"));
    HostPort page = splitHostPort(a), self = splitHostPort(r.host);
    if (strcasecmp(scheme.c_str(), r.scheme.c_str()) != 0)
        return what + " \"" + url + "\" is another scheme than " + r.scheme;
    if (page.host.empty() || strcasecmp(page.host.c_str(), self.host.c_str()) != 0)
        return what + " \"" + url + "\" is another site than " + r.host;
    std::string pagePort = page.port.empty() ? defaultPort(scheme) : page.port;
    std::string port = !self.port.empty() ? self.port : !r.serverPort.empty() ? r.serverPort : defaultPort(r.scheme);
    if (pagePort != port) return what + " \"" + url + "\" is another port than " + port;
    return std::string();
}

// Why a save is not allowed; empty when it is.  A save changes what every
// gateway worker does: only a POST, and when the browser names the page it
// came from, only from the editor's own site.
std::string saveRefusal(const RequestInfo& r) {
    if (strcasecmp(r.method.c_str(), "POST") != 0) return "the request is not a POST";
    if (!r.origin.empty()) return otherSite("Origin", r.origin, r);
    if (!r.referer.empty()) return otherSite("Referer", r.referer, r);
    return std::string();
}

// Control characters from outside never reach the log as they are.
std::string printable(std::string s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return s;
}

// The editor keeps no log file of its own: a save that is refused or fails
// is written to the request's error stream, which the web server puts into
// its error log (a spawner sends the process's own standard error nowhere).
void logRefusedSave(std::ostream& err, const RequestInfo& r, const std::string& file, const std::string& why) {
    char stamp[32] = "";
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm)) strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::string who = r.remoteAddr.empty() ? "an unknown address" : r.remoteAddr;
    if (!r.remoteUser.empty()) who = r.remoteUser + " at " + who;
    // One write: the web server logs every piece of the error stream it gets as a line of its own.
    err << std::string(stamp) + " zatwebconfig[" + std::to_string(getpid()) + "]: " + printable(file) +
               " not saved (request from " + printable(who) + "): " + printable(why) + "\n";
    err.flush();
}

const char* statusText(int status) {
    switch (status) {
    case kHttpBadRequest: return "Bad Request";
    case kHttpForbidden: return "Forbidden";
    case kHttpTooLarge: return "Request Entity Too Large";
    case kHttpServerError: return "Internal Server Error";
    default: return "OK";
    }
}

std::string param(const char* const* params, const char* name) {
    size_t n = strlen(name);
    for (const char* const* p = params; p && *p; ++p)
        if (strncmp(*p, name, n) == 0 && (*p)[n] == '=') return std::string(*p + n + 1);
    return std::string();
}

const char kSaveError[] = "<br>zwconfig: Error: Can't save config file!<br>\n";

// The page's HTML up to its body.
void pageTop(std::ostream& out) {
    out << "<!DOCTYPE html>\n"
        << "<html lang=\"en\">\n"
        << "<head>\n"
        << "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\">\n"
        << "<title>Zatweb Configuration Display</title>\n"
        << "<style>\n"
        << "h1 { color: teal; font-size: 1.5em; }\n"
        << "label, b { color: blue; }\n"
        << ".file { color: #808080; font-size: smaller; }\n"
        << ".file b { color: inherit; }\n"
        << "</style>\n"
        << "</head>\n"
        << "<body>\n";
}

// The page up to its body, once the status is known.  A refusal or a failure
// says so in its status too, for scripts and monitors that do not read the
// page.  The body is written after it as it is made, so that the editor never
// holds a whole page, however many rows the form has.
void pageHead(std::ostream& out, int status) {
    if (status != kHttpOk) out << "Status: " << status << " " << statusText(status) << "\r\n";
    // The page and the file hold the same single-byte characters: what the
    // file holds is shown as it is and comes back unchanged on a save.
    out << "Content-type: text/html; charset=ISO-8859-1\r\n"
        << "Cache-Control: no-cache\r\n"
        << "\r\n";
    pageTop(out);
}

void pageTail(std::ostream& out) {
    out << "</body>\n"
        << "</html>\n";
}

std::string tooLargeReason() {
    return "the post is larger than the " + std::to_string(kMaxPostBytes) + " bytes the editor reads";
}

// The answer to a post past the bound: why, and how to raise the bound.  It is
// also the page nginx gives when it refuses such a post (WriteTooLargePage).
void tooLargeBody(std::ostream& out) {
    out << kSaveError << tooLargeReason() << "<br>\n"
        << "To save a larger configuration, raise this bound, the same number in both places of the "
           "source: client_max_body_size of the location = /zatwebconfig in deploy/nginx-zatweb.conf, "
           "and kMaxPostBytes in editor/editor.h. Then build and install again (the install writes "
           "nginx/nginx-zatweb.conf) and reload nginx.<br>\n";
}

// The request body up to a bound: it hands out at most that many bytes of
// the stream under it, and then looks whether the stream had more.
class BoundedInput : public std::streambuf {
public:
    BoundedInput(std::streambuf* from, size_t bound) : from_(from), bound_(bound), left_(bound) {}

    // Whether the stream holds more than the bound (known once the bound is read).
    bool Exceeded() const { return exceeded_; }
    // How many bytes it took from the stream under it.
    size_t Taken() const { return bound_ - left_; }

protected:
    int_type underflow() override {
        if (!from_) return traits_type::eof();
        if (left_ == 0) {
            if (!checked_) {
                checked_ = true;
                exceeded_ = !traits_type::eq_int_type(from_->sgetc(), traits_type::eof());
            }
            return traits_type::eof();
        }
        std::streamsize n = from_->sgetn(buf_, static_cast<std::streamsize>(std::min(left_, sizeof buf_)));
        if (n <= 0) return traits_type::eof();
        left_ -= static_cast<size_t>(n);
        setg(buf_, buf_, buf_ + n);
        return traits_type::to_int_type(*gptr());
    }

private:
    std::streambuf* from_;
    size_t bound_, left_;
    bool checked_ = false, exceeded_ = false;
    char buf_[16384];
};

}  // namespace

std::string HtmlEscape(const std::string& text) { return MarkupEscaped(text); }

const RowFields kLocapRows = {"LOCAP", "LocapCount", "LocapName", "LocapKey", "LocapDelete"};
const RowFields kTransactionRows = {"transaction", "TransactionCount", "TransactionName", "TransactionKey",
                                    "TransactionDelete"};
const RowFields kAppGroupRows = {"application group", "AppGroupCount", "AppGroupUrl", "AppGroupKey", nullptr};

long long LooseNumber(const std::string& text) { return strtoll(text.c_str(), nullptr, 10); }

std::vector<int> PostedRows(const RequestMap& map, const RowFields& table) {
    std::vector<int> rows;
    auto countField = map.find(table.count);
    if (countField == map.end()) return rows;
    long long count = LooseNumber(countField->second);
    // The rows are found from the posted names, so a huge count costs nothing.
    size_t n = strlen(table.posted);
    for (auto it = map.lower_bound(table.posted); it != map.end() && it->first.compare(0, n, table.posted) == 0; ++it) {
        std::string digits = it->first.substr(n);
        if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits[0] == '0') ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        int i = atoi(digits.c_str());
        if (i < count) rows.push_back(i);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

void ParseRequest(std::istream& in, std::ostream&, std::ostream&, RequestMap& map, std::string* problem) {
    map.clear();
    if (problem) problem->clear();
    std::string name, value;
    bool nameCut, valueCut;
    while (in.good()) {
        // A name without "=" after it ends the form.
        bool named = readField(in, '=', name, nameCut);
        bool more = named && readField(in, '&', value, valueCut);
        if (problem && problem->empty() && (nameCut || (named && valueCut)))
            *problem = nameCut ? "a field name is longer than the " + std::to_string(kMaxField) +
                                     " characters the editor reads"
                               : "the value of " + name.substr(0, 60) + " is longer than the " +
                                     std::to_string(kMaxField) + " characters the editor reads";
        if (!named) break;
        if (!nameCut) map.emplace(name, formDecoded(value));
        if (!more) break;
    }
}

bool ReadConfigFile(const RequestMap& map, CZwConfigParser& parser) {
    auto it = map.find("ConfigFile");
    if (it == map.end()) return false;
    parser.Reset();
    CZbParserIntegrator reader(&parser);
    return reader.OpenFile(it->second, true, true) == 0;
}

int DispatchRequest(std::istream& in, std::ostream& out, std::ostream& err, RequestMap& map,
                    const RequestInfo& request) {
    auto it = map.find("nextaction");
    std::string action = it == map.end() ? std::string("read_file") : it->second;
    if (action == "read_file") {
        pageHead(out, kHttpOk);
        ShowConfigEditForm(in, out, err, map);
        return kHttpOk;
    }
    if (action != "write_file") {
        pageHead(out, kHttpBadRequest);
        out << "<h1>zatconfig: error dispatch request, unknown action [" << HtmlEscape(action) << "]</h1>\n";
        return kHttpBadRequest;
    }
    std::string why = saveRefusal(request);
    bool ours = why.empty();
    bool requestAtFault = true;
    if (ours) why = request.bodyProblem;
    if (why.empty()) WriteConfigFile(map, &why, &requestAtFault);
    if (why.empty()) {
        pageHead(out, kHttpOk);
        out << "<br>zwconfig: Config file saved.<br>\n";
        ShowConfigEditForm(in, out, err, map);
        return kHttpOk;
    }
    auto file = map.find("ConfigFile");
    logRefusedSave(err, request, file == map.end() ? std::string() : file->second, why);
    int status = !ours ? kHttpForbidden : requestAtFault ? kHttpBadRequest : kHttpServerError;
    pageHead(out, status);
    out << kSaveError << HtmlEscape(why) << "<br>\n";
    // The user's edits come back to be put right; what another site
    // posted is never offered for saving.
    if (ours)
        ShowPostedForm(out, map);
    else
        ShowConfigEditForm(in, out, err, map);
    return status;
}

std::string ConfigPathFromEnvironment() {
    const char* test = getenv("ZATWEBCONFPATHTEST");
    if (test && *test) return test;
    const char* path = getenv("ZATWEBCONFPATH");
    return path ? path : "";
}

void HandleRequest(const char* const* params, std::istream& in, std::ostream& out,
                   std::ostream& err, const std::string& confPath) {
    std::string script = param(params, "SCRIPT_NAME");
    if (script.empty()) {
        const char* env = getenv("SCRIPT_NAME");
        if (env) script = env;
    }
    if (confPath.empty()) {
        // The editor's own setting is missing: no request can be served.
        pageHead(out, kHttpServerError);
        out << "zatconfig: Error: path to the zatweb config file"
            << " is not set in the web server configuration!";
    } else {
        RequestMap map;
        RequestInfo request;
        request.method = param(params, "REQUEST_METHOD");
        request.scheme = param(params, "REQUEST_SCHEME");
        if (request.scheme.empty())
            request.scheme = strcasecmp(param(params, "HTTPS").c_str(), "on") == 0 ? "https" : "http";
        request.host = param(params, "HTTP_HOST");
        request.serverPort = param(params, "SERVER_PORT");
        request.origin = param(params, "HTTP_ORIGIN");
        request.referer = param(params, "HTTP_REFERER");
        request.remoteAddr = param(params, "REMOTE_ADDR");
        request.remoteUser = param(params, "REMOTE_USER");
        // A post is taken whole or not at all: its length, when the web
        // server gives one, is digits and no more than the bound (a larger
        // one is not read), the body is read up to the bound and no further,
        // and it must end as the web server ends a body, after as many bytes
        // as its length says.  A body that broke off (the browser went away
        // mid-post) is refused as what it is, part of a form.
        const std::string lengthText = param(params, "CONTENT_LENGTH");
        size_t length = 0;
        int refusal = zPageContentLength(lengthText.c_str(), kMaxPostBytes, &length);
        std::string why;
        if (refusal == kHttpBadRequest) {
            why = "the post's length \"" + lengthText.substr(0, 40) + "\" is not a number of bytes";
        } else if (refusal == 0) {
            BoundedInput bounded(in.rdbuf(), kMaxPostBytes);
            std::istream body(&bounded);
            ParseRequest(body, out, err, map, &request.bodyProblem);
            body.ignore(std::numeric_limits<std::streamsize>::max());
            const std::string taken = std::to_string(bounded.Taken());
            if (bounded.Exceeded()) {
                refusal = kHttpTooLarge;
            } else if (body.bad()) {
                refusal = kHttpBadRequest;
                why = "the post broke off after " + taken + " bytes";
            } else if (!lengthText.empty() && bounded.Taken() != length) {
                refusal = kHttpBadRequest;
                why = "the post holds " + taken + " bytes, not the " + lengthText + " bytes its length says";
            }
        }
        map["ConfigFile"] = confPath;
        map["ScriptName"] = script;
        if (refusal == kHttpTooLarge) {
            logRefusedSave(err, request, confPath, tooLargeReason());
            pageHead(out, kHttpTooLarge);
            tooLargeBody(out);
        } else if (refusal != 0) {
            // What arrived is not the form that was sent: nothing of it is
            // offered for saving.
            logRefusedSave(err, request, confPath, why);
            pageHead(out, refusal);
            out << kSaveError << HtmlEscape(why) << "<br>\n";
        } else {
            DispatchRequest(in, out, err, map, request);
        }
    }
    pageTail(out);
    out.flush();
}

void WriteTooLargePage(std::ostream& out) {
    pageTop(out);
    tooLargeBody(out);
    pageTail(out);
}
