// The action list of a flow rule: header fields, the action table with its
// handlers, and the listing of a rule's actions.
#include "flow_match_action.h"

#include <stdio.h>
#include <string.h>

#include <array>
#include <iterator>

#include "tool_frame.h"
#include "txt_utl.h"

namespace {

// ---- Header fields ------------------------------------------------------

// Bytes of each FLOWMATCH_FIELD_KIND, in the enumeration's order.
constexpr uint8_t kFieldWidth[] = {6, 4, 2, 1, 3, 4};
// One width for each kind, up to FLOWMATCH_F_U32 as the last.
static_assert(std::size(kFieldWidth) == FLOWMATCH_F_U32 + 1);

// Numbers are kept most significant byte first in the field's width (an
// address given in host order so lands in network order), except the
// host-order u32.
void _flowmatch_put_number(uint8_t* p, FLOWMATCH_FIELD_KIND kind, uint64_t n)
{
    if (kind == FLOWMATCH_F_U32) {
        uint32_t v = (uint32_t)n;
        memcpy(p, &v, sizeof(v));
        return;
    }
    // The last byte is written first, so the value comes out most significant byte first. Example:
    // a 3-byte field with n = 0x123456 holds 12 34 56.
    for (int i = kFieldWidth[kind]; i-- > 0; n >>= 8) {
        p[i] = (uint8_t)n;
    }
}

uint64_t _flowmatch_get_number(const uint8_t* p, FLOWMATCH_FIELD_KIND kind)
{
    if (kind == FLOWMATCH_F_U32) {
        uint32_t v;
        memcpy(&v, p, sizeof(v));
        return v;
    }
    uint64_t n = 0;
    for (int i = 0; i < kFieldWidth[kind]; i++) {
        // The inverse of _flowmatch_put_number for the big-endian kinds.
        n = n << 8 | p[i];
    }
    return n;
}

}  // namespace

GETOPT2_OPT FLOWMATCH_FieldOpt(uint8_t kind, const FLOWMATCH_FIELD& field, uint32_t type,
                               const char* help, FLOWMATCH_VALUE* value)
{
    // The member the parser writes depends on the option type: MAC bytes, u64 for hex, u32 for the
    // rest.
    void* out = &value->u32;
    if (type == GETOPT2_V_MAC) {
        out = value->mac;
    } else if (type == GETOPT2_V_HEX) {
        out = &value->u64;
    }
    // The option is limited to the field's width. Example: a 2-byte field takes at most 16 bits.
    // Short name 0: only the long name is given.
    return {kind, 0, field.name, type, out, help, GETOPT2_OPT_BITS(8u * kFieldWidth[field.kind])};
}

// The two members are ORed, so the number reads back whichever one the parser wrote, provided the
// value began zeroed.
uint64_t FLOWMATCH_ValueNumber(const FLOWMATCH_VALUE& value) { return value.u64 | value.u32; }

bool FLOWMATCH_ValueIsZero(const FLOWMATCH_VALUE& value)
{
    static constexpr uint8_t kZeroMac[6] = {};
    return FLOWMATCH_ValueNumber(value) == 0 && memcmp(value.mac, kZeroMac, sizeof(kZeroMac)) == 0;
}

void FLOWMATCH_PutField(uint8_t* record, const FLOWMATCH_FIELD& field, const FLOWMATCH_VALUE& value)
{
    if (field.kind == FLOWMATCH_F_MAC) {
        memcpy(record + field.offset, value.mac, sizeof(value.mac));
        return;
    }
    // Every kind other than MAC is stored as a number, in the layout of _flowmatch_put_number.
    _flowmatch_put_number(record + field.offset, field.kind, FLOWMATCH_ValueNumber(value));
}

bool FLOWMATCH_FieldIsZero(const uint8_t* record, const FLOWMATCH_FIELD& field)
{
    // Only the field's width is checked, from its offset in the record.
    for (int i = 0; i < kFieldWidth[field.kind]; i++) {
        if (record[field.offset + i] != 0) {
            return false;
        }
    }
    return true;
}

void FLOWMATCH_AddField(VORN_TEXT* text, const uint8_t* record, const FLOWMATCH_FIELD& field, bool hex)
{
    const void* p = record + field.offset;
    if (field.kind == FLOWMATCH_F_MAC) {
        VORN_TextAdd(text, " --%s %pM", field.name, p);
        return;
    }
    if (field.kind == FLOWMATCH_F_IPV4) {
        // An IPv4 field is stored big-endian, so its bytes already lie in network order for %pI4.
        VORN_TextAdd(text, " --%s %pI4", field.name, p);
        return;
    }
    // Other kinds are read back with the same byte layout they were written with, then shown as
    // hex or decimal.
    unsigned long long n = _flowmatch_get_number(record + field.offset, field.kind);
    VORN_TextAdd(text, hex ? " --%s %llx" : " --%s %llu", field.name, n);
}

