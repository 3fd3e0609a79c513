// The Host capture's request check over arbitrary bytes in a buffer of
// exactly their length: the result is 0 or -13; an accepted head holds no
// NUL and no CR without an LF after it, its Host is a slice of the buffer
// without control characters or blanks and tabs at either end, its body is
// framed one way, and a second check reads it the same.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "err_utl.h"
#include "http_head_raw.h"

namespace {

bool _clean(const std::vector<char>& b)
{
    for (size_t i = 0; i < b.size(); i++) {
        if (b[i] == '\0' || (b[i] == '\r' && (i + 1 == b.size() || b[i + 1] != '\n'))) {
            return false;
        }
    }
    return true;
}

bool _good_host(const LSTR& h, const std::vector<char>& b)
{
    if (!h.data) {
        return h.len == 0;
    }
    if (h.data < b.data() || h.data + h.len > b.data() + b.size()) {
        return false;
    }
    for (uint32_t i = 0; i < h.len; i++) {
        uint8_t c = (uint8_t)h.data[i];
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return h.len == 0 || (h.data[0] != ' ' && h.data[h.len - 1] != ' ');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> buf(data, data + size);
    HTTP_RAW_REQUEST req;
    int rc = HTTP_RawCheckRequest(buf.data(), (int)buf.size(), &req);
    if (rc == ERR_BAD_PARAMS) {
        return 0;
    }
    if (rc != 0 || !_clean(buf) || !_good_host(req.host, buf)) {
        abort();
    }
    if ((req.body != HTTP_BODY_LENGTH && req.body != HTTP_BODY_CHUNKED) || (req.body == HTTP_BODY_CHUNKED && req.length)
        || req.upgrade > HTTP_UPGRADE_CONNECT) {
        abort();
    }
    HTTP_RAW_REQUEST again;
    if (HTTP_RawCheckRequest(buf.data(), (int)buf.size(), &again) != 0 || again.host.data != req.host.data
        || again.host.len != req.host.len || again.body != req.body || again.length != req.length
        || again.upgrade != req.upgrade) {
        abort();
    }
    return 0;
}
