// The HTTP date parser over arbitrary text in a buffer of exactly its
// length. Whatever it accepts within the 32-bit range is formatted and
// must parse back to the same second.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "http_head_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    int64_t seconds = HTTP_ParseDate(text.data(), (int)text.size());
    if (seconds > 0 && seconds <= (int64_t)UINT32_MAX) {
        char buf[HTTP_DATE_SIZE];
        HTTP_FormatDate((uint32_t)seconds, buf);
        if (strlen(buf) != 29 || HTTP_ParseDate(buf, 29) != seconds) {
            abort();
        }
    }
    return 0;
}
