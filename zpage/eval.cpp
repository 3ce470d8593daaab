// Template expressions: a postfix program of ZpageOp instructions run on a
// stack of string operands, and the built-in functions.
#include "zpage/eval.h"
#include "zpage/bounded_log.h"
#include "zpage/output.h"
#include "zpage/page_work.h"
#include "zpage/template.h"
#include "zpage/zpage.h"
#include "common/log.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

std::string zpageContainsIndex;

using zpage_internal::logBounded;
using zpage_internal::pageWork;
using zpage_internal::pageWorkCopied;
using zpage_internal::pageWorkWalked;
using zpage_internal::pageWorkFresh;
using zpage_internal::pageWorkOver;

namespace {

constexpr size_t stackMax = 512;
constexpr size_t refNameMax = 63;
constexpr size_t storeNameMax = 255;
constexpr int fmtWidthMax = 4096;

using Args = std::vector<std::string>;

// A value made while evaluating was cut at ZPAGE_VALUE_MAX (logged once the
// expression or text is done).
bool valueCut = false;

// Appends to a value being made, as far as values may grow.
void grow(std::string& out, const char* p, size_t n) {
    pageWorkCopied(n);
    if (zpageAppendValue(&out, p, n)) valueCut = true;
}
void grow(std::string& out, const std::string& s) { grow(out, s.data(), s.size()); }

// The log line for a cut made by the expression or text at what.
void reportCut(const char* kind, const char* what, size_t len) {
    if (!valueCut) return;
    valueCut = false;
    zpageLogValueCut(kind, what, len);
}

std::string num(int64_t v) { return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(v))); }
int32_t ival(const std::string& s) { return zpageToInt(s.data(), s.size()); }
std::string truth(bool b) { return b ? "1" : "0"; }

// An environment value longer than a value may be is taken up to one byte
// past the limit: enough for the cut to be seen and logged where the value
// is used, without copying the rest.
bool envValue(const char* name, size_t len, std::string* out) {
    std::string key(name, len);
    const char* v = zpage_internal::pageWorkGetenv(key.c_str());
    if (!v) return false;
    out->assign(v, strnlen(v, ZPAGE_VALUE_MAX + 1));
    return true;
}

// Drops trailing blanks, keeping one of a side made only of blanks.
size_t trimmedLen(const std::string& s) {
    size_t n = s.size();
    while (n > 1 && s[n - 1] == ' ') n--;
    return n;
}

int compStrings(const std::string& l, const std::string& r) {
    size_t ln = trimmedLen(l), rn = trimmedLen(r);
    size_t n = ln < rn ? ln : rn;
    int c = strncasecmp(l.data(), r.data(), n);
    if (c != 0 || ln == rn) return c;
    return ln < rn ? -1 : 1;
}

bool relation(uint16_t op, int c) {
    switch (op) {
    case OP_EQ_STR: case OP_EQ_NUM: return c == 0;
    case OP_NE_STR: case OP_NE_NUM: return c != 0;
    case OP_LT_STR: case OP_LT_NUM: return c < 0;
    case OP_GT_STR: case OP_GT_NUM: return c > 0;
    case OP_LE_STR: case OP_LE_NUM: return c <= 0;
    default: return c >= 0;
    }
}

// The word operators compare numbers when both sides look numeric.
bool numericLooking(const std::string& s) {
    return !s.empty() && (isdigit(static_cast<unsigned char>(s[0])) || isspace(static_cast<unsigned char>(s[0])));
}

// The first place where needle matches hay as strncasecmp compares them:
// byte by byte through tolower, the needle ending early at a NUL that both
// hold. Both are folded once and searched in time in proportion to them,
// however alike their bytes are.
size_t findNoCase(const std::string& hay, const std::string& needle) {
    if (needle.size() > hay.size()) return std::string::npos;
    pageWorkWalked(hay.size() + needle.size());   // folded, then searched
    auto folded = [](const std::string& s) {
        std::string f(s);
        for (char& c : f) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return f;
    };
    const std::string h = folded(hay), n = folded(needle);
    size_t nul = n.find('\0');
    size_t used = nul == std::string::npos ? n.size() : nul + 1;
    // A match may begin only where the whole needle still fits.
    size_t room = hay.size() - needle.size() + used;
    if (used == 0) return 0;
    const void* at = memmem(h.data(), room, n.data(), used);
    return at ? static_cast<size_t>(static_cast<const char*>(at) - h.data()) : std::string::npos;
}

