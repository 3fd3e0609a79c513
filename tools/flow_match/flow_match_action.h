// The action list of a flow rule: the rule value that the data plane runs
// on a matching packet, the action words with their options, and the
// listing that prints a rule's actions back as the "action" text that
// stores them. Also the header fields shared by the rule key, its masks and
// the tunnel action: how an option value is stored and how it is listed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "getopt2_utl.h"
#include "sprintf_utl.h"

// ---- Header fields ------------------------------------------------------

// How a field is stored inside its record.
enum FLOWMATCH_FIELD_KIND : uint8_t {
    FLOWMATCH_F_MAC,     // 6 bytes in text order
    FLOWMATCH_F_IPV4,    // 4 bytes, network order
    FLOWMATCH_F_PORT,    // low 16 bits, network order
    FLOWMATCH_F_PROTO,   // low 8 bits
    FLOWMATCH_F_VNI,     // low 24 bits, most significant byte first
    FLOWMATCH_F_U32,     // u32, host order
};

// One field of a record: its option name, where it lies and how it is kept.
struct FLOWMATCH_FIELD {
    const char* name;
    uint8_t offset;
    FLOWMATCH_FIELD_KIND kind;
};

// What the option parser writes for one field; the member in use follows
// the option's value type (MAC, IPv4 and U32, or HEX), the others stay 0.
struct FLOWMATCH_VALUE {
    uint8_t mac[6];
    uint32_t u32;   // U32 and IPv4 (host order)
    uint64_t u64;   // HEX
};

// The option record {kind, no letter, field name, type, help} whose value
// lands in the member of value that the type writes. A number wider than
// the field is refused by the parser.
GETOPT2_OPT FLOWMATCH_FieldOpt(uint8_t kind, const FLOWMATCH_FIELD& field, uint32_t type,
                               const char* help, FLOWMATCH_VALUE* value);
// The number a value holds (its U32/IPv4 or HEX member).
uint64_t FLOWMATCH_ValueNumber(const FLOWMATCH_VALUE& value);
bool FLOWMATCH_ValueIsZero(const FLOWMATCH_VALUE& value);
// Stores value into the field of record (its low bytes, in the field's width).
void FLOWMATCH_PutField(uint8_t* record, const FLOWMATCH_FIELD& field, const FLOWMATCH_VALUE& value);
bool FLOWMATCH_FieldIsZero(const uint8_t* record, const FLOWMATCH_FIELD& field);
// Appends " --<name> <value>": MACs as %pM, addresses as %pI4 of the stored
// bytes, numbers (ports in host order, the 24-bit VNI) as %x when hex, else %u.
void FLOWMATCH_AddField(VORN_TEXT* text, const uint8_t* record, const FLOWMATCH_FIELD& field, bool hex);

// ---- Rule value ---------------------------------------------------------

enum : uint32_t {
    FLOWMATCH_ACT_NONE = 0,   // a slot whose action did not parse
    FLOWMATCH_ACT_PASS = 1,
    FLOWMATCH_ACT_DROP = 2,
    FLOWMATCH_ACT_TX = 3,
    FLOWMATCH_ACT_REDIRECT = 4,
    FLOWMATCH_ACT_SAVE_META = 5,
    FLOWMATCH_ACT_GOTO = 6,
    FLOWMATCH_ACT_UNSET_TUN = 7,
    FLOWMATCH_ACT_SET_TUN = 8,
    FLOWMATCH_ACT_SET_TUN_BY_META = 9,
    FLOWMATCH_ACT_SWAP_MAC = 10,
    FLOWMATCH_ACT_SWAP_IP = 11,
    FLOWMATCH_ACT_SWAP_PORT = 12,
    FLOWMATCH_ACT_SET_DSCP = 13,
};

// Bit 0 of an action word: go on with the next action when this one fails.
constexpr uint32_t FLOWMATCH_IGNORE_ERR = 1;
constexpr int FLOWMATCH_MAX_ACTIONS = 32;

