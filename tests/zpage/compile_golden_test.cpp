// Compiled results kept: every template of a corpus compiles to exactly the
// segments, field table and messages recorded in
// tests/fixtures/compile/golden.txt. The corpus is the template fixtures (with
// their field tables, also as the template generator reads them) and
// generated shapes: deep, unclosed and mismatched blocks (past the nesting
// limit and past the 255 levels a segment can show), fields of one name,
// radio groups, HubTX substitution lists, and seeded random mixtures of all
// of these. Each case is kept as its counts and a hash of its full
// description; a failing case prints its description.
//
// To write the kept results again after a deliberate change of the compiler:
//   <build>/tests/zpage_compile_golden_test --gtest_also_run_disabled_tests
//   --gtest_filter='*WriteGolden*'
// and review why every changed line changed before committing it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/zpage/template_support.h"

namespace {

using Prepare = void (*)(ZpageTemplate*);

// One template to compile, with what its compile needs. The name is the key of the kept line,
// which is cut at its first blank, so a name must hold no blank, must not begin with "#" and must
// differ from the other names. The constructor lets the corpus push brace lists of two to five
// values; a null prepare means that no field table is set up.
struct Case {
    std::string name;
    std::string text;
    Prepare prepare;
    std::string path;    // as the messages show it
    std::string table;   // field table read by prepare
    Case(std::string n, std::string t, Prepare p = nullptr, std::string pa = "t.htx", std::string ta = "")
        : name(std::move(n)), text(std::move(t)), prepare(p), path(std::move(pa)), table(std::move(ta)) {}
};

// ---------------------------------------------------------------------------
// Describing a compiled template
// ---------------------------------------------------------------------------

// A pointer of a segment: an offset into the template text, or the bytes.
std::string Ref(const ZpageTemplate* ft, const char* p, long len) {
    // Addresses differ from run to run, so a pointer into the template text is written as its
    // offset: text + 5 gives "@5". Bytes held elsewhere are written out in quotes, and null gives
    // "-". An offset carries no length, which is why Describe writes the length of names, defaults
    // and expressions after it.
    if (!p) return "-";
    // The end is included: a pointer just past the last character, as an empty piece at the end of
    // the text may have, is still an offset.
    if (p >= ft->text && p <= ft->text + ft->textSize) return "@" + std::to_string(p - ft->text);
    // A negative length counts as 0; cast to size_t as it is, it would become a huge one.
    return "'" + std::string(p, static_cast<size_t>(len < 0 ? 0 : len)) + "'";
}

// Null gives "-" and an empty string gives "''", so the two stay apart in the hash. Unlike Ref, it
// takes len as it comes: len must not be negative.
std::string Str(const char* p, int len) { return p ? "'" + std::string(p, static_cast<size_t>(len)) + "'" : "-"; }

std::string Describe(const ZpageTemplate* ft, const std::string& messages) {
    std::ostringstream o;
    o << "flags " << int(ft->flags) << " errors " << ft->errorCount << " warnings " << ft->warningCount << "\n";
    for (int i = 0; i < ft->segmentCount; i++) {
        const ZpageSegment& s = ft->segments[i];
        // The int() casts make small members print as numbers; a stream would write a char-sized
        // one as a raw character.
        o << i << " t" << s.type << "/" << s.origType << " n" << Ref(ft, s.name, s.nameLen) << ":" << s.nameLen
          << " a" << Ref(ft, s.altName, s.altNameLen) << ":" << int(s.altNameLen) << " d"
          << Ref(ft, s.dflt, s.dfltLen) << ":" << s.dfltLen << " x" << Ref(ft, s.expr, s.exprLen) << ":"
          << s.exprLen << " size " << s.size << " else " << s.elseIndex << " end " << s.endIndex << " rc "
          << s.rows << "," << s.cols << " ix " << s.index << "/" << s.count << " nest " << int(s.nest) << " f "
          << int(s.flags) << "," << int(s.flags2) << "," << int(s.flags3) << " code";
        // The operations of the segment's expression in their stored order, each as op.argc and
        // then its text: op 3 with two arguments and its text at offset 40 gives " 3.2@40".
        for (int k = 0; k < s.codeCount; k++)
            o << " " << s.code[k].op << "." << s.code[k].argc << Ref(ft, s.code[k].opText, s.code[k].opTextLen);
        o << "\n";
    }
    for (int i = 0; i < ft->mainCount; i++) {
        const ZpageField& f = ft->mainFields[i];
        o << "main " << f.kind << " " << Str(f.name, f.nameLen) << " " << f.length << " " << f.occurs << " "
          << f.location << " " << f.stride << " " << int(f.decimals) << " " << int(f.pad) << " "
          << (f.mask ? f.mask : "-") << " " << Str(f.cobName, f.cobNameLen) << " " << int(f.owned) << "\n";
    }
    o << "messages\n" << messages;
    return o.str();
}

// Takes in one byte at a time by xor and multiply, wrapping modulo 2^64. Reading the bytes as
// unsigned char matters: a signed char of 0x80 or more would be sign-extended and change the upper
// bits too, so the hash would depend on the platform. The kept hashes rest on both constants.
uint64_t Fnv(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// The kept line of a case: name, segments, errors, warnings, hash.
std::string Line(const Case& c, std::string* description) {
    // The path goes in because the messages show it, and the messages are part of the hashed
    // description.
    Compiled t(c.text, c.path.c_str(), true, c.prepare);
    *description = Describe(t.ft, t.messages);
    // Sixteen hex digits and the final NUL; "%016llx" fills up with zeros, so the hash has the
    // same width in each line.
    char hash[17];
    snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv(*description)));
    // The counts stand in the line beside the hash so that a changed line of golden.txt shows at
    // once whether segments, errors or warnings moved, or just some detail within the description.
    return c.name + " " + std::to_string(t.count()) + " " + std::to_string(t.ft->errorCount) + " " +
           std::to_string(t.ft->warningCount) + " " + hash;
}

