// IPv4 text helpers of the access-list tools: address/prefix and
// address/mask parsing, lists of them, and addresses, prefixes and IPv4
// headers as text. Beside them sits what both access-list tools share:
// their match options and the checks on them, reading the list's value,
// and the line that shows one rule.
#pragma once

#include <netinet/ip.h>
#include <stdint.h>

#include "getopt2_utl.h"
#include "lstr_utl.h"
#include "tool_frame.h"

// An address with its mask, both host order (first octet most significant).
struct IP_ADDR_MASK {
    uint32_t addr;
    uint32_t mask;
};

// address[/length] to the masked address and the mask of its length (all
// ones for 32, 0 for 0). 0, or -13 with out unchanged.
int IP_ParsePrefixMask(const char* text, IP_ADDR_MASK* out);
// address/mask, both dotted; the mask need not be a prefix mask. Text that
// is not an address converts to all ones, as inet_addr gives it. 0, or -13
// with out unchanged when a trimmed part is longer than 15 characters.
int IP_ParseAddrMask(const char* text, IP_ADDR_MASK* out);
// The items of a list separated by sep, at most max of them; empty items
// are skipped. IP_ParseAddrList stores each item's address (items read as
// address[/length]; 0 for one that does not parse), IP_ParseAddrMaskList
// each item's address/mask pair (zero for one that does not parse). Each
// item is cut off in place while it is read; the text is left as it was.
// Both return the number stored.
int IP_ParseAddrList(char* text, char sep, int max, uint32_t* out);
int IP_ParseAddrMaskList(char* text, char sep, int max, IP_ADDR_MASK* out);

// An address as it lies in a packet (first octet in the low byte) as
// "%u.%u.%u.%u" into buffer (16 bytes at least); returns buffer.
char* IP_Ip2Str(uint32_t ip, char* buffer);
// "a.b.c.d/len" of a host-order prefix, len counting the mask's leading
// ones. -1 when the text does not fit in size bytes, else a non-negative
// number.
int IP_Prefix2Str(const IP_ADDR_MASK* prefix, int size, char* buffer);
// An IPv4 header's fields as JSON members; returns buffer.
char* IP_Head2Json(const iphdr* head, char* buffer, int size);
// An IPv4 header (its header length of bytes) as lower-case hexadecimal
// ending in a NUL, into buffer (121 bytes hold the longest); returns buffer.
char* IP_Head2Hex(const iphdr* head, char* buffer);

// ---- Shared by the access-list tools ----

// The match options of "add" and "set" as their records write them; a
// variable whose option is absent stays zero.
struct ACL_MATCH {
    uint32_t protocol;     // 0: every protocol
    IP_PREFIX sip;         // length 0: every address
    IP_PREFIX dip;
    GETOPT2_RANGE sport;   // 0-0: every port
    GETOPT2_RANGE dport;
};

// The host-order mask of a prefix length: all ones for 32, 0 for 0.
uint32_t ACL_PrefixMask(uint32_t len);

// Parses the options of "add" (rule_id NULL) or "set": the instance (help
// "instance instance"), "rule_id" when asked for, "action" with the
// command's help text, then "protocol", "sip", "dip", "sport" and "dport".
// Prints the usage when they do not parse. Then refuses an action,
// protocol or port a rule cannot hold (cut to its low bits it would change
// what the rule does: protocol 256 would become "any"), saying why on
// standard error. 0, or -1 after either failure.
int ACL_ParseRule(int argc, char** argv, const char** instance, uint32_t* rule_id, uint32_t* action,
                  const char* action_help, ACL_MATCH* match);

// Reads the list's value (key 0) to show or change it, as TOOL_ReadSingle
// reads a record: an entry not written yet is an empty list (value zeroed,
// 0). Any other failure prints "Can't get acl table\n" on standard error
// and is returned; the caller must then write nothing.
int ACL_ReadTable(int fd, const TOOL_MAP& map, void* value);

// One port range of a rule's line.
struct ACL_PORTS {
    bool shown;
    uint16_t low;
    uint16_t high;
};

// What a rule's line shows.
struct ACL_RULE_TEXT {
    uint32_t id;
    bool drop;
    uint8_t protocol;   // shown when not 0
    IP_ADDR_MASK sip;   // shown when the mask is not 0
    IP_ADDR_MASK dip;
    ACL_PORTS sport;
    ACL_PORTS dport;
};

// Prints "rule_id:%u, action:%s" and the rule's shown parts, then a line
// feed, on standard output.
void ACL_PrintRule(const ACL_RULE_TEXT* rule);
