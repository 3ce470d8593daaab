// The editor's request side: the posted form, the dispatch on "nextaction",
// the page frame and the reading of the configuration file.
#include "editor/editor.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <istream>
#include <ostream>

#include "ZbParserIntegrator.h"
#include "ZwConfigParser.h"
#include "ZwEscape.h"

namespace {

const size_t kMaxField = 4095;

int hexDigit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%hh" becomes the byte it gives; a "%" without two hexadecimal digits
// after it stays as it is.
std::string percentDecoded(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() && hexDigit(raw[i + 1]) >= 0 && hexDigit(raw[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(raw[i + 1]) * 16 + hexDigit(raw[i + 2]));
            i += 2;
        } else {
            out += raw[i];
        }
    }
    return out;
}

// Reads up to stop or the end of the input, keeping at most limit + 1
// characters so that an overlong field shows.  True when stop ended it.
bool readField(std::istream& in, char stop, std::string& field) {
    field.clear();
    int c;
    while ((c = in.get()) != std::char_traits<char>::eof()) {
        if (c == stop) return true;
        field += static_cast<char>(c);
        if (field.size() > kMaxField) return false;
    }
    return false;
}

// The host of an Origin or Referer ("scheme://host[:port]/..."), empty when
// the text has no authority.
std::string authority(const std::string& url) {
    size_t start = url.find("://");
    if (start == std::string::npos) return std::string();
    start += 3;
    size_t end = url.find_first_of("/?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool sameHost(const std::string& url, const std::string& host) {
    std::string a = authority(url);
    return !a.empty() && a.size() == host.size() && strcasecmp(a.c_str(), host.c_str()) == 0;
}

// A save changes what every gateway worker does: only a POST, and when the
// browser names the page it came from, only from the editor's own site.
bool writeAllowed(const RequestInfo& r) {
    if (strcasecmp(r.method.c_str(), "POST") != 0) return false;
    if (!r.origin.empty()) return sameHost(r.origin, r.host);
    if (!r.referer.empty()) return sameHost(r.referer, r.host);
    return true;
}

std::string param(const char* const* params, const char* name) {
    size_t n = strlen(name);
    for (const char* const* p = params; p && *p; ++p)
        if (strncmp(*p, name, n) == 0 && (*p)[n] == '=') return std::string(*p + n + 1);
    return std::string();
}

}  // namespace

std::string HtmlEscape(const std::string& text) { return MarkupEscaped(text); }

void ParseRequest(std::istream& in, std::ostream&, std::ostream&, RequestMap& map) {
    map.clear();
    std::string name, value;
    while (in.good()) {
        // A name without "=" after it, or an overlong one, ends the form.
        if (!readField(in, '=', name)) break;
        bool more = readField(in, '&', value);
        bool cut = value.size() > kMaxField;
        if (cut) value.resize(kMaxField);
        map.emplace(name, percentDecoded(value));
        if (!more || cut) break;
    }
}

bool ReadConfigFile(const RequestMap& map, CZwConfigParser& parser) {
    auto it = map.find("ConfigFile");
    if (it == map.end()) return false;
    parser.Reset();
    CZbParserIntegrator reader(&parser);
    return reader.OpenFile(it->second, true, true) == 0;
}

void DispatchRequest(std::istream& in, std::ostream& out, std::ostream& err, RequestMap& map,
                     const RequestInfo& request) {
    auto it = map.find("nextaction");
    std::string action = it == map.end() ? std::string("read_file") : it->second;
    if (action == "read_file") {
        ShowConfigEditForm(in, out, err, map);
    } else if (action == "write_file") {
        if (writeAllowed(request) && WriteConfigFile(map))
            ShowConfigEditForm(in, out, err, map);
        else
            out << "<br>zwconfig: Error: Can't save config file!<br>";
    } else {
        out << "<h2>zatconfig: error dispatch request, unknown action [" << HtmlEscape(action)
            << "]</h2>\n";
    }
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
    out << "Content-type: text/html\r\n"
        << "Cache-Control: no-cache\r\n"
        << "\r\n"
        << "<html>\n"
        << "<head><title>Zatweb Configuration Display</title></head>\n"
        << "<body>\n";
    if (confPath.empty()) {
        out << "zatconfig: Error: path to the zatweb config file"
            << " is not set in the web server configuration!";
    } else {
        RequestMap map;
        ParseRequest(in, out, err, map);
        map["ConfigFile"] = confPath;
        map["ScriptName"] = script;
        RequestInfo request;
        request.method = param(params, "REQUEST_METHOD");
        request.host = param(params, "HTTP_HOST");
        request.origin = param(params, "HTTP_ORIGIN");
        request.referer = param(params, "HTTP_REFERER");
        DispatchRequest(in, out, err, map, request);
    }
    out << "</body>\n"
        << "</html>\n";
    out.flush();
}