// ---------------------------------------------------------------------------
// The corpus
// ---------------------------------------------------------------------------

std::string ReadFile(const std::string& path) {
    // A file that can't be opened reads as empty text. Callers rely on this: AddFixtures takes an
    // empty table as no table, and the test stops on an empty template or an empty golden file.
    std::string text;
    // Binary mode keeps the line ends as they are in the file; translated ones would shift the
    // offsets that Describe writes.
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
    return text;
}

// The field table beside the template being compiled (Compiled gives no
// other way to the path than this).
std::string gTable;

// A Prepare is a plain function pointer and can't carry a path of its own, so gTable must be set
// before the compile starts; Compile does that for each case.
void LoadTable(ZpageTemplate* ft) { zPageLoadDataDesc(ft, gTable.c_str(), 0); }

// As the template generator reads a table.
void LoadTableAsTool(ZpageTemplate* ft) {
    // The load comes first, so that a "tool:" case differs from the "table:" case of the same file
    // by the second call alone.
    LoadTable(ft);
    zPageToolFieldTable(ft);
}

// A main table of a few fields (not HubTX), some named as the random
// templates name their fields. Room as the compiler grows tables: 8, 16, ...
void SmallTable(ZpageTemplate* ft) {
    // The table has room for eight rows; a ninth would be written past its end unless the calloc
    // below grows too. The names differ in case from some of their uses in the templates, as "V"
    // does from \{v}.
    static const struct {
        const char* name;
        int length, occurs;
    } kFields[] = {{"f", 7, 0}, {"V", 12, 3}, {"sel", 9, 0}, {"h", 4, 2}, {"f2", 3, 0}, {"ta", 30, 0}};
    // Zeroed memory leaves the members not set below, such as mask and cobName, null or 0, which
    // Describe then writes as "-" or 0.
    ft->mainFields = static_cast<ZpageField*>(calloc(8, sizeof(ZpageField)));
    for (const auto& k : kFields) {
        ZpageField& f = ft->mainFields[ft->mainCount++];
        f.kind = 1;
        // A heap copy of the name, matched by FF_OWNNAME below, which marks the name as belonging
        // to the field; the literals in kFields must not be marked so.
        f.name = strdup(k.name);
        f.nameLen = static_cast<uint8_t>(strlen(k.name));
        f.length = k.length;
        f.occurs = static_cast<int16_t>(k.occurs);
        f.owned = FF_OWNNAME;
    }
}

