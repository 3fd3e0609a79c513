// Drives the flow rule's action parser and listing with fuzzed input:
// the input as an "action" text (a rule it stores must be listed, when the
// listing is not cut, as a text that stores the same rule again), and the
// input as raw rule bytes, whose listing must stay inside its 4096-byte
// text.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <string>

#include "flow_match_action.h"
#include "sprintf_utl.h"

namespace {

constexpr int kTextSize = 4096;

// The listed actions, without " --action '" and the closing quote.
std::string _list(const FLOWMATCH_RULE& rule, bool* cut)
{
    std::array<char, kTextSize> buf;
    VORN_TEXT text;
    VORN_TextInit(&text, buf.data(), kTextSize);
    FLOWMATCH_AddActions(&text, &rule);
    if (text.len >= kTextSize || strlen(buf.data()) != (size_t)text.len) {
        abort();
    }
    *cut = text.len == kTextSize - 1;
    std::string s(buf.data(), (size_t)text.len);
    return *cut ? s : s.substr(11, s.size() - 12);
}

// Interface indexes from 2^31 on are listed as negative numbers, which the
// option parser reads as options: those rules are not listed back exactly.
bool _lists_back(const FLOWMATCH_RULE& rule)
{
    for (uint32_t i = 0; i < rule.count; i++) {
        const FLOWMATCH_ACTION& a = rule.action[i];
        if ((a.word >> 1) == FLOWMATCH_ACT_REDIRECT && a.param.value >= 0x80000000u) {
            return false;
        }
    }
    return true;
}

void _check_text(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    FLOWMATCH_RULE rule = {};
    if (FLOWMATCH_ParseActions(text.data(), &rule) != 0) {
        return;   // refused: nothing would be written
    }
    if (rule.count > FLOWMATCH_MAX_ACTIONS) {
        abort();
    }
    for (uint32_t i = rule.count; i < FLOWMATCH_MAX_ACTIONS; i++) {
        static const FLOWMATCH_ACTION kEmpty = {};
        if (memcmp(&rule.action[i], &kEmpty, sizeof(kEmpty)) != 0) {
            abort();
        }
    }
    bool cut = false;
    std::string listed = _list(rule, &cut);
    if (cut || !_lists_back(rule)) {
        return;
    }
    FLOWMATCH_RULE again = {};
    if (FLOWMATCH_ParseActions(listed.data(), &again) != 0 || memcmp(&rule, &again, sizeof(rule)) != 0) {
        abort();
    }
}

void _check_raw(const uint8_t* data, size_t size)
{
    FLOWMATCH_RULE rule = {};
    memcpy(&rule, data, size < sizeof(rule) ? size : sizeof(rule));
    bool cut = false;
    _list(rule, &cut);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Usage texts and candidate listings go to standard output.
    if (!freopen("/dev/null", "w", stdout)) {
        return 0;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    _check_text(data, size);
    _check_raw(data, size);
    return 0;
}
