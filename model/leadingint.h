#pragma once

#include <string>

// The decimal number a text begins with, read as C's atoi reads it: leading
// blanks (space, tab, line feed, vertical tab, form feed, carriage return),
// one optional sign, then the digits up to the first other character. A text
// without such digits gives 0. The two differ only in a number that does not
// fit in an int.

// Such a number gives 0.
int leadingInt(const std::string& text);

// Such a number gives INT_MAX or INT_MIN, by its sign.
int leadingIntClamped(const std::string& text);