// A count of 0 or less gives an empty string.
std::string Repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += s;
    return r;
}

void AddFixtures(std::vector<Case>& out) {
    static const char* const kFiles[] = {
        "e2e/htx/bye.htx", "e2e/htx/oops.htx", "e2e/htx/order.htx", "e2e/htx/start.htx",
        "fixtures/htxgen/big.htx", "fixtures/htxgen/html-order.htm", "fixtures/htxgen/html-words.htm",
        "fixtures/htxgen/hubtx.htm", "fixtures/htxgen/screen.htx", "fixtures/pages/features.htx",
        "fixtures/pages/features_hub.htx", "fixtures/pages/screens/colours.htx",
        "fixtures/pages/screens/custent.htx", "fixtures/pages/screens/custres.htx",
        "fixtures/pages/screens/layout.htx", "fixtures/pages/screens/menu01.htx",
        "fixtures/pages/screens/sfsend.htx", "fixtures/pages/screens/sfsind.htx", "fixtures/zpage/fcgi_page.htx",
    };
    for (const char* f : kFiles) {
        std::string path = std::string(ZAT_SOURCE_DIR) + "/tests/" + f;
        // The extension is replaced from the last dot on: ".../htxgen/big.htx" looks for
        // ".../htxgen/big.t3i".
        std::string table = path.substr(0, path.rfind('.')) + ".t3i";
        bool hasTable = !ReadFile(table).empty();
        // The case gets the short path f and not the full one, so that messages, and with them the
        // hash, don't depend on where the source tree lies.
        out.push_back({std::string("fixture:") + f, ReadFile(path), nullptr, f});
        if (hasTable) {
            out.push_back({std::string("table:") + f, ReadFile(path), LoadTable, f, table});
            out.push_back({std::string("tool:") + f, ReadFile(path), LoadTableAsTool, f, table});
        }
    }
}

