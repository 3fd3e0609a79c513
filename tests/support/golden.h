// Golden data for tests on real maps: raw bytes written as hex text, and
// listings compared as sets of lines, since hash maps and LPM tries are
// walked in the kernel's order, not in the order entries were added.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace tarn_test {

// The bytes of hex text such as "0a000000 08000000"; blanks are skipped.
// A text that is not whole hex bytes fails the calling test.
std::vector<uint8_t> FromHex(const std::string& hex);

// The lines of text, each with its line feed (a last line without one as
// it is), in sorted order.
std::vector<std::string> SortedLines(const std::string& text);
// The expected lines of a listing (each with its line feed), in sorted order.
std::vector<std::string> Sorted(std::vector<std::string> lines);

}  // namespace tarn_test
