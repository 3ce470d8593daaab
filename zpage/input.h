// Engine-internal view of request input decoding.
#ifndef ZPAGE_INPUT_H
#define ZPAGE_INPUT_H

#include <cstddef>
#include <string>

// The n bytes of text decoded as a form decoder reads form data: "+" as a
// blank, "%" and two hexadecimal digits as that byte, all else as it is.
std::string zpageFormDecoded(const char* text, size_t n);

// The decoded value of name in form data ("name=value&..."), decoded and
// matched as the input table does, the one the table's look-up would find
// right after parsing text (the last pair when it has the name, else the
// first that has it). False, and value untouched, when no pair has it.
bool zpageFormValue(const char* text, const char* name, std::string* value);

#endif