// Builds the shapes by repeating small pieces. The single letters after the tags put text between
// them, and the size is part of the name, so each shape has its own kept line for each size.
void AddShapes(std::vector<Case>& out) {
    const std::string ifOpen = "<!--#IF EXPR=\"x eq 1\"-->a";
    for (int n : {3, 128, 256, 300}) {
        std::string k = std::to_string(n);
        out.push_back({"if-closed-" + k, Repeat(ifOpen, n) + Repeat("<!--#ENDIF-->b", n)});
        out.push_back({"if-unclosed-" + k, Repeat(ifOpen, n)});
        // Integer division: with n = 3 one ENDIF is written and two blocks stay open.
        out.push_back({"if-half-closed-" + k, Repeat(ifOpen, n) + Repeat("<!--#ENDIF-->b", n / 2)});
        out.push_back({"if-else-" + k, Repeat(ifOpen + "<!--#ELSE-->e", n) + Repeat("<!--#ENDIF-->", n)});
        out.push_back({"if-elif-else-unclosed-" + k,
                       Repeat(ifOpen + "<!--#ELIF EXPR=\"y\"-->l<!--#ELSE-->e", n)});
        // Each round closes the innermost IF and then writes an ELIF, which falls to the next IF
        // outward. With n = 3 the first ELIF meets the second level, the next one the outermost,
        // and the last has no open IF left.
        out.push_back({"if-chains-between-" + k,
                       Repeat(ifOpen, n) + Repeat("<!--#ELSE-->e<!--#ENDIF--><!--#ELIF EXPR=\"z\"-->", n)});
        out.push_back({"begin-closed-" + k,
                       Repeat("<!--#BEGIN NAME=\"b\" MAX=2--><input type=radio name=r value=1>", n) +
                           Repeat("<!--#END NAME=\"b\"-->", n)});
        out.push_back({"begin-unclosed-" + k,
                       Repeat("<!--#BEGIN NAME=\"b\"--><input name=f><input type=radio name=r value=1>", n)});
        out.push_back({"begin-mismatched-" + k, Repeat("<!--#BEGIN=b MAX=*-->\\{v}", n) +
                                                    Repeat("<!--#END NAME=\"c\"--><!--END=b-->", n)});
        // Two more ends than beginnings, so the last two find no block to close.
        out.push_back({"bgn-end-eq-" + k, Repeat("<!--BGN=g INLINE-->t", n) + Repeat("<!--END=g-->", n + 2)});
    }
    out.push_back({"too-many-ends", "<!--#ENDIF--><!--#IF EXPR=\"a\"-->x<!--#END--><!--#END NAME=q--><!--END=z-->"});
    out.push_back({"begin-missing-name", "<!--#BEGIN MAX=2-->x<!--#END-->"});
    out.push_back({"else-outside", "<!--#ELSE-->a<!--#ELIF EXPR=\"b\"-->c"});

    for (int n : {3, 300}) {
        std::string k = std::to_string(n);
        out.push_back({"inputs-one-name-" + k, Repeat("<input name=f>", n)});
        out.push_back({"refs-one-name-" + k, Repeat("\\{v} ", n)});
        // One name in both letter cases, as input, reference, default value and hidden field, so
        // that uses of different kinds meet under it.
        out.push_back({"mixed-one-name-" + k,
                       Repeat("<input name=f><input name=F value=\"\\{f}\">\\{F}<input type=hidden name=f value=ab>", n)});
        out.push_back({"radios-in-begin-" + k,
                       "<!--#BEGIN NAME=\"rows\" MAX=9-->" + Repeat("<input type=radio name=r value=1>", n) +
                           "<!--#END-->"});
        // The group r begins outside the blocks and goes on in n blocks of one name; the last
        // block has a RadioGroup of its own and a different radio name.
        out.push_back({"radio-groups-" + k,
                       "<input type=radio name=r value=0>" +
                           Repeat("<!--#BEGIN NAME=\"g\"--><input type=radio name=r value=1><!--#END-->", n) +
                           "<!--#BEGIN NAME=\"h\" RadioGroup=YES--><input type=radio name=q value=2>"
                           "<input name=w><!--#END-->"});
        out.push_back({"selects-checkboxes-" + k,
                       Repeat("<select name=s><option>abc</option><option value=\"xy\">q</option></select>"
                              "<input type=checkbox name=c><textarea name=ta rows=2 cols=3>\\{v}</textarea>",
                              n)});
    }

    // HubTX: a substitution list whose names begin one another, its
    // references, form fields and selects of those names.
    std::string list = "<!--#HUBTX-SUBSTITUTION-LIST(~) ";
    std::string body;
    for (int i = 0; i < 300; i++) {
        std::string n = "n" + std::to_string(i);
        // For i = 1 this adds "h1(2,1)=n1; ", for i = 7 "h7(8,3)=N7; " and for i = 35
        // "h35(10,3,'9(3)V9')=N35; ". The body writes its names with a small n, so for each
        // seventh i list and body differ in case.
        list += "h" + std::to_string(i) + "(" + std::to_string(1 + i % 13) + "," + std::to_string(i % 4) +
                (i % 5 == 0 ? ",'9(3)V9'" : "") + ")=" + (i % 7 == 0 ? "N" + std::to_string(i) : n) + "; ";
        // Names such as n1, n10 and n100 begin one another; the closing "~" or "}" tells where
        // each one ends.
        body += "~" + n + "~ \\{" + n + "} <input name=" + n + "> ~" + n + "~";
        if (i % 10 == 0) body += "<select name=" + n + "><option>a</option></select>";
    }
    list += "-->";
    out.push_back({"hubtx-list", list + body});
    out.push_back({"hubtx-converted", "<!--#HUBTX-CONVERTED-->~a~ ~b~" + Repeat("~a~\\{a}<input name=a>", 20)});
    // Tags whose look-aheads and attribute values run on: never closed,
    // chained without blanks.
    out.push_back({"attr-chain", "<input " + Repeat("a=x;", 300) + "name=f>"});
    out.push_back({"attr-chain-refs", "<input " + Repeat("a=x;value=\\{v}y;", 150) + ">\\{w}"});
    out.push_back({"name-chain", "<!--#BEGIN NAME=b--><input type=radio " + Repeat("name=x;", 200) + "><!--#END-->"});
    out.push_back({"value-chain", "<input " + Repeat("value=y;", 200) + "><input " + Repeat(";value=\\{v}z", 100)});
    out.push_back({"options-never-closed", "<select name=s>" + Repeat("<option size=3 ", 100) +
                                               Repeat("<option value=\"a>b\" size=\"4\" ", 50) + "</select>"});
    out.push_back({"selects-never-closed", Repeat("<select name=s \"", 60) + Repeat("<select size=7 name=t ", 60)});
    out.push_back({"option-texts", "<select name=s><option>abc" + Repeat("</option x", 100) + "<option>d</select>"});
    out.push_back({"option-texts-each", Repeat("<select name=s><option>ab</option><option> cdefg </option>"
                                               "<option>h</option></select>", 3)});
    // Quotes the tag scan steps over (in a directive, in a reference) but a
    // look-ahead counts.
    out.push_back({"look-ahead-quotes", "<select name=s <!--#COMMENT \" --> <select name=t size=9>"
                                        "<select name=a><option <!--#COMMENT \" --> <option size=4 >x</option>"
                                        "<option \\{b BOOL \"t} <option size=6>y</option></select>"});
    out.push_back({"main-table", Repeat("<input name=f><input name=V>\\{v}\\{h}<select name=sel></select>", 20),
                   SmallTable});
}

