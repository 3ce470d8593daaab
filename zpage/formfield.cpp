// Form fields: while the compiler scans a template it also reads the HTML
// form tags, so that the compiled template knows which names the browser will
// post, of which kind and how wide each field is.
#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>

#include "common/keyed_hash.h"
#include "zpage/attr_text.h"
#include "zpage/compile_internal.h"
#include "zpage/secret.h"

namespace zpage_internal {

namespace {

enum InputType {
    IT_NONE = 0, IT_TEXT, IT_RADIO, IT_CHECKBOX, IT_SUBMIT, IT_RESET,
    IT_HIDDEN, IT_PASSWORD, IT_IMAGE, IT_BUTTON, IT_FILE,
};

const char* const kTypeNames[] = {"TEXT", "RADIO", "CHECKBOX", "SUBMIT", "RESET",
                                  "HIDDEN", "PASSWORD", "IMAGE", "BUTTON", "FILE"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

int maxOf(int a, int b) { return a > b ? a : b; }

// The tag name at q is kw followed by white space or ">" (or, with loose,
// anything: the prefix alone decides).
bool tagIs(const char* q, const char* end, const char* kw, bool loose) {
    if (!caseBegins(q, end, kw)) return false;
    if (loose) return true;
    const char* r = q + strlen(kw);
    return r < end && (isSpace(*r) || *r == '>');
}

int number(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '"' || *p == '\'' || *p == '=')) p++;
    long v = 0;
    while (p < end && isdigit((unsigned char)*p) && v < 100000000) v = v * 10 + (*p++ - '0');
    return (int)v;
}

}  // namespace

void Scanner::missingName() {
    // Only the message stream hears of it, and it is not counted.
    if (!msg_) return;
    fprintf(msg_, "Warning! missing NAME in %s\n", msgPath(ft_));
    const char* e = p_ < end_ ? p_ + 1 : end_;
    fprintf(msg_, "    at: %.*s\n", (int)(e - tagStartPos_), tagStartPos_);
}

void Scanner::tagStart() {
    const char* q = p_ + 1;
    while (q < end_ && *q == ' ') q++;
    if (script_) {
        if (tagIs(q, end_, "/SCRIPT", false)) {
            script_ = false;
            inTag_ = true;
            inQuotes_ = false;
            tagStartPos_ = p_;
        }
        p_++;
        return;
    }
    inTag_ = true;
    inQuotes_ = false;
    tagInput_ = tagSelect_ = tagOption_ = tagImg_ = false;
    textarea_ = false;
    varSeen_ = false;
    tagStartPos_ = p_;
    tagFirstSeg_ = segs_.size();
    tagName_ = nullptr;
    tagNameLen_ = 0;
    tagSize_ = tagMaxLength_ = valueLen_ = 0;
    lastAttr_[0] = 0;
    markStart_ = markEnd_ = nullptr;

    if (tagIs(q, end_, "INPUT", false)) {
        tagInput_ = true;
    } else if (tagIs(q, end_, "SELECT", false)) {
        selectSize_ = sizeAhead();
        tagSelect_ = true;
    } else if (tagIs(q, end_, "SCRIPT", false)) {
        script_ = true;
    } else if (tagIs(q, end_, "OPTION", true)) {
        int sz = sizeAhead();
        if (sz > 0 && curSelect_ >= 0 && sz > segs_[curSelect_].size) segs_[curSelect_].size = sz;
        tagOption_ = true;
    } else if (tagIs(q, end_, "TEXTAREA", false)) {
        taRows_ = taCols_ = taVarSum_ = 0;
        taName_ = nullptr;
        taNameLen_ = 0;
        textarea_ = true;
        textareaSeen_ = true;
    } else if (tagIs(q, end_, "IMG", false)) {
        tagImg_ = true;
    } else if (tagIs(q, end_, "/SELECT", false)) {
        curSelect_ = -1;
    } else if (tagIs(q, end_, "/OPTION", true)) {
        if (curSelect_ >= 0 && lastTagEnd_ && lastTagEnd_ <= p_) {
            int n = optionTextLength();
            ZpageSegment& sel = segs_[curSelect_];
            if (!(sel.flags3 & SF3_SIZEFIXED) && n > sel.size) sel.size = n;
        }
    } else if (tagIs(q, end_, "/TEXTAREA", true)) {
        if (textareaSeen_) {
            flushText(p_, false);
            int s = newSeg(SEG_TEXTAREA, taName_ ? taName_ : "", taNameLen_, 0, false);
            ZpageSegment& ta = segs_[s];
            ta.rows = (int16_t)(taRows_ > 32767 ? 32767 : taRows_);
            ta.cols = (int16_t)(taCols_ > 32767 ? 32767 : taCols_);
            long area = (long)(taCols_ + 2) * taRows_;
            ta.size = (int32_t)(area > taVarSum_ ? (area > 1000000 ? 1000000 : area) : taVarSum_);
            textareaSeen_ = false;
        }
    }
    p_++;
}

