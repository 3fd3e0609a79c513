// Adding and listing the slot rules of the traffic classification tools.
#include "traffic_rule.h"

#include <array>

namespace {

int _traffic_print_rule(const void* key, const void* value, void* user)
{
    // user is the address of the caller's print pointer, as passed by TRAFFIC_ShowRules; the value
    // is read as a TRAFFIC_SLOT.
    const TRAFFIC_PRINT_FUNC* print = static_cast<const TRAFFIC_PRINT_FUNC*>(user);
    (*print)(key, static_cast<const TRAFFIC_SLOT*>(value)->slot);
    return 0;
}

}  // namespace

int TRAFFIC_WriteRule(int fd, const void* key, uint32_t slot)
{
    TRAFFIC_SLOT value = {slot};
    int rc = TOOL_Write(fd, key, &value);
    // A non-negative write result is returned as 0.
    return rc < 0 ? rc : 0;
}

int TRAFFIC_AddRule(const char* instance, const TOOL_MAP& map, const void* key, uint32_t slot)
{
    TOOL_FD fd(TOOL_OpenMap(instance, map));
    if (fd.fd < 0) {
        return fd.fd;
    }
    return TRAFFIC_WriteRule(fd.fd, key, slot);
}

int TRAFFIC_ShowRules(int argc, char** argv, const TOOL_MAP& map, TRAFFIC_PRINT_FUNC print)
{
    TOOL_FD fd(TOOL_ParseAndOpen(argc, argv, map));
    if (fd.fd < 0) {
        return fd.fd;
    }
    // Sized to the longest key, so any map built with TRAFFIC_RuleMap fits; aligned to 8 bytes for
    // keys with wider fields.
    alignas(8) std::array<uint8_t, TRAFFIC_KEY_MAX> key = {};
    TRAFFIC_SLOT value = {};
    // The print pointer is handed on by address as the walk's user data.
    return TOOL_Walk(fd.fd, map, key.data(), &value, _traffic_print_rule, &print);
}
