// The command-line framework: the command runner that picks a row of a
// command table from the typed words, and the option parser that fills a
// handler's option and parameter records from the words after it.
#pragma once

#include <stdint.h>

typedef int (*GETOPT2_HANDLER)(int argc, char** argv, void* user);

// One row of a command table; a table ends with a row whose words are NULL.
struct GETOPT2_CMD {
    const char* words;      // command words separated by blanks
    GETOPT2_HANDLER handler;
    const char* help;       // may be NULL
};

#define GETOPT2_MAX_CANDIDATES 128
#define GETOPT2_MAX_ROW_WORDS 32

// One candidate row of a dispatch.
struct GETOPT2_CANDIDATE {
    const GETOPT2_CMD* row;
    int word_count;
    bool complete;
};

enum { GETOPT2_RUN_FIRST = 1 };

int getopt2_RunCmd(const GETOPT2_CMD* table, int argc, char** argv, void* user);
int getopt2_RunSubCmd(const GETOPT2_CMD* table, int count, char** words, void* user);
int getopt2_Dispatch(const GETOPT2_CMD* table, int count, char** words, int flags, void* user);
void getopt2_print_cmds(const GETOPT2_CANDIDATE* candidates, int count);

// ---- Options and parameters -------------------------------------------

// One option or parameter record of a handler's array; the array ends with
// a record of kind 0. Kinds: 'O' required option, 'o' optional option,
// 'P' required positional parameter, 'p' optional positional parameter.
struct GETOPT2_OPT {
    uint8_t kind;
    uint8_t letter;       // short option letter, 0 for none
    const char* name;     // long option name without dashes, or the parameter's name
    uint32_t type;        // 0 for a switch, else a GETOPT2_VTYPE code
    void* value;          // the caller's variable the type's parser writes
    const char* help;     // may be NULL
    uint32_t flags;       // GETOPT2_OPT_HIDDEN, GETOPT2_OPT_SEEN, GETOPT2_OPT_BITS(n)
};

enum : uint32_t {
    GETOPT2_OPT_HIDDEN = 1u << 0,   // left out of the usage text
    GETOPT2_OPT_SEEN = 1u << 16,    // set by the parser when the record was given
};

// The width in bits of the field a U32 or HEX value is stored in, kept in
// the flags: a number that does not fit is refused like text that does not
// parse (-13), never cut to its low bits. 0 leaves the type's own width
// (32 bits for U32, where a leading '-' wraps; 64 for HEX).
constexpr uint32_t GETOPT2_OPT_BITS(uint32_t bits) { return (bits & 0x7f) << 8; }
constexpr uint32_t GETOPT2_OptBits(uint32_t flags) { return (flags >> 8) & 0x7f; }

// Value type codes and the layout each parser writes through `value`.
enum : uint32_t {
    GETOPT2_V_STRING = 's',          // const char*: the typed text itself
    GETOPT2_V_U32 = 'u',             // uint32_t
    GETOPT2_V_BOOL = 'b',            // uint8_t: 1/0, true/false, yes/no in any case
    GETOPT2_V_RANGE = 'r',           // GETOPT2_RANGE
    GETOPT2_V_MAC = 'm',             // uint8_t[6]
    GETOPT2_V_IPV4 = '4',            // uint32_t, host order
    GETOPT2_V_IPV6 = '6',            // uint8_t[16], network order
    GETOPT2_V_IP_PREFIX = 0x100,     // IP_PREFIX
    GETOPT2_V_IP_PORT = 0x101,       // IP_PORT
    GETOPT2_V_IP_PROTOCOL = 0x102,   // uint32_t
    GETOPT2_V_HEX = 0x103,           // uint64_t: hex digits, an optional 0x first
    GETOPT2_V_HEX_PREFIX = 0x104,    // GETOPT2_HEX_PREFIX
};

struct GETOPT2_RANGE {
    uint32_t low;
    uint32_t high;
};

struct GETOPT2_HEX_PREFIX {
    uint64_t value;   // masked to the prefix
    uint8_t len;
};

typedef int (*GETOPT2_PARSE_FUNC)(GETOPT2_OPT* opt, const char* text);

// One row of the value-type table.
struct GETOPT2_VTYPE {
    uint32_t code;
    const char* name;
    GETOPT2_PARSE_FUNC parse;
};

// A handler's first call: parses argv[1..] (argv[0] is its command word).
int getopt2_ParseCmdParam(int argc, char** argv, GETOPT2_OPT* opts);
// 0, or the first failure: -20, -13, -38 or -21; the message, if any, is in
// the error record. '=' of a long option is overwritten in place.
int getopt2_ParseParam(int count, char** words, GETOPT2_OPT* opts);
// Parse words[0], a long option or a group of short options, with count
// words from it on; return how many following words were used as values.
int getopt2_parse_long_opt(GETOPT2_OPT* opts, int count, char** words);
int getopt2_parse_short_opts(GETOPT2_OPT* opts, int count, char** words);
// Runs the parser of opt's type over text; -7 for a type the table lacks.
int getopt2_ParseValue(GETOPT2_OPT* opt, const char* text);

// The seen bit (non-zero) of the first record with that letter, or failing
// that with that long name; 0 when none fits.
uint32_t getopt2_IsOptSet(const GETOPT2_OPT* opts, uint8_t letter, const char* name);
GETOPT2_OPT* getopt2_find_missing(GETOPT2_OPT* opts);

char* getopt2_BuildHelp(const GETOPT2_OPT* opts, char* buffer, int size);
void getopt2_PrintHelp(const GETOPT2_OPT* opts);
