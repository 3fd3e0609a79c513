// IPv4 socket wrappers for the relay, with one convention for addresses
// and ports and a small set of results (-11 try again, -31 peer closed);
// also the IPv4 text test and the host-name resolver of the parsers.
#pragma once

#include <stdint.h>

// Address text
bool Socket_IsIPv4Str(const char* text);
bool Socket_IsIPv4StrN(const char* text, int length);
uint32_t Socket_InetAddr(const char* text);
uint32_t Socket_Ipv4StrToIph(const char* text);
uint32_t Socket_Ipv4StrToIp(const char* text);
uint32_t Socket_NameToIp(const char* name);
uint32_t Socket_NameToIph(const char* name);
