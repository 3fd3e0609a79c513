// Command runner and option parser.
#include "getopt2_utl.h"

#include <arpa/inet.h>
#include <array>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "data2hex_utl.h"
#include "err_utl.h"
#include "lstr_utl.h"
#include "num_list.h"
#include "socket_utl.h"
#include "sprintf_utl.h"
#include "txt_utl.h"

namespace {

// Separator that splits a row's command text into words.
constexpr char kBlank[] = " ";

// A row's words, split from a 512-byte copy of its text.
struct RowWords {
    std::array<char, 512> copy;
    // The pointers point into copy, so they are valid only while this object lives.
    std::array<char*, GETOPT2_MAX_ROW_WORDS> word;
    int count;

    explicit RowWords(const char* text)
    {
        TXT_Strlcpy(copy.data(), text, copy.size());
        count = TXT_Split(copy.data(), kBlank, word.data(), GETOPT2_MAX_ROW_WORDS);
    }
};

// Rows that match the typed words, gathered in table order, up to GETOPT2_MAX_CANDIDATES.
struct CandidateList {
    std::array<GETOPT2_CANDIDATE, GETOPT2_MAX_CANDIDATES> item;
    // exact[i] describes item[i]; the two arrays are kept in step by add and _getopt2_keep_exact.
    std::array<bool, GETOPT2_MAX_CANDIDATES> exact;
    int count = 0;

    bool full() const { return count == GETOPT2_MAX_CANDIDATES; }
    // Does not check capacity; the collectors test full() before each call.
    void add(const GETOPT2_CMD* row, int words, bool complete, bool is_exact)
    {
        item[count] = {row, words, complete};
        exact[count] = is_exact;
        count++;
    }
};

// Does the row fit the first k typed words? Each typed word must be a
// prefix of the row's word at the same position.
bool _getopt2_row_fits(const RowWords& row, int k, char** typed, bool* exact)
{
    // Only positions both sides have are compared. Example: typed "sh ip" against row "show ip
    // route" fits, since "sh" is a prefix of "show" and "ip" equals "ip", but exact ends up false.
    int m = row.count < k ? row.count : k;
    *exact = true;
    for (int i = 0; i < m; i++) {
        size_t n = strlen(typed[i]);
        if (strncmp(typed[i], row.word[i], n) != 0) {
            return false;
        }
        if (row.word[i][n] != '\0') {
            *exact = false;
        }
    }
    return true;
}

void _getopt2_collect(const GETOPT2_CMD* table, int k, char** typed, CandidateList* list)
{
    // The table ends at a row whose words are null. Collection also stops once the list is full.
    for (const GETOPT2_CMD* row = table; row->words && !list->full(); row++) {
        RowWords w(row->words);
        bool exact = false;
        if (w.count > 0 && _getopt2_row_fits(w, k, typed, &exact)) {
            // A row is complete when it has no more command words than the k typed words compared.
            list->add(row, w.count, w.count <= k, exact);
        }
    }
}

void _getopt2_collect_all(const GETOPT2_CMD* table, CandidateList* list)
{
    for (const GETOPT2_CMD* row = table; row->words && !list->full(); row++) {
        // Fallback when nothing fits: every row is listed as incomplete, so dispatch prints them
        // all.
        list->add(row, RowWords(row->words).count, false, false);
    }
}

// Keeps only the exact candidates when there is at least one.
void _getopt2_keep_exact(CandidateList* list)
{
    int kept = 0;
    for (int i = 0; i < list->count; i++) {
        kept += list->exact[i];
    }
    if (kept == 0) {
        return;
    }
    // Compacts in place and keeps the table order of the exact rows.
    int out = 0;
    for (int i = 0; i < list->count; i++) {
        if (list->exact[i]) {
            list->item[out] = list->item[i];
            list->exact[out] = true;
            out++;
        }
    }
    list->count = out;
}

// Calls a row's handler with the typed words from the one that stands for
// the row's last command word on. The handler never sees a word beyond the
// typed ones: a row that needs more words than were typed is listed.
int _getopt2_run(const GETOPT2_CANDIDATE& c, int n, char** typed, void* user)
{
    int d = TXT_CountWords(c.row->words, kBlank);
    if (d == 0 || d > n) {
        getopt2_print_cmds(&c, 1);
        return -1;
    }
    return c.row->handler(n + 1 - d, typed + d - 1, user);
}

}  // namespace

