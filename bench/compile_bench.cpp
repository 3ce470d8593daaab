// Compiling and reading in proportion to the input: template shapes compiled
// as a worker compiles them at a load, a form read by the template generator
// (loaded in tool mode and rewritten into a template, field table and record
// layouts), field tables whose XML is of awkward shapes, posted form data
// masked for a trace dump and read into a screen record, and pages that set
// many variables, each at 1x, 10x and 100x of a base size.
//
//   Compile/<shape>/<x>   zPageCompile of the shape's template text
//   Htxgen/<shape>/<x>    zPageLoadTemplate (tool mode) and zPageRewriteTemplate
//   T3i/<shape>/<x>       zPageLoadDataDesc of a field table (the XML reader)
//   Mask/<shape>/<x>      zPageMaskedForm of form data by a page with password inputs
//   McsData/<shape>/<x>   zPageGetParsedInput of a body and zPageGetMcsData through a field table
//   Vars/<shape>/<x>      zPageFreeFlds and the send of a page that sets variables
//   Store/<shape>/<x>     the send of one page of includes, with a store that holds
//                         x times as many loaded templates (per_KB: of the same page)
//
// The Colliding shapes are made of names that crowd one bucket of the
// engine's name indexes as they were hashed before (tests/support/
// colliding_names.h), HighByteAmongMany of plain names after one with a byte
// above 0x7f, which once turned every look-up of the page into a scan.
//
// Before it measures, the program checks that the masking of many generated
// names is the one the earlier, per-subscript test of a name gave, and that
// look-ups in the input table find what the earlier scan of the table found.
//
// "per_KB" is the CPU time of one run divided by the input's size in KB. At
// the end the program prints, for each shape, per_KB at 10x and at 100x over
// per_KB at 1x, from the same run: about 1 when the cost grows with the input,
// about 10 and 100 when it grows with its square.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/output_sink.h"
#include "common/log.h"
#include "tests/support/colliding_names.h"
#include "zpage/attr_text.h"
#include "zpage/input.h"
#include "zpage/output.h"
#include "zpage/rewrite.h"
#include "zpage/secret.h"
#include "zpage/settings.h"
#include "zpage/template.h"
#include "zpage/zpage.h"

