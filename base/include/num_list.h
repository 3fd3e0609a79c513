// Lists of inclusive numeric ranges built from text such as 1-5,8,10/20,
// with sorting, containment and normalising to disjoint ranges; also the
// element parsers of the "Range" and "HEX/Prefix" option value types.
#pragma once

#include <stdint.h>

#include "dlist_utl.h"
#include "lstr_utl.h"

// One range; bounds are inclusive and compared as signed 64-bit numbers.
// The node comes first, so DLIST_First/DLIST_Next walk a list's ranges.
struct NUM_RANGE {
    DLIST_NODE node;
    int64_t low;
    int64_t high;
};

typedef DLIST NUM_LIST;

void NumList_Init(NUM_LIST* list);
void NumList_Clear(NUM_LIST* list);
int NumList_AddRange(NUM_LIST* list, uint64_t low, uint64_t high);
void NumList_Remove(NUM_LIST* list, NUM_RANGE* range);
NUM_RANGE* NumList_Find(NUM_LIST* list, uint64_t low, uint64_t high);
int NumList_DelRange(NUM_LIST* list, uint64_t low, uint64_t high);
int NumList_ParseList(NUM_LIST* list, const LSTR* text);
int NumList_ParseStr(NUM_LIST* list, const char* text);
void NumList_MoveAll(NUM_LIST* dst, NUM_LIST* src);
void NumList_Sort(NUM_LIST* list);
void NumList_Uniq(NUM_LIST* list);
void NumList_Merge(NUM_LIST* list);
int NumList_Contains(const NUM_LIST* list, int32_t value);

int NumList_ParseElement(const LSTR* text, uint32_t* low, uint32_t* high);
int NumList_ParseHexPrefix(const LSTR* text, uint64_t* value, uint8_t* len);
