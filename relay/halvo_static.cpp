// Linked only into the statically linked tarn_halvo, whose link wraps three
// C library calls (-Wl,--wrap, relay/CMakeLists.txt): every reference to
// dlopen, getaddrinfo and gethostbyname lands here instead.
//
// A static program cannot use them: glibc carries them out to shared
// libraries (the dynamic loader, the name-service modules) that must be
// the very version the program was linked with, and the linker warns about
// each. The program itself never loads code or resolves names; only
// libcrypto's generic loader and its BIO address helpers refer to them.
// Here they fail the documented way, so that any such path reports an
// error instead of loading a foreign library.
#include <dlfcn.h>
#include <netdb.h>
#include <stddef.h>

extern "C" {

void* __wrap_dlopen(const char*, int) { return nullptr; }

int __wrap_getaddrinfo(const char*, const char*, const struct addrinfo*, struct addrinfo** res)
{
    if (res) {
        *res = nullptr;
    }
    return EAI_FAIL;
}

struct hostent* __wrap_gethostbyname(const char*)
{
    h_errno = NO_RECOVERY;
    return nullptr;
}

}  // extern "C"
