// Compile dump: a readable listing of a template's segments and their code,
// written by the template generator and used to check compiled output.
#include <cstdarg>
#include <cstring>
#include <string>

#include "zpage/compile_internal.h"

using namespace zpage_internal;

namespace {

// Prints a numbered, human-readable listing of a template's segments to a stream the caller
// supplies and keeps open. The entry point makes one pass to count text segments for the heading,
// then a second that prints an entry for each segment according to its type. Small helpers build
// the optional details in a string, so a detail that does not apply leaves no label behind. Set,
// echo and block entries also pass their segment to dumpCode on the same stream, after their
// heading is written, so the code appears beneath it.
void add(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void add(std::string& s, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Formatting is bounded by the buffer, so one call appends at most 1023 characters and cuts
    // off the rest. Longer details have to be split over several calls.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    s += buf;
}

// Input and output are independent bits: both set gives INOUT, neither gives Special. The App
// prefix is added separately, so an application output field reads "App OUTPUT".
std::string direction(const ZpageSegment& s) {
    std::string d = (s.flags3 & SF3_APP) ? "App " : "";
    bool in = s.flags & SF_INPUT, out = s.flags & SF_OUTPUT;
    d += in && out ? "INOUT" : in ? "INPUT" : out ? "OUTPUT" : "Special";
    return d;
}

// Zero or negative counts and nesting levels are left out. Index 2, count 5 and nest 1 give "2 of
// 5  Nest 1 ", while a count and nest of 0 give an empty string.
std::string baseInfo(const ZpageSegment& s) {
    std::string info;
    if (s.count > 0) add(info, "%d of %d ", s.index, s.count);
    if (s.nest > 0) add(info, " Nest %d ", s.nest);
    return info;
}

void addNameDflt(std::string& info, const ZpageSegment& s) {
    // The alternate name is shown only when it differs from the main one. Lengths are compared
    // first, so memcmp runs only on names of equal length, and a shared pointer skips it
    // altogether.
    if (s.altNameLen != s.nameLen || (s.altName != s.name && memcmp(s.altName, s.name, s.altNameLen) != 0))
        add(info, "Name=%.*s ", (int)s.altNameLen, s.altName);
    if (s.dflt) add(info, "Dflt=[%.*s] ", (int)s.dfltLen, s.dflt);
}

void dumpText(const ZpageSegment& s, int i, FILE* out) {
    // The size is the stored length, so it includes carriage returns that the loop below does not
    // print.
    fprintf(out, "%4d. Text size %d  %s \n", i, s.nameLen, baseInfo(s).c_str());
    fputs("    | ", out);
    for (int k = 0; k < s.nameLen; k++) {
        char c = s.name[k];
        if (c == '\n') {
            // A newline opens a new margin only if more text follows; the closing rule supplies
            // the last line break. The text "a\r\nb\n" has size 5 and prints as two margin lines,
            // "a" and "b", with no empty third one.
            if (k + 1 < s.nameLen) fputs("\n    | ", out);
        } else if (c != '\r') {
            fputc(c, out);
        }
    }
    fputs("\n    *--------\n", out);
}

void dumpBlock(const ZpageSegment& s, int i, FILE* out) {
    std::string info;
    bool in = s.flags & SF_INPUT, outp = s.flags & SF_OUTPUT;
    // Unlike direction(), this adds nothing when neither bit is set, since a block need not carry
    // data.
    info += in && outp ? "INOUT " : in ? "INPUT " : outp ? "OUTPUT " : "";
    if (s.type == SEG_IF || s.type == SEG_BEGIN) {
        if (s.flags & SF_TEXTONLY) info += "Text only ";
        if (s.flags & SF_INLINE)
            info += "inline ";
        else
            add(info, "occurs %d ", s.count);
        if (s.flags & SF_RADIOGROUP) info += "RadioGroup=Yes ";
        if (s.type == SEG_IF) add(info, "If expr=\"%.*s\" ", (int)s.exprLen, s.expr ? s.expr : "");
        add(info, "Nest=%d ", s.nest);
        // An else index of 0 means there is no else branch, so the detail is omitted.
        if (s.elseIndex) add(info, "Else at %d ", s.elseIndex);
        add(info, "End at %d ", s.endIndex);
    } else if (s.type == SEG_ELIF) {
        add(info, "Elif expr=\"%.*s\" ", (int)s.exprLen, s.expr ? s.expr : "");
        add(info, "Nest=%d ", s.nest);
        if (s.elseIndex) add(info, "Else at %d ", s.elseIndex);
        add(info, "End at %d ", s.endIndex);
    } else if (s.type == SEG_ELSE) {
        if (s.nest > 0)
            add(info, " Else  Nest=%d ", s.nest);
        else
            info += " Else   ";
        add(info, "End at %d ", s.endIndex);
    } else {
        if (s.nest > 0)
            add(info, "End  Nest=%d ", s.nest);
        else
            info += "End ";
        // For an end segment, endIndex points the other way: it is printed as the place where the
        // block began. This final branch relies on the caller sending only the five block types.
        add(info, " Began at %d ", s.endIndex);
    }
    // Names are printed with an explicit length throughout, so they need no terminator. The
    // asterisk for an unbounded block appears only when the block has a name.
    if (s.nameLen > 0)
        fprintf(out, "%4d. Block %s'%.*s' %s\n\n", i, (s.flags2 & SF2_UNBOUNDED) ? "*" : "", s.nameLen, s.name,
                info.c_str());
    else
        fprintf(out, "%4d. Block  %s\n\n", i, info.c_str());
    dumpCode(&s, out);
}

}  // namespace

void zPageDumpTemplate(const ZpageTemplate* ft, FILE* out) {
    if (!ft || !out) return;
    // Text segments are counted ahead of the listing because the heading needs the total. With 7
    // segments, 4 of them text, it reports 4 segments plus 3 data.
    int texts = 0;
    for (int i = 0; i < ft->segmentCount; i++)
        if (ft->segments[i].type == SEG_TEXT) texts++;
    fprintf(out, "\nDump of %s;\nText size %d in %d segments plus %d data\n", msgPath(ft), ft->textSize, texts,
            ft->segmentCount - texts);
    for (int i = 0; i < ft->segmentCount; i++) {
        const ZpageSegment& s = ft->segments[i];
        // Both strings are built for every segment, but some cases ignore them: subscript, include
        // and set print the nesting level themselves, even when it is 0.
        std::string info = baseInfo(s);
        std::string dir = direction(s);
        switch (s.type) {
        case SEG_VAR:
            addNameDflt(info, s);
            if (s.flags2 & SF2_HREF) info += "Href ";
            if (s.flags2 & SF2_SID) info += "SID ";
            if (s.flags2 & SF2_TID) info += "TID ";
            fprintf(out, "%4d. Variable '%.*s' size=%d %s %s\n", i, s.nameLen, s.name, s.size, dir.c_str(),
                    info.c_str());
            break;
        case SEG_INT:
            addNameDflt(info, s);
            if (s.flags & SF_IMAGE) info += "Image ";
            fprintf(out, "%4d. Int '%.*s' size=%d %s %s\n", i, s.nameLen, s.name, s.size, dir.c_str(), info.c_str());
            break;
        case SEG_FLOAT:
            addNameDflt(info, s);
            fprintf(out, "%4d. Float '%.*s' size=%d %s %s\n", i, s.nameLen, s.name, s.size, dir.c_str(),
                    info.c_str());
            break;
        case SEG_BOOL:
            // A boolean keeps its true value in expr and its false value in dflt, and each is
            // shown only if present.
            if (s.expr) add(info, "True='%.*s' ", (int)s.exprLen, s.expr);
            if (s.dflt) add(info, "False='%.*s' ", (int)s.dfltLen, s.dflt);
            fprintf(out, "%4d. Bool \"%.*s\" %s\n", i, s.nameLen, s.name, info.c_str());
            break;
        case SEG_SUBMIT:
            fprintf(out, "%4d. Submit '%.*s' %s %s\n", i, s.nameLen, s.name, dir.c_str(), info.c_str());
            break;
        case SEG_TEXTAREA:
            fprintf(out, "%4d. Text area '%.*s' rows=%d cols=%d size=%d %s %s\n", i, s.nameLen, s.name, s.rows,
                    s.cols, s.size, dir.c_str(), info.c_str());
            break;
        case SEG_CHECKBOX:
            fprintf(out, "%4d. Checkbox '%.*s' size=%d %s %s\n", i, s.nameLen, s.name, s.size, dir.c_str(),
                    info.c_str());
            break;
        case SEG_RADIO:
            fprintf(out, "%4d. Radio    '%.*s' size=%d %s %s\n", i, s.nameLen, s.name, s.size, dir.c_str(),
                    info.c_str());
            break;
        case SEG_SELECT:
            fprintf(out, "%4d. Select  '%.*s' size=%d %s %s\n", i, s.nameLen, s.name, s.size, dir.c_str(),
                    info.c_str());
            break;
        case SEG_TEXT:
            dumpText(s, i, out);
            break;
        case SEG_SUBSCRIPT:
            fprintf(out, "%4d. Subscript '%.*s' Nest %d\n", i, s.nameLen, s.name, s.nest);
            break;
        case SEG_INCLUDE:
            fprintf(out, "%4d. Include '%.*s' process=%s Nest %d\n", i, s.nameLen, s.name,
                    (s.flags2 & SF2_PROCESS) ? "yes" : "no", s.nest);
            break;
        case SEG_SET:
            fprintf(out, "%4d. Set var=\"%.*s\" %s=\"%.*s\" Nest %d\n", i, s.nameLen, s.name,
                    (s.flags & SF_COMPUTE) ? "Compute" : "Value", (int)s.exprLen, s.expr ? s.expr : "", s.nest);
            dumpCode(&s, out);
            break;
        case SEG_ECHO:
            // The entry is written in pieces because the variable name is optional. Count and
            // nesting are already in info, so they come before the value and default.
            fprintf(out, "%4d. Echo ", i);
            if (s.nameLen > 0) fprintf(out, "var=\"%.*s\"", s.nameLen, s.name);
            if (s.expr)
                add(info, " %s=\"%.*s\" ", (s.flags & SF_COMPUTE) ? "Compute" : "Value", (int)s.exprLen, s.expr);
            if (s.dflt) add(info, "Dflt=[%.*s] ", (int)s.dfltLen, s.dflt);
            fprintf(out, "%s\n", info.c_str());
            dumpCode(&s, out);
            break;
        case SEG_IF:
        case SEG_ELIF:
        case SEG_ELSE:
        case SEG_BEGIN:
        case SEG_END:
            dumpBlock(s, i, out);
            break;
        case SEG_TRANSACTION:
            if (s.flags2 & SF2_HREF) info += "Href ";
            if (s.flags2 & SF2_SID) info += "SID ";
            fprintf(out, "%4d. Transaction '%.*s' %s\n", i, s.nameLen, s.name, info.c_str());
            break;
        default:
            // An unrecognised type still gets a numbered line, so the listing continues and no
            // segment is silently dropped.
            fprintf(out, "%4d. Unknown type %d\n", i, s.type);
            break;
        }
    }
    fputs("\n", out);
}
