// The relay's zero-copy head scanner over arbitrary bytes in a buffer of
// exactly their length: every slice must stay inside the buffer, lookups
// and the serialiser must hold their bounds. The first byte picks the
// serialiser's output size.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "http_head_raw.h"

static bool Inside(const LSTR& s, const char* buf, size_t n)
{
    return !s.data || (s.data >= buf && s.data + s.len <= buf + n);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    int out_size = data[0] * 4;
    std::vector<char> buf(data + 1, data + size);
    HTTP_HEAD_RAW head;
    HTTP_RawInit(&head);
    if (HTTP_RawParse(&head, buf.data(), (int)buf.size()) != 0) {
        abort();
    }
    if (!Inside(head.first_line, buf.data(), buf.size())) {
        abort();
    }
    uint32_t count = 0;
    for (const DLIST_NODE* n = DLIST_First(&head.fields); n; n = DLIST_Next(&head.fields, n)) {
        const HTTP_RAW_FIELD* f = reinterpret_cast<const HTTP_RAW_FIELD*>(n);
        if (!Inside(f->name, buf.data(), buf.size()) || !Inside(f->value, buf.data(), buf.size())) {
            abort();
        }
        count++;
    }
    if (count != head.fields.count) {
        abort();
    }
    const LSTR* host = HTTP_RawGetField(&head, "Host");
    if (host && !Inside(*host, buf.data(), buf.size())) {
        abort();
    }
    int mode = HTTP_RawGetBodyMode(&head);
    if (mode < HTTP_BODY_LENGTH || mode > HTTP_BODY_CHUNKED) {
        abort();
    }
    std::vector<char> out((size_t)out_size + 1);
    int built = HTTP_RawBuild(&head, out.data(), out_size);
    if (built != -15 && (built < 4 || built > out_size)) {
        abort();
    }
    HTTP_IsTextData(buf.data(), (uint32_t)buf.size());
    HTTP_ContentTypeClass(buf.data(), (uint32_t)buf.size());
    HTTP_RawFini(&head);
    return 0;
}
