// Command runner.
#include "getopt2_utl.h"

#include <array>
#include <stdio.h>
#include <string.h>

#include "sprintf_utl.h"
#include "txt_utl.h"

namespace {

constexpr char kBlank[] = " ";

// A row's words, split from a 512-byte copy of its text.
struct RowWords {
    std::array<char, 512> copy;
    std::array<char*, GETOPT2_MAX_ROW_WORDS> word;
    int count;

    explicit RowWords(const char* text)
    {
        TXT_Strlcpy(copy.data(), text, copy.size());
        count = TXT_Split(copy.data(), kBlank, word.data(), GETOPT2_MAX_ROW_WORDS);
    }
};

struct CandidateList {
    std::array<GETOPT2_CANDIDATE, GETOPT2_MAX_CANDIDATES> item;
    std::array<bool, GETOPT2_MAX_CANDIDATES> exact;
    int count = 0;

    bool full() const { return count == GETOPT2_MAX_CANDIDATES; }
    void add(const GETOPT2_CMD* row, int words, bool complete, bool is_exact)
    {
        item[count] = {row, words, complete};
        exact[count] = is_exact;
        count++;
    }
};

// Does the row fit the first k typed words? Each typed word must be a
// prefix of the row's word at the same position.
bool _getopt2_row_fits(const RowWords& row, int k, char** typed, bool* exact)
{
    int m = row.count < k ? row.count : k;
    *exact = true;
    for (int i = 0; i < m; i++) {
        size_t n = strlen(typed[i]);
        if (strncmp(typed[i], row.word[i], n) != 0) {
            return false;
        }
        if (row.word[i][n] != '\0') {
            *exact = false;
        }
    }
    return true;
}

void _getopt2_collect(const GETOPT2_CMD* table, int k, char** typed, CandidateList* list)
{
    for (const GETOPT2_CMD* row = table; row->words && !list->full(); row++) {
        RowWords w(row->words);
        bool exact = false;
        if (w.count > 0 && _getopt2_row_fits(w, k, typed, &exact)) {
            list->add(row, w.count, w.count <= k, exact);
        }
    }
}

void _getopt2_collect_all(const GETOPT2_CMD* table, CandidateList* list)
{
    for (const GETOPT2_CMD* row = table; row->words && !list->full(); row++) {
        list->add(row, RowWords(row->words).count, false, false);
    }
}

// Keeps only the exact candidates when there is at least one.
void _getopt2_keep_exact(CandidateList* list)
{
    int kept = 0;
    for (int i = 0; i < list->count; i++) {
        kept += list->exact[i];
    }
    if (kept == 0) {
        return;
    }
    int out = 0;
    for (int i = 0; i < list->count; i++) {
        if (list->exact[i]) {
            list->item[out] = list->item[i];
            list->exact[out] = true;
            out++;
        }
    }
    list->count = out;
}

// Calls a row's handler with the typed words from the one that stands for
// the row's last command word on. The handler never sees a word beyond the
// typed ones: a row that needs more words than were typed is listed.
int _getopt2_run(const GETOPT2_CANDIDATE& c, int n, char** typed, void* user)
{
    int d = TXT_CountWords(c.row->words, kBlank);
    if (d == 0 || d > n) {
        getopt2_print_cmds(&c, 1);
        return -1;
    }
    return c.row->handler(n + 1 - d, typed + d - 1, user);
}

}  // namespace

void getopt2_print_cmds(const GETOPT2_CANDIDATE* candidates, int count)
{
    std::array<char, 4096> buf;
    VORN_TEXT text;
    VORN_TextInit(&text, buf.data(), (int)buf.size());
    VORN_TextAdd(&text, "Commands:\r\n");
    for (int i = 0; i < count; i++) {
        const GETOPT2_CMD* row = candidates[i].row;
        VORN_TextAdd(&text, " %-32s    ", row->words);
        VORN_TextAdd(&text, "- %s\r\n", row->help ? row->help : "");
    }
    printf("%s", buf.data());
}

int getopt2_Dispatch(const GETOPT2_CMD* table, int count, char** words, int flags, void* user)
{
    CandidateList list;
    if (count < 0 || !table) {
        getopt2_print_cmds(nullptr, 0);
        return -1;
    }
    for (int k = count; k >= 1 && list.count == 0; k--) {
        _getopt2_collect(table, k, words, &list);
    }
    if (list.count == 0) {
        _getopt2_collect_all(table, &list);
    }
    _getopt2_keep_exact(&list);

    if (list.count == 1 && list.item[0].complete) {
        return _getopt2_run(list.item[0], count, words, user);
    }
    if ((flags & GETOPT2_RUN_FIRST) && list.count > 0) {
        return _getopt2_run(list.item[0], count, words, user);
    }
    getopt2_print_cmds(list.item.data(), list.count);
    return -1;
}

int getopt2_RunSubCmd(const GETOPT2_CMD* table, int count, char** words, void* user)
{
    return getopt2_Dispatch(table, count, words, 0, user);
}

int getopt2_RunCmd(const GETOPT2_CMD* table, int argc, char** argv, void* user)
{
    return getopt2_Dispatch(table, argc - 1, argv + 1, 0, user);
}