// The SIZE attribute further on in the tag that begins at p_ (0 when none):
// the first one outside quotes up to the tag's ">". Whether a position lies
// inside quotes for a look-ahead depends only on the parity of the double
// quotes before the look-ahead's start, so two look-aheads that began at the
// same parity stop at the same place once one has passed the other's start:
// a look-ahead that starts within the stretch an earlier one of its parity
// crossed has that one's answer (tags that never close cost one crossing).
int Scanner::sizeAhead() {
    const char* start = p_ + 1;
    if (!quotesTo_ || quotesTo_ > start) {
        quotesTo_ = text_;
        quoteParity_ = 0;
    }
    for (; quotesTo_ < start; quotesTo_++)
        if (*quotesTo_ == '"') quoteParity_ ^= 1;
    SizeAhead& last = sizeAhead_[quoteParity_];
    if (last.from && last.from <= start && start <= last.stop) return last.size;
    int found = 0;
    bool inq = false;
    const char* q = start;
    for (; q < end_ && (inq || *q != '>'); q++) {
        if (*q == '"') inq = !inq;
        if (!inq && strchr(" \t\r\n;,?&", q[-1]) && caseBegins(q, end_, "SIZE")) {
            const char* r = q + 4;
            while (r < end_ && *r == ' ') r++;
            if (r < end_ && *r == '=') {
                found = number(r + 1, end_);
                break;
            }
        }
    }
    last = SizeAhead{start, q, found};
    return found;
}

// Characters other than blanks between the last tag's end and p_ (the text
// of an option), counted on from the last count while that tag end stands.
int Scanner::optionTextLength() {
    if (optionFrom_ != lastTagEnd_ || optionTo_ > p_) {
        optionFrom_ = optionTo_ = lastTagEnd_;
        optionChars_ = 0;
    }
    for (; optionTo_ < p_; optionTo_++)
        if (!isSpace(*optionTo_)) optionChars_++;
    return optionChars_;
}