// ---- built-in functions ----

std::string fnMin(const Args& a) {
    int32_t v = ival(a[0]);
    for (const std::string& s : a) v = ival(s) < v ? ival(s) : v;
    return num(v);
}
std::string fnMax(const Args& a) {
    int32_t v = ival(a[0]);
    for (const std::string& s : a) v = ival(s) > v ? ival(s) : v;
    return num(v);
}
int64_t sum(const Args& a) {
    int64_t v = 0;
    for (const std::string& s : a) v += ival(s);
    return v;
}
std::string fnSum(const Args& a) { return num(sum(a)); }
std::string fnAvg(const Args& a) { return num(sum(a) / static_cast<int64_t>(a.size())); }
std::string fnAbs(const Args& a) {
    int64_t v = ival(a[0]);
    return num(v < 0 ? -v : v);
}
std::string fnUpper(const Args& a) {
    std::string s = a[0];
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}
std::string fnLower(const Args& a) {
    std::string s = a[0];
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string fnLength(const Args& a) { return num(static_cast<int64_t>(a[0].size())); }
std::string fnSubstr(const Args& a) {
    const std::string& s = a[0];
    int64_t start = ival(a[1]);
    if (start < 1) start = 1;
    if (start > static_cast<int64_t>(s.size())) return "";
    std::string rest = s.substr(static_cast<size_t>(start - 1));
    if (a.size() > 2) {
        int64_t len = ival(a[2]);
        if (len >= 0 && len < static_cast<int64_t>(rest.size())) rest.resize(static_cast<size_t>(len));
    }
    return rest;
}
std::string fnConcat(const Args& a) {
    std::string s;
    for (const std::string& x : a) grow(s, x);
    return s;
}

// The engine's own printf: %s, %d, %f with flags, width and precision (capped),
// and %%; never hands the format to the C library.
std::string fnPrintf(const Args& a) {
    const std::string& f = a[0];
    std::string out;
    size_t arg = 1;
    size_t i = 0;
    while (i < f.size() && arg < a.size()) {
        if (f[i] != '%') {
            size_t lit = f.find('%', i);
            if (lit == std::string::npos) lit = f.size();
            grow(out, f.data() + i, lit - i);
            i = lit;
            continue;
        }
        if (i + 1 < f.size() && f[i + 1] == '%') {
            grow(out, "%", 1);
            i += 2;
            continue;
        }
        size_t j = i + 1;
        std::string flags;
        while (j < f.size() && f[j] != 0 && f[j] != ' ' && strchr("-+#0", f[j])) flags += f[j++];
        int width = -1, prec = -1;
        bool dropped = false;
        auto number = [&](int* v) {
            *v = 0;
            while (j < f.size() && isdigit(static_cast<unsigned char>(f[j]))) {
                if (*v < fmtWidthMax) *v = *v * 10 + (f[j] - '0');
                j++;
            }
            if (*v > fmtWidthMax) *v = fmtWidthMax;
        };
        if (j < f.size() && isdigit(static_cast<unsigned char>(f[j]))) number(&width);
        if (j < f.size() && f[j] == '.') {
            j++;
            number(&prec);
        }
        if (j < f.size() && f[j] == ' ') {
            dropped = true;  // a blank ends the conversion without output
            i = j + 1;
        }
        if (dropped) continue;
        if (j >= f.size() || f[j] == 0 || !strchr("dfs", f[j])) {
            grow(out, f.data() + i, j - i);  // not a conversion: copied as written
            i = j;
            continue;
        }
        char conv = f[j];
        std::string spec = "%" + flags;
        if (width >= 0) spec += std::to_string(width);
        if (prec >= 0) spec += "." + std::to_string(prec);
        const std::string& v = a[arg++];
        // Room for what the conversion can write: its width, its precision
        // and the value (the digits of a number among what is left over).
        std::vector<char> buf(static_cast<size_t>(width > 0 ? width : 0) + static_cast<size_t>(prec > 0 ? prec : 0) +
                              v.size() + 64);
        pageWorkWalked(2 * buf.size());   // cleared, then written by the conversion
        if (conv == 's') {
            spec += "s";
            snprintf(buf.data(), buf.size(), spec.c_str(), v.c_str());
        } else if (conv == 'd') {
            spec += "d";
            snprintf(buf.data(), buf.size(), spec.c_str(), ival(v));
        } else {
            spec += "f";
            snprintf(buf.data(), buf.size(), spec.c_str(), static_cast<double>(ival(v)));
        }
        grow(out, buf.data(), strlen(buf.data()));
        i = j + 1;
    }
    if (i < f.size()) grow(out, f.data() + i, f.size() - i);
    return out;
}

int soundexCode(char c) {
    switch (toupper(static_cast<unsigned char>(c))) {
    case 'B': case 'F': case 'P': case 'V': return 1;
    case 'C': case 'G': case 'J': case 'K': case 'Q': case 'S': case 'X': case 'Z': return 2;
    case 'D': case 'T': return 3;
    case 'L': return 4;
    case 'M': case 'N': return 5;
    case 'R': return 6;
    default: return 0;
    }
}

std::string fnSoundex(const Args& a) {
    pageWorkWalked(a[0].size());   // a letter test, a change of case and a code for each byte
    std::string out;
    int prev = 0;
    for (char c : a[0]) {
        if (!isalpha(static_cast<unsigned char>(c))) continue;
        int code = soundexCode(c);
        if (out.empty()) {
            out += static_cast<char>(toupper(static_cast<unsigned char>(c)));
        } else if (code != 0 && code != prev && out.size() < 4) {
            out += static_cast<char>('0' + code);
        }
        prev = code;
    }
    if (out.empty()) return "0000";
    out.resize(4, '0');
    return out;
}

struct Handler {
    const char* name;
    std::string (*fn)(const Args&);
};
const Handler handlers[] = {
    {"min", fnMin},         {"max", fnMax},         {"sum", fnSum},       {"avg", fnAvg},
    {"abs", fnAbs},         {"toupper", fnUpper},   {"tolower", fnLower}, {"length", fnLength},
    {"substr", fnSubstr},   {"concat", fnConcat},   {"printf", fnPrintf}, {"soundex", fnSoundex},
};

// Value of a quoted string operand: quotes removed, references substituted.
std::string loadString(const char* text, size_t len) {
    size_t start = 1, n = len - 1;
    if (n > 0 && text[len - 1] == '\'') n--;
    return zpageGetSetStr(text + start, n);
}

std::string loadOprn(const char* text, size_t len) {
    if (len > 0 && text[0] == '\'') return loadString(text, len);
    std::string v;
    if (zpageOperandValue(text, len, &v)) return v;
    if (logCtrlFlgs & LOG_TRACE)
        logBounded("Expression error: %.*s not defined (nest %d)\n", static_cast<int>(len), text, zpageBlki);
    return "";
}

// getOpVal: the value a reference inside a text stands for.
bool getOpVal(const std::string& name, std::string* out) {
    if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') {
        *out = name.substr(1, name.size() - 2);
        return true;
    }
    bool digits = true;
    for (char c : name) digits = digits && isdigit(static_cast<unsigned char>(c));
    if (digits) {  // also the empty name
        *out = name;
        return true;
    }
    return zpageOperandValue(name.data(), name.size(), out);
}

}  // namespace