namespace {

const int kBase = 500;                 // units of a shape at 1x
const int kNamesBase = 200;            // the same for the shapes of made names
const int kScales[] = {1, 10, 100};

std::string Repeat(const std::string& s, int n) {
    std::string r;
    r.reserve(s.size() * static_cast<size_t>(n));
    for (int i = 0; i < n; i++) r += s;
    return r;
}

// The shapes, each made of n units.
struct Shape {
    using Maker = std::function<std::string(int n)>;
    const char* group;   // Compile, Htxgen, T3i, Mask, McsData, Vars or Store
    const char* name;
    Maker make;
    Maker table;         // Htxgen: the form's field table, if any
    size_t unitBytes;    // Vars: the bytes a unit sets its variables to
    int base;            // units at 1x
    Shape(const char* g, const char* n, Maker m, Maker t = nullptr, size_t u = 0, int b = kBase)
        : group(g), name(n), make(std::move(m)), table(std::move(t)), unitBytes(u), base(b) {}
};

// A page that runs body n times, in blocks of 100 passes (an expression
// stores a variable of a name of its own on each pass: v_1_1, v_1_2, ...).
std::string Passes(int n, const std::string& body) {
    return "<!--#BEGIN NAME=a MAX=" + std::to_string(n / 100) + "--><!--#BEGIN NAME=b MAX=100-->" + body +
           "<!--#END--><!--#END-->";
}
// The directory of the templates loaded for a Store shape of n units.
std::string StoreDir(int n);
std::string SetVal(size_t size) { return "<!--#SET VAR=val VALUE=\"" + std::string(size, 'v') + "\"-->"; }

std::string HubTxList(int n) {
    std::string list = "<!--#HUBTX-SUBSTITUTION-LIST(~)";
    std::string refs;
    for (int i = 0; i < n; i++) {
        std::string name = "F" + std::to_string(i);
        list += " h" + std::to_string(i) + "(8,1)=" + name + ";";
        refs += "<td>~" + name + "~</td>";
    }
    return list + " -->\n" + refs;
}

// Made names are searched for once per count (the search takes seconds at
// 100x); makers are called at every run of a benchmark.
using Names = std::vector<std::string>;
const Names& Made(int n, Names (*make)(int)) {
    static std::map<std::pair<Names (*)(int), int>, Names> made;
    auto it = made.find({make, n});
    if (it == made.end()) it = made.emplace(std::make_pair(make, n), make(n)).first;
    return it->second;
}

Names PostedNames(int n) { return colliding::PostedNames(size_t(n)); }
Names StdHashNames(int n) { return colliding::StdHashNames(size_t(n)); }
Names VarNames(int n) { return colliding::VarNames(size_t(n)); }
// The element names of a field table of n of them: its tree holds them and
// four more ("$ r o o t $", "records", "record", "type"), and its name map has
// as many buckets as a map of that many entries.
Names XmlNames(int n) {
    std::unordered_map<int, int> like;
    for (int i = 0; i < n + 4; i++) like[i];
    return colliding::XmlNames(size_t(n), like.bucket_count());
}

std::string Sets(const Names& names) {
    std::string s;
    for (const std::string& name : names) s += "<!--#SET VAR=\"" + name + "\" VALUE=\"1\"-->";
    return s;
}

const std::vector<Shape>& Shapes() {
    static const std::vector<Shape> shapes = {
        {"Compile", "IfUnclosed", [](int n) { return Repeat("<!--#IF EXPR=\"x eq 1\"-->a", n); }},
        {"Compile", "BeginNested",
         [](int n) { return Repeat("<!--#BEGIN NAME=\"b\"-->", n) + Repeat("<!--#END-->", n); }},
        {"Compile", "BeginUnclosed", [](int n) { return Repeat("<!--#BEGIN NAME=\"b\"-->", n); }},
        {"Compile", "RefsOneName", [](int n) { return Repeat("\\{v}", n); }},
        {"Compile", "InputsOneName", [](int n) { return Repeat("<input name=f>", n); }},
        {"Compile", "RadiosInBegin",
         [](int n) {
             return "<!--#BEGIN NAME=\"b\"-->" + Repeat("<input type=radio name=r value=1>", n) + "<!--#END-->";
         }},
        {"Compile", "HubTxList", HubTxList},
        {"Compile", "OptionsNeverClosed", [](int n) { return "<select name=s>" + Repeat("<option ", n); }},
        {"Compile", "ChainedAttrs", [](int n) { return "<input " + Repeat("a=x;name=y;", n) + ">"; }},
        {"Htxgen", "InputsOneName",
         [](int n) { return "<form>\n" + Repeat("<input type=text name=f>\n", n) + "</form>\n"; }},
        // A HubTX form read again with the field table written for it.
        {"Htxgen", "HubTxFormAgain",
         [](int n) {
             std::string s = "<form>\n";
             for (int i = 0; i < n; i++) s += "~o" + std::to_string(i) + "~<input name=i" + std::to_string(i) + ">\n";
             return "<!--#HUBTX-CONVERTED-->" + s + "</form>\n";
         },
         [](int n) {
             std::string out = "<records>\n<record type=\"toweb\">\n", in = "<record type=\"fromweb\">\n";
             for (int i = 0; i < n; i++) {
                 out += "<field name=\"o" + std::to_string(i) + "\" mask=\"X(4)\"/>\n";
                 in += "<field name=\"i" + std::to_string(i) + "\" mask=\"X(6)\"/>\n";
             }
             return out + "</record>\n" + in + "</record>\n</records>\n";
         }},
        {"T3i", "AttrsOnOneField",
         [](int n) {
             return "<records><record type=\"main\"><field name=\"f\" mask=\"X(5)\"" + Repeat(" a=\"1\"", n) +
                    "/></record></records>\n";
         }},
        {"T3i", "DistinctElements",
         [](int n) {
             std::string s = "<records><record type=\"main\">";
             for (int i = 0; i < n; i++) s += "<e" + std::to_string(i) + "/>";
             return s + "</record></records>\n";
         }},
        {"T3i", "DistinctAttrNames",
         [](int n) {
             std::string s = "<records><record type=\"main\">";
             for (int i = 0; i < n; i++) s += "<x a" + std::to_string(i) + "=\"1\"/>";
             return s + "</record></records>\n";
         }},
        // Fields whose masks repeat a character 8,192 times (the most a
        // count gives) again and again: what a field keeps of its mask is
        // cut at 255 characters, and so is the work of expanding it.
        {"T3i", "RepeatCounts",
         [](int n) {
             std::string s = "<records><record type=\"main\">\n";
             for (int i = 0; i < n; i++) s += "<field name=\"f\" mask=\"" + Repeat("Z(8192)", 8) + "\"/>\n";
             return s + "</record></records>\n";
         }},
        // One posted name of n block subscripts, and a body of n fields.
        {"Mask", "SubscriptedName", [](int n) { return "a" + Repeat("_1", n) + "=S3CR"; }},
        {"Mask", "ManyFields", [](int n) { return Repeat("pin_1=S3CR&", n); }},
        // A body of n posted fields read into a screen of n/10 fields that
        // none of them names, and one of n fields posted in the reverse order
        // of the table (each look-up starts after the entry found last). The
        // table maker gives the screen's field names, one a line.
        {"McsData", "Misses",
         [](int n) {
             std::string s;
             for (int i = 0; i < n; i++) s += "p" + std::to_string(i) + "=S3CR&";
             return s;
         },
         [](int n) {
             std::string s;
             for (int i = 0; i < n / 10; i++) s += "m" + std::to_string(i) + "\n";
             return s;
         }},
        {"McsData", "Reversed",
         [](int n) {
             std::string s;
             for (int i = n - 1; i >= 0; i--) s += "f" + std::to_string(i) + "=S&";
             return s;
         },
         [](int n) {
             std::string s;
             for (int i = 0; i < n; i++) s += "f" + std::to_string(i) + "\n";
             return s;
         }},
        // A variable of 128 bytes, of one byte, and one of one byte beside a
        // value of 4 KB set empty and set again.
        {"Vars", "DistinctValues",
         [](int n) { return SetVal(128) + Passes(n, "<!--#IF EXPR=\"v = val\"--><!--#ENDIF-->"); }, nullptr, 128},
        {"Vars", "DistinctNames", [](int n) { return Passes(n, "<!--#IF EXPR=\"v = 1\"--><!--#ENDIF-->"); },
         nullptr, 1},
        {"Vars", "Rewrites",
         [](int n) {
             return SetVal(4096) + Passes(n, "<!--#IF EXPR=\"v = 1\"--><!--#ENDIF--><!--#SET VAR=x VALUE=\"\"-->"
                                             "<!--#SET VAR=x VALUE=\"${val}\"-->");
         },
         nullptr, 4097},
        // Names made to crowd the input table's index, posted and looked up
        // by a screen of the same fields; a field table of element names made
        // to crowd the XML reader's map; a page setting variables of names
        // made to crowd the variables' index, and one setting plain names
        // after a name with a byte above 0x7f.
        {"McsData", "CollidingPosted",
         [](int n) {
             std::string s;
             for (const std::string& name : Made(n, PostedNames)) s += name + "=S&";
             return s;
         },
         [](int n) {
             std::string s;
             for (const std::string& name : Made(n, PostedNames)) s += name + "\n";
             return s;
         },
         0, kNamesBase},
        {"T3i", "CollidingXmlNames",
         [](int n) {
             std::string s = "<records><record type=\"main\">";
             for (const std::string& name : Made(n, XmlNames)) s += "<" + name + "/>";
             return s + "</record></records>\n";
         },
         nullptr, 0, kNamesBase},
        {"Vars", "CollidingSetNames", [](int n) { return Sets(Made(n, VarNames)); }, nullptr, 1, kNamesBase},
        // A page of password inputs whose names the standard library's
        // string hash maps alike: every page sent notes them as secret.
        {"Vars", "CollidingSecretNames",
         [](int n) {
             std::string s = "<form>";
             for (const std::string& name : Made(n, StdHashNames)) s += "<input type=password name=\"" + name + "\">";
             return s + "</form>";
         },
         nullptr, 1, kNamesBase},
        {"Vars", "HighByteAmongMany",
         [](int n) {
             Names names = {"caf\xe9"};
             for (int i = 1; i < n; i++) names.push_back("v" + std::to_string(i));
             return Sets(names);
         },
         nullptr, 1, kNamesBase},
        // Includes of the template loaded first (the oldest record of the
        // store) and of one that is not there, among n loaded templates.
        {"Store", "IncludesAmongLoaded",
         [](int n) {
             std::string sub = StoreDir(n);
             return Repeat("<!--#INCLUDE FILE=\"" + sub + "/m0.htx\"--><!--#INCLUDE FILE=\"" + sub + "/none.htx\"-->",
                           100);
         },
         nullptr, 0, 10},
    };
    return shapes;
}

std::string dir;
FILE* devNull = nullptr;
bool failed = false;

bool WriteFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

ZpageTemplate* NewRecord(const std::string& text) {
    ZpageTemplate* ft = static_cast<ZpageTemplate*>(calloc(1, sizeof(ZpageTemplate)));
    ft->path = strdup("bench.htx");
    ft->text = static_cast<char*>(calloc(text.size() + 32, 1));
    memcpy(ft->text, text.data(), text.size());
    ft->textSize = static_cast<int32_t>(text.size());
    return ft;
}

void SetCounters(benchmark::State& state, size_t bytes) {
    state.counters["KB"] = double(bytes) / 1024;
    state.counters["per_KB"] = benchmark::Counter(double(bytes) / 1024, benchmark::Counter::kIsIterationInvariantRate |
                                                                            benchmark::Counter::kInvert);
}

void Compile(benchmark::State& state, const Shape* shape) {
    std::string text = shape->make(shape->base * int(state.range(0)));
    for (auto _ : state) {
        ZpageTemplate* ft = NewRecord(text);
        zPageCompile(ft, devNull);
        benchmark::DoNotOptimize(ft->segmentCount);
        zPageFreeTemplate(ft);
    }
    SetCounters(state, text.size());
}

// The template generator's reading of a form (and its field table, when the
// shape has one): loaded in tool mode, then rewritten (template, field
// table, both record layouts).
void Htxgen(benchmark::State& state, const Shape* shape) {
    int n = shape->base * int(state.range(0));
    std::string text = shape->make(n);
    std::string base = dir + "/html-" + shape->name + std::to_string(state.range(0));
    std::string path = base + ".htm";
    std::string out = dir + "/out";
    std::string table = shape->table ? shape->table(n) : "";
    if (!WriteFile(path, text) || (shape->table && !WriteFile(base + ".t3i", table))) {
        state.SkipWithError("cannot write the form");
        failed = true;
        return;
    }
    for (auto _ : state) {
        zPageTemplateCache(0);   // read afresh each time
        zPageTemplateCache(256 << 20);
        zPageLoadTemplate(path.c_str(), devNull, nullptr, 1);
        if (!zPageRewriteTemplate(path.c_str(), out.c_str(), out.c_str())) {
            state.SkipWithError("rewrite failed");
            failed = true;
            return;
        }
    }
    SetCounters(state, text.size() + table.size());
}

void T3i(benchmark::State& state, const Shape* shape) {
    std::string text = shape->make(shape->base * int(state.range(0)));
    std::string path = dir + "/" + shape->name + std::to_string(state.range(0)) + ".t3i";
    if (!WriteFile(path, text)) {
        state.SkipWithError("cannot write the table");
        failed = true;
        return;
    }
    for (auto _ : state) {
        ZpageTemplate* ft = NewRecord("");
        if (!zPageLoadDataDesc(ft, path.c_str(), 0)) {
            state.SkipWithError("table not read");
            failed = true;
        }
        zPageFreeTemplate(ft);
    }
    SetCounters(state, text.size());
}

// The page that form data is masked by: password inputs whose names are
// plain, subscripted-looking, spelled with "-" and with a line break.
const char kMaskPage[] =
    "<form><input type=password name=pin><input type=password name=\"pin_code\">"
    "<input type=password name=a_1><input type=password name=\"tan-2\">"
    "<input type=password name=\"P&#10;IN\"><input name=shown></form>";

ZpageTemplate* MaskPage() {
    static ZpageTemplate* ft = nullptr;
    if (!ft) {
        ft = NewRecord(kMaskPage);
        zPageCompile(ft, devNull);
    }
    return ft;
}

void Mask(benchmark::State& state, const Shape* shape) {
    std::string text = shape->make(shape->base * int(state.range(0)));
    ZpageTemplate* ft = MaskPage();
    for (auto _ : state) benchmark::DoNotOptimize(zPageMaskedForm(ft, text.c_str()));
    SetCounters(state, text.size());
}

// A posted body read into a screen record: the body parsed into the input
// table, then every field of the screen looked up in it (fields of 4 bytes,
// or of 1 when there are too many for a record of 64 KB).
void McsData(benchmark::State& state, const Shape* shape) {
    int n = shape->base * int(state.range(0));
    std::string body = shape->make(n), names = shape->table(n);
    std::vector<std::string> held;
    for (size_t from = 0, nl; (nl = names.find('\n', from)) != std::string::npos; from = nl + 1)
        held.push_back(names.substr(from, nl - from));
    int length = held.size() * 4 <= 65535 ? 4 : 1;
    std::vector<ZpageField> fields(held.size());
    for (size_t i = 0; i < held.size(); i++) {
        fields[i].name = &held[i][0];
        fields[i].length = length;
        fields[i].location = static_cast<uint16_t>(i * static_cast<size_t>(length));
    }
    ZpageTemplate* ft = NewRecord("");
    ft->mainFields = fields.data();
    ft->mainCount = static_cast<int32_t>(fields.size());
    ft->mcsSize = static_cast<int32_t>(fields.size()) * length;
    std::vector<char> record(static_cast<size_t>(ft->mcsSize) + 8);
    for (auto _ : state) {
        zPageGetParsedInput(body.c_str(), nullptr);
        benchmark::DoNotOptimize(zPageGetMcsData(record.data(), ft));
    }
    ft->mainFields = nullptr;
    ft->mainCount = 0;
    zPageFreeTemplate(ft);
    SetCounters(state, body.size() + names.size());
}

// The earlier look-up in the input table, for the check: from the entry
// found last on, wrapping to the first, each name compared by the name rule;
// a hit becomes the entry found last. A model of the table the program
// builds through the engine: names and values in order.
struct EarlierTable {
    std::vector<std::string> names, values;
    int last = 0;
    int Find(const std::string& key, const std::string* plain) {
        int n = static_cast<int>(names.size());
        if (key.size() > 199 || n == 0) return -1;
        if (last < 0 || last >= n) last = 0;
        for (int k = 0; k < n; k++) {
            int i = (last + k) % n;
            const std::string& v = names[static_cast<size_t>(i)];
            if (zpageSameName(v.data(), v.size(), key.data(), key.size()) ||
                (plain && zpageSameName(v.data(), v.size(), plain->data(), plain->size()))) {
                last = i;
                return i;
            }
        }
        return -1;
    }
};

// Tables of up to 40 entries named from the pieces below (case, "-" and "_",
// subscripts, bytes above 0x7f), then look-ups by name, by name and
// subscript, by subscripts, and values set: each must find the value the
// earlier scan finds. False, with the first that differs, when one does.
bool FindingAsBefore() {
    const char* pieces[] = {"a", "A", "b", "B", "-", "_", "1", "2", "_1", "_2", "x", "\xe4", "\xc4", "\xff"};
    const size_t count = sizeof pieces / sizeof pieces[0];
    std::mt19937 random(20261219);
    auto name = [&]() {
        std::string s;
        for (size_t n = 1 + random() % 4; n > 0; n--) s += pieces[random() % count];
        return s;
    };
    for (int round = 0; round < 20000; round++) {
        EarlierTable model;
        std::string body;
        for (size_t n = random() % 40; n > 0; n--) {
            std::string v = "v" + std::to_string(model.names.size());
            model.names.push_back(name());
            model.values.push_back(v);
            body += model.names.back() + "=" + v + "&";
        }
        zPageGetParsedInput(body.c_str(), nullptr);
        model.last = model.names.empty() ? 0 : static_cast<int>(model.names.size()) - 1;
        for (int op = 0; op < 30; op++) {
            std::string base = name(), shown;
            int kind = static_cast<int>(random() % 4), sub = static_cast<int>(random() % 3);
            int subs[2] = {static_cast<int>(random() % 3), static_cast<int>(random() % 3)};
            const char* got = nullptr;
            int want = -1;
            if (kind == 0 || kind == 1) {   // zPageFindDataTable, without and with a subscript
                if (kind == 0) sub = 0;
                ZpageInpVar* v = zPageFindDataTable(base.c_str(), sub);
                got = v ? v->value : nullptr;
                want = sub > 0 ? model.Find(base + "_" + std::to_string(sub), sub == 1 ? &base : nullptr)
                               : model.Find(base, nullptr);
                shown = base + " sub " + std::to_string(sub);
            } else if (kind == 2) {          // zPageFindData
                int n = static_cast<int>(random() % 3);
                ZpageInpVar* v = zPageFindData(base.c_str(), n, subs);
                got = v ? v->value : nullptr;
                std::string key = base;
                for (int i = 0; i < n; i++) key += "_" + std::to_string(subs[i]);
                want = model.Find(key, nullptr);
                shown = key;
            } else {                         // zPageChgInpStr: in place, moved or added
                std::string v = std::string(random() % 6, 'w') + std::to_string(op);
                zPageChgInpStr(base.c_str(), v.c_str());
                int at = model.Find(base, nullptr);
                if (at < 0) {
                    model.names.push_back(base);
                    model.values.push_back(v);
                } else {
                    model.values[static_cast<size_t>(at)] = v;
                }
                model.last = static_cast<int>(model.names.size()) - 1;
                continue;
            }
            bool same = want < 0 ? got == nullptr : got && model.values[static_cast<size_t>(want)] == got;
            if (!same) {
                fprintf(stderr, "input look-up of \"%s\" differs from the earlier one in a table of %zu\n",
                        shown.c_str(), model.names.size());
                return false;
            }
        }
    }
    return true;
}

// The page sent as a worker sends its first page: into a variable table
// that has yet to grow.
void Vars(benchmark::State& state, const Shape* shape) {
    int n = shape->base * int(state.range(0));
    ZpageTemplate* ft = NewRecord(shape->make(n));
    zPageCompile(ft, devNull);
    // What a page's first send does once (reading its password inputs) is
    // not measured: a run of many iterations would hide it, one would not.
    zPageSendPreloadedTemplate(ft, nullptr, nullptr);
    for (auto _ : state) {
        zPageFreeFlds();
        bench::SinkClear();
        zPageSendPreloadedTemplate(ft, nullptr, nullptr);
    }
    zPageFreeFlds();
    zPageFreeTemplate(ft);
    SetCounters(state, size_t(n) * shape->unitBytes);
}

std::string StoreDir(int n) { return dir + "/store" + std::to_string(n); }

// The page sent with n templates loaded into the store beforehand.
void Store(benchmark::State& state, const Shape* shape) {
    int n = shape->base * int(state.range(0));
    std::string sub = StoreDir(n);
    if (mkdir(sub.c_str(), 0700) != 0 && errno != EEXIST) failed = true;
    zPageTemplateCache(256 << 20);
    for (int i = 0; i < n; i++) {
        std::string path = sub + "/m" + std::to_string(i) + ".htx";
        if (!WriteFile(path, "m") || !zPageLoadTemplate(path.c_str(), nullptr, nullptr, 0)) failed = true;
    }
    std::string text = shape->make(n);
    ZpageTemplate* ft = NewRecord(text);
    zPageCompile(ft, devNull);
    for (auto _ : state) {
        bench::SinkClear();
        zPageSendPreloadedTemplate(ft, nullptr, nullptr);
    }
    zPageFreeTemplate(ft);
    zPageTemplateCache(0);   // the loaded templates go
    zPageTemplateCache(256 << 20);
    SetCounters(state, text.size() - sub.size() * 200);   // the same at every scale
}

// The earlier test of a name, for the check: the name, then without each
// trailing "_<digits>" in turn, folding and looking up the whole rest at
// every turn; the same again for the name as the host decodes it. listed
// holds the keys of kMaskPage's password inputs.
std::string Fold(const std::string& s) {
    std::string k = s;
    for (char& c : k) c = c == '-' ? '_' : static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return k;
}

bool EarlierSpelling(const std::string& name, const std::set<std::string>& listed) {
    const char* sid = zPageSidName(nullptr);
    for (size_t len = name.size();;) {
        std::string k = Fold(name.substr(0, len));
        if (zpageSameName(name.data(), len, sid, strlen(sid)) || zpageSameName(name.data(), len, "SID", 3) ||
            zpageSameName(name.data(), len, "pib.pidPoolValue", 16) || k.find("PASS") != std::string::npos ||
            k.find("PWD") != std::string::npos || listed.count(k))
            return true;
        size_t digits = 0;
        while (digits < len && isdigit(static_cast<unsigned char>(name[len - 1 - digits]))) digits++;
        if (digits == 0 || digits + 1 >= len || name[len - 1 - digits] != '_') return false;
        len -= digits + 1;
    }
}

bool EarlierSecret(const std::string& name, const std::set<std::string>& listed) {
    if (EarlierSpelling(name, listed)) return true;
    std::string decoded = zpagePostedLineBreaks(zpageFormDecoded(name.data(), name.size()));
    return decoded != name && EarlierSpelling(decoded, listed);
}

// Names of up to eight pieces drawn from those below: the masking of each
// as form data must be the earlier one. False, with the first name that
// differs, when one does.
bool MaskingAsBefore() {
    const std::set<std::string> listed = {"PIN", "PIN_CODE", "A_1", "TAN_2", "P\nIN", "P\r\nIN", "P%0D%0AIN"};
    const char* pieces[] = {"pin", "PIN", "Pin", "a", "A", "tan", "code", "_", "-", "1", "2", "07", "x", "y",
                            "sid", "sessid", "pass", "pwd", "pib.pidPoolValue", "%5F", "%49", "%2d", "+", "%20",
                            "%0D%0A", "%0A", "\n", "P", "IN", "_1", "_12", "_0"};
    const size_t count = sizeof pieces / sizeof pieces[0];
    zPageSidName("SessId");
    std::mt19937 random(20261218);
    for (int i = 0; i < 50000; i++) {
        std::string name;
        for (size_t n = 1 + random() % 8; n > 0; n--) name += pieces[random() % count];
        std::string masked = zPageMaskedForm(MaskPage(), (name + "=S3CR").c_str());
        bool secret = masked == name + "=****";
        if (secret != EarlierSecret(name, listed) || (!secret && masked != name + "=S3CR")) {
            fprintf(stderr, "masking differs from the earlier one for the name \"%s\": %s\n", name.c_str(),
                    masked.c_str());
            return false;
        }
    }
    return true;
}

// The console report, then per shape the cost per KB at 10x and 100x over
// that at 1x: from the medians when the benchmarks were repeated.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if ((r.run_type == Run::RT_Aggregate && !median) || r.error_occurred) continue;
            auto kb = r.counters.find("KB");
            if (kb == r.counters.end() || kb->second.value <= 0) continue;
            std::string name = r.run_name.str();
            if (median || !perKb_.count(name)) perKb_[name] = r.GetAdjustedCPUTime() / kb->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\nCPU time per KB at 10x and 100x over that at 1x (flat: about 1)\n");
        printf("%-28s %8s %8s\n", "shape", "10x", "100x");
        for (const Shape& s : Shapes()) {
            std::string base = std::string(s.group) + "/" + s.name + "/";
            double one = Get(base + "1");
            if (one <= 0) continue;
            printf("%-28s %8s %8s\n", (std::string(s.group) + "/" + s.name).c_str(), Ratio(base + "10", one).c_str(),
                   Ratio(base + "100", one).c_str());
        }
    }

