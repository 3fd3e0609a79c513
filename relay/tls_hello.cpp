// Digests by number, crypto start-up and the ClientHello reader. The
// ClientHello comes straight from a client: every byte is read only after
// the length it lies in has been checked against the buffer.
#include "tls_hello.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "mem_utl.h"
#include "sprintf_utl.h"

// ---- Digests

using DigestFunc = const EVP_MD* (*)();

// Indexed by the DIGEST_ numbers; slot 0 is null, so DIGEST_NONE maps to no digest just as an
// out-of-range number does.
static constexpr std::array<DigestFunc, 8> kDigests = {
    nullptr, EVP_md5, EVP_sha1, EVP_sha224, EVP_sha256, EVP_sha384, EVP_sha512, EVP_ripemd160,
};

const EVP_MD* DIGEST_GetMd(int number)
{
    if (number < 0 || number >= (int)kDigests.size() || !kDigests[number]) {
        return nullptr;
    }
    return kDigests[number]();
}

void CRYPTO_InitOnce()
{
    static std::atomic<bool> done{false};
    // exchange stores true and returns the previous value, so only the first caller across all
    // threads runs the library initialisation.
    if (!done.exchange(true)) {
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    }
}

// ---- ClientHello

static constexpr uint8_t kContentHandshake = 22;
static constexpr uint8_t kHandshakeClientHello = 1;
static constexpr int kRecordHdr = 5;
static constexpr int kMinHello = 44;       // through the session id length byte
static constexpr int kSessionIdAt = 43;

int TLS_RecordComplete(const void* bytes, int len)
{
    if (!bytes || len <= 4) {
        return 0;
    }
    // Bytes 3 and 4 of the record header hold the body length, so fewer than five bytes can never
    // be judged complete. For a header ending 00 c8 (a 200-byte body), the record is complete once
    // len reaches 205.
    return MEM_GetBe16((const uint8_t*)bytes + 3) <= len - kRecordHdr ? 1 : 0;
}

// Reads a length field of `width` bytes at *pos and the block it counts;
// false when either does not lie wholly inside the buffer. *pos moves past
// the block.
static bool _tls_take_block(const uint8_t* b, int len, int* pos, int width, uint32_t* out_len,
                            const uint8_t** out_block)
{
    if (*pos + width > len) {
        return false;
    }
    uint32_t n = width == 1 ? b[*pos] : MEM_GetBe16(b + *pos);
    // The sum is widened so that a position near INT_MAX plus a 16-bit length cannot wrap past the
    // check.
    if ((int64_t)*pos + width + n > len) {
        return false;
    }
    *out_len = n;
    *out_block = b + *pos + width;
    *pos += width + (int)n;
    return true;
}

int TLS_ParseClientHello(const void* bytes, int len, TLS_CLIENT_HELLO* out)
{
    const uint8_t* b = (const uint8_t*)bytes;
    // 44 bytes cover the 5-byte record header, the handshake type and 3-byte length, the 2-byte
    // version and the 32-byte random, ending at the session-id length byte at offset 43.
    if (!out || TLS_RecordComplete(b, len) != 1 || len < kMinHello || b[0] != kContentHandshake ||
        b[5] != kHandshakeClientHello) {
        return -1;
    }
    *out = {};
    uint32_t hs_len = MEM_GetBe24(b + 6);
    // The handshake body must hold more than the version and random (34 bytes) and must fit in
    // what follows the first nine bytes.
    if (hs_len <= 34 || hs_len > (uint32_t)(len - 9)) {
        return -1;
    }
    out->handshake_len = hs_len;
    out->handshake_type = b[5];
    out->client_version = MEM_GetBe16(b + 9);
    out->random_head = MEM_GetBe32(b + 11);
    out->session_id_len = b[kSessionIdAt];
    out->session_id = b + kSessionIdAt + 1;

    // The session id's length is not checked here; the next block read fails if the position has
    // run past the buffer.
    int pos = kSessionIdAt + 1 + out->session_id_len;
    uint32_t n = 0;
    const uint8_t* block = nullptr;
    if (!_tls_take_block(b, len, &pos, 2, &n, &block)) {
        return -1;
    }
    out->cipher_suites_len = (uint16_t)n;
    out->cipher_suites = block;
    if (!_tls_take_block(b, len, &pos, 1, &n, &block)) {
        return -1;
    }
    // Only the length of the compression methods is kept; their bytes are skipped.
    out->compression_len = (uint8_t)n;
    // A hello that ends before an extensions length field is rejected.
    if (!_tls_take_block(b, len, &pos, 2, &n, &block)) {
        return -1;
    }
    out->extensions_len = (uint16_t)n;
    out->extensions = block;
    return 0;
}

// ---- Extensions

