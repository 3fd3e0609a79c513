// Number-range lists and the "Range" and "HEX/Prefix" element parsers.
#include "num_list.h"

#include <stddef.h>
#include <string.h>

#include "err_utl.h"
#include "mem_alloc.h"

static constexpr char kModule[] = "num_list";
static constexpr char kBlanks[] = " \t\r\n";

// The cast relies on node being the first member of NUM_RANGE.
static NUM_RANGE* _numlist_range(DLIST_NODE* node) { return reinterpret_cast<NUM_RANGE*>(node); }

static NUM_RANGE* _numlist_first(const NUM_LIST* list) { return _numlist_range(DLIST_First(list)); }

static NUM_RANGE* _numlist_next(const NUM_LIST* list, const NUM_RANGE* r)
{
    return _numlist_range(DLIST_Next(list, &r->node));
}

// True when the range starting at low follows right behind high. high + 1
// is never formed for the largest high, which nothing can follow.
static bool _numlist_follows(int64_t high, int64_t low) { return high != INT64_MAX && low == high + 1; }

void NumList_Init(NUM_LIST* list) { DLIST_Init(list); }

void NumList_Clear(NUM_LIST* list)
{
    // Removes the first range until DLIST_First yields none.
    while (NUM_RANGE* r = _numlist_first(list)) {
        NumList_Remove(list, r);
    }
}

int NumList_AddRange(NUM_LIST* list, uint64_t low, uint64_t high)
{
    NUM_RANGE* r = (NUM_RANGE*)MEM_Malloc(sizeof(NUM_RANGE), kModule, __LINE__);
    if (!r) {
        ERR_Set(ERR_NO_MEMORY, nullptr, kModule, "NumList_AddRange", 118);
        return ERR_NO_MEMORY;
    }
    // Bounds are stored signed, so the list's ordering and Contains compare them as int64_t.
    r->low = (int64_t)low;
    r->high = (int64_t)high;
    DLIST_AddTail(list, &r->node);
    return 0;
}

void NumList_Remove(NUM_LIST* list, NUM_RANGE* range)
{
    DLIST_Remove(list, &range->node);
    MEM_Free(range, kModule, __LINE__);
}

NUM_RANGE* NumList_Find(NUM_LIST* list, uint64_t low, uint64_t high)
{
    for (NUM_RANGE* r = _numlist_first(list); r; r = _numlist_next(list, r)) {
        if (r->low == (int64_t)low && r->high == (int64_t)high) {
            return r;
        }
    }
    return nullptr;
}

int NumList_DelRange(NUM_LIST* list, uint64_t low, uint64_t high)
{
    NUM_RANGE* r = NumList_Find(list, low, high);
    if (r) {
        NumList_Remove(list, r);
    }
    // Only an exact low/high match is removed; 0 is returned whether or not one was found.
    return 0;
}

int NumList_ParseList(NUM_LIST* list, const LSTR* text)
{
    if (!text || !text->data) {
        return 0;
    }
    // Text stops at the first NUL inside the given length.
    const char* nul = (const char*)memchr(text->data, '\0', text->len);
    LSTR rest = {text->data, nul ? (uint32_t)(nul - text->data) : text->len};
    int rc = 0;
    for (;;) {
        LSTR element, next;
        LSTR_Split(&rest, ',', &element, &next);
        uint32_t low, high;
        int r = NumList_ParseElement(&element, &low, &high);
        if (r == 0) {
            r = NumList_AddRange(list, low, high);
        }
        // A bad element does not stop parsing: "1-3,x,5" adds 1-3 and 5, and the failure from "x"
        // makes rc nonzero.
        rc |= r;
        // The loop ends once the split leaves no remainder after the last comma.
        if (!next.data) {
            return rc;
        }
        rest = next;
    }
}

int NumList_ParseStr(NUM_LIST* list, const char* text)
{
    // Null text parses as nothing and returns 0.
    LSTR s = {text, text ? (uint32_t)strlen(text) : 0};
    return NumList_ParseList(list, &s);
}

void NumList_MoveAll(NUM_LIST* dst, NUM_LIST* src) { DLIST_MoveAll(dst, src); }

// By low ascending; for equal lows the wider range first.
static int _numlist_cmp_range(const DLIST_NODE* a, const DLIST_NODE* b, void*)
{
    const NUM_RANGE* x = reinterpret_cast<const NUM_RANGE*>(a);
    const NUM_RANGE* y = reinterpret_cast<const NUM_RANGE*>(b);
    if (x->low != y->low) {
        return x->low < y->low ? -1 : 1;
    }
    if (x->high != y->high) {
        return x->high > y->high ? -1 : 1;
    }
    return 0;
}

