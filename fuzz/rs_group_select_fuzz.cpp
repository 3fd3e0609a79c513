// The choice of a real-server group from a client's first bytes, as a
// request head (by Host) and as a TLS record (by server name), over
// arbitrary bytes in a buffer of exactly their length. A group is chosen
// only with result 0; it is one of the list's; whatever a prefix of the
// bytes chose, the whole chooses too (the relay asks again after every read).
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "vs_utl.h"

namespace {

struct Groups {
    VS_LINK head;
    Groups()
    {
        RS_GROUP_InitList(&head);
        const char* patterns[][2] = {
            {"star", "*"}, {"parent", "*.example.com"}, {"exact", "www.example.com"}, {"bare", nullptr},
        };
        for (auto& p : patterns) {
            RS_GROUP_Get(&head, p[0])->host_pattern = p[1];
        }
    }
    ~Groups() { RS_GROUP_FreeAll(&head); }
    bool Has(RS_GROUP* g)
    {
        for (RS_GROUP* it = RS_GROUP_Next(&head, nullptr); it; it = RS_GROUP_Next(&head, it)) {
            if (it == g) {
                return true;
            }
        }
        return false;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Groups groups;
    for (int type : {VS_TYPE_HTTP, VS_TYPE_SSL}) {
        std::vector<uint8_t> whole(data, data + size);
        RS_GROUP* out = nullptr;
        int rc = RS_GROUP_Select(&groups.head, type, whole.data(), (int)whole.size(), &out);
        if (rc < -1 || rc > 1 || (rc == 0 && !groups.Has(out))) {
            abort();
        }
        if (size > 0) {
            std::vector<uint8_t> prefix(data, data + size - 1);
            RS_GROUP* first = nullptr;
            if (RS_GROUP_Select(&groups.head, type, prefix.data(), (int)prefix.size(), &first) == 0 && rc != 0) {
                abort();
            }
        }
    }
    return 0;
}
