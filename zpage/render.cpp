// Template renderer: writes one response (header lines, cookies, body) by
// walking a compiled template, filling in variables, repeat blocks,
// conditionals and includes.
#include "zpage/zpage.h"
#include "zpage/bounded_log.h"
#include "zpage/eval.h"
#include "zpage/header.h"
#include "zpage/page_work.h"
#include "zpage/output.h"
#include "zpage/secret.h"
#include "zpage/settings.h"
#include "zpage/template.h"
#include "common/log.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using zpage_internal::BoundedLog;
using zpage_internal::logBounded;
using zpage_internal::pageWork;
using zpage_internal::pageWorkWalked;
using zpage_internal::pageWorkWritten;

namespace {

constexpr size_t editMax = 48;
constexpr size_t tranCodeMax = 349;

bool bDmpVars = false;
int includeDepth = 0;
// The page's top template, the template whose segments are walked and the
// blocks of it around the segment rendered.
const ZpageTemplate* pageTop = nullptr;
const ZpageTemplate* walked = nullptr;
int blockLevels = 0;
// The line saying that the page reached its work bound is logged.
bool workBoundTold = false;
// A page is cut where it nests past a bound: a template's own blocks past
// ZPAGE_MAX_NEST levels, or repeat blocks past the block path of
// ZPAGE_MAX_BLOCKS levels, which runs on through processed includes. The log
// tells each kind of cut once per page (one send of a top template with its
// includes), however many blocks are cut: the two lines name different
// templates to mend.
const ZpageTranRow* ttLcl = nullptr;
const ZpageTranRow* ttRmt = nullptr;

bool tracing() { return (logCtrlFlgs & LOG_TRACE) != 0; }

void text(const char* p, size_t n) {
    pageWorkWritten(n);
    zpageSendText(p, n);
}
void text(const std::string& s) { text(s.data(), s.size()); }

// Values from the table or the environment are escaped for HTML; the page
// holds what the escaping wrote, up to six bytes for each of the value's.
void value(const char* p, size_t n) { pageWorkWritten(zpageSendEscaped(p, n)); }

// Look-ups and changes of variables, with the block path in force.
int find(const char* name, size_t len) { return zpage_internal::pageWorkSearch(name, len); }
int find(const std::string& name) { return find(name.data(), name.size()); }
void setVar(const std::string& name, const std::string& v) {
    zpage_internal::pageWorkChange(name.c_str(), v.data(), v.size());
}

bool hasDefault(const ZpageSegment& s) { return s.dflt != nullptr; }

void writeDefault(const ZpageSegment& s) {
    if (s.dflt && s.dfltLen) text(s.dflt, s.dfltLen);
}

// Plain writing of a found value: quoted when the segment has a default.
void plain(const ZpageSegment& s, const char* v, size_t n, bool signStyle) {
    if (signStyle)
        while (n > 0 && (*v == ' ' || *v == 0)) v++, n--;
    if (hasDefault(s)) text("\"", 1);
    value(v, n);
    if (hasDefault(s)) text("\"", 1);
}

// Numeric editing of a screen field value through its display mask, into out
// (at most editMax characters); returns the length written.
size_t numericEdit(const char* v, size_t n, const ZpageField& f, bool signStyle, char* out) {
    const char* mask = f.mask ? f.mask : "";
    int digitsWanted = f.length;
    if (!*mask || digitsWanted < 1) return 0;
    // The last character carries the sign and stands for its digit.
    char last = n > 0 ? v[n - 1] : 0;
    bool negative = false;
    unsigned char u = static_cast<unsigned char>(last);
    if (signStyle) {
        if (u >= 'A' && u <= 'I') last = static_cast<char>('1' + (u - 'A'));
        else if (u >= 'J' && u <= 'R') { last = static_cast<char>('1' + (u - 'J')); negative = true; }
        else if (u == '{' || u == '?') last = '0';
        else if (u == '}' || u == '!') { last = '0'; negative = true; }
    } else if (u & 0x40) {
        negative = true;
        last = static_cast<char>('0' + (u & 15));
    }
    auto charAt = [&](size_t i) { return static_cast<unsigned char>(i + 1 == n ? last : v[i]); };
    size_t count = 0;
    for (size_t i = 0; i < n; i++)
        if (isdigit(charAt(i))) count++;
    // The digits in order, with zeros in front up to the mask's digit positions.
    size_t zeros = count < static_cast<size_t>(digitsWanted) ? static_cast<size_t>(digitsWanted) - count : 0;
    size_t next = 0;
    auto digit = [&](int i) {
        if (static_cast<size_t>(i) < zeros) return '0';
        while (!isdigit(charAt(next))) next++;
        return static_cast<char>(charAt(next++));
    };
    size_t len = 0;
    bool leading = true;
    int used = 0;
    long signPos = -1;
    for (const char* m = mask; *m && len < editMax; m++) {
        char mc = *m;
        if (used >= digitsWanted && !strchr("-.,/:", mc)) break;  // only edit characters after the digits
        switch (mc) {
        case 'Z': {
            char d = digit(used++);
            if (d == '0' && leading) out[len++] = ' ';
            else { out[len++] = d; leading = false; }
            break;
        }
        case '9':
            out[len++] = digit(used++);
            break;
        case '-':
            signPos = static_cast<long>(len);
            out[len++] = ' ';
            break;
        case '.': case '/': case ':':
            out[len++] = mc;
            leading = false;
            break;
        case ',':
            out[len++] = leading ? ' ' : ',';
            break;
        default:
            break;
        }
    }
    if (negative && signPos >= 0) {
        size_t at = static_cast<size_t>(signPos);
        while (at + 1 < len && out[at + 1] == ' ') at++;
        out[at] = '-';
    }
    while (len > 0 && out[len - 1] == ' ') len--;
    return len;
}

bool envLookup(const char* name, size_t len, std::string* out) {
    std::string key(name, len);
    const char* v = zpage_internal::pageWorkGetenv(key.c_str());
    if (!v && len > 0 && islower(static_cast<unsigned char>(key[0]))) {
        for (char& c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        v = zpage_internal::pageWorkGetenv(key.c_str());
    }
    if (!v) return false;
    *out = v;
    return true;
}

void variableOutput(const ZpageSegment& s, bool signStyle) {
    const char* name = s.name ? s.name : "";
    size_t nameLen = s.name ? static_cast<size_t>(s.nameLen) : 0;
    bool hasAlt = s.altName && s.altNameLen > 0;
    const char* outName = hasAlt ? s.altName : name;
    size_t outLen = hasAlt ? s.altNameLen : nameLen;
    int k = find(name, nameLen);
    const ZpageField* fld = zpageCurFld();
    if (k < 0 && hasAlt) {
        k = find(outName, outLen);
        fld = zpageCurFld();
    }
    if (nameLen == 3 && strncasecmp(name, "SID", 3) == 0) zpageSetSidUsed();
    if (k >= 0) {
        // The value is written before anything can change the table.
        const ZpageVar* v = zpageVarAt(k);
        pageWorkWalked(v->valueLen);   // its end and its trailing blanks are found byte by byte
        size_t n = v->valueLen;
        if (s.type != SEG_VAR) n = strnlen(v->value, n);
        while (n > 0 && (v->value[n - 1] == ' ' || v->value[n - 1] == 0)) n--;
        if (n == 0) {
            writeDefault(s);
            return;
        }
        if (fld) {
            int bound = zpageBoundLength();
            if (fld->location >= bound) return;
            char m = fld->mask ? fld->mask[0] : 0;
            if (m == '9' || m == 'Z' || m == '(' || m == '-') {
                char edited[editMax];
                size_t len = numericEdit(v->value, n, *fld, signStyle, edited);
                if (len > 0) value(edited, len);
                return;
            }
        }
        plain(s, v->value, n, signStyle);
        return;
    }
    std::string env;
    if (envLookup(outName, outLen, &env)) {
        if (hasDefault(s)) text("\"", 1);
        value(env.data(), env.size());
        if (hasDefault(s)) text("\"", 1);
        return;
    }
    if (hasDefault(s)) {
        writeDefault(s);
        return;
    }
    std::string missing(outName, outLen);
    text("<p>Missing variable: " + missing + "</p>");
    pageWork(zpage_internal::kFlushWork);
    zpageFlushText();
    if (logCtrlFlgs & LOG_DEBUG) logBounded("ERROR: Variable %s not defined for output\n", missing.c_str());
    if (bDmpVars && tracing()) {
        bDmpVars = false;
        zpageDumpVars(true);
    }
}

std::string segValue(const ZpageSegment& s) {
    if (s.flags & SF_COMPUTE) return zpageExecExpr(&s);
    return zpageGetSetStr(s.expr ? s.expr : "", s.expr ? s.exprLen : 0);
}

const ZpageTranRow* findTran(const ZpageTranRow* table, const std::string& code) {
    for (const ZpageTranRow* r = table; r && *r && (*r)[0]; r++)
        if (strcasecmp((*r)[0], code.c_str()) == 0) return r;
    return nullptr;
}

void sendTemplate(ZpageSegment* segs, int first, int end, int depth, ZpageTranRow row, bool signStyle);

// A jump target that does not lie ahead (a block without its end) ends the
// current range instead of walking backwards.
int ahead(int target, int from, int end) { return target > from && target < end ? target : end; }

// Renders the body of a block, one level deeper.
void blockBody(ZpageSegment* segs, int first, int end, int depth, ZpageTranRow row, bool sign) {
    blockLevels++;
    sendTemplate(segs, first, end, depth, row, sign);
    blockLevels--;
}

const char* templateName(const ZpageTemplate* t) { return t && t->path ? zPageRelDir(t->path) : "?"; }

void logCut(ZpagePageLine kind) {
    if (!zpagePageLineDue(kind)) return;
    if (kind == PAGE_LINE_NEST_CUT)
        logPrintf("#Template %s nested deeper than %d blocks: what lies deeper is not sent\n", templateName(walked),
                  ZPAGE_MAX_NEST);
    else
        logPrintf("#Template %s with its includes nested deeper than %d repeat blocks: what lies deeper in %s is "
                  "not sent\n",
                  templateName(pageTop), ZPAGE_MAX_BLOCKS, templateName(walked));
}

// Past the page's work bound, what is still open ends without walking
// further; the first to see it says so in the log.
bool workSpent() {
    if (!zpage_internal::pageWorkOver()) return false;
    if (!workBoundTold) {
        workBoundTold = true;
        logBounded("Page work bound of %lld reached in template %s: the rest of the page is not sent\n",
                   zpage_internal::pageWorkBound(), templateName(pageTop));
    }
    return true;
}

// A block opened past the nesting limit is not entered: nothing of it is sent
// and the walk goes on after its end (and the ends of the chain of #ELIF that
// follows it there).
int pastTooDeep(ZpageSegment* segs, int i, int end) {
    logCut(PAGE_LINE_NEST_CUT);
    int cur = i;
    for (;;) {
        pageWork(1);
        int next = ahead(segs[cur].endIndex, cur, end);
        if (next < end && segs[next].type == SEG_ELIF) {
            cur = next;
            continue;
        }
        return next + 1;
    }
}

int conditional(ZpageSegment* segs, int i, int end, int depth, ZpageTranRow row, bool sign) {
    int cur = i;
    for (;;) {
        if (workSpent()) return end;
        pageWork(1);
        ZpageSegment& s = segs[cur];
        // A condition whose expression did not compile is false.
        bool usable = s.code && !(s.flags3 & SF3_BADEXPR);
        std::string r = usable ? zpageExecExpr(&s) : std::string();
        if (usable && zpageToInt(r.data(), r.size()) > 0) {
            int stop = s.elseIndex > 0 ? ahead(s.elseIndex, cur, end) : ahead(s.endIndex, cur, end);
            blockBody(segs, cur + 1, stop, depth, row, sign);
        } else if (s.elseIndex > cur && s.elseIndex < end) {
            int e = s.elseIndex;
            if (segs[e].type == SEG_ELIF) {
                cur = e;
                continue;
            }
            blockBody(segs, e + 1, ahead(segs[e].endIndex, e, end), depth, row, sign);
            cur = e;
        }
        int next = ahead(segs[cur].endIndex, cur, end);
        if (next < end && segs[next].type == SEG_ELIF) {
            cur = next;
            continue;
        }
        return next + 1;
    }
}

int repeatBlock(ZpageSegment* segs, int i, int end, int depth, ZpageTranRow row, bool sign) {
    const ZpageSegment& s = segs[i];
    std::string name(s.name ? s.name : "", s.name ? static_cast<size_t>(s.nameLen) : 0);
    std::string countName = name + ".count", indexName = name + ".index";
    int32_t count = 0;
    std::string cv;
    int k = find(countName);
    if (k >= 0) {
        ZpageVar* v = zpageVarAt(k);
        count = zpageToInt(v->value, v->valueLen);
    } else if (s.count >= 1) {
        count = s.count;
    }
    int stop = ahead(s.endIndex, i, end);
    setVar(indexName, "00000");
    if (depth >= ZPAGE_MAX_BLOCKS) {
        if (count >= 1) logCut(PAGE_LINE_BLOCK_PATH_CUT);
        return stop + 1;
    }
    for (int32_t n = 1; n <= count && !workSpent(); n++) {
        pageWork(1);
        zpageBlks[depth] = n;
        zpageBlki = depth + 1;
        char idx[16];
        snprintf(idx, sizeof idx, "%05d", n);
        setVar(indexName, idx);
        blockBody(segs, i + 1, stop, depth + 1, row, sign);
        zpageBlki = depth;
    }
    return stop + 1;
}

void include(const ZpageSegment& s, int depth, ZpageTranRow row, bool sign) {
    std::string name(s.name ? s.name : "", s.name ? static_cast<size_t>(s.nameLen) : 0);
    pageWork(zpage_internal::kIncludeWork);
    ZpageTemplate* inc = zPageGetFT(name.c_str());
    if (!inc) {
        pageWork(zpage_internal::kMissingIncludeWork);
        text("<p>Missing include file " + name + "</p>");
        return;
    }
    if (!(s.flags2 & SF2_PROCESS)) {
        logBounded(" Include and send as is %s\n", name.c_str());
        if (inc->text) text(inc->text, static_cast<size_t>(inc->textSize));
        return;
    }
    logBounded(" Include and process %s\n", name.c_str());
    if (inc->inUse > 0 || includeDepth >= ZPAGE_INCLUDE_DEPTH_MAX) {
        text("<p>Recursive include " + name + "</p>");
        return;
    }
    inc->inUse++;
    includeDepth++;
    // The included template's blocks nest from its own top.
    const ZpageTemplate* saveWalked = walked;
    int saveLevels = blockLevels;
    walked = inc;
    blockLevels = 0;
    sendTemplate(inc->segments, 0, inc->segmentCount, depth, row, sign);
    walked = saveWalked;
    blockLevels = saveLevels;
    includeDepth--;
    inc->inUse--;
}

void transaction(const ZpageSegment& s) {
    size_t n = s.name ? static_cast<size_t>(s.nameLen) : 0;
    std::string code(s.name ? s.name : "", n > tranCodeMax ? tranCodeMax : n);
    const ZpageTranRow* r = findTran(ttLcl, code);
    if (!r) r = findTran(ttRmt, code);
    if (!r) {
        text("**** Unknown transaction code " + code + "\n");
        logBounded(" Unknown transaction code %s\n", code.c_str());
        return;
    }
    const char* const* w = *r;
    if ((s.flags2 & SF2_HREF) && w[2]) text(w[2], strlen(w[2]));
    text(std::string(w[3] ? w[3] : "") + "?TID=" + code);
    if (s.flags2 & SF2_SID) {
        zpageSetSidUsed();
        int k = find("SID", 3);
        if (k >= 0) {
            text("&SID=", 5);
            ZpageVar* v = zpageVarAt(k);
            std::string sid(v->value, v->valueLen);
            value(sid.data(), sid.size());
        } else {
            text("&SID=0", 6);
        }
    }
}

void sendTemplate(ZpageSegment* segs, int first, int end, int depth, ZpageTranRow row, bool sign) {
    if (zpageFixupTab) {
        zpageFixupTab = false;
        // A block nested in a repeated block adds a variable on every pass.
        // (An empty table lists nothing.)
        if (tracing() && zpageVarCount() > zpageConsCount() &&
            BoundedLog::due("#%lld more listings of the variables not logged in this page\n",
                            zpage_internal::kPageVariableListings))
            zpageDumpVars(false);
    }
    int i = first;
    while (i < end && !workSpent()) {
        pageWork(1);
        if (!zpageContainsIndex.empty()) {
            std::string ci = zpageContainsIndex;
            zpageContainsIndex.clear();
            setVar("contains.index", ci);
        }
        ZpageSegment& s = segs[i];
        int next = i + 1;
        switch (s.type) {
        case SEG_TEXT:
            if (s.name) text(s.name, static_cast<size_t>(s.nameLen));
            break;
        case SEG_VAR: case SEG_VARCHAR: case SEG_INT: case SEG_FLOAT:
            if (s.flags & SF_OUTPUT) variableOutput(s, sign);
            break;
        case SEG_BOOL: {
            int k = s.name ? find(s.name, static_cast<size_t>(s.nameLen)) : -1;
            ZpageVar* v = zpageVarAt(k);
            if (v && v->valueLen >= 1 && v->value[0] != '0') {
                if (s.expr) text(s.expr, s.exprLen);
            } else if (s.dfltLen) {
                writeDefault(s);
            }
            break;
        }
        case SEG_SUBMIT: case SEG_TEXTAREA: case SEG_CHECKBOX: case SEG_RADIO: case SEG_SELECT:
        case SEG_ELIF: case SEG_ELSE: case SEG_END:
            break;
        case SEG_SUBSCRIPT: {
            int levels = s.nest < zpageBlki ? s.nest : zpageBlki;
            pageWork(levels);
            for (int l = 0; l < levels; l++) text("_" + std::to_string(zpageBlks[l]));
            break;
        }
        case SEG_INCLUDE:
            include(s, depth, row, sign);
            break;
        case SEG_SET: {
            int saveBlki = zpageBlki;
            zpageBlki = 0;
            std::string v = segValue(s);
            setVar(std::string(s.name ? s.name : "", s.name ? static_cast<size_t>(s.nameLen) : 0), v);
            zpageBlki = saveBlki;
            break;
        }
        case SEG_ECHO: {
            if (!s.expr) {
                variableOutput(s, sign);
                break;
            }
            int saveBlki = zpageBlki;
            zpageBlki = 0;
            std::string v = segValue(s);
            if (s.nameLen > 0 && s.name) {
                setVar(std::string(s.name, static_cast<size_t>(s.nameLen)), v);
                zpageBlki = saveBlki;
                variableOutput(s, sign);
            } else {
                zpageBlki = saveBlki;
                bool quote = (s.flags2 & SF2_ATTRVALUE) != 0;
                if (quote) text("\"", 1);
                value(v.data(), v.size());
                if (quote) text("\"", 1);
            }
            break;
        }
        case SEG_IF: case SEG_BEGIN:
            if (blockLevels >= ZPAGE_MAX_NEST)
                next = pastTooDeep(segs, i, end);
            else if (s.type == SEG_IF && (s.code || (s.flags3 & SF3_BADEXPR)))
                next = conditional(segs, i, end, depth, row, sign);
            else
                next = repeatBlock(segs, i, end, depth, row, sign);
            break;
        case SEG_TRANSACTION:
            transaction(s);
            break;
        default: {
            char buf[80];
            snprintf(buf, sizeof buf, "<p>**** Unknown type %d at %d</p>\n", s.type, i);
            text(buf, strlen(buf));
            break;
        }
        }
        i = next > i ? next : i + 1;
    }
}

}  // namespace

void zPageSetTranTab(const ZpageTranRow* local, const ZpageTranRow* remote) {
    ttLcl = local;
    ttRmt = remote;
}

int zPageSendPreloadedTemplate(ZpageTemplate* ft, ZpageTranRow row, char* data) {
    // A line for each include, link or expression that a block repeats would
    // swamp the log: each kind is logged a few times per page, then counted.
    BoundedLog pageLog("page", zpage_internal::kPageLinesOfAKind);
    bDmpVars = true;
    zpagePageSend(true);
    zpage_internal::pageWorkSend(true);
    workBoundTold = false;
    zpageContainsIndex.clear();   // a page sees no position that another page's "contains" found
    zPageSecretPage(ft);   // its password fields stay out of the dumps below
    char* saved = nullptr;
    if (data) {
        ft->screenData = data;
    } else {
        int len = 0;
        saved = zpageTakeMcsData(&len);
        if (saved) {
            ft->screenData = saved;
            ft->dataLength = len;
        }
    }
    ZpageField* table = nullptr;
    int count = 0;
    if (ft->toWebFields && ft->screenData) {
        table = ft->toWebFields;
        count = ft->toWebCount;
        if (tracing()) logPrintf("#Using toWeb table: count (%d)\n", ft->dataLength);
    } else if (ft->mainFields && ft->screenData) {
        table = ft->mainFields;
        count = ft->mainCount;
        if (tracing()) logPrintf("#Using dataVar table: count (%d)\n", ft->dataLength);
    } else if (tracing()) {
        logPrintf("#Missing data table: count (%d)\n", 0);
    }
    if (table) {
        zpageBindScreen(ft->screenData, ft->dataLength, table, count, zPageFieldIndex(ft, table, count));
        zpageLoadScreenFields();
    }
    if (tracing()) {
        logPrintf("#Sending template: %s [MCS size:%d; count:%d]\n", zPageRelDir(ft->path), ft->mcsSize,
                  ft->dataLength);
        if (table && ft->dataLength >= 1) {
            int n = ft->dataLength < ft->mcsSize ? ft->dataLength : ft->mcsSize;
            zpageDumpScreen("MCS DATA", ft->screenData, n, table, count);
        }
    }
    int hdrLen = 0;
    char* hdr = zpageTakeHdrData(&hdrLen);
    // A HubTX page keeps the header lines its host sent.
    if (hdr && hdrLen > 0)
        zpageContentTypeBefore(hdr, static_cast<size_t>(hdrLen));
    else
        zpageContentType();
    if (hdr) {
        if (tracing()) zpageDumpHeader("HTTP Header", hdr, hdrLen);
        zpageWrite(hdr, static_cast<size_t>(hdrLen));
        free(hdr);
    }
    if (ft->flags & TF_HUBTX) {
        std::string pid;
        if (zpageOperandValue("pib.pidPoolValue", 16, &pid)) zPagePutCookie("PIDPOOL_ID", pid.c_str(), 0, nullptr);
        if ((ft->flags & TF_LASTFORM) && ft->path)
            zPagePutCookie("LAST_ZATWEB_FORM", zPageRelDir(ft->path), 0, nullptr);
    }
    zpageWrite("\r\n", 2);
    if (ft->segments && ft->segmentCount > 0) {
        ft->inUse++;
        ft->flags |= TF_INUSE;
        pageTop = walked = ft;
        blockLevels = 0;
        sendTemplate(ft->segments, 0, ft->segmentCount, 0, row, (ft->flags & TF_HUBTX) != 0);
        pageTop = walked = nullptr;
        if (--ft->inUse <= 0) ft->flags &= static_cast<uint8_t>(~TF_INUSE);
        zpageFlushText();
    } else if (ft->text) {
        for (int32_t at = 0; at < ft->textSize; at += 1024) {
            int32_t n = ft->textSize - at < 1024 ? ft->textSize - at : 1024;
            if (!zpageWrite(ft->text + at, static_cast<size_t>(n))) break;
        }
    }
    zpageUnbindScreen();
    // The record keeps no view of this send's screen data.
    ft->screenData = nullptr;
    ft->dataLength = 0;
    free(saved);
    zpageContentTypeDue();
    zpagePageSend(false);
    zpage_internal::pageWorkSend(false);
    return 1;
}

int zPageSendTemplate(const char* name, ZpageTranRow row) {
    if (!zPageLoadTemplate(name, nullptr, nullptr, 0)) return 0;
    ZpageTemplate* ft = zPageGetFT(name);
    if (!ft) {
        zpagePrintf("Unable to find file %s (1)<br>\n", name);
        return 0;
    }
    return zPageSendPreloadedTemplate(ft, row, nullptr);
}