// Seeded mixtures of the constructs above; the generator is its own, so the
// templates are the same on every platform.
struct Rng {
    // A linear congruential generator: the state steps modulo 2^64, and the top 31 bits are the
    // result, because the low bits of such a state repeat after short periods. Changing a
    // constant, or the shift, changes the seeded templates and so their kept lines.
    uint64_t s;
    uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(s >> 33);
    }
    // n must be above 0, since it is the divisor. The result is 0 to n - 1 and fits an int.
    int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
};

// One generator runs through all 400 templates, so one more draw, or one drawn in another order,
// changes the templates after it as well. The lengths of the three lists count too: a piece added
// to a list changes what the remainder picks.
void AddRandom(std::vector<Case>& out) {
    static const char* const kOpen[] = {
        "<!--#IF EXPR=\"a eq 1\"-->", "<!--#IF a-->", "<!--#IF EXPR=a-->", "<!--#BEGIN NAME=\"r\" MAX=3-->",
        "<!--#BEGIN NAME=r RadioGroup=YES-->", "<!--#BEGIN=r MAX=*-->", "<!--BGN=q-->",
        "<!--#BEGIN NAME=\"r\" INLINE-->",
    };
    static const char* const kMember[] = {
        "<!--#ELIF EXPR=\"b\"-->", "<!--#ELSE-->", "<!--#ENDIF-->", "<!--#END-->", "<!--#END NAME=r-->",
        "<!--#END NAME=\"x\"-->", "<!--END=q-->", "<!--#ELSEIF EXPR=\"c\"-->",
    };
    static const char* const kBody[] = {
        " ", "\n  ", "text", "\\{v}", "\\{V}", "\\{v INT}", "\\{$t}", "\\{*s}", "\\{a+b}", "\\{w SIZE 0}",
        "\\{v ECHO}", "~f~", "~V~", "~x~",
        "<input name=f>", "<input name=F value=\"\\{v}\">", "<input type=text name=f size=4>",
        "<input type=radio name=r value=1>", "<input type=radio name=R value=\"\\{?v}\">",
        "<input type=radio name=p value=2>", "<input type=checkbox name=c>", "<input type=hidden name=h value=abc>",
        "<input type=hidden name=h value=\"\\{h}\">", "<input type=image name=img>",
        "<input type=submit name=s value=Go>", "<select name=sel><option>abc</option></select>",
        "<select name=sel size=3><option value=xy>q</option></select>",
        "<textarea name=ta rows=2 cols=5>\\{v}</textarea>", "<input name=f value=\"\\{w SIZE 9}\">",
        "<input type=password name=pw>", "<!--#SET VAR=\"v\" VALUE=\"1\"-->", "<!--#SET VAR=v COMPUTE=\"v+1\"-->",
        "<!--#ECHO VAR=\"v\"-->", "<!--#INCLUDE FILE=\"x.htx\"-->", "<input name=\"f2\" value=\"\\{f}\">",
        "\\{f2}", "<input type=radio name=r value=\"\\{r}\">",
    };
    // The list shares names with the pieces above (f, V, sel, f2, r, h), while ~x~ is not in it
    // and vlong begins like the name v.
    const char* hub = "<!--#HUBTX-SUBSTITUTION-LIST(~) hf(5,1)=f; hv(3,4)=V; hs(7,2)=sel; hx(2,1)=f2; "
                      "hr(4,3)=r; hh(6,2)=h; hl(9,3)=vlong-->";
    Rng rng{20261216};
    for (int n = 0; n < 400; n++) {
        int kind = rng.below(3);   // plain, HubTX list, main table
        // Each twentieth template (n = 19, 39, ...) may reach 1500 pieces, the others 200. At
        // least one piece is drawn, as the test refuses an empty template.
        int tokens = 1 + rng.below(n % 20 == 19 ? 1500 : 200);
        int deep = rng.below(4);   // 0: balanced mixture; more: more opening than closing
        std::string text = kind == 1 ? hub : "";
        for (int t = 0; t < tokens; t++) {
            int r = rng.below(100);
            // Out of 100, deep 0 gives 12 openings and 18 members, deep 1 gives 20 and 10, deep 2
            // gives 28 and 2. With deep 3 openings take everything below 36, so the member branch
            // is not reached and blocks stay open. A draw of 25 is thus a member at deep 0 and an
            // opening at deep 2.
            if (r < 12 + deep * 8)
                text += kOpen[rng.below(sizeof kOpen / sizeof kOpen[0])];
            else if (r < 30)
                text += kMember[rng.below(sizeof kMember / sizeof kMember[0])];
            else
                text += kBody[rng.below(sizeof kBody / sizeof kBody[0])];
        }
        out.push_back({"random-" + std::to_string(n), text, kind == 2 ? SmallTable : nullptr});
    }
}

