// Text helpers: decimal and hexadecimal numbers.
#include "txt_utl.h"

#include <stdlib.h>
#include <string.h>

#include "err_utl.h"
#include "sprintf_utl.h"

static constexpr char kModule[] = "txt_utl";

int TXT_Atoui(const char* text, uint32_t* out)
{
    if (!text || !*text) {
        ERR_Set(ERR_BAD_PTR, nullptr, kModule, "TXT_Atoui", __LINE__);
        return ERR_BAD_PTR;
    }
    if (!VORN_IsNumStr(text, (int)strlen(text))) {
        return ERR_NOT_SUPPORT;
    }
    *out = (uint32_t)strtoul(text, nullptr, 10);
    return 0;
}

uint32_t TXT_AtouiOrZero(const char* text)
{
    uint32_t v = 0;
    return TXT_Atoui(text, &v) == 0 ? v : 0;
}

int TXT_AtouiWithCheck(const char* text, uint32_t* out)
{
    if (text && strnlen(text, 11) > 10) {
        ERR_Set(ERR_OUT_OF_RANGE, nullptr, kModule, "TXT_AtouiWithCheck", __LINE__);
        return ERR_OUT_OF_RANGE;
    }
    return TXT_Atoui(text, out);
}

int TXT_Atoll(const char* text, int64_t* out)
{
    if (!text || !*text) {
        ERR_Set(ERR_BAD_PTR, nullptr, kModule, "TXT_Atoll", __LINE__);
        return ERR_BAD_PTR;
    }
    if (!VORN_IsNumStr(text, (int)strlen(text))) {
        ERR_Set(ERR_ERROR, nullptr, kModule, "TXT_Atoll", __LINE__);
        return ERR_ERROR;
    }
    *out = strtoll(text, nullptr, 10);
    return 0;
}

int TXT_XAtoui(const char* text, uint32_t* out)
{
    if (!text || !*text) {
        ERR_Set(ERR_BAD_PTR, nullptr, kModule, "TXT_XAtoui", __LINE__);
        return ERR_BAD_PTR;
    }
    *out = (uint32_t)strtoul(text, nullptr, 16);
    return 0;
}

long TXT_Strtol(const char* text, int base) { return strtol(text, nullptr, base); }