void NumList_Sort(NUM_LIST* list) { DLIST_Sort(list, _numlist_cmp_range, nullptr); }

void NumList_Uniq(NUM_LIST* list)
{
    // For example, 1-10, 2-5 and 8-15 become 1-10 and 11-15: 2-5 is dropped, and 8-15 is trimmed
    // to start after 10.
    NumList_Sort(list);
    NUM_RANGE* c = _numlist_first(list);
    while (c) {
        NUM_RANGE* n = _numlist_next(list, c);
        // Sorting puts n->low at or above c->low, so n->high <= c->high means n lies wholly inside
        // c.
        while (n && n->high <= c->high) {
            NumList_Remove(list, n);
            n = _numlist_next(list, c);
        }
        if (!n) {
            return;
        }
        // n reaches above c here, so c->high + 1 cannot overflow.
        if (n->low <= c->high) {
            n->low = c->high + 1;
        }
        c = n;
    }
}

void NumList_Merge(NUM_LIST* list)
{
    NumList_Uniq(list);
    // After Uniq the ranges are disjoint and ascending, so only neighbours that touch remain to
    // join: 1-3 and 4-6 become 1-6, while 1-3 and 5-6 stay apart.
    for (NUM_RANGE* c = _numlist_first(list); c; c = _numlist_next(list, c)) {
        NUM_RANGE* n;
        while ((n = _numlist_next(list, c)) && _numlist_follows(c->high, n->low)) {
            c->high = n->high;
            NumList_Remove(list, n);
        }
    }
}

int NumList_Contains(const NUM_LIST* list, int32_t value)
{
    int64_t v = value;
    for (NUM_RANGE* r = _numlist_first(list); r; r = _numlist_next(list, r)) {
        if (r->low <= v && v <= r->high) {
            return 1;
        }
    }
    return 0;
}

static int _numlist_element_fail(int line)
{
    ERR_Set(ERR_ERROR, nullptr, kModule, "NumList_ParseElement", line);
    return ERR_ERROR;
}

int NumList_ParseElement(const LSTR* text, uint32_t* low, uint32_t* high)
{
    LSTR left, right;
    // "-" or "/" separates the bounds: "5" alone gives 5-5, and "3-1" is rejected below.
    LSTR_SplitByChars(text, "-/", &left, &right);
    LSTR_Trim(&left, kBlanks, &left);
    LSTR_Trim(&right, kBlanks, &right);
    // An element such as "-5" or a blank one has no lower bound and fails.
    if (left.len == 0) {
        return _numlist_element_fail(76);
    }
    if (LSTR_ToU32(&left, low) != 0) {
        return _numlist_element_fail(80);
    }
    if (right.len == 0) {
        *high = *low;
        return 0;
    }
    if (LSTR_ToU32(&right, high) != 0) {
        return _numlist_element_fail(89);
    }
    if (*high < *low) {
        return _numlist_element_fail(93);
    }
    return 0;
}

// Keeps the top len bits of a 64-bit value.
static uint64_t _numlist_mask_top(uint64_t value, uint64_t len)
{
    if (len >= 64) {
        return value;
    }
    // A length of 0 returns 0 directly, because shifting by 64 would be undefined. A length of 8
    // keeps only the top byte: 0x1234... becomes 0x1200....
    return len == 0 ? 0 : value & (~0ULL << (64 - len));
}

int NumList_ParseHexPrefix(const LSTR* text, uint64_t* value, uint8_t* len)
{
    LSTR v, l;
    LSTR_Split(text, '/', &v, &l);
    LSTR_Trim(&v, kBlanks, &v);
    LSTR_Trim(&l, kBlanks, &l);
    if (v.len == 0) {
        ERR_Set(ERR_ERROR, nullptr, kModule, "NumList_ParseHexPrefix", 44);
        return ERR_ERROR;
    }
    // A missing length means all 64 bits, and larger lengths are clamped to 64.
    uint64_t n = l.len ? LSTR_ToNum(&l, 10) : 64;
    if (n > 64) {
        n = 64;
    }
    *value = _numlist_mask_top(LSTR_ToNum(&v, 16), n);
    *len = (uint8_t)n;
    return 0;
}
