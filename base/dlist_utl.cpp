// Circular doubly linked list over caller-owned nodes.
#include "dlist_utl.h"

#include <stddef.h>

// The head stands in the ring as a node: its address is the link value
// that marks both ends. It is only ever compared, never read as a node;
// links of the head are its `first` and `last` fields.
static DLIST_NODE* _dlist_head(const DLIST* list)
{
    return reinterpret_cast<DLIST_NODE*>(const_cast<DLIST*>(list));
}

static DLIST_NODE* _dlist_next_of(const DLIST* list, const DLIST_NODE* at)
{
    return at == _dlist_head(list) ? list->first : at->next;
}

static DLIST_NODE* _dlist_prev_of(const DLIST* list, const DLIST_NODE* at)
{
    return at == _dlist_head(list) ? list->last : at->prev;
}

static void _dlist_set_next(DLIST* list, DLIST_NODE* at, DLIST_NODE* next)
{
    if (at == _dlist_head(list)) {
        list->first = next;
    } else {
        at->next = next;
    }
}

static void _dlist_set_prev(DLIST* list, DLIST_NODE* at, DLIST_NODE* prev)
{
    if (at == _dlist_head(list)) {
        list->last = prev;
    } else {
        at->prev = prev;
    }
}

// Links node in front of pos; pos may be the head (append at the end).
static void _dlist_link_before(DLIST* list, DLIST_NODE* pos, DLIST_NODE* node)
{
    DLIST_NODE* prev = _dlist_prev_of(list, pos);
    node->prev = prev;
    node->next = pos;
    node->owner = list;
    _dlist_set_next(list, prev, node);
    _dlist_set_prev(list, pos, node);
    list->count++;
}

void DLIST_Init(DLIST* list)
{
    list->first = list->last = _dlist_head(list);
    list->count = 0;
}

void DLIST_AddTail(DLIST* list, DLIST_NODE* node) { _dlist_link_before(list, _dlist_head(list), node); }

void DLIST_Remove(DLIST* list, DLIST_NODE* node)
{
    _dlist_set_next(list, node->prev, node->next);
    _dlist_set_prev(list, node->next, node->prev);
    node->prev = node->next = nullptr;
    node->owner = nullptr;
    list->count--;
}

DLIST_NODE* DLIST_First(const DLIST* list) { return list->count ? list->first : nullptr; }

DLIST_NODE* DLIST_Next(const DLIST* list, const DLIST_NODE* node)
{
    DLIST_NODE* next = _dlist_next_of(list, node);
    return next == _dlist_head(list) ? nullptr : next;
}

// The first node for which cmp(node, list node) is at most `limit`; the
// head when there is none.
static DLIST_NODE* _dlist_find_pos(DLIST* list, const DLIST_NODE* node, DLIST_CMP_FUNC cmp,
                                   void* user, int limit)
{
    DLIST_NODE* p = list->first;
    while (p != _dlist_head(list) && cmp(node, p, user) > limit) {
        p = p->next;
    }
    return p;
}

uint32_t DLIST_InsertSorted(DLIST* list, DLIST_NODE* node, DLIST_CMP_FUNC cmp, void* user)
{
    _dlist_link_before(list, _dlist_find_pos(list, node, cmp, user, 0), node);
    return list->count;
}

int DLIST_InsertUnique(DLIST* list, DLIST_NODE* node, DLIST_CMP_FUNC cmp, void* user)
{
    DLIST_NODE* p = list->first;
    for (; p != _dlist_head(list); p = p->next) {
        int r = cmp(node, p, user);
        if (r == 0) {
            return -1;
        }
        if (r < 0) {
            break;
        }
    }
    _dlist_link_before(list, p, node);
    return 0;
}

void DLIST_MoveAll(DLIST* dst, DLIST* src)
{
    if (src->count == 0) {
        return;
    }
    for (DLIST_NODE* p = src->first; p != _dlist_head(src); p = p->next) {
        p->owner = dst;
    }
    DLIST_NODE* tail = dst->last;
    src->first->prev = tail;
    _dlist_set_next(dst, tail, src->first);
    src->last->next = _dlist_head(dst);
    dst->last = src->last;
    dst->count += src->count;
    DLIST_Init(src);
}

void DLIST_Sort(DLIST* list, DLIST_CMP_FUNC cmp, void* user)
{
    DLIST pending;
    DLIST_Init(&pending);
    DLIST_MoveAll(&pending, list);
    while (pending.count) {
        DLIST_NODE* node = pending.first;
        DLIST_Remove(&pending, node);
        // Before the first node that orders strictly after it, so that equal
        // nodes keep their order.
        _dlist_link_before(list, _dlist_find_pos(list, node, cmp, user, -1), node);
    }
}

DLIST_NODE* DLIST_Find(const DLIST* list, DLIST_MATCH_FUNC match, void* word, void* user)
{
    for (DLIST_NODE* p = list->first; p != _dlist_head(list); p = p->next) {
        if (match(p, word, user) == 0) {
            return p;
        }
    }
    return nullptr;
}
