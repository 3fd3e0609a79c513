// Circular doubly linked list whose head is the ring's sentinel. Nodes are
// the caller's: a node record begins with a DLIST_NODE and the list never
// allocates or frees one. Ordered insertion, a stable sort, moving and
// searching; the number-range list is built on it.
#pragma once

#include <stdint.h>

struct DLIST;

struct DLIST_NODE {
    DLIST_NODE* prev;   // previous node, or the head
    DLIST_NODE* next;   // next node, or the head
    DLIST* owner;       // set on insertion, cleared on removal
};

// The head: the first node's prev and the last node's next point to the
// head itself, and so do both links of an empty list.
struct DLIST {
    DLIST_NODE* last;
    DLIST_NODE* first;
    uint32_t count;
};

// Sign of the order of a (the node being placed) against b (a list node).
typedef int (*DLIST_CMP_FUNC)(const DLIST_NODE* a, const DLIST_NODE* b, void* user);
// 0 when the node matches word.
typedef int (*DLIST_MATCH_FUNC)(const DLIST_NODE* node, void* word, void* user);

// The basics the other list operations and the list's users share.
void DLIST_Init(DLIST* list);
void DLIST_AddTail(DLIST* list, DLIST_NODE* node);
void DLIST_Remove(DLIST* list, DLIST_NODE* node);
DLIST_NODE* DLIST_First(const DLIST* list);                       // NULL when empty
DLIST_NODE* DLIST_Next(const DLIST* list, const DLIST_NODE* node);  // NULL after the last

uint32_t DLIST_InsertSorted(DLIST* list, DLIST_NODE* node, DLIST_CMP_FUNC cmp, void* user);
int DLIST_InsertUnique(DLIST* list, DLIST_NODE* node, DLIST_CMP_FUNC cmp, void* user);
void DLIST_MoveAll(DLIST* dst, DLIST* src);
void DLIST_Sort(DLIST* list, DLIST_CMP_FUNC cmp, void* user);
DLIST_NODE* DLIST_Find(const DLIST* list, DLIST_MATCH_FUNC match, void* word, void* user);
