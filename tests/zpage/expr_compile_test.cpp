// Expression compiler: postfix order, precedence and grouping, calls and their
// checks, the condition rule and the error messages.
#include <gtest/gtest.h>

#include <string>

#include "tests/zpage/template_support.h"

namespace {

// Compact form of compiled code: operands as written, "name/argc()" for calls,
// "=name" for stores, operators by their value.
std::string code(const ZpageSegment& s) {
    std::string out;
    for (int i = 0; i < s.codeCount; i++) {
        const ZpageOp& o = s.code[i];
        std::string t = o.opText ? std::string(o.opText, o.opTextLen) : "";
        char buf[64];
        // Calls and stores carry a text too, their name, so they have to be picked out before the
        // test for opText; otherwise they would print like plain operands. Operators without a
        // text reach the last branch.
        if (o.op == OP_EXEC)
            snprintf(buf, sizeof buf, "%s/%d()", t.c_str(), o.argc);
        else if (o.op == OP_STORE)
            snprintf(buf, sizeof buf, "=%s", t.c_str());
        else if (o.opText)
            snprintf(buf, sizeof buf, "%s", t.c_str());
        else
            snprintf(buf, sizeof buf, "#%X", o.op);
        out += (out.empty() ? "" : " ") + std::string(buf);
    }
    return out;
}

struct Case {
    const char* expr;
    const char* code;
};

// Each operator comes after its operands. Grouping from the right makes a - b - c mean a - (b -
// c): 10 - 3 - 2 gives 9 and not 5. For the same reason a and b or c joins b and c first. A unary
// minus binds closer than the times sign, and a unary plus leaves no code. A store comes last,
// when the value to its right is ready.
TEST(ExprCompile, ValuesCompileToPostfixWithRightGrouping) {
    const Case cases[] = {
        {"a + b * c", "a b c #33 #14"},
        {"a - b - c", "a b c #24 #24"},            // equal precedence groups from the right
        {"(a - b) - c", "a b #24 c #24"},
        {"a and b or c", "a b c #87 #77"},
        {"a && b || c", "a b c #87 #77"},
        {"x", "x"},                                // no condition rule for values
        {"-a * 2", "a #62 2 #33"},
        {"+a", "a"},
        {"! a", "a #F6"},
        {"'it''s' == 'x'", "'it''s' 'x' #105"},
        {"a eq 3 AND b NE 4", "a 3 #95 b 4 #A5 #77"},
        {"s contains 'b'", "s 'b' #165"},
        {"a <= b", "a b #145"},
        {"a => b", "a b #155"},
        {"total = a + 1", "a 1 #14 =total"},
        {"substr(a, 1, 2)", "a 1 2 substr/3()"},
        {"sub (a,1)", "a 1 sub/2()"},             // blanks before "(" still make a call
        {"max(a, b) + 1", "a b max/2() 1 #14"},
        {"length(concat(a, b))", "a b concat/2() length/1()"},
        {"1.5", "1 .5"},                          // no decimal point: a number, then a name
        {"a == b", "a b #105"},
    };
    for (const Case& c : cases) {
        // The expression stands inside double quotes in the template, which is why string operands
        // in the cases use apostrophes.
        Compiled t(std::string("<!--#SET VAR=\"v\" COMPUTE=\"") + c.expr + "\" -->");
        ASSERT_EQ(t.count(), 1) << c.expr;
        EXPECT_EQ(code(t.seg(0)), c.code) << c.expr;
        EXPECT_EQ(t.ft->errorCount, 0) << c.expr << t.messages;
    }
}

// A condition of one bare operand gets an empty string and the operator #115 added. Brackets or a
// minus count as an operator, so (x) and -x stay as they are.
TEST(ExprCompile, ConditionRuleTestsALoneOperandForAValue) {
    const Case cases[] = {
        {"x", "x '' #115"},
        {"'abc'", "'abc' '' #115"},
        {"x == 'y'", "x 'y' #105"},
        {"(x)", "x"},                              // parentheses are operators of a kind
        {"-x", "x #62"},
    };
    for (const Case& c : cases) {
        Compiled t(std::string("<!--#IF EXPR=\"") + c.expr + "\" -->a<!--#ENDIF -->");
        EXPECT_EQ(code(t.seg(0)), c.code) << c.expr;
    }
}

// The code that stays is built from the usable parts. In a ==b the bad operator is read as the one
// word ==b, so b is lost with it and just a is left. A call with a wrong number of arguments or an
// unknown name stays in the code with the count it was written with.
TEST(ExprCompile, ErrorsAreReportedWithTheirTextsAndCounted) {
    struct Err {
        const char* expr;
        const char* message;
        const char* code;   // what stays attached
    } cases[] = {
        {"a)", "Error: Missing left parens [a)] in t.htx\n", "a"},
        {"(a, b)", "Error: Comma out of place [(a, b)] in t.htx\n", "a b"},
        {"* a", "Error: Out of place [*] in [* a] in t.htx\n", "a"},
        {"a ==b", "Error: Invalid operation [==b] in [a ==b] in t.htx\n", "a"},
        {"a ~ b", "Error: Invalid operation [~] in [a ~ b] in t.htx\n", "a b"},
        {"(a + b", "Error: Missing right parens [(a + b] in t.htx\n", "a b #14"},
        {"substr(a)", "Error: Too few arguments for [substr] in t.htx\n", "a substr/1()"},
        {"substr(a,1,2,3)", "Error: Too many arguments for [substr] in t.htx\n", "a 1 2 3 substr/4()"},
        {"nosuch(a)", "Error: Unknown function [nosuch] in t.htx\n", "a nosuch/1()"},
    };
    for (const Err& c : cases) {
        Compiled t(std::string("<!--#SET VAR=\"v\" EXPR=\"") + c.expr + "\" -->");
        EXPECT_EQ(t.messages, c.message) << c.expr;
        EXPECT_EQ(t.ft->errorCount, 1) << c.expr;
        EXPECT_EQ(code(t.seg(0)), c.code) << c.expr;
    }
}

TEST(ExprCompile, ADoubleQuoteInAReferenceExpressionIsAnErrorNotAHang) {
    // An unclosed reference runs into a directive: its expression holds a
    // double quote, which no operator starts with.
    Compiled t("\\{v (s: <!--#IF EXPR=\"x\"-->y<!--#ENDIF-->)}");
    EXPECT_NE(t.messages.find("Error: Invalid operation [\"]"), std::string::npos) << t.messages;
    EXPECT_GE(t.ft->errorCount, 1);
}

TEST(ExprCompile, DeepNestingStopsAsTooComplicated) {
    std::string e(300, '(');
    e += "a";
    Compiled t("<!--#SET VAR=\"v\" EXPR=\"" + e + "\" -->");
    EXPECT_NE(t.messages.find("ERROR: Expression too complicated ["), std::string::npos);
    // The compiler gives up at this error: the brackets left open are not reported on top of it.
    EXPECT_EQ(t.ft->errorCount, 1);
}

// The numbers are positions in the function table, so a new entry ahead of one of these moves
// them. A name longer than the entry does not match, and an empty one gives -1 although it is a
// prefix of any name.
TEST(ExprCompile, FunctionNamesMatchByPrefixInTableOrder) {
    EXPECT_EQ(zPageFindFunction("sub", 3), 8);      // substr
    EXPECT_EQ(zPageFindFunction("S", 1), 2);        // sum comes before substr and soundex
    EXPECT_EQ(zPageFindFunction("TOUPPER", 7), 5);
    EXPECT_EQ(zPageFindFunction("toupperx", 8), -1);
    EXPECT_EQ(zPageFindFunction("", 0), -1);
}

TEST(ExprCompile, CodeDumpShowsOperationsAndData) {
    // Text size 51 is the length of the whole source, even with no text segment. The 2 is loaded
    // as a positive number and negated by an operation of its own before the plus.
    Compiled t("<!--#SET VAR=\"v\" COMPUTE=\"x = substr(a,1) + -2\" -->");
    EXPECT_EQ(t.dump(),
              "\nDump of t.htx;\nText size 51 in 0 segments plus 1 data\n"
              "   0. Set var=\"v\" Compute=\"x = substr(a,1) + -2\" Nest 0\n"
              "           Operation   Data----\n"
              "            Load var   [a]\n"
              "            Load num   [1]\n"
              "                exec   substr( 2 args)\n"
              "            Load num   [2]\n"
              "             Unary -\n"
              "                   +\n"
              "               Store   [x]\n"
              "\n");
}

}  // namespace
