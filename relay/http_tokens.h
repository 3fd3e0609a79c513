// The characters of HTTP/1.1's grammar that every reader of HTTP text in
// the relay classes alike: the blanks between tokens and around field
// values (SP, HTAB), the control characters, hex digits, and slices
// trimmed of blanks. The parser (http_head_parse), the request check
// (http_head_raw) and the framing of a client's requests (http_req_frame)
// all read through these.
#pragma once

#include <stdint.h>

#include <string_view>

// SP and HTAB.
inline constexpr std::string_view kHttpBlanks = " \t";

constexpr bool HTTP_IsBlank(char c) { return c == ' ' || c == '\t'; }

// 0x00 to 0x1F, and DEL.
constexpr bool HTTP_IsCtl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The value of a hex digit of either case; -1 for another character.
constexpr int HTTP_HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const char lower = (char)(c | 0x20);
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// s without the characters of set at either end: blanks unless said.
constexpr std::string_view HTTP_Trim(std::string_view s, std::string_view set = kHttpBlanks)
{
    const size_t b = s.find_first_not_of(set);
    if (b == std::string_view::npos) {
        return s.substr(s.size());
    }
    return s.substr(b, s.find_last_not_of(set) - b + 1);
}

// s without the blanks at its start.
constexpr std::string_view HTTP_SkipBlanks(std::string_view s)
{
    const size_t b = s.find_first_not_of(kHttpBlanks);
    return b == std::string_view::npos ? s.substr(s.size()) : s.substr(b);
}
