// Attribute values read as a browser reads them: where a value ends, its
// character references, and the spelling a name is posted in.
#include "zpage/attr_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string read(const char* text) { return zpageAttrText(text, strlen(text)); }

}  // namespace

TEST(AttrText, CharacterReferences) {
    struct Case { const char* written; std::string read; };
    const Case cases[] = {
        {"plain", "plain"},
        {"&#112;&#x61;&#X73;&#0000115;", "pass"},
        {"pass&#119ord", "password"},                 // a non-digit ends the number
        {"&#x70assword", "&#1802;ssword"},            // "a" is a hex digit: U+070A
        {"&#x77", "w"},                               // the end of the value ends it too
        {"&#;&#x;&#xg&#a", "&#;&#x;&#xg&#a"},         // no digit: no reference
        {"&#0;", "&#65533;"},                         // no character: U+FFFD
        {"&#xD800;", "&#65533;"},                     // a surrogate
        {"&#x110000;&#99999999999999999999;", "&#65533;&#65533;"},   // past U+10FFFF
        {"&#128;&#x9F;&#8364;", "\x80\x9F\x80"},      // windows-1252's characters of 128-159
        {"&#233;&#1234;", "\xE9&#1234;"},
        {"&period;&lowbar;&UnderBar;&ast;&lpar;&rpar;&fjlig;", ".__*()fj"},
        {"&period&lowbar", "&period&lowbar"},         // no legacy name: ";" needed
        {"&amp;&amp &lt!&gt", "&& <!>"},              // legacy names, ";" optional
        {"&ampx&amp=&lt1", "&ampx&amp=&lt1"},         // ... but not before a letter, digit or "="
        {"&eacute;&nbsp;&auml&euro;&Scaron;", "\xE9\xA0\xE4\x80\x8A"},   // windows-1252 holds them
        {"&hyphen;&alpha;&NotEqualTilde;", "&#8208;&#945;&#8770;&#824;"},   // it does not: as posted
        {"&notin;&not &notit;&aumlx&auml=", "&#8713;\xAC &notit;&aumlx&auml="},   // the longest name
        {"&unknown;&", "&unknown;&"},                 // no name
    };
    for (const Case& c : cases) EXPECT_EQ(read(c.written), c.read) << c.written;
}

// As a form with accept-charset="UTF-8" posts it: the page's bytes read as
// windows-1252 and every character, a reference's too, in UTF-8.
TEST(AttrText, ReadForAUtf8Form) {
    struct Case { const char* written; std::string read; };
    const Case cases[] = {
        {"plain&#80;", "plainP"},
        {"\xF6\xC3\xB6", "\xC3\xB6\xC3\x83\xC2\xB6"},           // bytes as windows-1252
        {"\x80\x81\x9F", "\xE2\x82\xAC\xC2\x81\xC5\xB8"},       // its 0x80-0x9F, 0x81 undefined
        {"&ouml;&#128;&#x9F;", "\xC3\xB6\xE2\x82\xAC\xC5\xB8"},   // numbers 128-159 as those bytes
        {"&Pcy;&#x7FF;&#x800;&#xFFFF;", "\xD0\x9F\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {"&#x10000;&#x10FFFF;", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"&#0;&#xD800;&#x110000;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // no character: U+FFFD
        {"&NotEqualTilde;&unknown;&#;", "\xE2\x89\x82\xCC\xB8&unknown;&#;"},
        {"P\r\nIN", "P\nIN"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zpageAttrText(c.written, strlen(c.written), ZpageCharset::Windows1252, ZpageCharset::Utf8), c.read)
            << c.written;
}

// A page read as UTF-8 (its host's Content-type, or a byte order mark says
// so), posted by a form in UTF-8 and by one in windows-1252: a byte that
// begins no sequence, or a sequence broken off, reads as one U+FFFD and the
// byte that broke it off is read anew; a raw NUL, in any set, as U+FFFD.
TEST(AttrText, ReadInAPageOfUtf8) {
    const std::string r = "\xEF\xBF\xBD", n = "&#65533;";   // U+FFFD in UTF-8 and as windows-1252 posts it
    struct Case { std::string written, utf8, cp1252; };
    const Case cases[] = {
        {"Kennw\xC3\xB6rt&ouml;", "Kennw\xC3\xB6rt\xC3\xB6", "Kennw\xF6rt\xF6"},
        {"\xD0\x9F\xE2\x82\xAC\xF0\x9F\x98\x80", "\xD0\x9F\xE2\x82\xAC\xF0\x9F\x98\x80", "&#1055;\x80&#128512;"},
        {"\xC2\x80\xC2\x81\xC2\xA0", "\xC2\x80\xC2\x81\xC2\xA0", "&#128;\x81\xA0"},   // U+0080 is not windows-1252's
        {"\xF6rt", r + "rt", n + "rt"},                                  // no sequence begins
        {"\xC3(\xC3", r + "(" + r, n + "(" + n},                         // broken off, cut at the end
        {"\xE0\x80\x80\xC0\xAF", r + r + r + r + r, n + n + n + n + n},  // overlong: each byte
        {"\xED\xA0\x80\xF4\x90", r + r + r + r + r, n + n + n + n + n},  // a surrogate, past U+10FFFF
        {"\xE2\x82&euro;", r + "\xE2\x82\xAC", n + "\x80"},               // a reference ends a sequence
        {std::string("x\0y", 3), "x" + r + "y", "x" + n + "y"},
    };
    for (const Case& c : cases) {
        const char* w = c.written.data();
        EXPECT_EQ(zpageAttrText(w, c.written.size(), ZpageCharset::Utf8, ZpageCharset::Utf8), c.utf8) << c.written;
        EXPECT_EQ(zpageAttrText(w, c.written.size(), ZpageCharset::Utf8, ZpageCharset::Windows1252), c.cp1252)
            << c.written;
    }
    EXPECT_EQ(zpageAttrText("x\0y", 3), "x" + n + "y");
}

TEST(AttrText, ValueExtentAndPostedSpelling) {
    const char tag[] = "'a\"b' \"c'd\" e/f>g \"open";
    const char* end = tag + strlen(tag);
    ZpageAttrValue v = zpageAttrValueAt(tag, end);
    EXPECT_EQ(std::string(v.text, v.len), "a\"b");
    v = zpageAttrValueAt(v.rest + 1, end);
    EXPECT_EQ(std::string(v.text, v.len), "c'd");
    v = zpageAttrValueAt(v.rest + 1, end);
    EXPECT_EQ(std::string(v.text, v.len), "e/f");
    EXPECT_EQ(*v.rest, '>');
    v = zpageAttrValueAt(v.rest + 3, end);
    EXPECT_EQ(std::string(v.text, v.len), "open");
    EXPECT_EQ(v.rest, end);
    EXPECT_EQ(zpageFormEncoded("Az09*-._ (&#%+)\xE9", "*-._"), "Az09*-._+%28%26%23%25%2B%29%E9");
    EXPECT_EQ(zpageFormEncoded("a*-._ b", ""), "a%2A%2D%2E%5F+b");
}