// Tag soup: fragments of tags and attributes, quotes and ">" at random.
void AddTagSoup(std::vector<Case>& out) {
    // Many pieces are halves: a tag without its ">", a lone quote. What a piece means depends on
    // those drawn before it, so a quote may open a value or close one.
    static const char* const kPieces[] = {
        "<input ", "<select name=sel ", "<option ", "</option ", "</select>", "<textarea name=ta ", "</textarea>",
        "a=x;", "size=5 ", "SIZE = \"7\" ", "maxlength=3 ", "name=n;", " name=\"m\" ", "value=\\{v}z;",
        " value=\"ab\" ", "type=radio ", "type=hidden ", "\"", ">", " ", "text", "\\{v}", "\\{?w}",
        "ZPAGE=\"x SIZE 4\" ", "<!--#BEGIN NAME=b-->", "<!--#END-->", ";", "&size=2 ",
        "<!--#COMMENT \" -->", "\\{b BOOL \"t}", "</option>",
    };
    // A generator and seed of its own, so changes to AddRandom leave these templates as they are.
    Rng rng{4711};
    for (int n = 0; n < 200; n++) {
        // The templates take turns by n % 3: 0 is marked as converted HubTX, 1 gets the small main
        // table, 2 has neither.
        std::string text = n % 3 == 0 ? "<!--#HUBTX-CONVERTED-->" : "";
        int pieces = 1 + rng.below(n % 10 == 9 ? 1200 : 150);
        for (int t = 0; t < pieces; t++) text += kPieces[rng.below(sizeof kPieces / sizeof kPieces[0])];
        out.push_back({"tags-" + std::to_string(n), text, n % 3 == 1 ? SmallTable : nullptr});
    }
}