namespace {

// ---- Action handlers ----------------------------------------------------
// Each is called as handler(argc, argv, slot) with argv[0] the action word;
// on success it sets the slot's type (keeping the ignore-errors bit) and its
// parameters, on failure it returns -1 and leaves the slot as it was.

constexpr char kEncTypeError[] = "enc-type error\r\n";

FLOWMATCH_ACTION* _flowmatch_slot(void* user) { return static_cast<FLOWMATCH_ACTION*>(user); }

void _flowmatch_set_type(FLOWMATCH_ACTION* slot, uint32_t type)
{
    // The type goes in bits 1 and up of word; the bits of FLOWMATCH_IGNORE_ERR are kept, so an '@'
    // noted before the handler ran survives. The listing reads the type back as word >> 1.
    slot->word = (slot->word & FLOWMATCH_IGNORE_ERR) | (type << 1);
}

// Actions without options; words after the action word are not looked at.
template <uint32_t kType>
int _flowmatch_act_plain(int, char**, void* user)
{
    _flowmatch_set_type(_flowmatch_slot(user), kType);
    return 0;
}

// Actions with one u32 parameter, stored at offset 4 of the slot.
struct U32_ACTION {
    uint32_t type;
    // For "set-tun", 'O' marks an option the action needs and 'o' one it may leave out.
    uint8_t kind;            // of the option or parameter record
    const char* name;
    const char* help;
    // Stored when an option that may be left out is absent.
    uint32_t dft;
    // Checked after parsing, before the slot is touched, so a rejected value leaves the slot
    // unchanged.
    bool (*valid)(uint32_t);   // an encapsulation type check; NULL for any number
};

bool _flowmatch_enc_or_none(uint32_t enc) { return enc <= 2; }
bool _flowmatch_enc_tunnel(uint32_t enc) { return enc == 1 || enc == 2; }

constexpr U32_ACTION kRedirect = {FLOWMATCH_ACT_REDIRECT, 'P', "ifindex", "ifindex", 0, nullptr};
constexpr U32_ACTION kGoto = {FLOWMATCH_ACT_GOTO, 'P', "slot", "goto slot", 0, nullptr};
constexpr U32_ACTION kSaveMeta = {FLOWMATCH_ACT_SAVE_META, 'o', "enc-type",
                                  "enc type, none: 0, vxlan:1, geneve:2", 0, _flowmatch_enc_or_none};
constexpr U32_ACTION kUnsetTun = {FLOWMATCH_ACT_UNSET_TUN, 'O', "enc-type", "enc type, vxlan:1, geneve:2",
                                  0, _flowmatch_enc_tunnel};

template <const U32_ACTION& kAction>
int _flowmatch_act_u32(int argc, char** argv, void* user)
{
    // Starts at the default, so an absent option stores dft.
    uint32_t value = kAction.dft;
    GETOPT2_OPT opts[] = {
        {kAction.kind, 0, kAction.name, GETOPT2_V_U32, &value, kAction.help, 0},
        {},
    };
    if (TOOL_ParseOptions(argc, argv, opts) != 0) {
        return -1;
    }
    if (kAction.valid && !kAction.valid(value)) {
        fputs(kEncTypeError, stderr);
        return -1;
    }
    FLOWMATCH_ACTION* slot = _flowmatch_slot(user);
    slot->param.value = value;
    _flowmatch_set_type(slot, kAction.type);
    return 0;
}

// "set-tun": its option records, in the order the usage shows them.
struct TUN_OPT {
    uint8_t kind;
    FLOWMATCH_FIELD field;   // offset inside the slot
    uint32_t type;
    const char* help;
};

#define FLOWMATCH_TUN_AT(member) ((uint8_t)offsetof(FLOWMATCH_ACTION, param.tun.member))
// Entry 0 has to be enc-type, because _flowmatch_act_set_tun checks values[0] as the encapsulation
// type. Each field offset is counted from the start of the slot, not from param.
constexpr TUN_OPT kTunOpts[] = {
    {'O', {"enc-type", FLOWMATCH_TUN_AT(enc_type), FLOWMATCH_F_U32}, GETOPT2_V_U32, "enc type, vxlan:1, geneve:2"},
    {'O', {"sip", FLOWMATCH_TUN_AT(sip), FLOWMATCH_F_IPV4}, GETOPT2_V_IPV4, "tun sip"},
    {'O', {"dip", FLOWMATCH_TUN_AT(dip), FLOWMATCH_F_IPV4}, GETOPT2_V_IPV4, "tun dip"},
    {'O', {"vni", FLOWMATCH_TUN_AT(vni), FLOWMATCH_F_VNI}, GETOPT2_V_U32, "vni"},
    {'o', {"sport", FLOWMATCH_TUN_AT(sport), FLOWMATCH_F_PORT}, GETOPT2_V_U32, "tun src port"},
    {'O', {"dport", FLOWMATCH_TUN_AT(dport), FLOWMATCH_F_PORT}, GETOPT2_V_U32, "tun dst port"},
    {'O', {"smac", FLOWMATCH_TUN_AT(smac), FLOWMATCH_F_MAC}, GETOPT2_V_MAC, "tun src mac"},
    {'O', {"dmac", FLOWMATCH_TUN_AT(dmac), FLOWMATCH_F_MAC}, GETOPT2_V_MAC, "tun src mac"},
    {'o', {"inner-smac", FLOWMATCH_TUN_AT(inner_smac), FLOWMATCH_F_MAC}, GETOPT2_V_MAC, "inner src mac"},
    {'o', {"inner-dmac", FLOWMATCH_TUN_AT(inner_dmac), FLOWMATCH_F_MAC}, GETOPT2_V_MAC, "inner src mac"},
};
#undef FLOWMATCH_TUN_AT
constexpr size_t kTunOptCount = std::size(kTunOpts);
// The listing's order: the encapsulation type, vni, smac, dmac, sip, dip,
// sport, dport, inner-smac, inner-dmac.
constexpr uint8_t kTunListOrder[] = {0, 3, 6, 7, 1, 2, 4, 5, 8, 9};
static_assert(std::size(kTunListOrder) == kTunOptCount);

int _flowmatch_act_set_tun(int argc, char** argv, void* user)
{
    // Zeroed, so an absent option stores 0 and FLOWMATCH_ValueNumber sees only the member that was
    // written.
    std::array<FLOWMATCH_VALUE, kTunOptCount> values = {};
    // The extra entry stays zero and ends the table.
    std::array<GETOPT2_OPT, kTunOptCount + 1> opts = {};
    for (size_t i = 0; i < kTunOptCount; i++) {
        const TUN_OPT& o = kTunOpts[i];
        opts[i] = FLOWMATCH_FieldOpt(o.kind, o.field, o.type, o.help, &values[i]);
    }
    if (TOOL_ParseOptions(argc, argv, opts.data()) != 0) {
        return -1;
    }
    if (!_flowmatch_enc_tunnel(values[0].u32)) {
        fputs(kEncTypeError, stderr);
        return -1;
    }
    FLOWMATCH_ACTION* slot = _flowmatch_slot(user);
    // Clears any earlier action's parameters and the bytes that no field covers.
    memset(&slot->param, 0, sizeof(slot->param));
    for (size_t i = 0; i < kTunOptCount; i++) {
        // Every field is written, those left at 0 as well; offsets are counted from the slot.
        FLOWMATCH_PutField(reinterpret_cast<uint8_t*>(slot), kTunOpts[i].field, values[i]);
    }
    _flowmatch_set_type(slot, FLOWMATCH_ACT_SET_TUN);
    return 0;
}

int _flowmatch_act_set_dscp(int argc, char** argv, void* user)
{
    uint64_t dscp = 0;
    uint64_t mask = 0xff;
    GETOPT2_OPT opts[] = {
        {'O', 'd', "dscp", GETOPT2_V_HEX, &dscp, "dscp, hex format, eg: fe", GETOPT2_OPT_BITS(8)},
        {'o', 'm', "mask", GETOPT2_V_HEX, &mask, "dscp mask, dft: ff", GETOPT2_OPT_BITS(8)},
        {},
    };
    if (TOOL_ParseOptions(argc, argv, opts) != 0) {
        return -1;
    }
    FLOWMATCH_ACTION* slot = _flowmatch_slot(user);
    // The same two options as the tarn_dscp tool: a hex dscp and a hex mask, mask 0xff by default.
    slot->param.dscp = {(uint8_t)dscp, (uint8_t)mask};
    _flowmatch_set_type(slot, FLOWMATCH_ACT_SET_DSCP);
    return 0;
}

// Each template is instantiated once for its type and named here for the table.
constexpr GETOPT2_HANDLER _flowmatch_act_pass = _flowmatch_act_plain<FLOWMATCH_ACT_PASS>;
constexpr GETOPT2_HANDLER _flowmatch_act_drop = _flowmatch_act_plain<FLOWMATCH_ACT_DROP>;
constexpr GETOPT2_HANDLER _flowmatch_act_tx = _flowmatch_act_plain<FLOWMATCH_ACT_TX>;
constexpr GETOPT2_HANDLER _flowmatch_act_redirect = _flowmatch_act_u32<kRedirect>;
constexpr GETOPT2_HANDLER _flowmatch_act_swap_mac = _flowmatch_act_plain<FLOWMATCH_ACT_SWAP_MAC>;
constexpr GETOPT2_HANDLER _flowmatch_act_swap_ip = _flowmatch_act_plain<FLOWMATCH_ACT_SWAP_IP>;
constexpr GETOPT2_HANDLER _flowmatch_act_swap_port = _flowmatch_act_plain<FLOWMATCH_ACT_SWAP_PORT>;
constexpr GETOPT2_HANDLER _flowmatch_act_goto = _flowmatch_act_u32<kGoto>;
constexpr GETOPT2_HANDLER _flowmatch_act_save_meta = _flowmatch_act_u32<kSaveMeta>;
constexpr GETOPT2_HANDLER _flowmatch_act_set_tun_by_meta = _flowmatch_act_plain<FLOWMATCH_ACT_SET_TUN_BY_META>;
constexpr GETOPT2_HANDLER _flowmatch_act_unset_tun = _flowmatch_act_u32<kUnsetTun>;

// The command words parsed by getopt2_RunSubCmd; the slot goes in as user data. The table ends
// with a null entry.
constexpr GETOPT2_CMD flowmatch_action_table[] = {
    {"pass", _flowmatch_act_pass, "pass pkt"},
    {"drop", _flowmatch_act_drop, "drop pkt"},
    {"tx", _flowmatch_act_tx, "send pkt back"},
    {"redirect", _flowmatch_act_redirect, "redirect pkt"},
    {"swap-mac", _flowmatch_act_swap_mac, "swap mac"},
    {"swap-ip", _flowmatch_act_swap_ip, "swap ip"},
    {"swap-port", _flowmatch_act_swap_port, "swap port"},
    {"goto", _flowmatch_act_goto, "goto next"},
    {"save-meta", _flowmatch_act_save_meta, "save meta"},
    {"set-tun", _flowmatch_act_set_tun, "set tunnel"},
    {"set-tun-by-meta", _flowmatch_act_set_tun_by_meta, "set tunnel by meta info"},
    {"unset-tun", _flowmatch_act_unset_tun, "unset tunnel"},
    {"set-dscp", _flowmatch_act_set_dscp, "set dscp"},
    {nullptr, nullptr, nullptr},
};

// ---- Listing ------------------------------------------------------------

typedef void (*ACTION_LIST_FUNC)(VORN_TEXT* text, const FLOWMATCH_ACTION& a);

void _flowmatch_list_redirect(VORN_TEXT* text, const FLOWMATCH_ACTION& a)
{
    VORN_TextAdd(text, "redirect %d", (int)a.param.value);
}

void _flowmatch_list_save_meta(VORN_TEXT* text, const FLOWMATCH_ACTION& a)
{
    // Enc type 0 is listed as a bare "save-meta", which parses back to the default 0.
    if (a.param.value != 0) {
        VORN_TextAdd(text, "save-meta --enc-type %d", (int)a.param.value);
    } else {
        VORN_TextAdd(text, "save-meta");
    }
}

void _flowmatch_list_goto(VORN_TEXT* text, const FLOWMATCH_ACTION& a)
{
    VORN_TextAdd(text, "goto %u", a.param.value);
}

void _flowmatch_list_unset_tun(VORN_TEXT* text, const FLOWMATCH_ACTION& a)
{
    // enc-type is always listed because "unset-tun" needs it.
    VORN_TextAdd(text, "unset-tun --enc-type %u", a.param.value);
}

// The options that "set-tun" requires are always listed, so that the line
// stores the action again even when one of them is 0 (a VNI 0, say); the
// optional ones only when they are not 0.
void _flowmatch_list_set_tun(VORN_TEXT* text, const FLOWMATCH_ACTION& a)
{
    const uint8_t* slot = reinterpret_cast<const uint8_t*>(&a);
    VORN_TextAdd(text, "set-tun");
    for (uint8_t i : kTunListOrder) {
        const TUN_OPT& o = kTunOpts[i];
        // Offsets of kTunOpts are counted from the slot, so the slot's own address is the record.
        if (o.kind == 'O' || !FLOWMATCH_FieldIsZero(slot, o.field)) {
            FLOWMATCH_AddField(text, slot, o.field, false);
        }
    }
}

void _flowmatch_list_set_dscp(VORN_TEXT* text, const FLOWMATCH_ACTION& a)
{
    // Hex, as the "set-dscp" options are read.
    VORN_TextAdd(text, "set-dscp --dscp %x --mask %x", a.param.dscp.dscp, a.param.dscp.mask);
}

// How each type is listed: its word alone, or by its function.
struct ACTION_TEXT {
    const char* word;
    ACTION_LIST_FUNC list;
};

// Indexed by the type number, so each entry must sit at its FLOWMATCH_ACT_ value. An entry either
// names a word or gives a function that writes the action with its parameters.
constexpr ACTION_TEXT kActionTexts[] = {
    {"none", nullptr},
    {"pass", nullptr},
    {"drop", nullptr},
    {"tx", nullptr},
    {nullptr, _flowmatch_list_redirect},
    {nullptr, _flowmatch_list_save_meta},
    {nullptr, _flowmatch_list_goto},
    {nullptr, _flowmatch_list_unset_tun},
    {nullptr, _flowmatch_list_set_tun},
    {"set-tun-by-meta", nullptr},
    {"swap-mac", nullptr},
    {"swap-ip", nullptr},
    {"swap-port", nullptr},
    {nullptr, _flowmatch_list_set_dscp},
};
static_assert(std::size(kActionTexts) == FLOWMATCH_ACT_SET_DSCP + 1);

void _flowmatch_list_action(VORN_TEXT* text, const FLOWMATCH_ACTION& a)
{
    if (a.word & FLOWMATCH_IGNORE_ERR) {
        // "@" comes before the action, where _flowmatch_parse_action looks for it.
        VORN_TextAdd(text, "@");
    }
    uint32_t type = a.word >> 1;
    if (type >= std::size(kActionTexts)) {
        return;   // a type this tool does not know: no text
    }
    const ACTION_TEXT& t = kActionTexts[type];
    if (t.list) {
        t.list(text, a);
    } else {
        VORN_TextAdd(text, "%s", t.word);
    }
}

// ---- Parsing ------------------------------------------------------------

constexpr int kMaxActionWords = 32;

// 0, or -1 after the action's usage or the candidate list.
int _flowmatch_parse_action(char* segment, FLOWMATCH_ACTION* slot)
{
    std::array<char*, kMaxActionWords> words;
    int count = TXT_Split(segment, " ", words.data(), kMaxActionWords);
    // An empty segment leaves the slot as it was and is not an error.
    if (count == 0) {
        return 0;
    }
    // The '@' is stripped before the word is looked up, and the ignore bit is set even if the word
    // then fails.
    if (words[0][0] == '@') {
        words[0]++;
        slot->word |= FLOWMATCH_IGNORE_ERR;
    }
    // The word the listing shows for an empty slot stores one again.
    if (strcmp(words[0], kActionTexts[FLOWMATCH_ACT_NONE].word) == 0) {
        return 0;
    }
    // A word that names no action, or several, lists the candidates.
    return getopt2_RunSubCmd(flowmatch_action_table, count, words.data(), slot) == 0 ? 0 : -1;
}

}  // namespace