void Scanner::tagEnd() {
    const char* after = p_ + 1;
    int mx = maxOf(maxOf(tagSize_, valueLen_), tagMaxLength_);
    bool named = tagNameLen_ > 0;
    bool hub = (ft_->flags & TF_HUBTX) != 0;
    if (tagInput_) {
        int t = inputType_;
        if (t == IT_PASSWORD) notePassword();
        if (t == IT_RADIO || t == IT_CHECKBOX) {
            if (named) {
                flushText(after, false);
                newSeg(t == IT_RADIO ? SEG_RADIO : SEG_CHECKBOX, tagName_, tagNameLen_, mx < 1 ? 10 : mx, false);
            } else if (t == IT_CHECKBOX) {
                missingName();
            }
        } else if (t == IT_IMAGE) {
            if (named) {
                flushText(after, false);
                int s = newSeg(SEG_INT, tagName_, tagNameLen_, 8, false);
                segs_[s].flags = SF_INPUT | SF_IMAGE;
            } else {
                missingName();
            }
        } else if (t == IT_SUBMIT) {
            if (named) {
                flushText(after, false);
                newSeg(SEG_SUBMIT, tagName_, tagNameLen_, hub ? maxOf(valueLen_, 1) : 1, false);
            } else {
                missingName();
            }
        } else if (t == IT_HIDDEN) {
            if (!varSeen_ && named) {
                flushText(after, false);
                newSeg(SEG_VAR, tagName_, tagNameLen_, mx, false);
            }
        } else if (t == IT_TEXT || t == IT_PASSWORD || t == IT_NONE) {
            if (!varSeen_ && named) {
                flushText(after, false);
                newSeg(SEG_VAR, tagName_, tagNameLen_, tagMaxLength_ > 0 ? tagMaxLength_ : maxOf(tagSize_, valueLen_),
                       false);
            }
        }
        inputType_ = IT_NONE;
    } else if (tagSelect_) {
        if (named) {
            flushText(after, false);
            int s = newSeg(SEG_SELECT, tagName_, tagNameLen_, 0, false);
            curSelect_ = s;
            ZpageSegment& sel = segs_[s];
            if (selectSize_ > 0) sel.size = selectSize_;
            if (selectSize_ > 1) sel.flags3 |= SF3_SIZEFIXED;
            const ZpageField* f = hub ? mainIndex_.named(tagName_, tagNameLen_) : nullptr;
            if (f) {
                sel.size = f->length;
                sel.flags3 |= SF3_SIZEFIXED;
            }
        } else {
            missingName();
        }
    } else if (tagOption_ && curSelect_ >= 0) {
        int sz = maxOf(mx, 1);
        ZpageSegment& sel = segs_[curSelect_];
        if (sel.size < sz) sel.size = sz;
        const ZpageField* f = hub ? mainIndex_.named(sel.name, sel.nameLen) : nullptr;
        if (f) {
            sel.size = f->length;
            sel.flags3 |= SF3_SIZEFIXED;
        }
    }
    inTag_ = false;
    inQuotes_ = false;
    lastTagEnd_ = after;
}

// What is typed into a password input stays out of the log: its name, and
// the names of variables written in its tag, become secret names.
void Scanner::notePassword() {
    if (tagNameLen_ > 0) zpageNoteSecretName(ft_, tagName_, (size_t)tagNameLen_);
    for (size_t i = tagFirstSeg_; i < segs_.size(); i++) {
        const ZpageSegment& s = segs_[i];
        if (s.type < SEG_VAR || s.type > SEG_FLOAT) continue;
        zpageNoteSecretName(ft_, s.name, (size_t)s.nameLen);
        if (s.altName) zpageNoteSecretName(ft_, s.altName, s.altNameLen);
    }
}

