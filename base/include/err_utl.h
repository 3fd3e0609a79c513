// One convention for failures: a function that fails returns a negative
// ERR_CODE and records where and why in its thread's ERR_RECORD; whoever
// decides to report it prints the record later with ERR_Print.
#pragma once

#include <stdint.h>

typedef int32_t ERR_CODE;

enum {
    ERR_OK = 0,
    ERR_ERROR = -1,
    ERR_NO_SUCH = -2,
    ERR_ALREADY_EXIST = -3,
    ERR_BAD_PTR = -4,
    ERR_CAN_NOT_OPEN = -5,
    ERR_WRONG_FILE = -6,
    ERR_NOT_SUPPORT = -7,
    ERR_OUT_OF_RANGE = -8,
    ERR_TIME_OUT = -9,
    ERR_NO_MEMORY = -10,
    ERR_NULL_PARAM = -11,
    ERR_NO_RESOURCE = -12,
    ERR_BAD_PARAMS = -13,
    ERR_NO_PERMIT = -14,
    ERR_FULL = -15,
    ERR_EMPTY = -16,
    ERR_PAUSE = -17,
    ERR_STOP = -18,
    ERR_CONTINUE = -19,
    ERR_NOT_FOUND = -20,
    ERR_NOT_COMPLETE = -21,
    ERR_CAN_NOT_CONNECT = -22,
    ERR_CONFLICT = -23,
    ERR_TOO_LONG = -24,
    ERR_TOO_SMALL = -25,
    ERR_BAD_REQUEST = -26,
    ERR_TRY_AGAIN = -27,
    ERR_CAN_NOT_WRITE = -28,
    ERR_NOT_READY = -29,
    ERR_ALREADY_PROCESSED = -30,
    ERR_PEER_CLOSED = -31,
    ERR_NOT_MATCHED = -32,
    ERR_VERIFY_FAILED = -33,
    ERR_NOT_INIT = -34,
    ERR_REF_NOT_ZERO = -35,
    ERR_BUSY = -36,
    ERR_PARSE_FAILED = -37,
    ERR_REACH_MAX = -38,
    ERR_STOLEN = -39,
    ERR_QUIT_APP = -40,
    ERR_FORCE_QUIT_APP = -41,
};

#define ERR_INFO_SIZE 256

// The calling thread's last recorded failure.
struct ERR_RECORD {
    const char* file;       // reporting source file, not copied; NULL when none
    const char* function;   // reporting function, not copied; never printed
    char info[ERR_INFO_SIZE];
    int32_t line;           // 0 when nothing was recorded
    int32_t code;
    uint8_t flags;          // bit 0: print whenever a non-zero code is set
};

typedef int (*ERR_PRINT_FUNC)(const char* format, ...);

void ERR_Set(int code, const char* info, const char* file, const char* function, int line);
void ERR_SetPrintFlag(int on);
void ERR_Clear();

const char* ERR_GetFile();
int ERR_GetLine();
int ERR_GetCode();
const char* ERR_GetInfo();
const char* ERR_CodeToStr(int code);

void ERR_Print();
void ERR_PrintInfo();
void ERR_PrintBy(ERR_PRINT_FUNC print);
char* ERR_Format(char* buffer, int size);
