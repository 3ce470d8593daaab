// Page rendering: a converted 24x80 screen with 40 input fields, rendered by
// the page engine from its screen record, against ctemplate expanding the
// same page (the same HTML with the same 47 values, HTML-escaped).
//
//   Engine/Request     puts the request's variables, binds the screen record
//                      and sends the page (what the gateway does per screen)
//   Engine/Send        sends with the variables already in place
//   Ctemplate/Request  fills a new dictionary with all values and expands
//   Ctemplate/Expand   expands with a filled dictionary
#include <benchmark/benchmark.h>
#include <ctemplate/template.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_screen.h"
#include "common/log.h"
#include "tests/support/fcgi_capture.h"
#include "zpage/output.h"
#include "zpage/template.h"
#include "zpage/zpage.h"

namespace {

// The request variables the gateway puts before sending a screen.
const std::pair<const char*, const char*> kRequestVars[] = {
    {"mcs.name", "BENCH"}, {"sid", "0123456789abcdef"}, {"pib.transaction", "DEMO"},
    {"pib.locap", "SIM1"}, {"mcs.filler", "0"}, {"mcs.error", "Enter the order & press <XMIT>"},
    {"mcs.activefield", "field_003"},
};

struct Page {
    std::string dir;
    ZpageTemplate* ft = nullptr;
    std::vector<char> screen;
    std::vector<std::pair<std::string, std::string>> values;   // every value the page shows
    size_t engineBytes = 0;
    size_t ctemplateBytes = 0;
};

void PutRequestVars() {
    zPagePutClear();
    for (const auto& v : kRequestVars) zPagePutStr(v.first, v.second);
}

void SendEngine(Page& p) {
    fcgicap::clearOutput();
    p.ft->dataLength = int32_t(p.screen.size());
    zPageSendPreloadedTemplate(p.ft, nullptr, p.screen.data());
}

// ctemplate names: "." is not allowed in a marker name.
std::string CtName(std::string n) {
    for (char& c : n)
        if (c == '.') c = '_';
    return n;
}

// The engine's template in ctemplate syntax: references become escaped
// markers, the one condition a section.
std::string ToCtemplate(const std::string& htx) {
    std::string t = std::regex_replace(htx, std::regex("<!--#if expr=\"mcs\\.activefield ne ''\"-->"),
                                       "{{#ACTIVE}}");
    t = std::regex_replace(t, std::regex("<!--#endif-->"), "{{/ACTIVE}}");
    std::string out;
    std::regex ref("\\\\\\{([A-Za-z0-9_.]+)\\}");
    auto last = t.cbegin();
    for (std::sregex_iterator it(t.begin(), t.end(), ref), end; it != end; ++it) {
        out.append(last, (*it)[0].first);
        out += "{{" + CtName((*it)[1].str()) + ":h}}";
        last = (*it)[0].second;
    }
    out.append(last, t.cend());
    return out;
}

void FillDictionary(const Page& p, ctemplate::TemplateDictionary& dict) {
    for (const auto& v : p.values) dict.SetValue(CtName(v.first), v.second);
    dict.ShowSection("ACTIVE");
}

Page& ThePage() {
    static Page page = [] {
        Page p;
        char tmpl[] = "/tmp/zatbench_XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        p.dir = tmpl;
        logOpen((p.dir + "/bench.log").c_str(), 0);
        if (bench::Convert(bench::Screen("BENCH", 40, 2, 20), p.dir) != 0) abort();
        std::string path = p.dir + "/bench.htx";
        p.ft = zPageGetFT(path.c_str());
        if (!p.ft || p.ft->mainCount != 40) abort();
        p.screen.resize(size_t(p.ft->mcsSize));
        for (size_t i = 0; i < p.screen.size(); ++i) p.screen[i] = "ORDER 4711 & <ITEM> 0123456789"[i % 30];
        for (int i = 0; i < p.ft->mainCount; ++i)
            if (p.ft->mainFields[i].mask[0] == '9')
                for (int j = 0; j < p.ft->mainFields[i].length; ++j)
                    p.screen[p.ft->mainFields[i].location + j] = char('0' + (i + j) % 10);
        PutRequestVars();
        SendEngine(p);
        p.engineBytes = fcgicap::output().size();
        // The values the engine showed, for ctemplate.
        for (const auto& v : kRequestVars) p.values.emplace_back(v.first, v.second);
        for (int i = 0; i < p.ft->mainCount; ++i) {
            const ZpageField& f = p.ft->mainFields[i];
            int at = zpageSearchOutTab(f.name, f.nameLen);
            if (at < 0) abort();
            ZpageVar* var = zpageVarAt(at);
            p.values.emplace_back(f.name, std::string(var->value, var->valueLen));
        }
        FILE* in = fopen(path.c_str(), "r");
        std::string htx;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;) htx.append(buf, n);
        fclose(in);
        ctemplate::StringToTemplateCache("bench", ToCtemplate(htx), ctemplate::DO_NOT_STRIP);
        ctemplate::TemplateDictionary dict("bench");
        FillDictionary(p, dict);
        std::string out;
        ctemplate::ExpandTemplate("bench", ctemplate::DO_NOT_STRIP, &dict, &out);
        p.ctemplateBytes = out.size();
        return p;
    }();
    return page;
}

void EngineRequest(benchmark::State& state) {
    Page& p = ThePage();
    for (auto _ : state) {
        PutRequestVars();
        SendEngine(p);
        benchmark::DoNotOptimize(fcgicap::output().data());
    }
    state.counters["page_bytes"] = double(p.engineBytes);
}

void EngineSend(benchmark::State& state) {
    Page& p = ThePage();
    PutRequestVars();
    for (auto _ : state) {
        SendEngine(p);
        benchmark::DoNotOptimize(fcgicap::output().data());
    }
    state.counters["page_bytes"] = double(p.engineBytes);
}

void CtemplateRequest(benchmark::State& state) {
    Page& p = ThePage();
    std::string out;
    for (auto _ : state) {
        ctemplate::TemplateDictionary dict("bench");
        FillDictionary(p, dict);
        out.clear();
        ctemplate::ExpandTemplate("bench", ctemplate::DO_NOT_STRIP, &dict, &out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["page_bytes"] = double(p.ctemplateBytes);
}

void CtemplateExpand(benchmark::State& state) {
    Page& p = ThePage();
    ctemplate::TemplateDictionary dict("bench");
    FillDictionary(p, dict);
    std::string out;
    for (auto _ : state) {
        out.clear();
        ctemplate::ExpandTemplate("bench", ctemplate::DO_NOT_STRIP, &dict, &out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["page_bytes"] = double(p.ctemplateBytes);
}

}  // namespace

BENCHMARK(EngineRequest)->Name("Engine/Request");
BENCHMARK(EngineSend)->Name("Engine/Send");
BENCHMARK(CtemplateRequest)->Name("Ctemplate/Request");
BENCHMARK(CtemplateExpand)->Name("Ctemplate/Expand");

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ThePage();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Page& p = ThePage();
    zPageTemplateCache(0);
    logClose();
    std::string cmd = "rm -rf '" + p.dir + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
