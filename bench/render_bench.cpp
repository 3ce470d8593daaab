// Page rendering: converted screens of 10, 40, 200 and 1,000 input fields,
// rendered by the page engine from their screen records, against ctemplate
// expanding the same pages (the same HTML with the same values, HTML-escaped).
// Both sides write into the same output stand-in (bench/output_sink.h).
//
//   Engine/Request/N     puts the request's variables, binds the screen record
//                        and sends the page (what the gateway does per screen)
//   Engine/Send/N        sends with the request's variables already in place
//   Ctemplate/Request/N  fills a new dictionary with all values and expands
//   Ctemplate/Expand/N   expands with a filled dictionary
//
// The 40-field page is the reference screen (two fields of 20 columns to a
// row); the others have four fields of 8 columns to a row, the same shape at
// every size, so that their cost per field can be compared. At the end the
// program prints ctemplate's CPU time over the engine's for each page (above
// 1: the engine is faster) and the engine's CPU time per field.
#include <benchmark/benchmark.h>
#include <ctemplate/template.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_screen.h"
#include "bench/output_sink.h"
#include "common/log.h"
#include "zpage/output.h"
#include "zpage/template.h"
#include "zpage/zpage.h"

namespace {

const int kSizes[] = {10, 40, 200, 1000};

// The request variables the gateway puts before sending a screen.
const std::pair<const char*, const char*> kRequestVars[] = {
    {"mcs.name", "BENCH"}, {"sid", "0123456789abcdef"}, {"pib.transaction", "DEMO"},
    {"pib.locap", "SIM1"}, {"mcs.filler", "0"}, {"mcs.error", "Enter the order & press <XMIT>"},
    {"mcs.activefield", "field_003"},
};

// The one condition of a converted page, and how ctemplate writes it.
const char kIfActive[] = "<!--#if expr=\"mcs.activefield ne ''\"-->";
const char kEndIf[] = "<!--#endif-->";

struct Page {
    int fields = 0;
    std::string ctName;            // the page's name in ctemplate's cache
    ZpageTemplate* ft = nullptr;
    std::vector<char> screen;
    std::vector<std::pair<std::string, std::string>> values;   // every value the page shows
    size_t bytes = 0;
};

std::string dir;
std::map<int, Page> pages;

// ctemplate's emitter into the shared output stand-in.
class SinkEmitter : public ctemplate::ExpandEmitter {
public:
    void Emit(char c) override { bench::SinkWrite(&c, 1); }
    void Emit(const std::string& s) override { bench::SinkWrite(s.data(), s.size()); }
    void Emit(const char* s) override { bench::SinkWrite(s, strlen(s)); }
    void Emit(const char* s, size_t n) override { bench::SinkWrite(s, n); }
};

void PutRequestVars() {
    zPagePutClear();
    for (const auto& v : kRequestVars) zPagePutStr(v.first, v.second);
}

void SendEngine(Page& p) {
    bench::SinkClear();
    p.ft->dataLength = int32_t(p.screen.size());
    zPageSendPreloadedTemplate(p.ft, nullptr, p.screen.data());
}

// ctemplate names: "." is not allowed in a marker name.
std::string CtName(std::string n) {
    for (char& c : n)
        if (c == '.') c = '_';
    return n;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// The engine's template in ctemplate syntax: references become escaped
// markers, the one condition a section. Anything else the engine would
// interpret ends the program: the two sides must do the same work.
std::string ToCtemplate(std::string t) {
    ReplaceAll(t, kIfActive, "{{#ACTIVE}}");
    ReplaceAll(t, kEndIf, "{{/ACTIVE}}");
    if (t.find("<!--#") != std::string::npos) abort();
    std::string out;
    size_t at = 0;
    for (size_t ref; (ref = t.find("\\{", at)) != std::string::npos;) {
        size_t end = t.find('}', ref);
        if (end == std::string::npos) abort();
        out.append(t, at, ref - at);
        out += "{{" + CtName(t.substr(ref + 2, end - ref - 2)) + ":h}}";
        at = end + 1;
    }
    out.append(t, at, std::string::npos);
    return out;
}

void FillDictionary(const Page& p, ctemplate::TemplateDictionary& dict) {
    for (const auto& v : p.values) dict.SetValue(CtName(v.first), v.second);
    dict.ShowSection("ACTIVE");
}

void ExpandCtemplate(const Page& p, const ctemplate::TemplateDictionary& dict) {
    bench::SinkClear();
    SinkEmitter out;
    ctemplate::ExpandTemplate(p.ctName, ctemplate::DO_NOT_STRIP, &dict, &out);
}

std::string ReadFile(const std::string& path) {
    FILE* in = fopen(path.c_str(), "r");
    if (!in) abort();
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
    fclose(in);
    return text;
}

// Converts the screen, loads it into the engine and ctemplate, and checks that
// both write the same page body.
void MakePage(int fields) {
    Page& p = pages[fields];
    p.fields = fields;
    std::string name = "PAGE" + std::to_string(fields);   // a format name has at most 8 characters
    bool reference = fields == 40;
    if (bench::Convert(bench::Screen(name, fields, reference ? 2 : 4, reference ? 20 : 8), dir) != 0) abort();
    std::string path = dir + "/page" + std::to_string(fields) + ".htx";
    p.ft = zPageGetFT(path.c_str());
    if (!p.ft || p.ft->mainCount != fields) abort();
    p.screen.resize(size_t(p.ft->mcsSize));
    for (size_t i = 0; i < p.screen.size(); ++i) p.screen[i] = "ORDER 4711 & <ITEM> 0123456789"[i % 30];
    for (int i = 0; i < p.ft->mainCount; ++i)
        if (p.ft->mainFields[i].mask[0] == '9')
            for (int j = 0; j < p.ft->mainFields[i].length; ++j)
                p.screen[p.ft->mainFields[i].location + j] = char('0' + (i + j) % 10);
    PutRequestVars();
    SendEngine(p);
    std::string engine = bench::SinkPage();
    p.bytes = engine.size();
    // The values the engine showed (read back before the table is cleared),
    // without the trailing blanks it does not show.
    for (const auto& v : kRequestVars) p.values.emplace_back(v.first, v.second);
    for (int i = 0; i < p.ft->mainCount; ++i) {
        const ZpageField& f = p.ft->mainFields[i];
        int at = zpageSearchOutTab(f.name, f.nameLen);
        if (at < 0) abort();
        ZpageVar* var = zpageVarAt(at);
        std::string value(var->value, var->valueLen);
        while (!value.empty() && (value.back() == ' ' || value.back() == 0)) value.pop_back();
        p.values.emplace_back(f.name, value);
    }
    p.ctName = name;
    ctemplate::StringToTemplateCache(p.ctName, ToCtemplate(ReadFile(path)), ctemplate::DO_NOT_STRIP);
    ctemplate::TemplateDictionary dict("bench");
    FillDictionary(p, dict);
    ExpandCtemplate(p, dict);
    // The engine's response adds its header lines to the same body.
    const std::string head = "Content-type: text/html; charset=ISO-8859-1\r\nCache-Control: no-cache\r\n\r\n";
    if (engine != head + bench::SinkPage()) {
        fprintf(stderr, "the pages of %d fields differ\n", fields);
        abort();
    }
}

void Counters(benchmark::State& state, const Page& p) {
    state.counters["page_bytes"] = double(p.bytes);
    state.counters["per_field"] = benchmark::Counter(double(p.fields), benchmark::Counter::kIsIterationInvariantRate |
                                                                          benchmark::Counter::kInvert);
}

void EngineRequest(benchmark::State& state) {
    Page& p = pages.at(int(state.range(0)));
    for (auto _ : state) {
        PutRequestVars();
        SendEngine(p);
        benchmark::DoNotOptimize(bench::SinkPage().data());
    }
    Counters(state, p);
}

void EngineSend(benchmark::State& state) {
    Page& p = pages.at(int(state.range(0)));
    PutRequestVars();
    for (auto _ : state) {
        SendEngine(p);
        benchmark::DoNotOptimize(bench::SinkPage().data());
    }
    Counters(state, p);
}

void CtemplateRequest(benchmark::State& state) {
    Page& p = pages.at(int(state.range(0)));
    for (auto _ : state) {
        ctemplate::TemplateDictionary dict("bench");
        FillDictionary(p, dict);
        ExpandCtemplate(p, dict);
        benchmark::DoNotOptimize(bench::SinkPage().data());
    }
    Counters(state, p);
}

void CtemplateExpand(benchmark::State& state) {
    Page& p = pages.at(int(state.range(0)));
    ctemplate::TemplateDictionary dict("bench");
    FillDictionary(p, dict);
    for (auto _ : state) {
        ExpandCtemplate(p, dict);
        benchmark::DoNotOptimize(bench::SinkPage().data());
    }
    Counters(state, p);
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int n : kSizes) b->Arg(n);
}

// The console report, then the ratios of the run: from the medians when the
// benchmarks were repeated, else from the single runs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && !median) continue;
            if (r.error_occurred) continue;
            std::string name = r.run_name.str();
            if (median || !cpu_.count(name)) cpu_[name] = r.GetAdjustedCPUTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\nctemplate CPU time / engine CPU time (above 1: the engine is faster); engine CPU per field\n");
        printf("%8s %10s %10s %14s\n", "fields", "Request", "Send", "per field (ns)");
        for (int n : kSizes) {
            std::string arg = "/" + std::to_string(n);
            printf("%8d %10s %10s %14s\n", n, Ratio("Ctemplate/Request" + arg, "Engine/Request" + arg).c_str(),
                   Ratio("Ctemplate/Expand" + arg, "Engine/Send" + arg).c_str(),
                   PerField("Engine/Request" + arg, n).c_str());
        }
        double small = Cpu("Engine/Request/10"), big = Cpu("Engine/Request/1000");
        if (small > 0 && big > 0)
            printf("per-field cost of 1,000 fields / of 10 fields: %.2f\n", (big / 1000) / (small / 10));
    }