// The parameters of "set-tun", from offset 4 of the slot.
struct FLOWMATCH_TUN {
    uint32_t enc_type;       // 1 VXLAN, 2 Geneve
    uint8_t vni[3];          // low 24 bits, most significant byte first
    uint8_t zero;
    uint32_t sip;            // network order
    uint32_t dip;            // network order
    uint16_t sport;          // network order, 0 when not given
    uint16_t dport;          // network order
    uint8_t smac[6];
    uint8_t dmac[6];
    uint8_t inner_smac[6];   // zero when not given
    uint8_t inner_dmac[6];   // zero when not given
};
static_assert(sizeof(FLOWMATCH_TUN) == 44);

struct FLOWMATCH_DSCP {
    uint8_t dscp;
    uint8_t mask;
};
static_assert(sizeof(FLOWMATCH_DSCP) == 2);

struct FLOWMATCH_ACTION {
    uint32_t word;   // bit 0 FLOWMATCH_IGNORE_ERR, bits 1 and up the action type
    union {
        uint32_t value;   // redirect: interface index; save-meta, unset-tun: encapsulation
                          // type; goto: slot
        FLOWMATCH_TUN tun;
        FLOWMATCH_DSCP dscp;
        uint8_t raw[128];
    } param;
};
static_assert(sizeof(FLOWMATCH_ACTION) == 132);
static_assert(offsetof(FLOWMATCH_ACTION, word) == 0);
static_assert(offsetof(FLOWMATCH_ACTION, param.value) == 4);
static_assert(offsetof(FLOWMATCH_ACTION, param.dscp.dscp) == 4);
static_assert(offsetof(FLOWMATCH_ACTION, param.dscp.mask) == 5);
static_assert(offsetof(FLOWMATCH_ACTION, param.tun.enc_type) == 4);
static_assert(offsetof(FLOWMATCH_ACTION, param.tun.vni) == 8);
static_assert(offsetof(FLOWMATCH_ACTION, param.tun.zero) == 11);
static_assert(offsetof(FLOWMATCH_ACTION, param.tun.sip) == 12);
static_assert(offsetof(FLOWMATCH_ACTION, param.tun.dip) == 16);
static_assert(offsetof(FLOWMATCH_ACTION, param.tun.sport) == 20);
static_assert(offsetof(FLOWMATCH_ACTION, param.tun.dport) == 22);
static_assert(offsetof(FLOWMATCH_ACTION, param.tun.smac) == 24);
static_assert(offsetof(FLOWMATCH_ACTION, param.tun.dmac) == 30);
static_assert(offsetof(FLOWMATCH_ACTION, param.tun.inner_smac) == 36);
static_assert(offsetof(FLOWMATCH_ACTION, param.tun.inner_dmac) == 42);

// The value of g_tarn_flowmatch_tbl.
struct FLOWMATCH_RULE {
    uint32_t count;   // actions in use, 0 to 32; slots beyond are zero
    FLOWMATCH_ACTION action[FLOWMATCH_MAX_ACTIONS];
};
static_assert(sizeof(FLOWMATCH_RULE) == 4228);
static_assert(offsetof(FLOWMATCH_RULE, count) == 0);
static_assert(offsetof(FLOWMATCH_RULE, action) == 4);

// ---- Actions text -------------------------------------------------------

// Fills the zeroed rule from an "action" text (NULL: no actions), which is
// split in place: segments at ';' (at most 32, the last keeping the rest),
// each segment's words at blanks; a leading '@' marks the slot ignore-errors.
// Each segment's first word picks the action through the command runner. A
// segment without words, or the word "none" that the listing shows for
// one, is an empty slot. 0; or -1 when an action names no row or does not
// parse, after its usage or the candidate list: the rule is then not to be
// written, as it would do something else than was asked.
int FLOWMATCH_ParseActions(char* text, FLOWMATCH_RULE* rule);

// Appends " --action '<actions>'", the actions separated by ';' (at most 32).
void FLOWMATCH_AddActions(VORN_TEXT* text, const FLOWMATCH_RULE* rule);
