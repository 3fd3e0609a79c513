// The length of a complete HTTP head, which the relay asks after every
// read, over arbitrary bytes in a buffer of exactly their length, against a
// plain reference: skip leading white space, then the first CR LF CR LF.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "http_head_parse.h"

static int Reference(const char* b, size_t n)
{
    if (n <= 4) {
        return 0;
    }
    size_t skip = 0;
    while (skip < n && memchr(" \t\r\n", b[skip], 4)) {
        skip++;
    }
    if (n - skip < 5) {
        return 0;
    }
    std::string_view rest(b + skip, n - skip);
    size_t at = rest.find("\r\n\r\n");
    return at == std::string_view::npos ? 0 : (int)(skip + at + 4);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> buf(data, data + size);
    int len = HTTP_GetHeadLen(buf.data(), (int)buf.size());
    if (len != Reference(buf.data(), buf.size())) {
        abort();
    }
    // The relay reads in pieces: a shorter prefix never reports a longer head.
    if (len > 0 && HTTP_GetHeadLen(buf.data(), len - 1) != 0) {
        abort();
    }
    return 0;
}
