// The command-line framework: the command runner that picks a row of a
// command table from the typed words, and the option parser.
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
