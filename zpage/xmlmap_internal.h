// Pieces shared by the record mapping and the tree writers.
#ifndef ZAT_ZPAGE_XMLMAP_INTERNAL_H
#define ZAT_ZPAGE_XMLMAP_INTERNAL_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "zpage/xml.h"

namespace xmlmap {

// Deepest nesting of groups (record to text) and of elements (text to
// record) that the mapping follows; deeper ones are logged and left out.
enum { kMaxDepth = 200 };

// Where written text goes: a stream, a bounded buffer, or both.
class Sink {
public:
    Sink(FILE* fd, char* buf, int buflen);
    void put(const char* s, size_t n);
    void put(const std::string& s) { put(s.data(), s.size()); }
    // One formatted piece; longer than the work area it is refused.
    void print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    int written() const { return written_; }

private:
    FILE* fd_;
    char* buf_;
    int buflen_;
    int pos_ = 0;
    int written_ = 0;
};

// Records and trees hold ISO-8859-1 text. Both escapes write it as ASCII,
// a byte from 0x80 on as the character of that number ("&#233;", "\u00e9"),
// which every reader takes for what the byte stands for, whatever encoding
// it assumes; the XML reader and JsonParse turn it back into the byte.

// Text escaped for XML (quotes too when inAttr); control characters dropped.
std::string xmlEscape(const char* s, size_t n, bool inAttr);
// Text escaped for a JSON string.
std::string jsonEscape(const char* s, size_t n);

// The tree writers, into a sink.
void writeXmlTree(XmlRef tree, Sink& out);
void writeJsonTree(XmlRef tree, Sink& out);
// The members of the tree's top-level elements, as those of an object that
// the caller opens and closes; whether there were any.
bool writeJsonMembers(XmlRef tree, Sink& out);

}  // namespace xmlmap

#endif