private:
    double Cpu(const std::string& name) const {
        auto it = cpu_.find(name);
        return it == cpu_.end() ? 0 : it->second;
    }
    std::string Ratio(const std::string& reference, const std::string& engine) const {
        double r = Cpu(reference), e = Cpu(engine);
        char buf[32];
        snprintf(buf, sizeof buf, r > 0 && e > 0 ? "%.2f" : "-", r / e);
        return buf;
    }
    std::string PerField(const std::string& engine, int fields) const {
        double e = Cpu(engine);
        char buf[32];
        snprintf(buf, sizeof buf, e > 0 ? "%.0f" : "-", e / fields);
        return buf;
    }
    std::map<std::string, double> cpu_;   // in the report's time unit (ns)
};

}  // namespace

BENCHMARK(EngineRequest)->Name("Engine/Request")->Apply(Sizes);
BENCHMARK(EngineSend)->Name("Engine/Send")->Apply(Sizes);
BENCHMARK(CtemplateRequest)->Name("Ctemplate/Request")->Apply(Sizes);
BENCHMARK(CtemplateExpand)->Name("Ctemplate/Expand")->Apply(Sizes);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    char tmpl[] = "/tmp/zatbench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    dir = tmpl;
    logOpen((dir + "/bench.log").c_str(), 0);
    zPageTemplateCache(64 << 20);   // every page stays loaded
    for (int n : kSizes) MakePage(n);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    zPageTemplateCache(0);
    logClose();
    std::string cmd = "rm -rf '" + dir + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