// Both tests below take their cases from here. The order sets the order of lines in golden.txt but
// not the outcome of the check, which looks each case up by name.
std::vector<Case> Corpus() {
    std::vector<Case> out;
    AddFixtures(out);
    AddShapes(out);
    AddRandom(out);
    AddTagSoup(out);
    return out;
}

std::string GoldenPath() { return std::string(ZAT_FIXTURES) + "/compile/golden.txt"; }

// Compiles c (loading its table first when it has one).
std::string Compile(const Case& c, std::string* description) {
    // Must come before Line, which compiles and so runs the prepare that reads gTable. A case
    // without a table sets it to empty, so no path is left over from the case before.
    gTable = c.table;
    return Line(c, description);
}

TEST(CompileGolden, EveryTemplateCompilesAsKept) {
    std::map<std::string, std::string> kept;
    std::istringstream in(ReadFile(GoldenPath()));
    // Keyed by the text before the first blank, with the whole line as the value. Blank lines and
    // those beginning with "#" are skipped.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') kept[line.substr(0, line.find(' '))] = line;
    ASSERT_FALSE(kept.empty()) << GoldenPath() << " is missing";
    std::vector<Case> corpus = Corpus();
    // Together with the lookup below this finds kept lines whose case is gone, and two cases of
    // one name, which would share one entry in the map.
    EXPECT_EQ(corpus.size(), kept.size());
    int shown = 0;
    for (const Case& c : corpus) {
        // An empty text means a fixture that could not be read; the test ends here instead of
        // comparing the compile of nothing.
        ASSERT_FALSE(c.text.empty()) << c.name;
        std::string description;
        std::string line = Compile(c, &description);
        auto k = kept.find(c.name);
        // It has to be an ASSERT: the lines below read through k, which is the end of the map when
        // the name is not kept.
        ASSERT_NE(k, kept.end()) << c.name << " is not kept";
        EXPECT_EQ(line, k->second);
        // The counter moves just for cases that differ, as && stops before it otherwise. Each
        // difference is reported above, but only the first three print their full description,
        // which can be very long.
        if (line != k->second && shown++ < 3) ADD_FAILURE() << c.name << " now compiles to\n" << description;
    }
}

// The DISABLED_ prefix keeps a normal run from replacing the kept results with whatever the
// compiler gives now.
TEST(CompileGolden, DISABLED_WriteGolden) {
    FILE* f = fopen(GoldenPath().c_str(), "w");
    ASSERT_NE(f, nullptr) << GoldenPath();
    // The leading "#" makes the reading test skip this line.
    fputs("# name, segments, errors, warnings, hash of the full description "
          "(tests/zpage/compile_golden_test.cpp)\n", f);
    for (const Case& c : Corpus()) {
        std::string description;
        // Goes through the same Compile as the check, so both write a case's line in the same
        // form; of the description just its hash is kept.
        fprintf(f, "%s\n", Compile(c, &description).c_str());
    }
    fclose(f);
}

}  // namespace
