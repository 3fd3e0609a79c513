// Formatted printing. (Placeholder formatter: the C library's, until the
// project's own lands.)
#include "sprintf_utl.h"

#include <stdio.h>

int VORN_Vsnprintf(char* buffer, uint64_t size, const char* format, va_list args)
{
    if (size == 0) {
        return 0;
    }
    return vsnprintf(buffer, size, format, args);
}

int VORN_Snprintf(char* buffer, int size, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = VORN_Vsnprintf(buffer, size < 0 ? 0 : (uint64_t)size, format, ap);
    va_end(ap);
    return n;
}

void VORN_TextInit(VORN_TEXT* text, char* buffer, int size)
{
    text->buf = buffer;
    text->size = size < 0 ? 0 : size;
    text->len = 0;
    if (text->size > 0) {
        buffer[0] = '\0';
    }
}

int VORN_TextAddV(VORN_TEXT* text, const char* format, va_list args)
{
    int room = text->size - text->len;
    if (room <= 1) {
        return text->len;
    }
    int n = VORN_Vsnprintf(text->buf + text->len, (uint64_t)room, format, args);
    if (n > 0) {
        text->len += n < room ? n : room - 1;
    }
    return text->len;
}

int VORN_TextAdd(VORN_TEXT* text, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = VORN_TextAddV(text, format, ap);
    va_end(ap);
    return n;
}

bool VORN_IsNumStr(const char* text, int length)
{
    if (!text || length <= 0) {
        return false;
    }
    int i = text[0] == '-' ? 1 : 0;
    if (i == length) {
        return false;
    }
    for (; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}
