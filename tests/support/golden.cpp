/*
 * Turns hex text into bytes, and splits text into sorted lines so that listings compare regardless
 * of order.
 */
#include "golden.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarn_test {

std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::string digits;
    for (char c : hex) {
        if (c != ' ') {
            digits += c;
        }
    }
    std::vector<uint8_t> out;
    // An odd count of digits fails the test; the loop below then drops the last digit.
    EXPECT_EQ(digits.size() % 2, 0u) << hex;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        size_t used = 0;
        std::string pair = digits.substr(i, 2);
        unsigned long v = std::stoul(pair, &used, 16);
        // A pair like "1z" parses as 1 with used equal to 1 and fails the test; a pair with no
        // leading hex digit makes stoul throw.
        EXPECT_EQ(used, 2u) << hex;
        out.push_back((uint8_t)v);
    }
    return out;
}

std::vector<std::string> SortedLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> Sorted(std::vector<std::string> lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace tarn_test