bool Scanner::attribute() {
    const char* w = p_;
    const char* r = w;
    while (r < end_ && (isalnum((unsigned char)*r) || *r == '_' || *r == '-')) r++;
    int wlen = (int)(r - w);
    while (r < end_ && *r == ' ') r++;
    if (r >= end_ || *r != '=') return false;
    const char* v = r + 1;
    while (v < end_ && *v == ' ') v++;
    auto is = [&](const char* word) { return wlen == (int)strlen(word) && caseCmp(w, word, wlen) == 0; };

    if (is("ZPAGE")) {
        flushText(w, false);
        if (v >= end_ || *v != '"') {
            compileMessage(ft_, msg_, MSG_ERROR, true, "Error Line %d: ZPAGE= Missing quote!\n", line_);
            p_ = v;
            return true;
        }
        const char* resume = reference(v + 1, '"', true);
        p_ = resume;
        pending_ = resume;
        return true;
    }
    if (is("METHOD")) {
        p_ = v;
        return true;
    }
    int n = wlen < 47 ? wlen : 47;
    memcpy(lastAttr_, w, n);
    lastAttr_[n] = 0;

    // Mark the value: a quoted value with its quotes, else up to the next blank.
    markStart_ = markEnd_ = nullptr;
    const char* ms = v;
    const char* me = v;
    if (v < end_ && *v == '"') {
        me = v + 1;
        while (me < end_) {
            if (*me == '"' && me + 1 < end_ && me[1] == '"') {
                me += 2;
            } else if (*me == '"') {
                me++;
                break;
            } else {
                me++;
            }
        }
    } else {
        me = valueEnd_.from(me);
    }
    if (reference_.from(ms) + 1 >= me) {   // no reference in the value
        markStart_ = ms;
        markEnd_ = me;
    }
    const char* val = v < end_ && *v == '"' ? v + 1 : v;

    if (is("TYPE")) {
        inputType_ = IT_NONE;
        for (int t = 0; t < 10; t++)
            if (caseBegins(val, end_, kTypeNames[t])) {
                inputType_ = t + 1;
                break;
            }
        if (inputType_ == IT_NONE && zpagePasswordType(zpageAttrValueAt(v, end_))) inputType_ = IT_PASSWORD;
    } else if (is("SIZE")) {
        tagSize_ = number(v, end_);
    } else if (is("MAXLENGTH")) {
        tagMaxLength_ = number(v, end_);
    } else if (is("COLS")) {
        taCols_ = number(v, end_);
    } else if (is("ROWS")) {
        taRows_ = number(v, end_);
    } else if (is("VALUE")) {
        bool quoted = v < end_ && *v == '"';
        int len = 0;
        if (val + 1 < end_ && val[0] == '\\' && val[1] == '{') {
            const char* close = val;
            while (close < end_ && *close != '}') close++;
            int sz = -1;
            for (const char* s = val; s < close; s++)
                if (caseBegins(s, close, "SIZE")) sz = number(s + 4, close) ;
            if (sz >= 0) {
                len = sz;
            } else {
                const char* e = close < end_ ? close + 1 : end_;
                const char* x = e;
                if (quoted)
                    while (x < end_ && *x != '"') x++;
                else
                    x = blank_.from(x);
                len = (int)(x - e);
            }
        } else {
            const char* x = val;
            if (quoted)
                while (x < end_ && *x != '"') x++;
            else
                x = valueEnd_.from(x);
            len = (int)(x - val);
        }
        valueLen_ = len;
        if (tagOption_ && curSelect_ >= 0 && len >= 1) {
            ZpageSegment& sel = segs_[curSelect_];
            sel.flags3 |= SF3_SIZEFIXED;
            if (sel.size < len) sel.size = len;
        }
    } else if (is("NAME")) {
        if (!(val + 1 < end_ && val[0] == '\\' && val[1] == '{')) {
            const char* s = v;
            while (s < end_ && *s == ' ') s++;
            if (s < end_ && *s == '"') s++;
            const char* e = nameEnd_.from(s);
            tagName_ = s;
            tagNameLen_ = (int)(e - s);
            if (tagNameLen_ > 255) {
                compileMessage(ft_, msg_, MSG_ERROR, true, "Line %d: Name too long [%.40s...] in %s\n", line_, s,
                               msgPath(ft_));
                tagNameLen_ = 0;   // refused rather than cut into another name
            }
            if (textarea_) {
                taName_ = s;
                taNameLen_ = tagNameLen_;
            }
            if (depth_ > 0 && inputType_ != IT_RESET && inputType_ != IT_BUTTON && tagNameLen_ > 0) {
                flushText(e, false);
                int sub = newSeg(SEG_SUBSCRIPT, s, tagNameLen_, 0, true);
                if (inputType_ == IT_RADIO) segs_[sub].flags |= SF_RADIOSUB;
            }
        }
    }
    p_ = v;
    return true;
}

