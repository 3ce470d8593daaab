// Expression compiler: turns the text of a condition, a computed value or an
// expression reference into postfix code on its segment.
//
// Operator-precedence method: operands are emitted at once, operators wait on
// a stack and an operator pops only entries that bind strictly tighter, so
// operators of equal precedence group from the right (a - b - c is a - (b - c)).
// Templates written over the years rely on that, so it stays.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "zpage/compile_internal.h"
#include "zpage/template.h"

using namespace zpage_internal;

// An entry's position is what zPageFindFunction returns, and the entry with a null name ends its
// scan. Order matters, because a shortened name takes the first entry it begins: "su" finds sum,
// "sub" finds substr. The two numbers are the smallest and largest argument counts that emit
// accepts.
const ZpageFunction zpageFunctions[] = {
    {"min", 2, 128},     {"max", 2, 128},     {"sum", 2, 128},    {"avg", 2, 128},
    {"abs", 1, 1},       {"toupper", 1, 1},   {"tolower", 1, 1},  {"length", 1, 1},
    {"substr", 2, 3},    {"concat", 2, 128},  {"printf", 2, 128}, {"soundex", 1, 1},
    {nullptr, 0, 0},
};

// Compares only the first len characters, so any leading part of a function name matches, in
// either case. The result is an index into zpageFunctions, or -1 when the name is empty or begins
// no entry.
int zPageFindFunction(const char* name, int len) {
    if (len <= 0) return -1;
    for (int i = 0; zpageFunctions[i].name; i++) {
        const char* fn = zpageFunctions[i].name;
        if ((int)strlen(fn) >= len && caseCmp(fn, name, len) == 0) return i;
    }
    return -1;
}

