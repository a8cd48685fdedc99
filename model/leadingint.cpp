#include "model/leadingint.h"

#include <algorithm>
#include <climits>

namespace {

// Past this magnitude every number is out of the range of int on either side.
constexpr long long kBeyondInt = static_cast<long long>(INT_MAX) + 2;

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The signed value of the leading number, its magnitude held at kBeyondInt
// (so the reading cannot overflow however many digits follow); 0 when the
// text has no leading number.
long long scan(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min(value * 10 + (text[i] - '0'), kBeyondInt);
    return negative ? -value : value;
}

} // namespace

int leadingInt(const std::string& text)
{
    const long long value = scan(text);
    return value < INT_MIN || value > INT_MAX ? 0 : static_cast<int>(value);
}

int leadingIntClamped(const std::string& text)
{
    return static_cast<int>(std::clamp<long long>(scan(text), INT_MIN, INT_MAX));
}
