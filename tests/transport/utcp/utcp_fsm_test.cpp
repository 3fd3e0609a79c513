// The state machine's classification of a segment by its flags byte: URG,
// ECE and CWR change no event (urgent data is delivered in line, RFC 6093;
// ECN is not negotiated and its bits are ignored, RFC 3168 6.1.1), a RST
// is a RST whatever else is set, and every other combination outside the
// table is NONE.
#include "utcp_fsm.h"

#include <gtest/gtest.h>

TEST(UtcpFsm, FlagsByteMapsToEvents)
{
    _utcp_fsm_init();
    struct Case {
        uint8_t flags;
        uint32_t event;
    };
    const Case kCases[] = {
        {0x02, UTCP_EV_SYN},    {0xC2, UTCP_EV_SYN},    // an ECN-setup SYN
        {0x12, UTCP_EV_SYNACK}, {0x52, UTCP_EV_SYNACK}, // an ECN-setup SYN-ACK
        {0x10, UTCP_EV_ACK},    {0x18, UTCP_EV_ACK},    {0x38, UTCP_EV_ACK},   {0x50, UTCP_EV_ACK},
        {0x90, UTCP_EV_ACK},    {0xF8, UTCP_EV_ACK},    {0x11, UTCP_EV_FIN},   {0x19, UTCP_EV_FIN},
        {0x39, UTCP_EV_FIN},    {0x01, UTCP_EV_FIN},    {0x14, UTCP_EV_RST},   {0x04, UTCP_EV_RST},
        {0x24, UTCP_EV_RST},    {0x09, UTCP_EV_NONE},   {0x03, UTCP_EV_NONE},  {0x00, UTCP_EV_NONE},
        {0x20, UTCP_EV_NONE},   {0x1A, UTCP_EV_NONE},   {0x06, UTCP_EV_RST},   {0x1C, UTCP_EV_RST},
        {0x05, UTCP_EV_RST},    {0x16, UTCP_EV_RST},    {0xFF, UTCP_EV_RST},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(g_utcp_flags_event[c.flags], c.event) << std::hex << (int)c.flags;
    }
}
