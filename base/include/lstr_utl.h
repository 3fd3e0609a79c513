// Length-counted views of text (LSTR) and the parsers that turn option
// text into IP protocol numbers, prefixes and address:port pairs.
#pragma once

#include <stdint.h>

// A slice of text the caller owns; never NUL-terminated. {NULL, 0} is the
// absent slice, {p, 0} the empty one.
struct LSTR {
    const char* data;
    uint32_t len;
};
