// Real-server groups: the group list and the choice of a group by the
// request's Host (over request heads as clients send them) and by the
// server name of a ClientHello that OpenSSL itself wrote.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "mem_alloc.h"
#include "vs_utl.h"

namespace {

// A group list that frees its groups when the test ends.
struct Groups {
    // The list's sentinel link: RS_GROUP_InitList sets it up empty, and RS_GROUP_FreeAll in the
    // destructor releases every group still linked, so each case starts from a fresh list.
    VS_LINK head;
    Groups() { RS_GROUP_InitList(&head); }
    ~Groups() { RS_GROUP_FreeAll(&head); }
    // Adds a group whose host pattern is pattern (NULL: none).
    RS_GROUP* Add(const char* name, const char* pattern)
    {
        // RS_GROUP_Get gives back an existing group of that name or adds a new one, as
        // ListGetFindNext shows. It gives null for a name it refuses, such as 64 characters, and
        // the callers' ASSERT catches that.
        RS_GROUP* g = RS_GROUP_Get(&head, name);
        if (g) {
            // Only a group that exists takes the pattern. One added with a null pattern keeps
            // none, and Select skips such a group when choosing by host.
            g->host_pattern = pattern;
        }
        return g;
    }
};

// A heap copy of exactly the bytes, so that AddressSanitizer sees any read past them.
std::unique_ptr<char[]> Exact(const std::string& s)
{
    // For an empty string one byte is still allocated, but only s.size() bytes are copied and
    // callers pass s.size() as the length, so the extra byte is never among the bytes handed over.
    std::unique_ptr<char[]> p(new char[s.size() ? s.size() : 1]);
    memcpy(p.get(), s.data(), s.size());
    return p;
}

// The first flight of a TLS client with this server name, as OpenSSL writes it.
std::string ClientHello(const char* server_name)
{
    // A client-method context, so SSL_connect below starts a handshake as the client side and
    // writes its first flight into out.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);  // ssl owns both
    if (server_name) {
        SSL_set_tlsext_host_name(ssl.get(), server_name);
    }
    SSL_connect(ssl.get());  // wants to read the reply; the hello is written
    char* data = nullptr;
    // BIO_get_mem_data points data at the bytes written into out and returns their count. The
    // string copies them before ssl, and with it both BIOs, is freed on return.
    long n = BIO_get_mem_data(out, &data);
    return std::string(data, (size_t)n);
}

}  // namespace

TEST(RsGroups, ListGetFindNext)
{
    Groups gs;
    // A null name gives the group named "default", and Find with null finds that same group; Find
    // matches names case for case, so "Default" finds nothing.
    RS_GROUP* def = RS_GROUP_Get(&gs.head, nullptr);
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->name, "default");
    EXPECT_EQ(RS_GROUP_Get(&gs.head, "default"), def);
    EXPECT_EQ(RS_GROUP_Find(&gs.head, nullptr), def);

    // 63 characters is accepted and 64 is refused, so the longest name Get takes lies between the
    // two.
    std::string name63(63, 'g');
    std::string name64(64, 'g');
    RS_GROUP* longest = RS_GROUP_Get(&gs.head, name63.c_str());
    ASSERT_NE(longest, nullptr);
    EXPECT_EQ(RS_GROUP_Get(&gs.head, name64.c_str()), nullptr);
    EXPECT_EQ(RS_GROUP_Find(&gs.head, "Default"), nullptr);

    // Newest first.
    EXPECT_EQ(RS_GROUP_Next(&gs.head, nullptr), longest);
    EXPECT_EQ(RS_GROUP_Next(&gs.head, longest), def);
    EXPECT_EQ(RS_GROUP_Next(&gs.head, def), nullptr);

    // Unlinking takes the group out of the list without freeing it, so Find no longer sees it.
    // FreeAll then empties the list, and Next from null returns null.
    _rs_group_unlink(longest);
    EXPECT_EQ(RS_GROUP_Find(&gs.head, name63.c_str()), nullptr);
    MEM_Free(longest, "test", __LINE__);  // an unlinked group is the caller's
    RS_GROUP_FreeAll(&gs.head);
    EXPECT_EQ(RS_GROUP_Next(&gs.head, nullptr), nullptr);
}

