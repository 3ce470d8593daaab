// Text for markup: the characters that could end a double-quoted attribute or
// start an element or entity ("&", "<", ">", '"') written as entities.
#pragma once

#include <string>

std::string MarkupEscaped(const std::string& text);
