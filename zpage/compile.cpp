// Template compiler: scans a template's text into segments, resolves the
// block structure into indexes and reports problems without ever failing as
// a whole.
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "zpage/bounded_log.h"
#include "zpage/compile_internal.h"
#include "zpage/secret.h"

namespace zpage_internal {

// Text goes to msg when there is one; otherwise it reaches the log only if toLog is set. The
// counters rise in every case, so an error with neither outlet still shows in errorCount. fmt is
// also the key by which BoundedLog tells kinds of message apart, so it should be a literal and not
// a text built for the occasion.
void compileMessage(ZpageTemplate* ft, FILE* msg, MsgCount count, bool toLog, const char* fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (msg)
        fputs(buf, msg);
    else if (toLog)
        BoundedLog::write(fmt, buf);
    if (count == MSG_ERROR) ft->errorCount++;
    if (count == MSG_WARNING) ft->warningCount++;
}

const char* msgPath(const ZpageTemplate* ft) { return ft->path ? ft->path : ""; }

// Reads up to n bytes of both strings and does not stop at a NUL, so the caller must know that
// both are that long. caseBegins() checks the room left before it calls this.
int caseCmp(const char* a, const char* b, int n) {
    for (int i = 0; i < n; i++) {
        int x = tolower((unsigned char)a[i]);
        int y = tolower((unsigned char)b[i]);
        if (x != y) return x - y;
    }
    return 0;
}

// The n bytes at p and a NUL. Field records are compared over their stored
// lengths, so a NUL inside the text must not make the copy shorter.
char* copyBytes(const char* p, int n) {
    char* s = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (!s) return nullptr;
    memcpy(s, p, static_cast<size_t>(n));
    s[n] = '\0';
    return s;
}

bool caseBegins(const char* p, const char* end, const char* kw) {
    int n = (int)strlen(kw);
    return end - p >= n && caseCmp(p, kw, n) == 0;
}

// The array must have been grown only through this function, because its capacity is inferred and
// not stored. For example, a count of 8 is a power of two, so the array is full and grows to 16;
// counts 9 to 15 return at once. On failure the old array is left as it was.
bool roomForOneMore(void** array, int32_t count, size_t elemSize) {
    // Room doubles from 8, so the count alone tells when the array is full.
    if (count != 0 && (count < 8 || (count & (count - 1)) != 0)) return true;
    void* grown = realloc(*array, elemSize * (count == 0 ? 8 : 2 * (size_t)count));
    if (!grown) return false;
    *array = grown;
    return true;
}

// The pointer returned holds only until the next append to the same table, since growing may move
// the array. A null result leaves the table and its count unchanged.
ZpageField* appendField(ZpageField** table, int32_t* count) {
    void* arr = *table;
    if (!roomForOneMore(&arr, *count, sizeof(ZpageField))) return nullptr;
    *table = static_cast<ZpageField*>(arr);
    ZpageField* f = &(*table)[(*count)++];
    memset(f, 0, sizeof *f);
    return f;
}

namespace {

// A test on the numbers themselves: if the SEG_ constants are renumbered, the block types must
// stay within 20 to 25, or blank text around them is no longer dropped.
bool isBlockFamily(int type) { return type >= 20 && type <= 25; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
bool allBlank(const char* p, int n) {
    for (int i = 0; i < n; i++)
        if (!isSpace(p[i])) return false;
    return true;
}
// strchr also finds the terminating NUL of its list, so a NUL byte in the template has to be ruled
// out first.
bool isExprChar(char c) { return c != 0 && strchr("(+-*%/)", c) != nullptr; }

// Decimal number at p: blanks, quotes and "=" skipped first when skipQuotes.
int readNumber(const char* p, const char* end, const char* skip) {
    while (p < end && strchr(skip, *p) && *p) p++;
    // Digits are taken only while the value is below 100000000, so the largest result is
    // 999999999, which fits an int; digits beyond that stay unread. Without any digit the result
    // is 0, which is why a caller that must tell "none" from 0 asks hasDigits() first.
    long v = 0;
    while (p < end && isdigit((unsigned char)*p) && v < 100000000) v = v * 10 + (*p++ - '0');
    return (int)v;
}
bool hasDigits(const char* p, const char* end, const char* skip) {
    while (p < end && strchr(skip, *p) && *p) p++;
    return p < end && isdigit((unsigned char)*p);
}

// A value in single quotes (or double quotes when dq), else a word up to one
// of stops; returns the position after it.
const char* quotedOrWord(const char* o, const char* end, bool dq, const char* stops, const char** start, int* len) {
    // A quote that is never closed makes the value run to end. A plain word also stops at a NUL
    // byte, because strchr finds the terminator of stops.
    if (o < end && (*o == '\'' || (dq && *o == '"'))) {
        char qc = *o++;
        *start = o;
        while (o < end && *o != qc) o++;
        *len = (int)(o - *start);
        return o < end ? o + 1 : o;
    }
    *start = o;
    while (o < end && !strchr(stops, *o)) o++;
    *len = (int)(o - *start);
    return o;
}

}  // namespace

Scanner::Scanner(ZpageTemplate* ft, FILE* msg)
    : ft_(ft), msg_(msg), text_(ft->text), end_(ft->text + ft->textSize), p_(ft->text), pending_(ft->text),
      mainIndex_(ft),
      valueEnd_(end_, [](const char* p, const char*) { return isSpace(*p) || *p == '>'; }),
      nameEnd_(end_, [](const char* p, const char*) { return *p == '"' || isSpace(*p) || *p == '>'; }),
      blank_(end_, [](const char* p, const char*) { return isSpace(*p); }),
      reference_(end_, [](const char* p, const char* end) { return p + 1 < end && p[0] == '\\' && p[1] == '{'; }) {}

// Returns an index because push_back may move the whole vector: a reference into segs_ must be
// taken again after the next segment is added. The name is stored as a pointer without a copy,
// usually into the template's text, so that text has to stay in place as long as the segments are
// used.
int Scanner::newSeg(int type, const char* name, int len, int size, bool output) {
    ZpageSegment s;
    memset(&s, 0, sizeof s);
    s.type = s.origType = type;
    s.name = s.altName = name;
    s.nameLen = len;
    s.altNameLen = (uint8_t)(len > 255 ? 255 : len);
    s.size = size;
    // depth_ can fall below zero for a moment, as when an #ELSE stands outside any block and
    // lowers it from 0 to -1; the clamp keeps that from wrapping round to 255.
    s.nest = (uint8_t)(depth_ > 255 ? 255 : (depth_ < 0 ? 0 : depth_));
    s.flags = output ? SF_OUTPUT : SF_INPUT;
    // Variables and form fields belong to the page's data. Input-only variables
    // stay without the output bit, so the page never echoes them.
    if (type >= SEG_VAR && type <= SEG_FLOAT) s.flags3 |= SF3_APP;
    if (type >= SEG_BOOL && type <= SEG_SELECT) s.flags3 |= SF3_APP;
    segs_.push_back(s);
    return (int)segs_.size() - 1;
}

void Scanner::flushText(const char* upto, bool dropBlankAfterBlock) {
    // pending_ is where text not yet turned into a segment begins. Whoever consumes something that
    // is not text flushes up to it first and then moves pending_ past it; otherwise the source of
    // a directive or reference would appear in the output as text.
    if (upto > pending_) {
        int n = (int)(upto - pending_);
        // Blank text goes only when the segment before it is a block marker and the caller asks
        // for it. Directives and the end of the template ask; references do not, so a blank
        // between a block marker and a variable is kept.
        bool drop = dropBlankAfterBlock && !segs_.empty() && isBlockFamily(segs_.back().type) &&
                    allBlank(pending_, n);
        if (!drop) newSeg(SEG_TEXT, pending_, n, n, true);
    }
    pending_ = upto;
}

// ---------------------------------------------------------------------------
// Variable references
// ---------------------------------------------------------------------------

const char* Scanner::reference(const char* start, char close, bool zpage) {
    // The name is cut off first; the rest is then searched for option words. A reference without
    // an end is read to the end of the text, and the return value is where the scan goes on.
    const char* q = start;
    char prefix = 0;
    if (q < end_ && (*q == '$' || *q == '*' || *q == '?')) prefix = *q++;
    const char* exprStart = q;
    while (q < end_ && *q == ' ') q++;
    const char* name = q;
    while (q < end_ && *q != ' ' && *q != '}' && *q != ',' && *q != close) q++;
    int nameLen = (int)(q - name);
    bool isExpr = false;
    // One operator character anywhere in the name or the options turns the whole reference into an
    // expression. "QTY*2" has no prefix and is five characters up to the brace, so it becomes an
    // Echo without a name whose expr is "QTY*2" with length 5.
    for (int i = 0; i < nameLen; i++)
        if (isExprChar(name[i])) isExpr = true;

    // "$" and "*" both make a transaction segment, "*" with SF2_SID in addition; "?" is a short
    // form of the ALTER option. INT, FLOAT, CHAR, VARCHAR and BOOL further on replace this type.
    int type = prefix == '$' || prefix == '*' ? SEG_TRANSACTION : SEG_VAR;
    uint8_t flags2 = prefix == '*' ? SF2_SID : 0;
    bool alter = prefix == '?';
    bool echo = false;
    int size = -1;
    const char* trueText = nullptr;
    int trueLen = 0;

    // Options may come in any order and in either case. Characters that begin no option are
    // stepped over one by one, which also passes over the digits that readNumber() has read
    // without moving o.
    const char* o = q;
    while (o < end_ && *o != '}' && *o != '>' && *o != close) {
        if (isExprChar(*o)) {
            isExpr = true;
            o++;
        } else if (caseBegins(o, end_, "SIZE")) {
            o += 4;
            // Without a number the size stays at -1, which lets the defaults below the loop apply.
            if (hasDigits(o, end_, " \"'=")) size = readNumber(o, end_, " \"'=");
        } else if (caseBegins(o, end_, "ALTER")) {
            alter = true;
            o += 5;
        } else if (caseBegins(o, end_, "INT")) {
            type = SEG_INT;
            o += 3;
        } else if (caseBegins(o, end_, "FLOAT")) {
            type = SEG_FLOAT;
            o += 5;
        } else if (caseBegins(o, end_, "HREF") && o > start && strchr(" \t</?;&", o[-1]) && o[-1]) {
            // Only a value beginning with Y switches the flags on, and it sets all three together.
            // SF2_TID also suppresses the default size further down.
            const char* v = o + 4;
            while (v < end_ && *v == ' ') v++;
            if (v < end_ && *v == '=') {
                v++;
                while (v < end_ && (*v == ' ' || *v == '"' || *v == '\'')) v++;
                if (v < end_ && (*v == 'Y' || *v == 'y')) flags2 |= SF2_HREF | SF2_SID | SF2_TID;
            }
            o += 4;
        } else if (caseBegins(o, end_, "VARCHAR")) {
            type = SEG_VARCHAR;
            // Stepping over the whole word matters: otherwise its last four letters would be met
            // again as CHAR and reset the type.
            o += 7;
            size = readNumber(o, end_, " =");
        } else if (caseBegins(o, end_, "CHAR")) {
            type = SEG_VAR;
            o += 4;
            // CHAR without a number stores 0 and not -1, so the tag's defaults are passed by;
            // resolve() then looks for a main field of that name and takes its length.
            size = readNumber(o, end_, " =");
        } else if (caseBegins(o, end_, "BOOL")) {
            type = SEG_BOOL;
            size = 1;
            o += 4;
            while (o < end_ && (*o == ' ' || *o == '=')) o++;
            // When the reference itself is closed by a double quote, only single quotes may
            // enclose the true text, since a double quote there is the end of the reference and
            // not the start of a value.
            o = quotedOrWord(o, end_, close != '"', " \"}>", &trueText, &trueLen);
        } else if (caseBegins(o, end_, "ECHO")) {
            echo = true;
            o += 4;
        } else {
            o++;
        }
    }
    // Options may end early at a "}" or ">", while the scan always goes on after close. The
    // expression length is measured to stop, so what lies between the two is not part of it.
    const char* stop = o;
    const char* resume = stop;
    while (resume < end_ && *resume != close) resume++;
    if (resume < end_) resume++;

    if (isExpr) {
        int s = newSeg(SEG_ECHO, name, 0, 0, true);
        ZpageSegment& seg = segs_[s];
        seg.flags = SF_OUTPUT | SF_COMPUTE;
        seg.expr = exprStart;
        seg.exprLen = (uint16_t)(stop - exprStart > 65535 ? 65535 : stop - exprStart);
        zPageCompileExpr(ft_, &seg, msg_, false);
        return resume;
    }
    if (nameLen > 255) {
        // Names are kept to 255 characters; a longer one is refused, not cut
        // into another name.
        compileMessage(ft_, msg_, MSG_ERROR, true, "Line %d: Name too long [%.40s...] in %s\n", line_, name,
                       msgPath(ft_));
        return resume;
    }
    if (nameLen == 0) {
        // Without a name of its own and without one from the tag the reference is consumed but
        // makes no segment.
        if (tagNameLen_ <= 0) return resume;   // the NAME of the most recently opened tag
        name = tagName_;
        nameLen = tagNameLen_;
    }
    bool tid = (flags2 & SF2_TID) != 0;
    if (size < 0 && !tid) {
        // The order of preference is the tag's maximum length, then the width of the marked
        // stretch plus 4, then the tag's size, then 16. A marked stretch of 10 characters in a tag
        // with no maximum length therefore gives 14.
        if (tagMaxLength_ > 0)
            size = tagMaxLength_;
        else if (inTag_ && markStart_)
            size = (int)(markEnd_ - markStart_) + 4;
        else if (tagSize_ > 0)
            size = tagSize_;
        else
            size = 16;
    }
    if (size < 0) size = 0;
    int s = newSeg(type, name, nameLen, size, true);
    ZpageSegment& seg = segs_[s];
    seg.flags2 |= flags2;
    if (trueText) {
        seg.expr = trueText;
        seg.exprLen = (uint16_t)(trueLen > 65535 ? 65535 : trueLen);
    }
    if (echo) {
        // The segment was created with its data type, and newSeg() may have set SF3_APP for it; as
        // an Echo it must lose that bit again. Its name and size stay.
        seg.type = seg.origType = SEG_ECHO;
        seg.flags = SF_OUTPUT;
        seg.flags3 &= (uint8_t)~SF3_APP;
    }
    if (inTag_) varInTag(s, alter, zpage);
    // The size is read through the index once more, because seg would dangle if varInTag() had
    // added a segment.
    if (textarea_) taVarSum_ += segs_[s].size;
    return resume;
}

void Scanner::substitution() {
    // A name ends at the next substitution character or after 31 characters, whichever comes
    // first. The closing character is skipped only if it is there; otherwise the scan resumes
    // right behind the name.
    const char* name = p_ + 1;
    const char* q = name;
    while (q < end_ && *q != subst_ && q - name < 31) q++;
    int len = (int)(q - name);
    flushText(p_, false);
    const ZpageField* f = mainIndex_.named(name, len);
    // An unknown name gets size 0, which gives resolve() a second chance to find it once the whole
    // template has been scanned.
    newSeg(SEG_VAR, name, len, f ? f->length : 0, true);
    if (q < end_ && *q == subst_) q++;
    p_ = q;
    pending_ = q;
}

// ---------------------------------------------------------------------------
// Directives
// ---------------------------------------------------------------------------

bool Scanner::nextAttr(const char*& q, DirAttr& a, bool colonEnds) {
    // Each call hands out one attribute and leaves q behind it. At the end q rests on the closing
    // ">" or at end_, so callers can loop until false and then step over one character.
    while (q < end_ && *q != '>') {
        if (colonEnds && *q == ':') {
            while (q < end_ && *q != '>') q++;
            return false;
        }
        // A quoted string that belongs to no attribute is skipped whole, so that a ">" or ":"
        // inside it does not end the directive.
        if (*q == '"') {
            q++;
            while (q < end_ && *q != '"') q++;
            if (q < end_) q++;
            continue;
        }
        // A word counts as an attribute only after a blank or one of the listed characters, not in
        // the middle of other text. The look at q[-1] needs a character before q, which holds
        // because directive() passes positions behind the "<!--" and the keyword.
        if (isalpha((unsigned char)*q) && strchr(" \t\r\n</?;&", q[-1]) && q[-1]) {
            a.name = q;
            while (q < end_ && (isalnum((unsigned char)*q) || *q == '_')) q++;
            a.nameLen = (int)(q - a.name);
            const char* r = q;
            while (r < end_ && *r == ' ') r++;
            a.value = nullptr;
            a.valueLen = 0;
            a.quoted = false;
            if (r < end_ && *r == '=') {
                r++;
                while (r < end_ && *r == ' ') r++;
                if (r < end_ && *r == '"') {
                    a.quoted = true;
                    a.value = ++r;
                    while (r < end_ && *r != '"') r++;
                    a.valueLen = (int)(r - a.value);
                    if (r < end_) r++;
                } else {
                    a.value = r;
                    // The double hyphen ends an unquoted value so that the comment's end is not
                    // swallowed: NAME=A-B--> yields "A-B", because the single hyphen is followed
                    // by a letter.
                    while (r < end_ && !isSpace(*r) && *r != '>' && *r != '"' &&
                           !(r[0] == '-' && r + 1 < end_ && r[1] == '-'))
                        r++;
                    a.valueLen = (int)(r - a.value);
                }
                q = r;
            }
            return true;
        }
        q++;
    }
    return false;
}

static bool attrIs(const DirAttr& a, const char* word) {
    return a.nameLen == (int)strlen(word) && caseCmp(a.name, word, a.nameLen) == 0;
}
static bool valueYes(const DirAttr& a) { return a.value && a.valueLen >= 1 && toupper((unsigned char)a.value[0]) == 'Y'; }

// lineForm must agree with fmt: when it is true the format takes the line number and then the
// path, otherwise the path alone.
void Scanner::nestingError(const char* fmt, bool lineForm) {
    if (lineForm)
        compileMessage(ft_, msg_, MSG_ERROR, true, fmt, line_, msgPath(ft_));
    else
        compileMessage(ft_, msg_, MSG_ERROR, true, fmt, msgPath(ft_));
}

// Called after the block's own segment has been made, so that the segment carries the outer depth
// and its body the next one. Exceeding the limit is reported and counted, but the scan goes on and
// the block still needs its end.
void Scanner::deeper(const char* nestMsg, bool lineForm) {
    depth_++;
    if (depth_ > ZPAGE_MAX_NEST) nestingError(nestMsg, lineForm);
}

// Reads MAX, INLINE and RadioGroup of a Begin form into segment seg.
void Scanner::beginAttrs(const char* q, int seg, bool bareInlineWarns) {
    DirAttr a;
    bool inl = false;
    segs_[seg].count = 1;
    while (nextAttr(q, a, true)) {
        if (attrIs(a, "MAX") && a.value) {
            const char* v = a.value;
            // Single quotes are not delimiters to nextAttr(), so they arrive as part of the value:
            // MAX='5' comes as '5' with its quotes, the first is skipped here and the number stops
            // at the second.
            const char* ve = a.value + a.valueLen;
            while (v < ve && (*v == ' ' || *v == '"' || *v == '\'')) v++;
            if (v < ve && *v == '*') {
                segs_[seg].count = -1;
                segs_[seg].flags2 |= SF2_UNBOUNDED;
            } else {
                int n = readNumber(v, ve, "");
                segs_[seg].count = (int16_t)(n > 32767 ? 32767 : n);
            }
        } else if (attrIs(a, "INLINE")) {
            if (!a.value) {
                inl = true;
                if (bareInlineWarns)
                    compileMessage(ft_, msg_, MSG_WARNING, false,
                                   "Warning! Replace INLINE with INLINE=\"YES\" in %s\n", msgPath(ft_));
            } else if (valueYes(a)) {
                inl = true;
            }
        } else if (attrIs(a, "RadioGroup") && valueYes(a)) {
            segs_[seg].flags |= SF_RADIOGROUP;
        }
    }
    if (inl) segs_[seg].flags |= SF_INLINE;
    // Decided after the loop because MAX and INLINE may come in either order. MAX=5 with
    // INLINE="YES" loses the inline flag, while MAX="*" keeps it, its count being -1.
    if (inl && segs_[seg].count >= 2) segs_[seg].flags &= (uint8_t)~SF_INLINE;
}

void Scanner::blockEnd(const char* name, int nameLen, bool endEq) {
    // An end with no block open makes no segment, so the depth never goes below zero here.
    if (depth_ <= 0) {
        compileMessage(ft_, msg_, MSG_UNCOUNTED, false, "\nMissing #BEGIN or #IF\n");
        if (msg_) {
            fprintf(msg_, endEq ? "Too many END= markers in %s\n" : "Too many --#END markers in %s\n", msgPath(ft_));
            fprintf(msg_, "Around line %d [%.60s] ***\n", line_, p_);
            // The first message is uncounted and the two fprintf calls bypass compileMessage(), so
            // the count is raised by hand. A surplus end thus adds exactly one error with or
            // without msg_.
            ft_->errorCount++;
        } else {
            compileMessage(ft_, nullptr, MSG_ERROR, true,
                           endEq ? " ERROR: Too many END= markers around line %d of %s\n"
                                 : " ERROR: Too many --#ENDif markers around line %d of %s\n",
                           line_, msgPath(ft_));
        }
        return;
    }
    if (endEq)
        compileMessage(ft_, msg_, MSG_WARNING, false, "Warning! Replace END= with #END NAME=%.*s in %s\n", nameLen,
                       name, msgPath(ft_));
    // Lowered before the segment is made, so that the End has the same depth as the segment that
    // opened the block. findBlockMembers() pairs them by depth alone; a name that differs only
    // earns a warning in resolve().
    depth_--;
    newSeg(SEG_END, name, nameLen, 0, true);
}

void Scanner::conditional(int type, const char* q) {
    const char* start = q;
    DirAttr a;
    const char* expr = nullptr;
    int exprLen = 0;
    bool found = false;
    bool bad = false;
    while (nextAttr(q, a, true)) {
        if (attrIs(a, "EXPR")) {
            found = true;
            // An EXPR without double quotes is not compiled: expr stays null and the segment is
            // marked SF3_BADEXPR. The segment is still made, so the block structure stays intact.
            if (a.value && a.quoted) {
                expr = a.value;
                exprLen = a.valueLen;
            } else {
                bad = true;
            }
            break;
        }
    }
    if (bad)
        compileMessage(ft_, msg_, MSG_ERROR, true, "Line %d: Missing quote after #IF expr= in %s\n", line_,
                       msgPath(ft_));
    // The older form has its condition written straight after the keyword. It runs to the first
    // "-", ":" or ">" outside double quotes, without trailing blanks: from A = "x-y" --> the
    // expression is A = "x-y", the hyphen inside the quotes being passed over.
    if (!found) {
        const char* r = start;
        while (r < end_ && isSpace(*r)) r++;
        expr = r;
        bool inq = false;
        while (r < end_ && (inq || (*r != '-' && *r != ':' && *r != '>'))) {
            if (*r == '"') inq = !inq;
            r++;
        }
        while (r > expr && isSpace(r[-1])) r--;
        exprLen = (int)(r - expr);
        compileMessage(ft_, msg_, MSG_WARNING, false, "Warning! Change to #IF expr=\"%.*s\" in %s\n", exprLen, expr,
                       msgPath(ft_));
    }
    int s;
    if (type == SEG_IF) {
        s = newSeg(SEG_IF, "", 0, 0, true);
        deeper("Line %d: Too much nesting of #IF markers in %s\n", true);
    } else {
        // An Elif stands at the depth of its If, one above the body being scanned. depth_ is
        // lowered just for this segment; without that, findBlockMembers() would not match it to
        // its If. #ELSE does the same.
        depth_--;
        s = newSeg(SEG_ELIF, "", 0, 0, true);
        depth_++;
    }
    ZpageSegment& seg = segs_[s];
    seg.count = 1;
    seg.flags |= SF_INLINE;
    if (bad) seg.flags3 |= SF3_BADEXPR;
    if (expr) {
        seg.expr = expr;
        seg.exprLen = (uint16_t)(exprLen > 65535 ? 65535 : exprLen);
        zPageCompileExpr(ft_, &segs_[s], msg_, true);
    }
}

void Scanner::setDirective(const char* q, bool echo) {
    DirAttr a;
    // An Echo directive may yield several segments. VAR=A VALUE="x" VALUE="y" first makes the
    // segment for A; the second VALUE stores "x" in it and resets varSeg, and the end of the loop
    // puts "y" in a new Echo without a name.
    int varSeg = -1;       // the Echo a VAR created since the last store
    const char* setVar = nullptr;
    int setVarLen = 0;
    const char* val = nullptr;
    int valLen = 0;
    bool haveVal = false;
    bool compute = false;
    bool made = false;
    auto storeEcho = [&]() {
        int s = varSeg >= 0 ? varSeg : newSeg(SEG_ECHO, "", 0, 0, true);
        ZpageSegment& seg = segs_[s];
        seg.flags = SF_OUTPUT;
        seg.flags3 &= (uint8_t)~SF3_APP;
        setValue(s, val, valLen, compute);
        varSeg = -1;
        haveVal = false;
        made = true;
    };
    while (nextAttr(q, a, true)) {
        if (attrIs(a, "VAR") && a.value) {
            if (echo) {
                varSeg = newSeg(SEG_ECHO, a.value, a.valueLen, 0, true);
                segs_[varSeg].flags = SF_OUTPUT;
                segs_[varSeg].flags3 &= (uint8_t)~SF3_APP;
                made = true;
            } else {
                setVar = a.value;
                setVarLen = a.valueLen;
            }
        } else if (attrIs(a, "VALUE") || attrIs(a, "COMPUTE") || attrIs(a, "EXPR")) {
            if (!a.value) continue;
            if (echo) {
                compute = !attrIs(a, "VALUE");
                if (haveVal) storeEcho();
                val = a.value;
                valLen = a.valueLen;
                haveVal = true;
            } else if (!setVar) {
                // In a #SET the order counts: a value standing before VAR= is refused. Of several
                // values after it the last one wins, since only one Set segment is made, below the
                // loop.
                compileMessage(ft_, msg_, MSG_ERROR, true, "Line %d: Missing VAR= in #SET in %s\n", line_,
                               msgPath(ft_));
            } else {
                compute = !attrIs(a, "VALUE");
                val = a.value;
                valLen = a.valueLen;
                haveVal = true;
            }
        }
    }
    if (echo) {
        if (haveVal) storeEcho();
        // An #ECHO with neither VAR nor a value still leaves one empty segment.
        if (!made) {
            int s = newSeg(SEG_ECHO, "", 0, 0, true);
            segs_[s].flags = SF_OUTPUT;
            segs_[s].flags3 &= (uint8_t)~SF3_APP;
        }
        return;
    }
    if (!setVar) {
        compileMessage(ft_, msg_, MSG_ERROR, true, "Line %d: Missing VAR= in #SET in %s\n", line_, msgPath(ft_));
        return;
    }
    if (!haveVal) {
        compileMessage(ft_, msg_, MSG_ERROR, true, "Line %d: Missing VALUE= in #SET in %s\n", line_, msgPath(ft_));
        return;
    }
    int s = newSeg(SEG_SET, setVar, setVarLen, 0, true);
    ZpageSegment& seg = segs_[s];
    seg.flags3 &= (uint8_t)~SF3_APP;
    setValue(s, val, valLen, compute);
}

void Scanner::setValue(int s, const char* val, int len, bool compute) {
    ZpageSegment& seg = segs_[s];
    seg.expr = val;
    seg.exprLen = (uint16_t)(len > 65535 ? 65535 : len);
    if (compute) {
        seg.flags |= SF_COMPUTE;
        zPageCompileExpr(ft_, &seg, msg_, false);
    }
}

// "(c)" then entries: html "(" length "," occurs ["," mask] ")" "=" name [";"].
void Scanner::substitutionList(const char* q) {
    // stop is the start of the closing "-->" and bounds all reading below, so an unfinished entry
    // cannot run into the page text behind the list.
    const char* stop = q;
    while (stop < end_ && !(stop + 2 < end_ && stop[0] == '-' && stop[1] == '-' && stop[2] == '>')) stop++;
    auto blanks = [&]() {
        while (q < stop && isSpace(*q)) q++;
    };
    blanks();
    // The character between the parentheses becomes the one that run() looks for from here on; it
    // begins and ends a substituted name in the text.
    if (q + 2 < stop && q[0] == '(' && q[2] == ')') {
        subst_ = q[1];
        q += 3;
    }
    ft_->flags |= TF_HUBTX;
    for (;;) {
        blanks();
        // For the entry f1(10,3,"99.9")=CUST; this reads "f1", then length 10, occurs 3, mask 99.9
        // and name CUST. The field gets CUST as its name and f1 as its cobName.
        const char* html = q;
        while (q < stop && *q != '(' && !isSpace(*q)) q++;
        int htmlLen = (int)(q - html);
        blanks();
        // The list ends at the first entry that has no name before "(" or no "(" at all.
        if (htmlLen == 0 || q >= stop || *q != '(') break;
        q++;
        blanks();
        int length = readNumber(q, stop, "");
        while (q < stop && isdigit((unsigned char)*q)) q++;
        blanks();
        if (q < stop && *q == ',') q++;
        blanks();
        int occurs = readNumber(q, stop, "");
        while (q < stop && isdigit((unsigned char)*q)) q++;
        blanks();
        const char* mask = nullptr;
        int maskLen = 0;
        if (q < stop && *q == ',') {
            q++;
            blanks();
            q = quotedOrWord(q, stop, true, " \t\r\n)", &mask, &maskLen);
            blanks();
        }
        if (q < stop && *q == ')') q++;
        blanks();
        if (q < stop && *q == '=') q++;
        blanks();
        const char* name = q;
        while (q < stop && !isSpace(*q) && *q != ';') q++;
        int nameLen = (int)(q - name);
        blanks();
        if (q < stop && *q == ';') q++;
        // Both lengths are stored in eight bits, so a longer name drops the entry instead of being
        // cut. q is already past the entry, and reading goes on with the next.
        if (nameLen == 0 || nameLen > 255 || htmlLen > 255) continue;
        ZpageField* f = appendField(&ft_->mainFields, &ft_->mainCount);
        // When memory runs out the rest of the list is given up; the fields appended so far stay.
        if (!f) break;
        f->kind = 2;
        f->name = copyBytes(name, nameLen);
        f->nameLen = (uint8_t)nameLen;
        f->length = length;
        f->occurs = (int16_t)(occurs > 32767 ? 32767 : occurs);
        f->cobName = copyBytes(html, htmlLen);
        f->cobNameLen = (uint8_t)htmlLen;
        f->mask = mask ? copyBytes(mask, maskLen) : nullptr;
        // Records which strings are copies made here, in contrast to names that point into the
        // template's text. The mask bit is set only when there was a mask.
        f->owned = FF_OWNNAME | FF_OWNCOBNAME | (mask ? FF_OWNMASK : 0);
    }
}

// The first entry that fits wins, and it is compared only as a beginning, so a longer word must
// stand before its own prefix: "#ENDIF" before "#END", "#BEGIN=" before "#BEGIN", "#ELSEIF" and
// "#ELSE-IF" before "#ELSE". Entries without "#" are matched in a comment that has none.
static const char* const kKeywords[] = {
    "END=", "#ENDIF", "#END", "BGN=", "#BEGIN=", "#BEGIN", "#IF", "#ELIF", "#ELSEIF", "#ELSE-IF",
    "#ELSE", "#INCLUDE", "#COMMENT", "#SET", "#ECHO", "#HUBTX-CONVERTED", "#HUBTX-SUBSTITUTION-LIST",
};

bool Scanner::directive() {
    const char* after = p_ + 4;
    int which = -1;
    const char* q = nullptr;
    for (int k = 0; k < (int)(sizeof kKeywords / sizeof kKeywords[0]) && which < 0; k++) {
        const char* kw = kKeywords[k];
        const char* r = after;
        if (kw[0] == '#') {
            // The "#" must follow "<!--" directly, though blanks may stand between it and the
            // word: "<!--# IF" is a directive, "<!-- #IF" an ordinary comment.
            if (r >= end_ || *r != '#') continue;
            r++;
            while (r < end_ && *r == ' ') r++;
            kw++;
        } else {
            while (r < end_ && *r == ' ') r++;
        }
        if (caseBegins(r, end_, kw)) {
            which = k;
            q = r + strlen(kw);
        }
    }
    // Nothing has been changed up to here, so run() can treat the comment as page text.
    if (which < 0) return false;
    const char* kw = kKeywords[which];
    // The text before the directive has to become a segment first, or it would end up behind the
    // directive's own segments.
    flushText(p_, true);

    bool toCommentEnd = false;
    // In these a ":" ends the attributes: what follows it up to ">" is a remark.
    bool colonEnds = !strcmp(kw, "BGN=") || !strncmp(kw, "#BEGIN", 6) || !strncmp(kw, "#IF", 3) ||
                     !strncmp(kw, "#EL", 3) || !strcmp(kw, "#SET") || !strcmp(kw, "#ECHO");
    if (!strcmp(kw, "END=") || !strcmp(kw, "BGN=")) {
        bool end = kw[0] == 'E';
        const char* name = q;
        // "END=" names stop at "-"; "BGN=" names may hold one but not the "-->".
        while (q < end_ && *q != '>' && *q != ' ' && !(end && *q == '-') && !(q[0] == '-' && q + 1 < end_ && q[1] == '-'))
            q++;
        int nameLen = (int)(q - name);
        if (end) {
            blockEnd(name, nameLen, true);
        } else {
            int s = newSeg(SEG_BEGIN, name, nameLen, 0, true);
            beginAttrs(q, s, false);
            compileMessage(ft_, msg_, MSG_WARNING, true, "Warning! Replace BGN= with #BEGIN NAME=%.*s in %s\n",
                           nameLen, name, msgPath(ft_));
            deeper("Too much nesting of --BGN markers in %s\n", false);
        }
    } else if (!strcmp(kw, "#ENDIF") || !strcmp(kw, "#END")) {
        const char* name = "";
        int nameLen = 0;
        while (q < end_ && *q == ' ') q++;
        if (q < end_ && *q == '=') {
            name = ++q;
            while (q < end_ && *q != '>' && *q != ' ' && *q != '-' && *q != '"') q++;
            nameLen = (int)(q - name);
        } else {
            DirAttr a;
            const char* r = q;
            // The loop does not stop at the first NAME, so the last one given is used; #BEGIN
            // reads its name the same way.
            while (nextAttr(r, a, false))
                if (attrIs(a, "NAME") && a.value) {
                    name = a.value;
                    nameLen = a.valueLen;
                }
        }
        blockEnd(name, nameLen, false);
    } else if (!strcmp(kw, "#BEGIN=")) {
        const char* name = q;
        while (q < end_ && *q != '>' && *q != ' ' && *q != '"' && !(q[0] == '-' && q + 1 < end_ && q[1] == '-')) q++;
        int nameLen = (int)(q - name);
        int s = newSeg(SEG_BEGIN, name, nameLen, 0, true);
        beginAttrs(q, s, true);
        compileMessage(ft_, msg_, MSG_WARNING, false, "Warning! Replace #BEGIN= with #BEGIN NAME=%.*s in %s\n",
                       nameLen, name, msgPath(ft_));
        deeper("Too much nesting of #BEGIN markers in %s\n", false);
    } else if (!strcmp(kw, "#BEGIN")) {
        DirAttr a;
        const char* r = q;
        const char* name = nullptr;
        int nameLen = 0;
        while (nextAttr(r, a, true))
            if (attrIs(a, "NAME") && a.value) {
                name = a.value;
                nameLen = a.valueLen;
            }
        if (!name) {
            // No segment is made and the depth is not raised, so the next #END closes the
            // enclosing block or is reported as one too many.
            compileMessage(ft_, msg_, MSG_ERROR, false, "#BEGIN is missing NAME= in %s\n", msgPath(ft_));
        } else {
            int s = newSeg(SEG_BEGIN, name, nameLen, 0, true);
            // The attributes are read a second time from q, because the search for NAME has moved
            // r past them.
            beginAttrs(q, s, true);
            deeper("Line %d: Too much nesting of #BEGIN markers in %s\n", true);
        }
    } else if (!strcmp(kw, "#IF")) {
        conditional(SEG_IF, q);
    } else if (!strcmp(kw, "#ELIF") || !strcmp(kw, "#ELSEIF") || !strcmp(kw, "#ELSE-IF")) {
        conditional(SEG_ELIF, q);
    } else if (!strcmp(kw, "#ELSE")) {
        depth_--;
        newSeg(SEG_ELSE, "", 0, 0, true);
        depth_++;
    } else if (!strcmp(kw, "#INCLUDE")) {
        DirAttr a;
        const char* r = q;
        const char* file = nullptr;
        int fileLen = 0;
        bool process = true;
        bool viaFile = false;
        while (nextAttr(r, a, false)) {
            if (attrIs(a, "FILE") && a.value) {
                file = a.value;
                fileLen = a.valueLen;
                viaFile = true;
            } else if (attrIs(a, "PROCESS") && a.value && a.valueLen >= 2 && caseCmp(a.value, "NO", 2) == 0) {
                process = false;
            }
        }
        // The short form is a file name in double quotes with no FILE=. It never gets SF2_PROCESS,
        // which needs FILE= and no PROCESS=NO.
        if (!file) {
            const char* s = q;
            while (s < end_ && *s == ' ') s++;
            if (s < end_ && *s == '"') {
                file = ++s;
                while (s < end_ && *s != '"') s++;
                fileLen = (int)(s - file);
            }
        }
        if (!file) {
            compileMessage(ft_, msg_, MSG_ERROR, true, "Line %d: #INCLUDE is missing FILE= in %s\n", line_,
                           msgPath(ft_));
        } else {
            int s = newSeg(SEG_INCLUDE, file, fileLen, 0, true);
            if (viaFile && process) segs_[s].flags2 |= SF2_PROCESS;
        }
    } else if (!strcmp(kw, "#COMMENT")) {
        toCommentEnd = true;
    } else if (!strcmp(kw, "#SET") || !strcmp(kw, "#ECHO")) {
        setDirective(q, kw[1] == 'E');
    } else if (!strcmp(kw, "#HUBTX-CONVERTED")) {
        // Makes "~" the substitution character for the rest of the template, unless a later
        // substitution list names another.
        subst_ = '~';
        toCommentEnd = true;
    } else {
        substitutionList(q);
        toCommentEnd = true;
    }

    const char* r = q;
    if (toCommentEnd) {
        while (r < end_ && !(r + 2 < end_ && r[0] == '-' && r[1] == '-' && r[2] == '>')) r++;
        // The loop stops either at a complete "-->", with three characters left to step over, or
        // at end_ when the comment is never closed; the comparison tells the two apart.
        r = r + 3 <= end_ ? r + 3 : end_;
    } else {
        // Quoted values may hold ">": step over them to the directive's end.
        DirAttr a;
        while (nextAttr(r, a, colonEnds)) {
        }
        if (r < end_) r++;
    }
    p_ = r;
    pending_ = r;
    return true;
}

// ---------------------------------------------------------------------------
// The scan
// ---------------------------------------------------------------------------

void Scanner::run() {
    // The tests are made in order of precedence: substitutions and references are recognised
    // everywhere, even inside tags and quoted values, then directives, and tags and attributes
    // last. Whatever none of them takes stays in the pending text.
    while (p_ < end_) {
        char c = *p_;
        if (subst_ > ' ' && c == subst_) {
            substitution();
            continue;
        }
        if (c == '\\' && p_ + 1 < end_ && p_[1] == '{') {
            // A second backslash in front means that no reference is meant. Both characters are
            // passed without a flush, so the whole stays in the text as written.
            if (p_ > text_ && p_[-1] == '\\') {
                p_ += 2;
                continue;
            }
            flushText(p_, false);
            const char* r = reference(p_ + 2, '}', false);
            p_ = r;
            pending_ = r;
            continue;
        }
        // A directive starts at "<!--" wherever it stands, also inside a
        // quoted attribute value; the quotes only decide where a tag ends.
        if (c == '<' && end_ - p_ >= 4 && memcmp(p_, "<!--", 4) == 0) {
            if (directive()) continue;
            // An ordinary comment is stepped over here so that its "<" is not taken for the start
            // of a tag. Inside a quoted value that cannot happen, and the character is handled
            // like any other.
            if (!(inTag_ && inQuotes_)) {
                p_ += 4;
                continue;
            }
        }
        if (c == '<' && !(inTag_ && inQuotes_)) {
            // tagStart() has to move p_ itself; the loop goes round again without advancing it.
            // The same holds for attribute() when it returns true.
            tagStart();
            continue;
        }
        if (inTag_) {
            if (c == '"') {
                inQuotes_ = !inQuotes_;
            } else if (c == '>' && !inQuotes_) {
                tagEnd();
                p_++;
                continue;
            } else if (!inQuotes_ && !script_ && p_ > text_ && strchr(" ;,?&", p_[-1]) && p_[-1] &&
                       isalpha((unsigned char)c)) {
                if (attribute()) continue;
            }
        }
        if (c == '\n') line_++;
        p_++;
    }
    flushText(end_, true);
}

void Scanner::finish() {
    // Blank text must go before resolve() runs, because resolve() stores segment indexes such as
    // endIndex and elseIndex, which a later removal would shift.
    removeBlankText();
    resolve();
    if (segs_.empty()) return;
    // The segments move from the vector to memory from malloc because freeSegments() releases them
    // with free(). The count is set last, so if the allocation fails the template has no segments.
    ft_->segments = static_cast<ZpageSegment*>(malloc(sizeof(ZpageSegment) * segs_.size()));
    if (!ft_->segments) return;
    memcpy(ft_->segments, segs_.data(), sizeof(ZpageSegment) * segs_.size());
    ft_->segmentCount = (int32_t)segs_.size();
}

// ---------------------------------------------------------------------------
// Block structure
// ---------------------------------------------------------------------------

// Blank text between directives is dropped: between an If/Elif/Else and a
// Set followed by blank text and a block segment (both texts), between two
// block segments, two Sets, or a Set and a block segment. A three-segment
// window needs a segment after it. Built as one pass that checks the windows
// ending at each new segment, which gives what examining the windows again
// from the start after every removal gives.
void Scanner::removeBlankText() {
    // The segments kept so far are compacted in place at the front.
    const size_t n = segs_.size();
    size_t m = 0;
    // Positions given here are close to the end of the kept segments, so a removal moves two of
    // them at most and the pass stays linear.
    auto drop = [&](size_t at) {
        for (size_t i = at; i + 1 < m; i++) segs_[i] = segs_[i + 1];
        m--;
    };
    auto blankText = [](const ZpageSegment& s) { return s.type == SEG_TEXT && allBlank(s.name, s.nameLen); };
    auto condMember = [](const ZpageSegment& s) {
        return s.type == SEG_IF || s.type == SEG_ELIF || s.type == SEG_ELSE;
    };
    for (size_t k = 0; k < n; k++) {
        if (m != k) segs_[m] = segs_[k];
        m++;
        if (m >= 5 && condMember(segs_[m - 5]) && blankText(segs_[m - 4]) && segs_[m - 3].type == SEG_SET &&
            blankText(segs_[m - 2]) && isBlockFamily(segs_[m - 1].type)) {
            // at keeps the old count because drop() lowers m. The later text goes first so that
            // the position of the earlier one still holds: If, blank, Set, blank, End becomes If,
            // Set, End.
            size_t at = m;
            drop(at - 2);
            drop(at - 4);
        } else if (m >= 3 && k + 1 < n && blankText(segs_[m - 2])) {
            int t0 = segs_[m - 3].type, t2 = segs_[m - 1].type;
            if ((isBlockFamily(t0) && isBlockFamily(t2)) || (t0 == SEG_SET && t2 == SEG_SET) ||
                (t0 == SEG_SET && isBlockFamily(t2)))
                drop(m - 2);
        }
    }
    segs_.resize(m);
}

namespace {

// Running counts over the segments: count(from, to) is how many of
// segments [from, to) have the property.
class RunningCount {
public:
    // Running totals make each count a single subtraction. If only the second and third of three
    // segments have the property, before_ is 0, 0, 1, 2 and count(1, 3) is 2 - 0 = 2. The totals
    // are a snapshot: changes to segs_ after construction do not show in them.
    template <class Has>
    RunningCount(const std::vector<ZpageSegment>& segs, Has has) : before_(segs.size() + 1, 0) {
        for (size_t j = 0; j < segs.size(); j++) before_[j + 1] = before_[j] + (has(segs[j]) ? 1 : 0);
    }
    int count(int from, int to) const { return from < to ? before_[to] - before_[from] : 0; }
    int before(int at) const { return before_[at]; }

private:
    std::vector<int> before_;
};

bool textLike(int t) {
    return t == SEG_TEXT || t == SEG_SUBSCRIPT || t == SEG_INCLUDE || t == SEG_SET || t == SEG_ECHO ||
           t == SEG_TRANSACTION;
}

}  // namespace

// Segments are resolved in order. A block reads the segments of its body as
// they stand when its turn comes: those after it are as the scan left them,
// but for radio buttons, which the first of their name has already counted
// out of the application fields when that one stands before the block.
void Scanner::resolve() {
    const int n = (int)segs_.size();
    std::vector<int> firstMember, end;
    findBlockMembers(segs_, firstMember, end);
    // Runs ahead of the loop because the radio test below reads groups_ and groupOf_.
    groupFields();
    const RunningCount otherThanText(segs_, [](const ZpageSegment& s) { return !textLike(s.type); });
    const RunningCount begins(segs_, [](const ZpageSegment& s) { return s.type == SEG_BEGIN; });
    const RunningCount radios(segs_, [](const ZpageSegment& s) { return s.type == SEG_RADIO; });
    const RunningCount appInputs(segs_, [](const ZpageSegment& s) {
        return s.type != SEG_RADIO && (s.flags3 & SF3_APP) && (s.flags & SF_INPUT);
    });
    const RunningCount inputs(segs_, [](const ZpageSegment& s) { return (s.flags & SF_INPUT) != 0; });
    const RunningCount outputs(segs_, [](const ZpageSegment& s) { return (s.flags & SF_OUTPUT) != 0; });
    // The radio buttons in order, to be used with radios.before(): the number of buttons up to
    // segment i is also the place here of the first one after i. With buttons at 2 and 9 and i = 5
    // it is 1, which leads to segment 9.
    std::vector<int> radioAt;
    for (int j = 0; j < n; j++)
        if (segs_[j].type == SEG_RADIO) radioAt.push_back(j);

    std::vector<int> last(segs_.size(), n);   // a block's End, or the end of the segments
    for (int i = 0; i < n; i++) {
        ZpageSegment& s = segs_[i];
        int t = s.type;
        if (t == SEG_VAR && s.size == 0) {
            const ZpageField* f = mainIndex_.named(s.altName, s.altNameLen);
            if (f) {
                s.size = f->length;
                s.flags3 |= SF3_SIZEFIXED;
            }
        }
        if ((t >= 1 && t <= 14) || t == SEG_TRANSACTION) countFields(i);
        if (t != SEG_IF && t != SEG_BEGIN) continue;

        // newSeg() marked the block as output; both bits are now worked out again from what the
        // block holds.
        s.flags &= (uint8_t)~(SF_INPUT | SF_OUTPUT);
        // The body ends at the first Elif, Else or End, so the text-only and radio tests look at
        // the first branch only, while the input and output bits below cover everything up to the
        // End. An empty body counts as text only.
        int bodyEnd = firstMember[i] >= 0 ? firstMember[i] : n;
        if (end[i] >= 0) last[i] = end[i];
        if (otherThanText.count(i + 1, bodyEnd) == 0) s.flags |= SF_TEXTONLY;
        // A block not marked as a radio group becomes one if its first branch has no nested Begin,
        // exactly one radio button, and no application input besides that button.
        if (!(s.flags & SF_RADIOGROUP) && begins.count(i + 1, bodyEnd) == 0 &&
            radios.count(i + 1, bodyEnd) == 1) {
            // The body's one radio button is an application field unless the
            // first of its name, before this block, has counted it out.
            int r = radioAt[radios.before(i + 1)];
            int first = groups_[groupOf_[r]].members[0];
            bool radioApp = (r == first || first > i) && (segs_[r].flags & SF_INPUT);
            if (appInputs.count(i + 1, bodyEnd) + (radioApp ? 1 : 0) == 1) s.flags |= SF_RADIOGROUP;
        }
        if (inputs.count(i + 1, last[i]) > 0) s.flags |= SF_INPUT;
        if (outputs.count(i + 1, last[i]) > 0) s.flags |= SF_OUTPUT;
        if (end[i] >= 0 && segs_[end[i]].nameLen > 0 && msg_) {
            const ZpageSegment& e = segs_[end[i]];
            // An end tag may shorten the name: "CUST" is accepted for a block "CUSTOMER". The
            // length is compared first, which also keeps caseCmp() from reading past the block's
            // name.
            if (e.nameLen > s.nameLen || caseCmp(e.name, s.name, e.nameLen) != 0)
                compileMessage(ft_, msg_, MSG_WARNING, false, "Warning! Block '%.*s' not match end tag '%.*s'\n",
                               s.nameLen, s.name, e.nameLen, e.name);
        }
    }
    // Has to follow the loop, which may itself have turned blocks into radio groups.
    markRadioGroups(last);
    for (int i = 0; i < n; i++) {
        const ZpageSegment& s = segs_[i];
        // Zero can stand for "no end" because an End always comes after its block and so never has
        // index 0.
        if ((s.type == SEG_IF || s.type == SEG_BEGIN) && s.endIndex == 0)
            compileMessage(ft_, msg_, MSG_ERROR, false, "Error! Block '%.*s' has no end tag\n", s.nameLen, s.name);
        if ((s.flags & SF_INPUT) && (s.flags & SF_TEXTONLY) && isBlockFamily(s.type)) {
            // For a block without a name the message is empty, so only the warning count changes.
            if (s.nameLen > 0)
                compileMessage(ft_, msg_, MSG_WARNING, false, "Warning! %.*s text block as input?\n", s.nameLen,
                               s.name);
            else
                compileMessage(ft_, msg_, MSG_WARNING, false, "%s", "");
        }
    }
    if (depth_ > 0) compileMessage(ft_, msg_, MSG_ERROR, false, "Missing %d --END in %s\n", depth_, msgPath(ft_));
}

// Inside a radio-group block, every radio button (and the subscript of one)
// belongs to the group and takes the depth of the innermost such block.
// Blocks end in the order they open, so the innermost is the last opened of
// those whose body still runs.
void Scanner::markRadioGroups(const std::vector<int>& last) {
    // A stack of the group blocks whose body still runs. last[] is the first position outside the
    // body, so an End no longer counts as inside, and a block that has none runs through the final
    // segment.
    std::vector<int> inside;
    for (int j = 0; j < (int)segs_.size(); j++) {
        while (!inside.empty() && last[inside.back()] <= j) inside.pop_back();
        ZpageSegment& r = segs_[j];
        if (!inside.empty() && (r.type == SEG_RADIO || (r.type == SEG_SUBSCRIPT && (r.flags & SF_RADIOSUB)))) {
            r.flags |= SF_RADIOGROUP;
            r.nest = segs_[inside.back()].nest;
        }
        if ((r.type == SEG_IF || r.type == SEG_BEGIN) && (r.flags & SF_RADIOGROUP)) inside.push_back(j);
    }
}

void freeSegments(ZpageTemplate* ft) {
    zpageFreeSecretNames(ft);
    // Of each segment only code is freed; name and expr are left alone, since they point into the
    // template's text or to literals.
    for (int i = 0; i < ft->segmentCount; i++) free(ft->segments[i].code);
    free(ft->segments);
    ft->segments = nullptr;
    ft->segmentCount = 0;
}

}  // namespace zpage_internal

using namespace zpage_internal;

void zPageCompile(ZpageTemplate* ft, FILE* msg) {
    // Frees the result of an earlier compile, so the template must hold either such a result or a
    // null pointer with a count of 0. Being ahead of the text check, it also leaves a template
    // without text with no segments.
    freeSegments(ft);
    if (!ft->text) return;
    BoundedLog log("compile", zpage_internal::kCompileLinesOfAKind);   // its messages to the log are bounded per compile
    Scanner sc(ft, msg);
    sc.run();
    sc.finish();
}