void getopt2_print_cmds(const GETOPT2_CANDIDATE* candidates, int count)
{
    // Built into a local buffer and printed with one printf.
    std::array<char, 4096> buf;
    VORN_TEXT text;
    VORN_TextInit(&text, buf.data(), (int)buf.size());
    VORN_TextAdd(&text, "Commands:\r\n");
    for (int i = 0; i < count; i++) {
        const GETOPT2_CMD* row = candidates[i].row;
        VORN_TextAdd(&text, " %-32s    ", row->words);
        VORN_TextAdd(&text, "- %s\r\n", row->help ? row->help : "");
    }
    printf("%s", buf.data());
}

int getopt2_Dispatch(const GETOPT2_CMD* table, int count, char** words, int flags, void* user)
{
    CandidateList list;
    // A count of 0 passes this check; the k loop then does not run, and the fallback lists every
    // row.
    if (count < 0 || !table) {
        getopt2_print_cmds(nullptr, 0);
        return -1;
    }
    // Tries all typed words first, then drops trailing ones until some row fits, since trailing
    // words may be arguments. Example: "set speed 100" fits row "set speed" already at k 3,
    // because only two positions are compared, and the row is complete.
    for (int k = count; k >= 1 && list.count == 0; k--) {
        _getopt2_collect(table, k, words, &list);
    }
    if (list.count == 0) {
        _getopt2_collect_all(table, &list);
    }
    _getopt2_keep_exact(&list);

    // Runs without a flag only when exactly one candidate is left and it is complete.
    if (list.count == 1 && list.item[0].complete) {
        return _getopt2_run(list.item[0], count, words, user);
    }
    // With GETOPT2_RUN_FIRST the first candidate runs even if it is incomplete; _getopt2_run then
    // lists it when too few words were typed.
    if ((flags & GETOPT2_RUN_FIRST) && list.count > 0) {
        return _getopt2_run(list.item[0], count, words, user);
    }
    getopt2_print_cmds(list.item.data(), list.count);
    return -1;
}

int getopt2_RunSubCmd(const GETOPT2_CMD* table, int count, char** words, void* user)
{
    return getopt2_Dispatch(table, count, words, 0, user);
}

int getopt2_RunCmd(const GETOPT2_CMD* table, int argc, char** argv, void* user)
{
    // Drops argv[0], the program name.
    return getopt2_Dispatch(table, argc - 1, argv + 1, 0, user);
}

// ---- Options and parameters -------------------------------------------

static constexpr char kModule[] = "getopt2_utl";

