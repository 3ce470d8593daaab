// htxgen: takes an HTML form written for the web-form exchange and writes
// the host program's record layouts and the gateway's template and field
// table for it (-c, -h); with sample screen data (-m) it fills the form as the
// gateway would and simulates the browser posting it back, logging the page
// and the resulting screen data (-t).
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "tools/htxgen/htxgen.h"
#include "zpage/rewrite.h"
#include "zpage/secret.h"
#include "zpage/template.h"
#include "zpage/zpage.h"

// The test build points the log into its working directory.
#ifndef HTXGEN_LOG
#define HTXGEN_LOG ZAT_ENGINE_LOG
#endif

namespace {

// Words reserved in the host language, and the data names used instead.
const char* const kReplacements[][2] = {
    {"AS", "XAS"},           {"AUTO", "XAUTO"},           {"BASIS", "XBASIS"},
    {"BELL", "BELLX"},       {"BLINK", "XBLINK"},         {"CLASS", "XCLASS"},
    {"COL", "COL-Y"},        {"CURRENT-DATE", "CURRENTXDATE"}, {"CURSOR", "XCURSOR"},
    {"DATETIME", "DATETIMX"}, {"DAY-OF-WEEK", "DAYXOF-WEEK"}, {"DE", "XDE"},
    {"EOL", "XEOL"},         {"FULL", "XFULL"},           {"ID", "XID"},
    {"LEFT-JUSTIFY", "LEFTXJUSTIFY"}, {"LIST", "XLIST"},  {"MANUAL", "MANUALX"},
    {"METHOD", "METHODX"},   {"NAME", "XNAM"},            {"NULL", "NULV"},
    {"NUMBER", "XNUMBER"},   {"OTHER", "OTHERX"},         {"PRINTER-1", "PRINTERX1"},
    {"RANGE", "XRANGE"},     {"RETURN-CODE", "RETURNXCODE"}, {"SECURE", "XSECURE"},
    {"SORT-RETURN", "SORTXRETURN"}, {"SPACE-FILL", "SPACEXFILL"}, {"SQL", "SQL-X"},
    {"TAB", "XTAB"},         {"TEST", "XTEST"},           {"TEXT", "XTEXT"},
    {"TIME-OF-DAY", "TIMEXOF-DAY"}, {"TIMEOUT", "XTIMEOUT"}, {"TITLE", "XTITLE"},
    {"TRACE", "TRACEX"},     {"UNDERLINE", "UNDERXLINE"}, {"UPDATE", "UPDATEX"},
    {"USER-ID", "USERXID"},  {"ZERO-FILL", "ZEROXFILL"},
};

// The form under test: the page whose password fields stay out of the log.
const ZpageTemplate* formUnderTest = nullptr;
// Registered by main as a callback without arguments, so the form has to travel through
// formUnderTest, which main sets before the engine parses the posted fields.
void nameFormUnderTest() { zPageSecretPage(formUnderTest); }

// A screen record dump with the form's password fields masked.
void dumpScreen(const char* title, const ZpageTemplate* ft, bool posted, const char* data, int n) {
    // Masking works on a copy because the engine still reads the real values from the caller's
    // buffer. A negative n gives an empty copy.
    std::string shown(data, static_cast<size_t>(n > 0 ? n : 0));
    zPageMaskScreen(ft, posted, &shown[0], n);
    logDumpHex(title, shown.data(), n);
}

const char kVersionText[] = "2017/03/11 2.5 R0 - 0354";
char zatVersion[64];

// Prints the library's version line and keeps it.
int zatver() {
    // The line takes 12 + 24 + 1 = 37 characters plus the NUL, well within the 64 bytes; a longer
    // version text would be cut by snprintf.
    snprintf(zatVersion, sizeof zatVersion, "\nZatrun ver %s\n", kVersionText);
    fputs(zatVersion, stdout);
    return 210;
}

void usage(const char* cmd) {
    zatver();
    printf("%s -i htmltemplate -c cpydir -h htxdir\n", cmd);
    printf("    -i   Input HTML template file to read\n");
    printf("    -c   Directory to write 'radove' PROC (HubTX)\n");
    printf("    -h   Directory to write Zatweb .htx & .t3i files\n");
    printf("\n");
    printf(" For (Brenlow use) debugging %s\n", cmd);
    printf("    -t   turns on logging (/tmp/zpage.log)\n");
    printf("    -m   Sample file with mcsdata/fccmod\n");
}

// kScreenMin and kFccMin are floors that the field table's sizes can raise, while kFormSize is
// fixed. kArgMax bounds option values and, plus one for the NUL, the current directory's buffer.
enum { kArgMax = 199, kScreenMin = 4096, kFormSize = 4096, kFccMin = 512, kLineMax = 2998 };
// Sample sections are read before the field table tells the buffer sizes;
// no screen record is longer than this.
constexpr size_t kSectionCap = 65536;

// An option value that starts with a blank or control character counts as not given. The unsigned
// cast keeps bytes above 127 from comparing as negative.
bool present(const std::string& arg) { return !arg.empty() && (unsigned char)arg[0] > ' '; }

// The directory as the messages show it.
std::string shownDir(const std::string& dir, const char* cwd) {
    // Only these two exact spellings are replaced; a path such as "./out" is shown as typed.
    return dir == "." || dir == "./" ? std::string(cwd) : dir;
}

// Lines of the screen and fcc sections are joined with nothing between them, so one record may be
// spread over several lines of the sample file.
struct Sample {
    std::string screen;
    std::string form;   // name=value pairs joined by "&"
    std::string fcc;
};

// A prefix match that ignores case: the tag must start in the first column, and readSample drops
// whatever follows it on that line.
bool lineBegins(const std::string& line, const char* tag) {
    return strncasecmp(line.c_str(), tag, strlen(tag)) == 0;
}

// Stops at the cap without reporting it: with 65530 bytes held, a 10-byte piece adds only its
// first 6.
void append(std::string& to, const char* p, size_t n) {
    if (to.size() < kSectionCap) to.append(p, std::min(n, kSectionCap - to.size()));
}

// Text before the first tag counts as screen data. A closing tag is skipped but does not change
// the section, so later lines still go there until another opening tag. A section that is opened
// twice is continued, not replaced.
void readSample(FILE* fp, Sample& s) {
    std::string* cur = &s.screen;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t got;
    while ((got = getline(&line, &cap, fp)) >= 0) {
        size_t n = (size_t)got;
        // The newline goes first and then a carriage return, so files with either line ending read
        // alike. Trailing blanks stay, since they count as record data.
        if (n > 0 && line[n - 1] == '\n') n--;
        if (n > 0 && line[n - 1] == '\r') n--;
        if (n > kLineMax) n = kLineMax;
        std::string l(line, n);
        if (lineBegins(l, "<mcsdata>")) {
            cur = &s.screen;
        } else if (lineBegins(l, "<inpdata>")) {
            cur = &s.form;
        } else if (lineBegins(l, "<fccmod>")) {
            cur = &s.fcc;
        } else if (lineBegins(l, "</mcsdata") || lineBegins(l, "</inpdata") || lineBegins(l, "</fccmod>")) {
        } else {
            append(*cur, l.data(), l.size());
            // The lines "name=Ann" and "qty=3" become "name=Ann&qty=3&"; the last separator is
            // removed after the loop.
            if (cur == &s.form) append(*cur, "&", 1);
        }
    }
    // getline allocates and regrows this one buffer, so it is freed once, after the loop, even
    // when nothing was read.
    free(line);
    if (!s.form.empty() && s.form.back() == '&') s.form.pop_back();
}

// Copies text into buf (bufSize bytes, room for a NUL when nul); returns the
// length copied.
int fill(std::vector<char>& buf, const std::string& text, bool nul) {
    // The NUL itself is not written: the form buffer is created zero-filled, so holding back its
    // last byte leaves at most 4095 characters and a terminator.
    size_t room = buf.size() - (nul ? 1 : 0);
    size_t n = std::min(room, text.size());
    memcpy(buf.data(), text.data(), n);
    return (int)n;
}

void starLine() { logPrintf("%s\n", std::string(61, '*').c_str()); }

void putPageValues(int screenLen) {
    zPagePutStr("mcs.error", "Test Mcs Error");
    zPagePutStr("mcs.name", "TSTMCSNM");
    for (const char* n : {"mcs.function", "mcs.hold", "mcs.status", "McsStatus", "mcs.filler"}) zPagePutChr(n, ' ');
    // The sizes and counts all carry the sample's screen length, which is 0 when no sample was
    // given.
    for (const char* n : {"mcs.size", "mcs.count", "McsSize", "McsCount"}) zPagePutInt(n, screenLen);
    zPagePutStr("mcs.page", "mcspage");
    zPagePutInt("err.code", 0);
    zPagePutStr("err.administrator", "qvxadmin");
    zPagePutStr("PIB.TRANSACTION", "htxgen");
    zPagePutStr("PIB.LOCAP", "BatchTst");
    zPagePutStr("SID", "01SID99TST");
}

int finish(int status) {
    zPageTemplateCache(0);
    zPageFreeFlds();
    if (htxLogStream) {
        logClose();
        htxLogStream = nullptr;
    }
    return status;
}

}  // namespace

