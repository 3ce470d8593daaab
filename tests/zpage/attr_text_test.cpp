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
