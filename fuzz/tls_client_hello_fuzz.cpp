// The reader of a client's first TLS record, as the relay runs it on every
// read of a waiting client: record completeness, the ClientHello parse and
// the extension walkers, over arbitrary bytes in a buffer of exactly their
// length. Every pointer handed back must lie inside that buffer.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "tls_hello.h"

static bool Inside(const void* p, size_t len, const std::vector<uint8_t>& buf)
{
    const uint8_t* b = (const uint8_t*)p;
    return b >= buf.data() && b + len <= buf.data() + buf.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> buf(data, data + size);
    int len = (int)buf.size();
    int complete = TLS_RecordComplete(buf.data(), len);
    TLS_CLIENT_HELLO ch;
    if (TLS_ParseClientHello(buf.data(), len, &ch) != 0) {
        return 0;
    }
    if (!complete || !Inside(ch.session_id, ch.session_id_len, buf) ||
        !Inside(ch.cipher_suites, ch.cipher_suites_len, buf) || !Inside(ch.extensions, ch.extensions_len, buf)) {
        abort();
    }
    TLS_EXT it = {};
    char hex[96];
    while (TLS_NextExt(ch.extensions, ch.extensions_len, &it)) {
        if (!Inside(it.data, it.len, buf)) {
            abort();
        }
        TLS_ExtIsKnown(it.type);
        if (TLS_ExtToHex(it.type, &it, hex, sizeof hex) >= (int)sizeof hex) {
            abort();
        }
    }
    LSTR name;
    if (TLS_FindSni(ch.extensions, ch.extensions_len, &name) && !Inside(name.data, name.len, buf)) {
        abort();
    }
    char copy[16];
    TLS_CopySni(ch.extensions, ch.extensions_len, copy, sizeof copy);
    return 0;
}
