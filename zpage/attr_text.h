// Attribute values of HTML tags as a browser reads them: where a value ends,
// what its character references stand for, and how the browser posts a name.
// The secrets of a page are decided by this reading, whichever part of the
// engine looks at an input's TYPE or NAME.
#ifndef ZPAGE_ATTR_TEXT_H
#define ZPAGE_ATTR_TEXT_H

#include <cstddef>
#include <string>

// The blanks that separate a tag's name and attributes.
inline bool zpageHtmlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// The value of an attribute that begins at p (after "=" and the blanks after
// it), before end: quoted with either quote up to the same quote, else up to
// a blank or ">". rest is past the value and its closing quote.
struct ZpageAttrValue {
    const char* text;
    size_t len;
    const char* rest;
};
ZpageAttrValue zpageAttrValueAt(const char* p, const char* end);

// The character sets a browser reads a page in and a form posts in:
// windows-1252, as a browser reads a page served as ISO-8859-1 (the pages'
// own set), or UTF-8, in which a browser reads a page that a HubTX host
// sends with a Content-type of its own saying so, or that begins with a
// byte order mark, and in which a form posts that says so (accept-charset).
enum class ZpageCharset { Windows1252, Utf8 };

// The n bytes of an attribute value at text as a browser reads them there:
// its line breaks (CR LF, a lone CR) as LF, then its bytes in the set page
// (in UTF-8, a byte that begins no sequence or a broken sequence stands for
// U+FFFD) and its character references: "&#" with decimal digits or "&#x"
// with hexadecimal ones, the ";" optional (the first character that is no
// digit ends the reference; 0, a surrogate or a number past U+10FFFF stands
// for U+FFFD, 128 to 159 for the windows-1252 characters of those bytes),
// and the named references of HTML, the longest name first (a name without
// its ";" only where a browser takes it so). Others are left as written.
// U+0000 reads as U+FFFD. The result is in the set form of a form that posts
// the value; in windows-1252 a character that the set cannot hold is written
// "&#N;", as a browser posts it.
std::string zpageAttrText(const char* text, size_t n, ZpageCharset page = ZpageCharset::Windows1252,
                          ZpageCharset form = ZpageCharset::Windows1252);

// True when v, an input's TYPE, makes it a password input: the value begins
// with "password" in any case once its references are read.
bool zpagePasswordType(const ZpageAttrValue& v);

// A name as a browser posts it, before it is encoded: every lone CR or LF
// as CR LF (a CR LF stays).
std::string zpagePostedLineBreaks(const std::string& name);

// text as a browser writes it in form data: letters, digits and the
// characters of kept as they are, a blank as "+", every other byte as "%XX".
// A browser keeps "*-._" of a name.
std::string zpageFormEncoded(const std::string& text, const char* kept);

#endif