int FLOWMATCH_ParseActions(char* text, FLOWMATCH_RULE* rule)
{
    std::array<char*, FLOWMATCH_MAX_ACTIONS> segments;
    // At most FLOWMATCH_MAX_ACTIONS segments; segment i fills action slot i.
    int count = TXT_Split(text, ";", segments.data(), FLOWMATCH_MAX_ACTIONS);
    for (int i = 0; i < count; i++) {
        if (_flowmatch_parse_action(segments[i], &rule->action[i]) != 0) {
            // The count is not updated on failure, though slots before the failing one may already
            // hold new actions.
            return -1;
        }
    }
    // Empty segments count too, so a slot keeps its place in the list.
    rule->count = (uint32_t)count;
    return 0;
}

void FLOWMATCH_AddActions(VORN_TEXT* text, const FLOWMATCH_RULE* rule)
{
    constexpr uint32_t kMax = FLOWMATCH_MAX_ACTIONS;
    // A stored count above the array's size is cut to it, so the loop stays inside action.
    uint32_t count = rule->count < kMax ? rule->count : kMax;
    // Quoted because actions hold spaces. Example: " --action 'pass;redirect 3'".
    VORN_TextAdd(text, " --action '");
    for (uint32_t i = 0; i < count; i++) {
        if (i > 0) {
            VORN_TextAdd(text, ";");
        }
        _flowmatch_list_action(text, rule->action[i]);
    }
    VORN_TextAdd(text, "'");
}
