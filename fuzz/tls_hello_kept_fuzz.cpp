// The way the relay reaches a TLS client's server name: the client's bytes
// go to a server session of libssl, which keeps the ClientHello it
// received as one record, and the group chooser reads that record. Any
// bytes a client sends: a record is kept only for a ClientHello, it is a
// complete record, and the chooser picks one of the list's groups or none.
#include <stdint.h>
#include <stdlib.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "tls_hello.h"
#include "tls_utl.h"
#include "vs_utl.h"

namespace {

struct Setup {
    SSL_CTX* ctx = TLS_CtxCreate(0, 0);   // no certificate: the handshake stops after the hello
    VS_LINK groups;
    Setup()
    {
        RS_GROUP_InitList(&groups);
        RS_GROUP_Get(&groups, "star")->host_pattern = "*";
        RS_GROUP_Get(&groups, "named")->host_pattern = "*.example.com";
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    SSL* ssl = TLS_SessionNew(setup.ctx);
    BIO* in = BIO_new_mem_buf(data, (int)size);
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    TLS_KeepClientHello(ssl);
    TLS_Handshake(ssl);
    int len = 0;
    const uint8_t* hello = TLS_GetClientHello(ssl, &len);
    if (hello) {
        if (len < 9 || hello[0] != 22 || hello[5] != 1 || TLS_RecordComplete(hello, len) != 1) {
            abort();
        }
        RS_GROUP* group = nullptr;
        int rc = RS_GROUP_Select(&setup.groups, VS_TYPE_SSL, hello, len, &group);
        if (rc == 0 && (!group || !group->host_pattern)) {
            abort();
        }
    }
    TLS_SessionFree(ssl);
    return 0;
}
