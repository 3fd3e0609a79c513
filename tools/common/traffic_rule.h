// What the traffic classification tools share: each module maps the key
// of one header field to a slot number, so "add rule" writes one key with
// its slot and "show rule" lists every key with its slot; only the key
// and the printed line are a tool's own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tool_frame.h"

// The value of every traffic rule map.
struct TRAFFIC_SLOT {
    uint32_t slot;   // host order
};
static_assert(sizeof(TRAFFIC_SLOT) == 4);
static_assert(offsetof(TRAFFIC_SLOT, slot) == 0);

// The longest key a traffic rule map has; every tool's key fits in it.
constexpr uint32_t TRAFFIC_KEY_MAX = 8;

// The descriptor of a rule map whose key is KEY and whose value is the slot.
template <typename KEY>
constexpr TOOL_MAP TRAFFIC_RuleMap(const char* name)
{
    static_assert(sizeof(KEY) <= TRAFFIC_KEY_MAX, "the listing reads keys into TRAFFIC_KEY_MAX bytes");
    return {name, sizeof(KEY), sizeof(TRAFFIC_SLOT), TOOL_KINDS_ENTRIES};
}

// Prints one rule of a listing on standard output: the key (the map's
// key_size bytes) and its slot.
typedef void (*TRAFFIC_PRINT_FUNC)(const void* key, uint32_t slot);

// Writes key = slot into the open map (create or replace). 0, or the
// write's negative result after "Can't update map\n".
int TRAFFIC_WriteRule(int fd, const void* key, uint32_t slot);

// Opens map of instance and writes key = slot. 0, the open's negative
// result (error record printed) or the write's.
int TRAFFIC_AddRule(const char* instance, const TOOL_MAP& map, const void* key, uint32_t slot);

// The whole "show rule" command on a map made by TRAFFIC_RuleMap: the
// instance option only, then every rule of the map in its key order, one
// print per rule. 0, -1 after the usage, or the open's negative result.
int TRAFFIC_ShowRules(int argc, char** argv, const TOOL_MAP& map, TRAFFIC_PRINT_FUNC print);