// Runs in a fixed order: options, template load, optional rewrite, sample and field table, sending
// the page, then reading the simulated post. Buffers are sized only after the field table is
// loaded, because it supplies the lengths.
int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);   // as in every program on the engine's FastCGI calls
    for (const auto& r : kReplacements) zPageReplaceName(r[0], r[1]);
    char cwd[kArgMax + 1];
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;

    std::string tmpl, copyDir, htxDir, samplePath;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "i:tc:h:m:")) != -1) {
        std::string* target = c == 'i' ? &tmpl : c == 'c' ? &copyDir : c == 'h' ? &htxDir : c == 'm' ? &samplePath
                                                                                                     : nullptr;
        if (target) {
            if (strlen(optarg) > kArgMax) {
                printf("Argument of -%c is too long\n", c);
                return finish(-1);
            }
            *target = optarg;
        } else if (c == 't') {
            if (!htxLogStream) {
                logOpen(HTXGEN_LOG, 0);
                logOptions("thq");
                htxLogStream = logGetFILE();
            }
        } else {
            // Unknown options and missing values both arrive here. Emptying the template name
            // leads to the usage text below, unless a later -i sets it again.
            printf("Bad option %c %s\n", optopt, "");
            tmpl.clear();
        }
    }
    if (!present(tmpl)) {
        usage(argv[0]);
        return finish(-1);
    }

    // The result is not checked here; the lookup that follows tells whether the template was
    // loaded.
    zPageLoadTemplate(tmpl.c_str(), htxLogStream ? htxLogStream : stderr, htxLogStream, 1);
    ZpageTemplate* ft = zPageGetFT(tmpl.c_str());
    if (!ft) {
        printf("ERROR %s was not loaded\n", tmpl.c_str());
        return finish(-1);
    }

    if (present(copyDir) || present(htxDir)) {
        if (!zPageRewriteTemplate(tmpl.c_str(), present(copyDir) ? copyDir.c_str() : "",
                                  present(htxDir) ? htxDir.c_str() : ""))
            return finish(-1);
        if (present(copyDir)) printf("HubTX COPY books written to %s\n", shownDir(copyDir, cwd).c_str());
        if (present(htxDir)) printf("Zatweb htx/t3i files written to %s\n", shownDir(htxDir, cwd).c_str());
        printf("Processing of %s is complete\n", tmpl.c_str());
    } else if (tmpl.size() >= 4 && tmpl.compare(tmpl.size() - 4, 4, ".htx") == 0) {
        // Without -c or -h the field table is looked for beside the template: "dir/form.htx" gives
        // "dir/form.t3i". Both endings have four characters, so the copy fits, and it comes from
        // strdup because t3iPath is released with free.
        char* t3i = strdup(tmpl.c_str());
        if (t3i) {
            strcpy(t3i + tmpl.size() - 4, ".t3i");
            free(ft->t3iPath);
            ft->t3iPath = t3i;
        }
    }

    Sample sample;
    bool haveSample = present(samplePath);
    if (haveSample) {
        FILE* fp = fopen(samplePath.c_str(), "r");
        if (!fp) {
            printf("Unable to open sample MCSDATA file %s (%s)\n", samplePath.c_str(), strerror(errno));
            return finish(-1);
        }
        readSample(fp, sample);
        fclose(fp);
        if (ft->t3iPath && !zPageLoadDataDesc(ft, ft->t3iPath, 1)) {
            printf("ERROR opening %s\n", ft->t3iPath);
            return finish(-1);
        }
    }
    // The engine reads and writes the whole record its field table describes.
    std::vector<char> screen((size_t)std::max<int>(kScreenMin, ft->mcsSize), ' ');
    // The floor covers a missing or small table: a size of 100 still gives 512 bytes, and 2000
    // gives 2000. What the sample does not fill stays blank.
    std::vector<char> fcc((size_t)std::max<int>(kFccMin, ft->fccModsSize), ' ');
    std::vector<char> form(kFormSize, 0);
    int screenLen = fill(screen, sample.screen, false);
    int fccLen = fill(fcc, sample.fcc, false);
    int formLen = fill(form, sample.form, true);
    if (haveSample) {
        // The template only borrows these local buffers, so the pointers must be cleared before
        // main returns.
        ft->screenData = screen.data();
        if (screenLen > 0) zPageSaveMcsData(screen.data(), screenLen);
        ft->fccMods = fcc.data();
    }

    logPrintf("\n");
    starLine();
    logPrintf("#Testing form with sample data %s\n", samplePath.c_str());
    dumpScreen("MCSDATA", ft, false, screen.data(), screenLen);
    logDumpHex("FCCMOD", fcc.data(), fccLen);
    putPageValues(screenLen);
    logPrintf("#Result of Send Form follows\n");
    starLine();
    zPageSendTemplate(tmpl.c_str(), nullptr);
    starLine();
    logPrintf("#End of Send Form\n\n");

    ft = zPageGetFT(tmpl.c_str());   // sending may have reloaded it
    if (ft && formLen > 0) {
        logPrintf("#Result of Simulated Form Read\n");
        starLine();
        // Bytes that the form read leaves untouched then show up as FF in the dump below.
        memset(screen.data(), 0xFF, screen.size());
        // Set again because the template may be a freshly loaded one, and because without a sample
        // they were not set before.
        ft->screenData = screen.data();
        ft->fccMods = fcc.data();
        formUnderTest = ft;
        zPageSetPostedPageFinder(&nameFormUnderTest);
        zPageGetParsedInput(form.data(), nullptr);
        int n = zPageGetMcsData(nullptr, ft);
        starLine();
        logPrintf("#End of Form Read\n");
        // The length returned is limited to the buffer, since the dump copies that many bytes from
        // it.
        if (n > 0) dumpScreen("MCSDATA Read", ft, true, screen.data(), std::min<int>(n, (int)screen.size()));
    }
    if (ft) {
        // Done before finish, so that the engine's cleanup does not meet pointers into main's
        // vectors.
        ft->screenData = nullptr;
        ft->fccMods = nullptr;
    }
    return finish(0);
}
