// Engine-internal: evaluation of compiled template expressions and the
// substitution of variable references inside texts.
#ifndef ZPAGE_EVAL_H
#define ZPAGE_EVAL_H

#include <cstddef>
#include <cstdint>
#include <string>

struct ZpageSegment;

// Runs the segment's compiled expression; the result is the top of the
// operand stack ("" for an expression without instructions).
std::string zpageExecExpr(const ZpageSegment* seg);

// Replaces every "${name(start:len)}" or "\{name(start:len)}" reference in
// the len bytes at text by the name's value.
std::string zpageGetSetStr(const char* text, size_t len);

// Value of an operand name: the output variable (with screen refresh and the
// block path), else the environment. False when neither has it.
bool zpageOperandValue(const char* name, size_t len, std::string* out);

// Text to integer as templates see it: white space, sign and digits from the
// start, 32-bit wrap; 0 without digits.
int32_t zpageToInt(const char* text, size_t len);

// Position (1-based, as text) found by the last successful "contains", or
// empty; the renderer moves it into "contains.index".
extern std::string zpageContainsIndex;

#endif