private:
    double Get(const std::string& name) const {
        auto it = perKb_.find(name);
        return it == perKb_.end() ? 0 : it->second;
    }
    std::string Ratio(const std::string& name, double one) const {
        double v = Get(name);
        char buf[32];
        snprintf(buf, sizeof buf, v > 0 ? "%.2f" : "-", v / one);
        return buf;
    }
    std::map<std::string, double> perKb_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The allocator keeps the memory a compile gives back: otherwise the
    // largest shapes pay, at every compile, the page faults of taking again
    // what the last one handed back to the system, a cost of the machine that
    // hides the compiler's own per KB.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    char tmpl[] = "/tmp/zatbench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    dir = tmpl;
    std::string out = dir + "/out";
    devNull = fopen("/dev/null", "w");
    if (!devNull || mkdir(out.c_str(), 0700) != 0) return 1;
    logOpen((dir + "/bench.log").c_str(), 0);
    if (!MaskingAsBefore()) failed = true;
    if (!FindingAsBefore()) failed = true;
    for (const Shape& s : Shapes()) {
        std::string name = std::string(s.group) + "/" + s.name;
        auto fn = !strcmp(s.group, "Compile")  ? Compile
                  : !strcmp(s.group, "Htxgen") ? Htxgen
                  : !strcmp(s.group, "T3i")    ? T3i
                  : !strcmp(s.group, "Mask")   ? Mask
                  : !strcmp(s.group, "Vars")   ? Vars
                  : !strcmp(s.group, "Store")  ? Store
                                               : McsData;
        auto* b = benchmark::RegisterBenchmark(name.c_str(), [fn, &s](benchmark::State& st) { fn(st, &s); });
        b->Unit(benchmark::kMillisecond);
        for (int x : kScales) b->Arg(x);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    zPageTemplateCache(0);
    zPageFreeTemplate(MaskPage());
    logClose();
    fclose(devNull);
    std::string cmd = "rm -rf '" + dir + "'";
    return system(cmd.c_str()) == 0 && !failed ? 0 : 1;
}