TLS_EXT* TLS_NextExt(const uint8_t* exts, int len, TLS_EXT* it)
{
    if (!exts || !it) {
        return nullptr;
    }
    // A zeroed iterator starts at the block; otherwise iteration resumes just past the previous
    // extension's data.
    const uint8_t* rest = it->data ? it->data + it->len : exts;
    int64_t left = (int64_t)len - (rest - exts);
    // At least four bytes must remain, for the 2-byte type and the 2-byte length.
    if (rest < exts || left <= 3) {
        return nullptr;
    }
    uint16_t ext_len = MEM_GetBe16(rest + 2);
    // With 10 bytes left, an extension of length 6 fits and one of length 7 ends iteration.
    if (ext_len > left - 4) {
        return nullptr;
    }
    *it = {MEM_GetBe16(rest), ext_len, rest + 4};
    return it;
}

static constexpr uint16_t kExtServerName = 0;
static constexpr uint8_t kNameTypeHost = 0;

// The host name of a server name extension, when its lengths agree.
static bool _tls_sni_of(const TLS_EXT& e, LSTR* out)
{
    // Only the first list entry is read: list length (2 bytes), name type (1 byte), name length (2
    // bytes), then the name at offset 5.
    if (e.type != kExtServerName || e.len <= 4 || e.data[2] != kNameTypeHost) {
        return false;
    }
    uint32_t list_len = MEM_GetBe16(e.data);
    uint32_t name_len = MEM_GetBe16(e.data + 3);
    if (list_len + 2 > e.len || name_len + 5 > e.len) {
        return false;
    }
    *out = {(const char*)e.data + 5, name_len};
    return true;
}

LSTR* TLS_FindSni(const uint8_t* exts, int len, LSTR* out)
{
    TLS_EXT it = {};
    // Iteration stops at the first extension whose length overruns the block, so later extensions
    // are not searched.
    while (TLS_NextExt(exts, len, &it)) {
        if (_tls_sni_of(it, out)) {
            return out;
        }
    }
    return nullptr;
}

char* TLS_CopySni(const uint8_t* exts, int len, char* buffer, int size)
{
    LSTR name;
    if (!buffer || size < 1 || !TLS_FindSni(exts, len, &name)) {
        return nullptr;
    }
    // The name is cut to size-1 bytes. With size 8, an 11-byte name becomes 7 characters and a
    // NUL.
    uint32_t n = std::min<uint32_t>(name.len, (uint32_t)size - 1);
    memcpy(buffer, name.data, n);
    buffer[n] = '\0';
    return buffer;
}

int TLS_IsGrease(uint16_t value)
{
    // Both bytes must be equal and each must end in the nibble A, as in 1a1a or fafa; 0a1a fails
    // the equal-bytes test.
    return (value & 0x0F0F) == 0x0A0A && (value >> 8) == (value & 0xFF) ? 1 : 0;
}

uint16_t TLS_GreaseNormalize(uint16_t value) { return TLS_IsGrease(value) ? 0x0A0A : value; }

static constexpr std::array<uint16_t, 20> kKnownExts = {
    1, 5, 7, 8, 9, 10, 11, 13, 15, 16, 17, 19, 20, 24, 27, 28, 43, 45, 50, 21760,
};

int TLS_ExtIsKnown(uint16_t type)
{
    // Every GREASE value counts as known.
    if (TLS_IsGrease(type)) {
        return 1;
    }
    return std::find(kKnownExts.begin(), kKnownExts.end(), type) != kKnownExts.end() ? 1 : 0;
}

// ---- Hex text of extension data

static constexpr uint16_t kExtSupportedGroups = 10;
static constexpr uint16_t kExtSupportedVersions = 43;

// Output cut to the buffer: each piece takes what room is left.
struct TlsHexOut {
    char* out;
    int size;
    int pos;
};

static void _tls_hex_put(TlsHexOut* o, const char* format, unsigned value)
{
    o->pos += VORN_SafeSnprintf(o->out + o->pos, o->size - o->pos, format, value);
}

// Big-endian u16 values from data[from], GREASE values shown as 0a0a.
static void _tls_hex_u16s(TlsHexOut* o, const uint8_t* data, int len, int from)
{
    // Stops before a trailing odd byte, which is not printed.
    for (int i = from; i + 1 < len; i += 2) {
        _tls_hex_put(o, "%04x", TLS_GreaseNormalize(MEM_GetBe16(data + i)));
    }
}

int TLS_ExtToHex(uint16_t type, const TLS_EXT* ext, char* out, int size)
{
    if (!ext || !out || size < 1) {
        return 0;
    }
    TlsHexOut o = {out, size, 0};
    const uint8_t* d = ext->data;
    int len = d ? ext->len : 0;
    if (type == kExtSupportedGroups) {
        _tls_hex_u16s(&o, d, len, 0);
    } else if (type == kExtSupportedVersions) {
        // The first byte of supported versions is the list's length; it is printed as one byte,
        // and the versions follow from offset 1.
        if (len > 0) {
            _tls_hex_put(&o, "%02x", d[0]);
        }
        _tls_hex_u16s(&o, d, len, 1);
    } else {
        for (int i = 0; i < len; i++) {
            _tls_hex_put(&o, "%02x", d[i]);
        }
    }
    // The closing ")" is appended even when there is no data, so an empty extension yields just
    // ")".
    o.pos += VORN_SafeSnprintf(o.out + o.pos, o.size - o.pos, ")");
    return o.pos;
}