TEST(RsGroups, ChoiceByHost)
{
    struct Case {
        const char* what;
        std::string head;
        std::vector<std::pair<const char*, const char*>> groups;  // name, pattern; oldest first
        int rc;
        const char* chosen;
    };
    // rc 0 means out holds the chosen group, 1 means the head is not complete and more bytes are
    // needed, and -1 means no group fits. For example, "api.example.com" against "*.example.com"
    // and "*" picks parent in either order of adding. An exact pattern wins even over a newer
    // suffix, host matching ignores case, but the field name "Host" does not.
    const std::vector<Case> kCases = {
        {"*.parent beats *", "GET / HTTP/1.1\r\nHost: api.example.com\r\n\r\n",
         {{"parent", "*.example.com"}, {"star", "*"}}, 0, "parent"},
        {"*.parent beats * whichever is newer", "GET / HTTP/1.1\r\nHost: api.example.com\r\n\r\n",
         {{"star", "*"}, {"parent", "*.example.com"}}, 0, "parent"},
        {"a host outside the domain gets *", "GET / HTTP/1.1\r\nHost: www.other.org\r\n\r\n",
         {{"parent", "*.example.com"}, {"star", "*"}}, 0, "star"},
        {"no * group: no choice", "GET / HTTP/1.1\r\nHost: www.other.org\r\n\r\n",
         {{"parent", "*.example.com"}}, -1, nullptr},
        {"the whole name wins at once, even when older", "GET / HTTP/1.1\r\nHost: API.example.com\r\n\r\n",
         {{"exact", "api.example.com"}, {"parent", "*.example.com"}}, 0, "exact"},
        {"ties go to the newer group", "GET / HTTP/1.1\r\nHost: a.b.example.com\r\n\r\n",
         {{"one", "*.example.com"}, {"two", "*.example.com"}}, 0, "two"},
        {"groups without a pattern are skipped", "GET / HTTP/1.1\r\nHost: x.test\r\n\r\n",
         {{"star", "*"}, {"bare", nullptr}}, 0, "star"},
        {"incomplete head waits", "GET / HTTP/1.1\r\nHost: api.example.com\r\n",
         {{"star", "*"}}, 1, nullptr},
        {"bare LF line ends never complete", "GET / HTTP/1.1\nHost: api.example.com\n\n",
         {{"star", "*"}}, 1, nullptr},
        {"no Host field", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", {{"star", "*"}}, -1, nullptr},
        {"lower-case host is another field", "GET / HTTP/1.1\r\nhost: api.example.com\r\n\r\n",
         {{"star", "*"}}, -1, nullptr},
        {"empty Host", "GET / HTTP/1.1\r\nHost: \r\n\r\n", {{"star", "*"}}, -1, nullptr},
        {"no groups", "GET / HTTP/1.1\r\nHost: x.test\r\n\r\n", {}, -1, nullptr},
        {"only the head is read", "GET / HTTP/1.1\r\nX: 1\r\n\r\nHost: body.test\r\n\r\n",
         {{"star", "*"}}, -1, nullptr},
    };
    // Both HTTP types run the same table, so the choice by Host is the same for either kind of
    // service.
    for (int type : {VS_TYPE_HTTP, VS_TYPE_HTTP_ALT}) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(c.what);
            Groups gs;
            for (const auto& [name, pattern] : c.groups) {
                ASSERT_NE(gs.Add(name, pattern), nullptr);
            }
            // The buffer holds exactly the head's bytes, so a search past the given length, most
            // likely in the cases that return 1, reads outside the allocation where
            // AddressSanitizer reports it.
            auto bytes = Exact(c.head);
            RS_GROUP* out = nullptr;
            EXPECT_EQ(RS_GROUP_Select(&gs.head, type, bytes.get(), (int)c.head.size(), &out), c.rc);
            if (c.chosen) {
                ASSERT_NE(out, nullptr);
                EXPECT_STREQ(out->name, c.chosen);
            }
        }
    }
}

TEST(RsGroups, ChoiceByServerName)
{
    // Both hellos are real OpenSSL output. The size check makes sure ClientHello produced a
    // flight, not an empty string, before the cases rely on it.
    const std::string hello = ClientHello("api.example.com");
    const std::string nameless = ClientHello(nullptr);
    ASSERT_GT(hello.size(), 50u);
    struct Case {
        const char* what;
        std::string bytes;
        bool groups;
        int rc;
        const char* chosen;
    };
    // Same rc meaning under VS_TYPE_SSL: a hello short of its last byte waits with 1, and a
    // complete record without a server name, or with no groups, gives -1. Plain HTTP text also
    // gives 1, read as a record whose body has not yet arrived.
    const std::vector<Case> kCases = {
        {"the server name chooses", hello, true, 0, "parent"},
        {"a record cut short waits", hello.substr(0, hello.size() - 1), true, 1, nullptr},
        {"no server name", nameless, true, -1, nullptr},
        {"no groups", hello, false, -1, nullptr},
        {"a whole record that is no ClientHello", std::string("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9), true,
         -1, nullptr},
        {"plain text reads as a record still arriving", "GET / HTTP/1.1\r\nHost: api.example.com\r\n\r\n", true,
         1, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Groups gs;
        // Three groups, so the server name must pick parent over both the catch-all star and a
        // suffix that does not match it.
        if (c.groups) {
            gs.Add("star", "*");
            gs.Add("parent", "*.example.com");
            gs.Add("other", "*.other.org");
        }
        auto bytes = Exact(c.bytes);
        RS_GROUP* out = nullptr;
        EXPECT_EQ(RS_GROUP_Select(&gs.head, VS_TYPE_SSL, bytes.get(), (int)c.bytes.size(), &out), c.rc);
        if (c.chosen) {
            ASSERT_NE(out, nullptr);
            EXPECT_STREQ(out->name, c.chosen);
        }
    }
}

TEST(RsGroups, OtherTypesTakeTheNewestGroup)
{
    // With no group these types return -2, apart from the -1 of the HTTP and TLS cases. With
    // groups, the newest is chosen even though it has no pattern and the older one has.
    for (int type : {VS_TYPE_TCP, VS_TYPE_KCP, VS_TYPE_UTP}) {
        SCOPED_TRACE(type);
        Groups gs;
        RS_GROUP* out = nullptr;
        EXPECT_EQ(RS_GROUP_Select(&gs.head, type, nullptr, 0, &out), -2);
        gs.Add("old", "*.example.com");
        RS_GROUP* newest = gs.Add("new", nullptr);
        EXPECT_EQ(RS_GROUP_Select(&gs.head, type, "GET", 3, &out), 0);
        EXPECT_EQ(out, newest);
    }
}