int32_t zpageToInt(const char* text, size_t len) {
    size_t i = 0;
    while (i < len && isspace(static_cast<unsigned char>(text[i]))) i++;
    bool neg = false;
    if (i < len && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    uint32_t v = 0;
    while (i < len && isdigit(static_cast<unsigned char>(text[i]))) v = v * 10u + static_cast<uint32_t>(text[i++] - '0');
    return static_cast<int32_t>(neg ? 0u - v : v);
}

bool zpageOperandValue(const char* name, size_t len, std::string* out) {
    int k = zpage_internal::pageWorkSearch(name, len);
    bool found = true;
    if (k >= 0) {
        ZpageVar* v = zpageVarAt(k);
        out->assign(v->value, v->valueLen);
    } else {
        found = envValue(name, len, out);
    }
    if (found) pageWorkCopied(out->size());
    return found;
}

std::string zpageGetSetStr(const char* text, size_t len) {
    std::string out;
    // The text is read byte by byte once, and each reference costs a unit
    // besides (its name is copied, then looked up or given up): a text made
    // of references, or of "$" that begin none, costs its page what it takes.
    // Text between references is copied in one piece.
    pageWorkWalked(len);
    auto refAt = [text, len](size_t i) {
        return i + 1 < len && (text[i] == '$' || text[i] == '\\') && text[i + 1] == '{';
    };
    size_t i = 0;
    while (i < len && !pageWorkOver()) {
        if (!refAt(i)) {
            size_t run = i + 1;
            while (run < len && !refAt(run)) run++;
            grow(out, text + i, run - i);
            i = run;
            continue;
        }
        pageWork(1);
        size_t j = i + 2;
        size_t close = j;
        while (close < len && text[close] != '}') close++;
        std::string body(text + j, close - j);
        i = close < len ? close + 1 : len;
        size_t paren = body.find('(');
        std::string name = body.substr(0, paren);
        long start = 0, count = 0;
        if (paren != std::string::npos) {
            const char* p = body.c_str() + paren + 1;
            start = strtol(p, const_cast<char**>(&p), 10);
            if (*p == ':') count = strtol(p + 1, nullptr, 10);
        }
        std::string v;
        if (name.size() > refNameMax || !getOpVal(name, &v)) continue;
        if (start >= 1 && static_cast<size_t>(start) <= v.size()) v.erase(0, static_cast<size_t>(start - 1));
        if (count >= 1 && static_cast<size_t>(count) < v.size()) v.resize(static_cast<size_t>(count));
        grow(out, v);
    }
    reportCut("text", text, len);
    return out;
}

std::string zpageExecExpr(const ZpageSegment* seg) {
    std::vector<std::string> st;
    st.reserve(16);
    // Bytes the expression holds (its stack, and the arguments of a call
    // while it runs), and the most it has held past those that stay warm.
    size_t held = 0, heldMost = zpage_internal::kWarmBytes;
    auto holds = [&held, &heldMost](size_t more) {
        held += more;
        if (held <= heldMost) return;
        pageWorkFresh(held - heldMost);
        heldMost = held;
    };
    // An operation reads what it takes from the stack byte by byte (a
    // number, a comparison, a change of case), or copies it (concat).
    auto pop = [&st, &held](bool copies = false) {
        if (st.empty()) return std::string();
        std::string v = std::move(st.back());
        st.pop_back();
        held -= v.capacity();
        if (copies)
            pageWorkCopied(v.size());
        else
            pageWorkWalked(v.size());
        return v;
    };
    auto push = [&st, &holds, seg](std::string v) {
        if (st.size() >= stackMax) {
            logBounded("Error: Expression too deep in [%.*s]\n", static_cast<int>(seg->exprLen), seg->expr);
            return;
        }
        if (v.size() > ZPAGE_VALUE_MAX) {   // an operand from the environment
            v.resize(ZPAGE_VALUE_MAX);
            v.shrink_to_fit();   // what waits on the stack holds no more than the limit
            valueCut = true;
        }
        holds(v.capacity());
        st.push_back(std::move(v));
    };
    int exprLen = seg->expr ? static_cast<int>(seg->exprLen) : 0;
    const char* expr = seg->expr ? seg->expr : "";
    for (int pc = 0; pc < seg->codeCount && seg->code && !pageWorkOver(); pc++) {
        pageWork(1);
        const ZpageOp& op = seg->code[pc];
        size_t tlen = op.opText && op.opTextLen > 0 ? static_cast<size_t>(op.opTextLen) : 0;
        const char* text = op.opText ? op.opText : "";
        switch (op.op) {
        case OP_LOADVAR:
        case OP_LOADSTR:
            push(loadOprn(text, tlen));
            break;
        case OP_LOADNUM:
            push(std::string(text, tlen));
            break;
        case OP_ADD: case OP_SUB: case OP_MUL: case OP_DIV: case OP_MOD: {
            int64_t r = ival(pop()), l = ival(pop());
            int64_t v = 0;
            if (op.op == OP_ADD) v = l + r;
            else if (op.op == OP_SUB) v = l - r;
            else if (op.op == OP_MUL) v = l * r;
            else if (r != 0) v = op.op == OP_DIV ? l / r : l % r;  // by zero: 0
            push(num(v));
            break;
        }
        case OP_NEG:
            push(num(-static_cast<int64_t>(ival(pop()))));
            break;
        case OP_AND: {
            int32_t r = ival(pop()), l = ival(pop());
            push(truth(l != 0 && r != 0));
            break;
        }
        case OP_OR: {
            int32_t r = ival(pop()), l = ival(pop());
            push(truth(l != 0 || r != 0));
            break;
        }
        case OP_NOT:
            push(truth(ival(pop()) != 0));
            break;
        case OP_EQ_STR: case OP_NE_STR: case OP_LT_STR: case OP_GT_STR: case OP_LE_STR: case OP_GE_STR: {
            std::string r = pop(), l = pop();
            push(truth(relation(op.op, compStrings(l, r))));
            break;
        }
        case OP_EQ_NUM: case OP_NE_NUM: case OP_LT_NUM: case OP_GT_NUM: case OP_LE_NUM: case OP_GE_NUM: {
            std::string r = pop(), l = pop();
            int c;
            if (numericLooking(l) && numericLooking(r)) {
                int32_t a = ival(l), b = ival(r);
                c = a < b ? -1 : (a > b ? 1 : 0);
            } else {
                c = compStrings(l, r);
            }
            push(truth(relation(op.op, c)));
            break;
        }
        case OP_CONTAINS: {
            std::string r = pop(), l = pop();
            size_t at = findNoCase(l, r);
            if (at != std::string::npos) zpageContainsIndex = std::to_string(at + 1);
            push(truth(at != std::string::npos));
            break;
        }
        case OP_BEGINS: {
            std::string r = pop(), l = pop();
            push(truth(r.size() <= l.size() && strncasecmp(l.data(), r.data(), r.size()) == 0));
            break;
        }
        case OP_STORE: {
            if (tlen > storeNameMax) {
                logBounded("Error: Name too long in [%.*s]\n", exprLen, expr);
                break;
            }
            std::string name(text, tlen);
            std::string top = st.empty() ? std::string() : st.back();
            pageWorkCopied(top.size());
            zpage_internal::pageWorkChange(name.c_str(), top.data(), top.size());
            break;
        }
        case OP_EXEC: {
            int f = zPageFindFunction(text, static_cast<int>(tlen));
            const Handler* h = nullptr;
            for (const Handler& x : handlers)
                if (f >= 0 && strcmp(x.name, zpageFunctions[f].name) == 0) h = &x;
            if (!h) {
                logBounded("Error: Invalid fuction %.*s in [%.*s]\n", static_cast<int>(tlen), text, exprLen, expr);
                break;
            }
            // A call kept after a compile error may lack arguments: missing
            // ones are empty.
            int argc = op.argc > zpageFunctions[f].minArgs ? op.argc : zpageFunctions[f].minArgs;
            Args args(static_cast<size_t>(argc));
            size_t argBytes = 0;
            for (int k = argc - 1; k >= 0; k--) {
                args[static_cast<size_t>(k)] = pop(h->fn == fnConcat);
                argBytes += args[static_cast<size_t>(k)].capacity();
            }
            held += argBytes;   // until the call returns, beside its result
            std::string result = h->fn(args);
            holds(result.capacity());
            held -= argBytes + result.capacity();
            push(std::move(result));
            break;
        }
        default:
            logBounded("Error: Unexpected opcode %d in [%.*s]\n", op.op >> 4, exprLen, expr);
            break;
        }
    }
    reportCut("expression", expr, static_cast<size_t>(exprLen));
    return st.empty() ? std::string() : st.back();
}