void Scanner::varInTag(int seg, bool alter, bool zpage) {
    ZpageSegment& s = segs_[seg];
    if (tagInput_) s.flags |= SF_INPUT;
    int t = inputType_;
    if (tagNameLen_ > 0 && t != IT_RADIO && t != IT_IMAGE && t != IT_CHECKBOX) {
        if (tagNameLen_ != s.nameLen || memcmp(tagName_, s.name, tagNameLen_) != 0) {
            s.altName = tagName_;
            s.altNameLen = (uint8_t)(tagNameLen_ > 255 ? 255 : tagNameLen_);
        }
    }
    if (alter && markStart_) {
        if (seg > 0 && segs_[seg - 1].type == SEG_TEXT) {
            ZpageSegment& txt = segs_[seg - 1];
            if (markStart_ >= txt.name && markStart_ <= txt.name + txt.nameLen) {
                txt.nameLen = (int32_t)(markStart_ - txt.name);
                txt.size = txt.nameLen;
                txt.altNameLen = (uint8_t)(txt.nameLen > 255 ? 255 : txt.nameLen);
            }
        }
        int len = (int)(markEnd_ - markStart_);
        s.dflt = markStart_;
        s.dfltLen = (uint16_t)(len > 65535 ? 65535 : len);
        s.flags2 |= SF2_ATTRVALUE;
        bool lastValue = caseCmp(lastAttr_, "VALUE", 6) == 0;
        if ((t == IT_RADIO || t == IT_CHECKBOX) && lastValue && valueLen_ < s.size) valueLen_ = s.size;
        if (zpage && curSelect_ >= 0 && lastValue) {
            ZpageSegment& sel = segs_[curSelect_];
            if (sel.size < s.size) sel.size = s.size;
            if (valueLen_ < s.size) valueLen_ = s.size;
        }
    }
    if (t == IT_RADIO || t == IT_CHECKBOX || (zpage && t == IT_IMAGE)) segs_[seg].flags = SF_OUTPUT;
    varSeen_ = true;
}

namespace {

// Key of a same-name group: type and name without case.
std::string groupKey(const ZpageSegment& s, int type) {
    return std::to_string(type) + ":" + foldCase(s.name, s.nameLen);
}

int clampCount(int n) { return n > 32767 ? 32767 : n; }

}  // namespace

// Groups the application fields by type and name before they are counted.
// Counting changes the sizes of those it has counted, so each group keeps
// the sizes of the members still to come as the scan left them.
void Scanner::groupFields() {
    std::unordered_map<std::string, int, KeyedHash> byKey;
    groupOf_.assign(segs_.size(), -1);
    placeIn_.assign(segs_.size(), 0);
    for (int j = 0; j < (int)segs_.size(); j++) {
        if (!(segs_[j].flags3 & SF3_APP)) continue;
        auto k = byKey.emplace(groupKey(segs_[j], segs_[j].type), (int)groups_.size());
        if (k.second) groups_.emplace_back();
        FieldGroup& g = groups_[k.first->second];
        groupOf_[j] = k.first->second;
        placeIn_[j] = (int)g.members.size();
        g.members.push_back(j);
    }
    for (FieldGroup& g : groups_) {
        g.laterMax.assign(g.members.size() + 1, 0);
        g.laterMax.back() = INT32_MIN;
        for (size_t k = g.members.size(); k-- > 0;)
            g.laterMax[k] = maxOf(segs_[g.members[k]].size, g.laterMax[k + 1]);
        g.countedMax = INT32_MIN;
    }
}

