// The copying HTTP head parser over arbitrary text in a buffer of exactly
// its length, as each of the four kinds (request, status, field block,
// CGI response; the first input byte chooses), then every reader of the
// parsed head. The normalised path is never longer than the path.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "http_head_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    int type = data[0] % 4;
    std::vector<char> text(data + 1, data + size);
    HTTP_HEAD* head = HTTP_CreateHead();
    if (!head) {
        return 0;
    }
    int rc = HTTP_ParseHead(head, text.data(), (int)text.size(), type);
    if (rc != 0 && rc != -1) {
        abort();
    }
    uint32_t count = 0;
    for (HTTP_FIELD* f = HTTP_NextHeadField(head, nullptr); f; f = HTTP_NextHeadField(head, f)) {
        if (f->name_len != (uint8_t)strlen(f->name) || HTTP_GetHeadField(head, f->name) == nullptr) {
            abort();
        }
        count++;
    }
    if (count != head->fields.count) {
        abort();
    }
    for (int i = 0; i < HTTP_KNOWN_COUNT; i++) {
        HTTP_GetKnownField(head, i);
    }
    uint64_t length = 0;
    HTTP_GetContentLength(head, &length);
    const char* path = HTTP_GetPath(head);
    const char* norm = HTTP_GetNormPath(head);
    if (rc == 0 && type == HTTP_HEAD_REQUEST && path && (!norm || strlen(norm) > strlen(path))) {
        abort();
    }
    if (HTTP_GetStatus(head) > HTTP_STATUS_UNKNOWN || HTTP_GetVersion(head) > HTTP_VERSION_UNKNOWN ||
        HTTP_GetMethod(head) > HTTP_METHOD_UNKNOWN) {
        abort();
    }
    HTTP_DelHeadField(head, "Host");
    HTTP_DestroyHead(head);
    return 0;
}