namespace {

// Operator spellings in table order; the first spelling of a value is its dump name.
struct Spelling {
    const char* text;
    uint16_t op;
};
// Word comparisons such as eq and lt give the _NUM codes, while the symbols == and < give the _STR
// codes, so the choice of spelling selects the kind of comparison.
const Spelling kSpellings[] = {
    {"+", OP_ADD},        {"-", OP_SUB},        {"*", OP_MUL},       {"/", OP_DIV},
    {"%", OP_MOD},        {"and", OP_AND},      {"&&", OP_AND},      {"or", OP_OR},
    {"||", OP_OR},        {"eq", OP_EQ_NUM},    {"ne", OP_NE_NUM},   {"lt", OP_LT_NUM},
    {"gt", OP_GT_NUM},    {"le", OP_LE_NUM},    {"ge", OP_GE_NUM},   {"!", OP_NOT},
    {"==", OP_EQ_STR},    {"!=", OP_NE_STR},    {"<", OP_LT_STR},    {">", OP_GT_STR},
    {"<=", OP_LE_STR},    {"=<", OP_LE_STR},    {">=", OP_GE_STR},   {"=>", OP_GE_STR},
    {"contains", OP_CONTAINS}, {"begins", OP_BEGINS},
};

// Each word here needs an entry in kSpellings too: run hands the result of lookupOperator straight
// to pushOperator, and a word missing there would be pushed as operator 0.
const char* const kWordOps[] = {"and", "or", "eq", "ne", "lt", "gt", "ge", "le", "contains", "begins"};

// The low four bits of an operator code are its rank, and a smaller rank binds tighter.
// Renumbering a code therefore changes how expressions group.
int precedence(uint16_t op) { return op & 0xF; }

bool isBlank(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f'; }
// The dot belongs to names, so contains.index is read as one variable.
bool isNameChar(char c) { return isalnum((unsigned char)c) || c == '_' || c == '.'; }

// Operator value of a spelling, 0 when none matches.
uint16_t lookupOperator(const char* p, int len) {
    // The lengths must agree, so unlike a function name an operator cannot be shortened.
    for (const Spelling& s : kSpellings)
        if ((int)strlen(s.text) == len && caseCmp(s.text, p, len) == 0) return s.op;
    return 0;
}

const int kStackMax = 256;

// Compiles one expression in a single pass over its text. The operands_ and operators_ counts only
// serve to recognise a lone operand at the end.
class ExprCompiler {
public:
    ExprCompiler(ZpageTemplate* ft, ZpageSegment* seg, FILE* msg)
        : ft_(ft), seg_(seg), msg_(msg), expr_(seg->expr), len_(seg->exprLen) {}

    void run(bool lone);

private:
    void emit(uint16_t op, const char* text, int textLen, int argc);
    void emitEntry(const ZpageOp& e);
    bool push(uint16_t op, const char* text, int textLen);
    void pushOperator(uint16_t op);
    int findLparen() const;
    void error(const char* fmt, const char* tok, int tokLen);

    ZpageTemplate* ft_;
    ZpageSegment* seg_;
    FILE* msg_;
    const char* expr_;
    int len_;
    // Holds operators, stores, function calls and open parentheses until their operands have been
    // emitted.
    ZpageOp stack_[kStackMax + 1];
    int depth_ = 0;
    int operands_ = 0;
    int operators_ = 0;
    // Set when the stack is full. It ends run without emptying the stack, so the code emitted so
    // far stays incomplete.
    bool stopped_ = false;
};

void ExprCompiler::error(const char* fmt, const char* tok, int tokLen) {
    // Messages name either the token and the expression, or the expression (or
    // function name) alone; fmt tells which by its number of "%.*s".
    int fields = 0;
    // The arguments must fit fmt exactly: two "%.*s" fields take the token, the expression and the
    // path, a single one takes the token and the path.
    for (const char* f = fmt; (f = strstr(f, "%.*s")) != nullptr; f += 4) fields++;
    if (fields == 2)
        compileMessage(ft_, msg_, MSG_ERROR, true, fmt, tokLen, tok, len_, expr_, msgPath(ft_));
    else
        compileMessage(ft_, msg_, MSG_ERROR, true, fmt, tokLen, tok, msgPath(ft_));
}

void ExprCompiler::emit(uint16_t op, const char* text, int textLen, int argc) {
    // Arguments can be checked only here, because a call's argc is complete only once its closing
    // parenthesis has been read. A failed check reports an error but still emits the instruction.
    if (op == OP_EXEC) {
        int f = zPageFindFunction(text, textLen);
        if (f < 0)
            error("Error: Unknown function [%.*s] in %s\n", text, textLen);
        else if (argc < zpageFunctions[f].minArgs)
            error("Error: Too few arguments for [%.*s] in %s\n", text, textLen);
        else if (argc > zpageFunctions[f].maxArgs)
            error("Error: Too many arguments for [%.*s] in %s\n", text, textLen);
    }
    void* arr = seg_->code;
    // Making room may move the array, hence the pointer passed by address and stored back. When
    // there is no room the instruction is dropped.
    if (!roomForOneMore(&arr, seg_->codeCount, sizeof(ZpageOp))) return;
    seg_->code = static_cast<ZpageOp*>(arr);
    ZpageOp& o = seg_->code[seg_->codeCount++];
    o.op = op;
    o.argc = (int16_t)(argc > 32767 ? 32767 : argc);
    // Only the pointer is kept, so the expression text must live as long as the segment's code.
    o.opText = text;
    o.opTextLen = textLen;
}

void ExprCompiler::emitEntry(const ZpageOp& e) {
    if (e.op == OP_LPAREN) return;
    emit(e.op, e.opText, e.opTextLen, e.argc);
}

bool ExprCompiler::push(uint16_t op, const char* text, int textLen) {
    if (depth_ >= kStackMax) {
        logDumpHex("ERROR: Expression too complicated", expr_, len_);
        error("ERROR: Expression too complicated [%.*s] in %s\n", expr_, len_);
        stopped_ = true;
        return false;
    }
    stack_[depth_++] = ZpageOp{op, 0, text, textLen};
    return true;
}

// Equal ranks stay on the stack, which makes them group from the right: 10 - 4 - 3 emits 10, 4, 3,
// -, - and so means 10 - (4 - 3), which is 9. Open parentheses get no test of their own here; only
// their rank keeps them from being popped by an operator inside them.
void ExprCompiler::pushOperator(uint16_t op) {
    while (depth_ > 0 && precedence(stack_[depth_ - 1].op) < precedence(op))
        emitEntry(stack_[--depth_]);
    push(op, nullptr, 0);
}

// Finds the innermost open parenthesis, or -1 when none is open.
int ExprCompiler::findLparen() const {
    for (int i = depth_ - 1; i >= 0; i--)
        if (stack_[i].op == OP_LPAREN) return i;
    return -1;
}

void ExprCompiler::run(bool lone) {
    const char* p = expr_;
    const char* end = expr_ + len_;
    // Tells whether the next token should begin an operand. It separates a unary minus from a
    // subtraction and detects operators that are out of place.
    bool wantOperand = true;
    while (!stopped_) {
        while (p < end && isBlank(*p)) p++;
        if (p >= end) break;
        const char* tok = p;
        char c = *p;
        if (c == '\'') {
            p++;
            while (p < end) {
                // A backslash takes the next character with it and a doubled quote stays inside
                // the string, so 'it''s' is one token of seven characters. The token keeps its
                // quotes and escapes as written; a string without a closing quote runs to the end
                // of the expression.
                if (*p == '\\' && p + 1 < end) {
                    p += 2;
                } else if (*p == '\'') {
                    if (p + 1 < end && p[1] == '\'') {
                        p += 2;
                    } else {
                        p++;
                        break;
                    }
                } else {
                    p++;
                }
            }
            emit(OP_LOADSTR, tok, (int)(p - tok), 0);
            operands_++;
            wantOperand = false;
        } else if (isdigit((unsigned char)c)) {
            while (p < end && isdigit((unsigned char)*p)) p++;
            emit(OP_LOADNUM, tok, (int)(p - tok), 0);
            operands_++;
            wantOperand = false;
        } else if (isNameChar(c)) {
            while (p < end && isNameChar(*p)) p++;
            int n = (int)(p - tok);
            bool word = false;
            // The whole name must equal the word, so order is a variable and not the operator or.
            for (const char* w : kWordOps)
                if ((int)strlen(w) == n && caseCmp(w, tok, n) == 0) word = true;
            if (word) {
                operators_++;
                if (wantOperand) {
                    error("Error: Out of place [%.*s] in [%.*s] in %s\n", tok, n);
                } else {
                    pushOperator(lookupOperator(tok, n));
                    wantOperand = true;
                }
            } else {
                const char* q = p;
                while (q < end && isBlank(*q)) q++;
                if (q < end && *q == '(') {
                    // The parenthesis itself is left for the next turn, which pushes OP_LPAREN
                    // directly above this entry. That adjacency is how the closing code recognises
                    // a call, even with blanks before the parenthesis.
                    push(OP_EXEC, tok, n);
                    operators_++;
                    wantOperand = true;
                } else if (q < end && *q == '=' &&
                           !(q + 1 < end && (q[1] == '=' || q[1] == '<' || q[1] == '>'))) {
                    // A single = after a name is an assignment, whereas ==, =< and => are left to
                    // be read as operators. The store waits on the stack so that it is emitted
                    // after the value it stores.
                    push(OP_STORE, tok, n);
                    operators_++;
                    p = q + 1;
                    wantOperand = true;
                } else {
                    emit(OP_LOADVAR, tok, n, 0);
                    operands_++;
                    wantOperand = false;
                }
            }
        } else if (c == '(') {
            p++;
            operators_++;   // a parenthesised operand is no lone operand
            push(OP_LPAREN, nullptr, 0);
            wantOperand = true;
        } else if (c == ')' || c == ',') {
            p++;
            int lp = findLparen();
            if (lp < 0) {
                error("Error: Missing left parens [%.*s] in %s\n", expr_, len_);
                // The token has already been passed, so the scan goes on and can report further
                // errors.
                continue;
            }
            while (depth_ - 1 > lp) emitEntry(stack_[--depth_]);
            // In max(1, 2) the comma raises argc to 1 and the closing parenthesis to 2. The
            // operators above the parenthesis are emitted first, so each argument is complete
            // before the next one begins.
            bool call = lp > 0 && stack_[lp - 1].op == OP_EXEC;
            if (c == ')') {
                depth_--;
                if (call) stack_[lp - 1].argc++;
                wantOperand = false;
            } else {
                if (call)
                    stack_[lp - 1].argc++;
                else
                    error("Error: Comma out of place [%.*s] in %s\n", expr_, len_);
                wantOperand = true;
            }
        } else {
            // These two are cut off first, so a&&b needs no blanks. A comparison runs on to the
            // next blank or stop character, so in a < b the blank after < is what ends the token.
            if ((c == '&' && p + 1 < end && p[1] == '&') || (c == '|' && p + 1 < end && p[1] == '|')) {
                p += 2;
            } else if (strchr("-+/*%:?", c)) {
                p++;
            } else {
                while (p < end && !isBlank(*p) && !strchr("-+'\"*/()%", *p)) p++;
                if (p == tok) p++;   // a lone stop character (a double quote) is a token of its own
            }
            int n = (int)(p - tok);
            // A unary plus emits nothing but is counted here, so +x is not a lone operand.
            operators_++;
            uint16_t op = lookupOperator(tok, n);
            if (wantOperand) {
                if (n == 1 && c == '-')
                    pushOperator(OP_NEG);
                else if (n == 1 && c == '!')
                    pushOperator(OP_NOT);
                else if (n == 1 && c == '+')
                    ;
                else if (op == 0)
                    error("Error: Invalid operation [%.*s] in [%.*s] in %s\n", tok, n);
                else
                    error("Error: Out of place [%.*s] in [%.*s] in %s\n", tok, n);
            } else if (op == 0 || op == OP_NOT) {
                error("Error: Invalid operation [%.*s] in [%.*s] in %s\n", tok, n);
            } else {
                pushOperator(op);
                wantOperand = true;
            }
        }
        // A token pushes at most one entry, so testing after each token is enough. At most 255
        // entries may be waiting; the 256th ends the compilation.
        if (!stopped_ && depth_ > kStackMax - 1) {
            logDumpHex("ERROR: Expression too complicated", expr_, len_);
            error("ERROR: Expression too complicated [%.*s] in %s\n", expr_, len_);
            stopped_ = true;
        }
    }
    if (stopped_) return;
    // Turns a bare operand into a comparison with the empty string: x becomes load x, load '', !=.
    // The literal '' is static text and not part of the expression.
    if (lone && operands_ == 1 && operators_ == 0 && depth_ == 0) {
        emit(OP_LOADSTR, "''", 2, 0);
        emit(OP_NE_STR, nullptr, 0, 0);
    }
    // Whatever still waits is emitted from the top down, innermost first. Each parenthesis left
    // open gives its own error.
    while (depth_ > 0) {
        const ZpageOp e = stack_[--depth_];
        if (e.op == OP_LPAREN)
            error("Error: Missing right parens [%.*s] in %s\n", expr_, len_);
        else
            emitEntry(e);
    }
}

const char* dumpName(uint16_t op) {
    switch (op) {
    case OP_NEG: return "Unary -";
    case OP_LOADVAR: return " Load var";
    case OP_LOADSTR: return " Load str";
    case OP_LOADNUM: return " Load num";
    case OP_STORE: return " Store";
    case OP_LPAREN: return "(";
    case OP_RPAREN: return ")";
    case OP_EXEC: return " exec";
    default: break;
    }
    // Unary minus was named above, since its code has no spelling in the table.
    for (const Spelling& s : kSpellings)
        if (s.op == op) return s.text;
    return "Unknown";
}

}  // namespace

// Any error raised during the run marks the segment with SF3_BADEXPR, found by comparing the
// template's error count before and after. Instructions are appended to the segment's code, so
// compiling a segment twice would join both results.
void zPageCompileExpr(ZpageTemplate* ft, ZpageSegment* seg, FILE* msg, bool lone) {
    if (!seg->expr) return;
    int32_t errorsBefore = ft->errorCount;
    ExprCompiler(ft, seg, msg).run(lone);
    if (ft->errorCount != errorsBefore) seg->flags3 |= SF3_BADEXPR;
}

namespace zpage_internal {

void dumpCode(const ZpageSegment* seg, FILE* out) {
    if (seg->codeCount <= 0) return;
    fprintf(out, "        %12s   %s\n", "Operation", "Data----");
    for (int i = 0; i < seg->codeCount; i++) {
        const ZpageOp& o = seg->code[i];
        // Calls are tested first because they carry text as well; operators have none and print
        // only their name. Lengths are always given, since the text runs on into the rest of the
        // expression.
        if (o.op == OP_EXEC)
            fprintf(out, "        %12s   %.*s( %d args)\n", dumpName(o.op), o.opTextLen, o.opText, o.argc);
        else if (o.opText)
            fprintf(out, "        %12s   [%.*s]\n", dumpName(o.op), o.opTextLen, o.opText);
        else
            fprintf(out, "        %12s\n", dumpName(o.op));
    }
}

}  // namespace zpage_internal