// A field counts every application field of its type and name (its group):
// those that are inputs when it is one and those that are outputs when it is
// one. It numbers them in order, takes the group's largest size and keeps
// the number as its count. A HubTX output counts the outputs by the occurs of
// the main entry its name begins, and numbers them only when that is above 1.
// Each member keeps the number that the last field counting it gave it, which
// numberGroup works out once for the group; the first radio button of a name
// numbers them all and is the only one that stays an application field.
void Scanner::countFields(int i) {
    ZpageSegment& me = segs_[i];
    int gi = groupOf_[i];
    int count = 0;
    if (gi >= 0) {
        FieldGroup& g = groups_[gi];
        int place = placeIn_[i];
        if (g.counted == 0) numberGroup(gi);
        me.size = maxOf(maxOf(me.size, g.countedMax), g.laterMax[place + 1]);
        g.countedMax = maxOf(g.countedMax, me.size);
        g.counted++;
        const bool hub = (ft_->flags & TF_HUBTX) != 0;
        int mine = me.flags & (SF_INPUT | SF_OUTPUT);
        if (me.type == SEG_RADIO && place > 0)
            count = 0;   // only the first of the name is left to count
        else if (hub && (mine & SF_OUTPUT))
            count = maxOf(g.hubOccurs, 1);
        else
            count = g.reach[mine];
    }
    me.count = (int16_t)(count < 2 ? 0 : clampCount(count));
    int o = me.origType;
    if (o == SEG_CHECKBOX || o == SEG_RADIO || o == SEG_SELECT || o == SEG_TEXTAREA)
        me.flags = (uint8_t)((me.flags & ~SF_OUTPUT) | SF_INPUT);
}

// The numbers of a group's members, as the last field that counts each
// leaves them. A field counts the members sharing one of its direction bits,
// so the member's number comes from the last field of a direction that
// shares one of its bits: its rank among the inputs, the outputs or all that
// have a direction, as that field counts. A HubTX output counts outputs by
// occurs (numbered only above 1) and, when also an input, the members that
// are only inputs. Radio buttons (inputs all: their count is fixed by their
// tag) are numbered by the first of the name, which leaves the others out of
// the application fields.
void Scanner::numberGroup(int gi) {
    FieldGroup& g = groups_[gi];
    const bool hub = (ft_->flags & TF_HUBTX) != 0;
    int lastOf[4] = {-1, -1, -1, -1};   // place of the last member of each direction
    for (size_t k = 0; k < g.members.size(); k++) {
        int d = segs_[g.members[k]].flags & (SF_INPUT | SF_OUTPUT);
        lastOf[d] = (int)k;
        for (int c = 1; c < 4; c++)
            if (c & d) g.reach[c]++;
    }
    if (hub) {
        const ZpageSegment& first = segs_[g.members[0]];
        const ZpageField* f = mainIndex_.beginning(first.name, first.nameLen);
        g.hubOccurs = f ? f->occurs : 0;
    }
    int rank[4] = {0, 0, 0, 0};   // members so far reached by each direction
    int inputOnly = 0;            // members so far that are only inputs
    const bool radios = segs_[g.members[0]].type == SEG_RADIO;
    for (size_t k = 0; k < g.members.size(); k++) {
        ZpageSegment& m = segs_[g.members[k]];
        int d = m.flags & (SF_INPUT | SF_OUTPUT);
        for (int c = 1; c < 4; c++)
            if (c & d) rank[c]++;
        if (d == SF_INPUT) inputOnly++;
        int by = 0;   // the direction of the last field counting m
        for (int c = 1; c < 4; c++)
            if ((c & d) && (by == 0 || lastOf[c] > lastOf[by])) by = c;
        if (by == 0 || lastOf[by] < 0) continue;
        if (radios) by = segs_[g.members[0]].flags & (SF_INPUT | SF_OUTPUT);
        if (hub && (by & SF_OUTPUT))
            m.index = (int16_t)((d & SF_OUTPUT) ? (g.hubOccurs > 1 ? rank[SF_OUTPUT] : 1) : clampCount(inputOnly));
        else
            m.index = (int16_t)clampCount(rank[by]);
        if (radios && k > 0) m.flags3 &= (uint8_t)~SF3_APP;
    }
}

}  // namespace zpage_internal
