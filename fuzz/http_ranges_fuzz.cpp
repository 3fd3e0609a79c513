// The Range field parser over an arbitrary field value. A parsed record
// has one pair per comma-separated range, is kept for the next call, and
// each bound is exactly the number its text spells (or "not given" for an
// empty text): nothing wraps.
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "http_head_parse.h"

using std::string_view;

// The bound's text without leading zeros, and without blanks when it is a
// first bound (a last bound with a blank is no bound at all).
static std::string Spelled(string_view s, bool trim)
{
    if (trim) {
        size_t b = s.find_first_not_of(" \t");
        size_t e = s.find_last_not_of(" \t");
        s = b == string_view::npos ? string_view() : s.substr(b, e - b + 1);
    }
    size_t nz = s.find_first_not_of('0');
    return std::string(nz == string_view::npos ? (s.empty() ? "" : "0") : s.substr(nz));
}

static bool Matches(string_view text, uint32_t bound, bool trim)
{
    std::string spelled = Spelled(text, trim);
    return bound == HTTP_RANGE_NONE ? spelled.empty() : spelled == std::to_string(bound);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string value(data, data + size);
    value.erase(std::find(value.begin(), value.end(), '\0'), value.end());
    HTTP_HEAD* head = HTTP_CreateHead();
    if (!head) {
        return 0;
    }
    HTTP_RANGES* r = HTTP_SetHeadField(head, "Range", value.c_str()) == 0 ? HTTP_GetRanges(head) : nullptr;
    if (r) {
        size_t eq = value.find('=');
        if (eq == std::string::npos || HTTP_GetRanges(head) != r) {
            abort();
        }
        string_view rest = string_view(value).substr(eq + 1);
        for (uint64_t i = 0; i < r->count; i++) {
            size_t comma = rest.find(',');
            string_view range = rest.substr(0, comma);
            size_t dash = range.find('-');
            if (dash == string_view::npos || !Matches(range.substr(0, dash), r->ranges[i].first, true) ||
                !Matches(range.substr(dash + 1), r->ranges[i].last, false) ||
                (comma == string_view::npos) != (i + 1 == r->count)) {
                abort();
            }
            rest = comma == string_view::npos ? string_view() : rest.substr(comma + 1);
        }
    }
    HTTP_DestroyHead(head);
    return 0;
}