namespace {

constexpr int kMsgSize = 256;

template <typename T>
T* _getopt2_out(GETOPT2_OPT* opt)
{
    // opt->value must point at storage of the type that the option's parser writes.
    return static_cast<T*>(opt->value);
}

int _getopt2_parse_string(GETOPT2_OPT* opt, const char* text)
{
    *_getopt2_out<const char*>(opt) = text;
    return 0;
}

// Decimal, an optional '-' first. A negative number wraps modulo 2^64 as
// strtoul does; a positive one that does not fit 32 bits is refused. An
// option whose field is narrower refuses a '-' and every number above the
// field, rather than keep its low bits.
int _getopt2_parse_u32(GETOPT2_OPT* opt, const char* text)
{
    if (!VORN_IsNumStr(text, (int)strnlen(text, INT32_MAX))) {
        return ERR_ERROR;
    }
    // Example with a field of 8 bits: "300" gives 300 >> 8 = 1 and is refused, while "255" is
    // stored. With bits 0 or 32, "-1" is stored as 0xFFFFFFFF.
    unsigned long v = strtoul(text, nullptr, 10);
    if (text[0] != '-' && v > UINT32_MAX) {
        return ERR_BAD_PARAMS;
    }
    // A bits value of 0, or of 32 or more, means the full 32-bit field.
    uint32_t bits = GETOPT2_OptBits(opt->flags);
    if (bits != 0 && bits < 32 && (text[0] == '-' || v >> bits != 0)) {
        return ERR_BAD_PARAMS;
    }
    *_getopt2_out<uint32_t>(opt) = (uint32_t)v;
    return 0;
}

struct BOOL_WORD {
    const char* text;
    uint8_t value;
};

// Any case; anything else is refused rather than taken for "no".
constexpr BOOL_WORD kBoolWords[] = {
    {"1", 1}, {"true", 1}, {"yes", 1}, {"0", 0}, {"false", 0}, {"no", 0},
};

int _getopt2_parse_bool(GETOPT2_OPT* opt, const char* text)
{
    for (const BOOL_WORD& w : kBoolWords) {
        if (strcasecmp(text, w.text) == 0) {
            *_getopt2_out<uint8_t>(opt) = w.value;
            return 0;
        }
    }
    return ERR_BAD_PARAMS;
}

// A dotted address only: text that passes the IPv4 test but does not
// convert (an empty part) is refused rather than stored as 255.255.255.255.
int _getopt2_parse_ipv4(GETOPT2_OPT* opt, const char* text)
{
    if (!Socket_IsIPv4Str(text)) {
        return ERR_BAD_PARAMS;
    }
    uint32_t addr = Socket_InetAddr(text);
    // INADDR_NONE is also what the broadcast text converts to, so that exact text alone is let
    // through.
    if (addr == INADDR_NONE && strcmp(text, "255.255.255.255") != 0) {
        return ERR_BAD_PARAMS;
    }
    *_getopt2_out<uint32_t>(opt) = ntohl(addr);
    return 0;
}

int _getopt2_parse_ipv6(GETOPT2_OPT* opt, const char* text)
{
    // Writes the 16-byte address straight into opt->value. Text of 256 characters or more is
    // refused before parsing.
    if (strnlen(text, 256) >= 256 || inet_pton(AF_INET6, text, opt->value) != 1) {
        return ERR_BAD_PARAMS;
    }
    return 0;
}

// Six hex pairs at 0, 3, ..., 15 of exactly 17 characters; the characters
// between them are not examined, so ':' and '-' both serve.
int _getopt2_parse_mac(GETOPT2_OPT* opt, const char* text)
{
    constexpr size_t kMacText = 17;
    // Bad MAC text is reported as ERR_BAD_PTR, not ERR_BAD_PARAMS. Example: "aa:bb:cc:dd:ee:ff"
    // has its pairs at offsets 0, 3, 6, 9, 12 and 15.
    if (strnlen(text, kMacText + 1) != kMacText) {
        return ERR_BAD_PTR;
    }
    uint8_t* mac = _getopt2_out<uint8_t>(opt);
    for (int i = 0; i < 6; i++) {
        if (DH_Hex2Data(text + 3 * i, 2, mac + i) != 0) {
            return ERR_BAD_PTR;
        }
    }
    return 0;
}

int _getopt2_hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    // Setting bit 0x20 lowercases ASCII letters, for example 'B' (0x42) becomes 'b' (0x62). Other
    // characters land outside 'a'..'f' and give -1.
    c = (char)(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Hex digits, an optional "0x" first, and nothing else; the value must fit
// the option's field (64 bits unless the option says fewer).
int _getopt2_parse_hex(GETOPT2_OPT* opt, const char* text)
{
    const char* p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
    }
    if (*p == '\0') {
        return ERR_BAD_PARAMS;
    }
    uint64_t v = 0;
    for (; *p; p++) {
        int d = _getopt2_hex_digit(*p);
        // The test is on v, so leading zeros never trip it. A digit arriving when v's top four
        // bits are in use would be shifted out, so it is refused instead.
        if (d < 0 || v >> 60 != 0) {
            return ERR_BAD_PARAMS;
        }
        v = v << 4 | (uint64_t)d;
    }
    uint32_t bits = GETOPT2_OptBits(opt->flags);
    // Example with 16 bits: "0x10000" gives v = 65536, and 65536 >> 16 = 1, so it is refused.
    if (bits != 0 && bits < 64 && v >> bits != 0) {
        return ERR_BAD_PARAMS;
    }
    *_getopt2_out<uint64_t>(opt) = v;
    return 0;
}

// Text whose separator has nothing but blanks after it ("1-", "1.2.3.4/")
// was cut short: it would otherwise read as if nothing had been typed
// after the separator.
bool _getopt2_cut_short(const char* text, const char* separators)
{
    // Only the first separator found counts. Example: "1-2/" finds '-', which is followed by "2/",
    // so the text is not cut short.
    const char* sep = strpbrk(text, separators);
    if (!sep) {
        return false;
    }
    for (const char* p = sep + 1; *p; p++) {
        if (*p != ' ' && *p != '\t') {
            return false;
        }
    }
    return true;
}

LSTR _getopt2_slice(const char* text) { return {text, (uint32_t)strnlen(text, UINT32_MAX)}; }

int _getopt2_parse_range(GETOPT2_OPT* opt, const char* text)
{
    LSTR s = _getopt2_slice(text);
    GETOPT2_RANGE* r = _getopt2_out<GETOPT2_RANGE>(opt);
    // Checked before NumList_ParseElement, which fills r->low and r->high.
    if (_getopt2_cut_short(text, "-/")) {
        return ERR_ERROR;
    }
    return NumList_ParseElement(&s, &r->low, &r->high) == 0 ? 0 : ERR_ERROR;
}

int _getopt2_parse_ip_prefix(GETOPT2_OPT* opt, const char* text)
{
    if (_getopt2_cut_short(text, "/")) {
        return ERR_BAD_PARAMS;
    }
    return IP_ParseIpPrefix(text, _getopt2_out<IP_PREFIX>(opt)) == 0 ? 0 : ERR_BAD_PARAMS;
}

int _getopt2_parse_ip_port(GETOPT2_OPT* opt, const char* text)
{
    // Unlike the prefix parser, no cut-short test is made here.
    return IP_ParseIpPort(text, _getopt2_out<IP_PORT>(opt)) == 0 ? 0 : ERR_BAD_PARAMS;
}

// A number or a name; numbers above 255 pass, negative results fail.
int _getopt2_parse_protocol(GETOPT2_OPT* opt, const char* text)
{
    int protocol = IP_ParseProtocol(text);
    if (protocol < 0) {
        return ERR_BAD_PARAMS;
    }
    *_getopt2_out<uint32_t>(opt) = (uint32_t)protocol;
    return 0;
}

int _getopt2_parse_hex_prefix(GETOPT2_OPT* opt, const char* text)
{
    LSTR s = _getopt2_slice(text);
    GETOPT2_HEX_PREFIX* h = _getopt2_out<GETOPT2_HEX_PREFIX>(opt);
    return NumList_ParseHexPrefix(&s, &h->value, &h->len) == 0 ? 0 : ERR_ERROR;
}

// Maps each type code to its help name and parser. _getopt2_vtype searches it in order, so the
// first matching code wins.
constexpr GETOPT2_VTYPE kVTypes[] = {
    {GETOPT2_V_STRING, "String", _getopt2_parse_string},
    {GETOPT2_V_U32, "U32", _getopt2_parse_u32},
    {GETOPT2_V_BOOL, "Bool", _getopt2_parse_bool},
    {GETOPT2_V_RANGE, "Range", _getopt2_parse_range},
    {GETOPT2_V_MAC, "MAC", _getopt2_parse_mac},
    {GETOPT2_V_IPV4, "IPv4", _getopt2_parse_ipv4},
    {GETOPT2_V_IPV6, "IPv6", _getopt2_parse_ipv6},
    {GETOPT2_V_IP_PREFIX, "IP/Prefix", _getopt2_parse_ip_prefix},
    {GETOPT2_V_IP_PORT, "IP:Port", _getopt2_parse_ip_port},
    {GETOPT2_V_IP_PROTOCOL, "IPProtocol", _getopt2_parse_protocol},
    {GETOPT2_V_HEX, "HEX", _getopt2_parse_hex},
    {GETOPT2_V_HEX_PREFIX, "HEX/Prefix", _getopt2_parse_hex_prefix},
};
// Fixes the table at twelve entries, so adding a type also means changing this count.
static_assert(std::size(kVTypes) == 12);

const GETOPT2_VTYPE* _getopt2_vtype(uint32_t code)
{
    for (const GETOPT2_VTYPE& t : kVTypes) {
        if (t.code == code) {
            return &t;
        }
    }
    return nullptr;
}

// Clearing bit 0x20 folds lowercase kinds onto uppercase, so 'o'/'O' are options and 'p'/'P' are
// parameters.
bool _getopt2_is_option(const GETOPT2_OPT* o) { return (o->kind & ~0x20) == 'O'; }
bool _getopt2_is_param(const GETOPT2_OPT* o) { return (o->kind & ~0x20) == 'P'; }
// Only the uppercase kinds must be given; the lowercase ones are optional.
bool _getopt2_is_required(const GETOPT2_OPT* o) { return o->kind == 'O' || o->kind == 'P'; }
// The SEEN flag is set while parsing and cleared at the start of getopt2_ParseParam.
bool _getopt2_seen(const GETOPT2_OPT* o) { return (o->flags & GETOPT2_OPT_SEEN) != 0; }

// Records a message formatted into a 256-byte buffer and returns code.
int _getopt2_fail(int code, const char* function, int line, const char* format, ...)
    VORN_PRINTF(4, 5);

int _getopt2_fail(int code, const char* function, int line, const char* format, ...)
{
    char msg[kMsgSize];
    va_list ap;
    va_start(ap, format);
    VORN_Vsnprintf(msg, sizeof(msg), format, ap);
    va_end(ap);
    ERR_Set(code, msg, kModule, function, line);
    return code;
}

GETOPT2_OPT* _getopt2_find_long(GETOPT2_OPT* opts, const char* name)
{
    for (GETOPT2_OPT* o = opts; o->kind; o++) {
        // Seen records are skipped, so several records with one name are filled by successive
        // occurrences. Example: two "--host" records take the first and the second "--host".
        if (_getopt2_is_option(o) && !_getopt2_seen(o) && o->name && strcmp(o->name, name) == 0) {
            return o;
        }
    }
    return nullptr;
}

GETOPT2_OPT* _getopt2_find_letter(GETOPT2_OPT* opts, char letter)
{
    for (GETOPT2_OPT* o = opts; o->kind; o++) {
        if (_getopt2_is_option(o) && !_getopt2_seen(o) && o->letter == (uint8_t)letter) {
            return o;
        }
    }
    return nullptr;
}

// Parameters are filled in array order, one per positional word.
GETOPT2_OPT* _getopt2_next_param(GETOPT2_OPT* opts)
{
    for (GETOPT2_OPT* o = opts; o->kind; o++) {
        if (_getopt2_is_param(o) && !_getopt2_seen(o)) {
            return o;
        }
    }
    return nullptr;
}

int _getopt2_parse_positional(GETOPT2_OPT* opts, char* word)
{
    GETOPT2_OPT* o = _getopt2_next_param(opts);
    if (!o) {
        // The error is recorded under getopt2_ParseParam, the public entry point.
        ERR_Set(ERR_NOT_FOUND, nullptr, kModule, "getopt2_ParseParam", __LINE__);
        return ERR_NOT_FOUND;
    }
    if (getopt2_ParseValue(o, word) != 0) {
        ERR_Set(ERR_BAD_PARAMS, nullptr, kModule, "getopt2_ParseParam", __LINE__);
        return ERR_BAD_PARAMS;
    }
    o->flags |= GETOPT2_OPT_SEEN;
    return 0;
}

// One word of the vector; how many following words it used, or a failure.
int _getopt2_parse_word(GETOPT2_OPT* opts, int count, char** words)
{
    const char* w = words[0];
    // A bare "--" is not a long option. It goes to the short-option path, which looks up the
    // letter '-'.
    if (w[0] == '-' && w[1] == '-' && w[2] != '\0') {
        return getopt2_parse_long_opt(opts, count, words);
    }
    if (w[0] == '-') {
        // A lone "-" uses no extra words and is skipped.
        return w[1] == '\0' ? 0 : getopt2_parse_short_opts(opts, count, words);
    }
    return _getopt2_parse_positional(opts, words[0]);
}

// The usage line of one option record.
void _getopt2_help_option(VORN_TEXT* text, const GETOPT2_OPT* o)
{
    std::array<char, 128> col;
    VORN_TEXT c;
    VORN_TextInit(&c, col.data(), (int)col.size());
    // Three blanks stand in for a missing letter so that long names stay aligned.
    if (o->letter) {
        VORN_TextAdd(&c, "-%c ", o->letter);
    } else {
        VORN_TextAdd(&c, "   ");
    }
    if (o->name) {
        VORN_TextAdd(&c, "--%s ", o->name);
    }
    if (o->type) {
        const GETOPT2_VTYPE* t = _getopt2_vtype(o->type);
        VORN_TextAdd(&c, "%s ", t ? t->name : "NULL");
    }
    // '*' marks the required options, those of kind 'O'.
    VORN_TextAdd(text, " %s", o->kind == 'O' ? "* " : "  ");
    VORN_TextAdd(text, "%-32s %s\r\n", col.data(), o->help ? o->help : "");
}

// Does o repeat an earlier record of the array by letter or long name?
bool _getopt2_repeats(const GETOPT2_OPT* opts, const GETOPT2_OPT* o)
{
    // Only earlier records are compared, so the first record of a repeated letter or name is the
    // one printed.
    for (const GETOPT2_OPT* e = opts; e != o; e++) {
        if (o->letter && e->letter == o->letter) {
            return true;
        }
        if (o->name && e->name && strcmp(e->name, o->name) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int getopt2_ParseValue(GETOPT2_OPT* opt, const char* text)
{
    // Options of type 0 never get here, because both option parsers return before calling this for
    // them.
    const GETOPT2_VTYPE* t = _getopt2_vtype(opt->type);
    if (!t) {
        ERR_Set(ERR_NOT_SUPPORT, nullptr, kModule, "getopt2_ParseValue", __LINE__);
        return ERR_NOT_SUPPORT;
    }
    return t->parse(opt, text);
}

int getopt2_parse_long_opt(GETOPT2_OPT* opts, int count, char** words)
{
    char* name = words[0] + 2;
    char* eq = strchr(name, '=');
    if (eq) {
        *eq = '\0';
    }
    GETOPT2_OPT* o = _getopt2_find_long(opts, name);
    if (!o) {
        return _getopt2_fail(ERR_NOT_FOUND, "getopt2_parse_long_opt", __LINE__,
                             "Unknown option '--%s'", name);
    }
    // Marked seen before its value is parsed, so the record stays seen even if the value fails.
    o->flags |= GETOPT2_OPT_SEEN;
    // Type 0 is a flag: any "=value" after it is ignored.
    if (o->type == 0) {
        return 0;
    }
    const char* value = eq ? eq + 1 : nullptr;
    int used = 0;
    if (!value) {
        if (count < 2) {
            return _getopt2_fail(ERR_NOT_FOUND, "getopt2_parse_long_opt", __LINE__,
                                 "option '--%s' should give value", name);
        }
        value = words[1];
        used = 1;
    }
    if (getopt2_ParseValue(o, value) != 0) {
        return _getopt2_fail(ERR_BAD_PARAMS, "getopt2_parse_long_opt", __LINE__,
                             "'--%s %s' parse error", name, value);
    }
    // Returns 1 when the value came from the next word, so getopt2_ParseParam skips that word.
    return used;
}

int getopt2_parse_short_opts(GETOPT2_OPT* opts, int count, char** words)
{
    const char* word = words[0];
    int used = 0;
    // Letters can be grouped. Example: "-vf file" sets flag 'v', and 'f' takes "file". Only one
    // letter per word may take a value.
    for (const char* p = word + 1; *p; p++) {
        GETOPT2_OPT* o = _getopt2_find_letter(opts, *p);
        if (!o) {
            return _getopt2_fail(ERR_NOT_FOUND, "getopt2_parse_short_opts", __LINE__,
                                 "Unknown option '-%c'", *p);
        }
        o->flags |= GETOPT2_OPT_SEEN;
        if (o->type == 0) {
            continue;
        }
        if (used) {
            return _getopt2_fail(ERR_REACH_MAX, "getopt2_parse_short_opts", __LINE__,
                                 "Only support one opt with value '-%s'", word);
        }
        if (count < 2) {
            return _getopt2_fail(ERR_NOT_FOUND, "getopt2_parse_short_opts", __LINE__,
                                 "option '-%c' should give value", *p);
        }
        if (getopt2_ParseValue(o, words[1]) != 0) {
            return _getopt2_fail(ERR_BAD_PARAMS, "getopt2_parse_short_opts", __LINE__,
                                 "'-%c %s' parse error", *p, words[1]);
        }
        used = 1;
    }
    return used;
}

int getopt2_ParseParam(int count, char** words, GETOPT2_OPT* opts)
{
    for (GETOPT2_OPT* o = opts; o->kind; o++) {
        // Clears SEEN so the same table can be parsed again.
        o->flags &= ~GETOPT2_OPT_SEEN;
    }
    for (int i = 0; i < count; i++) {
        int used = _getopt2_parse_word(opts, count - i, words + i);
        if (used < 0) {
            return used;
        }
        // Skips the words the option used; the loop's own i++ moves past the word itself.
        i += used;
    }
    // Required records are checked only after all words parse. Any one still unseen gives
    // ERR_NOT_COMPLETE.
    return getopt2_find_missing(opts) ? ERR_NOT_COMPLETE : 0;
}

int getopt2_ParseCmdParam(int argc, char** argv, GETOPT2_OPT* opts)
{
    return getopt2_ParseParam(argc - 1, argv + 1, opts);
}

uint32_t getopt2_IsOptSet(const GETOPT2_OPT* opts, uint8_t letter, const char* name)
{
    if (!opts || (letter == 0 && !name)) {
        return 0;
    }
    for (const GETOPT2_OPT* o = opts; o->kind; o++) {
        // The first record matching by letter or name decides, even when a later duplicate was the
        // one seen. The result is the SEEN bit itself, not 1.
        bool fits = (letter && o->letter == letter) || (name && o->name && strcmp(o->name, name) == 0);
        if (fits) {
            return o->flags & GETOPT2_OPT_SEEN;
        }
    }
    return 0;
}

GETOPT2_OPT* getopt2_find_missing(GETOPT2_OPT* opts)
{
    for (GETOPT2_OPT* o = opts; o->kind; o++) {
        if (_getopt2_is_required(o) && !_getopt2_seen(o)) {
            return o;
        }
    }
    return nullptr;
}

char* getopt2_BuildHelp(const GETOPT2_OPT* opts, char* buffer, int size)
{
    VORN_TEXT text;
    VORN_TextInit(&text, buffer, size);
    bool has_options = false;
    for (const GETOPT2_OPT* o = opts; o->kind; o++) {
        // Whether any option record exists decides both "[Options]" and the Options section.
        has_options = has_options || _getopt2_is_option(o);
    }
    VORN_TextAdd(&text, "%s", has_options ? "Command: [Options]" : "Command: ");
    for (const GETOPT2_OPT* o = opts; o->kind; o++) {
        if (_getopt2_is_param(o) && o->name) {
            // Required parameters are shown bare and optional ones in brackets.
            VORN_TextAdd(&text, o->kind == 'P' ? " %s" : " [%s]", o->name);
        }
    }
    VORN_TextAdd(&text, "\r\n");
    for (const GETOPT2_OPT* o = opts; o->kind; o++) {
        if (_getopt2_is_param(o) && o->name) {
            VORN_TextAdd(&text, " %s: %s\r\n", o->name, o->help ? o->help : "");
        }
    }
    if (!has_options) {
        return buffer;
    }
    VORN_TextAdd(&text, "Options:\r\n");
    for (const GETOPT2_OPT* o = opts; o->kind; o++) {
        // Hidden records and records repeating an earlier letter or name are left out.
        if (_getopt2_is_option(o) && !(o->flags & GETOPT2_OPT_HIDDEN) && !_getopt2_repeats(opts, o)) {
            _getopt2_help_option(&text, o);
        }
    }
    return buffer;
}

void getopt2_PrintHelp(const GETOPT2_OPT* opts)
{
    std::array<char, 1024> buf;
    getopt2_BuildHelp(opts, buf.data(), (int)buf.size());
    printf("%s\r\n", buf.data());
}
