// Sparse id set as a four-level tree of 256-way nodes.
#include "large_bitmap.h"

#include <string.h>

static constexpr char kModule[] = "large_bitmap";

// Levels 1 to 3 are inner nodes of 256 children, and level 4 holds 256 bits. Id 0x01020304 goes to
// child 1 of the root, then child 2, then child 3, then leaf bit 4.
static constexpr int kLeafLevel = 4;

// Bits of the id below a node of the level (levels 1 to 3): 24, 16, 8.
static constexpr int _lb_shift(int level) { return 32 - 8 * level; }
static constexpr uint32_t _lb_low_mask(int level) { return (1u << _lb_shift(level)) - 1; }
// The child of an inner node of the level on id's path.
static constexpr uint32_t _lb_child_index(uint32_t id, int level) { return (id >> _lb_shift(level)) & 0xFF; }

// Each 256-bit set is eight 32-bit words: bit i is bit i & 31 of word i >> 5.
static bool _lb_bit(const uint32_t* words, uint32_t i) { return (words[i >> 5] >> (i & 31)) & 1; }
static void _lb_set_bit(uint32_t* words, uint32_t i) { words[i >> 5] |= 1u << (i & 31); }
static void _lb_clear_bit(uint32_t* words, uint32_t i) { words[i >> 5] &= ~(1u << (i & 31)); }

static bool _lb_words_are(const uint32_t* words, uint32_t value)
{
    for (int i = 0; i < 8; i++) {
        if (words[i] != value) {
            return false;
        }
    }
    return true;
}

// An inner node's full set has one bit per child marked full by a take, so the node counts as full
// only when all 256 of those bits are set.
static bool _lb_is_full(void* node, int level)
{
    if (level == kLeafLevel) {
        return _lb_words_are(static_cast<LARGE_BITMAP_LEAF*>(node)->bits, 0xFFFFFFFFu);
    }
    return _lb_words_are(static_cast<LARGE_BITMAP_NODE*>(node)->full, 0xFFFFFFFFu);
}

static bool _lb_no_children(const LARGE_BITMAP_NODE* n)
{
    for (void* child : n->children) {
        if (child) {
            return false;
        }
    }
    return true;
}

static void* _lb_new_node(LARGE_BITMAP* root, int level)
{
    // The node is zeroed and its first byte set to the level.
    size_t size = level == kLeafLevel ? sizeof(LARGE_BITMAP_LEAF) : sizeof(LARGE_BITMAP_NODE);
    void* p = MEM_OPS_Alloc(root->ops, size, kModule, __LINE__);
    if (p) {
        memset(p, 0, size);
        *static_cast<uint8_t*>(p) = (uint8_t)level;
    }
    return p;
}

static void _lb_free_node(LARGE_BITMAP* root, void* node) { MEM_OPS_Free(root->ops, node, kModule, __LINE__); }

static void _lb_free_children(LARGE_BITMAP* root, LARGE_BITMAP_NODE* n)
{
    for (void*& child : n->children) {
        if (!child) {
            continue;
        }
        // Children of a level-3 node are leaves, which hold no pointers, so the recursion stops
        // there.
        if (n->level < 3) {
            _lb_free_children(root, static_cast<LARGE_BITMAP_NODE*>(child));
        }
        _lb_free_node(root, child);
        // The slot is nulled so the node stays usable after LARGE_BITMAP_Clear.
        child = nullptr;
    }
}

// First bit index in [s, e] (0..255) whose value is want; -1 when none.
static int _lb_leaf_scan(const uint32_t* bits, uint32_t s, uint32_t e, bool want)
{
    for (uint32_t w = s >> 5; w <= e >> 5; w++) {
        uint32_t word = want ? bits[w] : ~bits[w];
        uint32_t from = w == s >> 5 ? s & 31 : 0;
        uint32_t to = w == e >> 5 ? e & 31 : 31;
        // With s = 5 and e = 40, word 0 keeps bits 5..31 and word 1 keeps bits 0..8; the two
        // shifts cut both ends of the range. When want is false the word was inverted, so free
        // bits are the ones found.
        word &= (0xFFFFFFFFu << from) & (0xFFFFFFFFu >> (31 - to));
        if (word) {
            return (int)(w * 32 + (uint32_t)__builtin_ctz(word));
        }
    }
    return -1;
}

// How a range [lo, hi], cut to the part of the id below an inner node of
// the level, spreads over the node's children first..last.
struct LB_SPAN {
    int shift;
    uint32_t mask, lo, hi, first, last;

    // Only the first child starts at the cut lo and only the last ends at the cut hi; the children
    // between cover their whole range 0..mask.
    uint32_t ChildLo(uint32_t i) const { return i == first ? lo & mask : 0; }
    uint32_t ChildHi(uint32_t i) const { return i == last ? hi & mask : mask; }
    int64_t Id(uint32_t i, int64_t below) const { return ((int64_t)i << shift) | below; }
};

// At level 1 with lo 0x00FFFF00 and hi 0x02000010, the span is children 0 to 2: child 0 covers
// 0xFFFF00..0xFFFFFF, child 1 all of 0..0xFFFFFF, and child 2 0..0x10.
static LB_SPAN _lb_span(int level, uint32_t lo, uint32_t hi)
{
    int shift = _lb_shift(level);
    return {shift, _lb_low_mask(level), lo, hi, (lo >> shift) & 0xFF, (hi >> shift) & 0xFF};
}

// The lowest free id of [lo, hi] below node, both already cut to the node's
// part of the id; marked used when take. A missing child is created when
// taking, and is all free when only looking. -1 when none.
static int64_t _lb_free_in(LARGE_BITMAP* root, void* node, int level, uint32_t lo, uint32_t hi, bool take)
{
    if (level == kLeafLevel) {
        auto* leaf = static_cast<LARGE_BITMAP_LEAF*>(node);
        int i = _lb_leaf_scan(leaf->bits, lo & 0xFF, hi & 0xFF, false);
        if (i >= 0 && take) {
            _lb_set_bit(leaf->bits, (uint32_t)i);
        }
        return i;
    }
    auto* n = static_cast<LARGE_BITMAP_NODE*>(node);
    LB_SPAN span = _lb_span(level, lo, hi);
    for (uint32_t i = span.first; i <= span.last; i++) {
        // A full bit lets the search skip a whole subtree; these bits are only set by taking.
        if (_lb_bit(n->full, i)) {
            continue;
        }
        void* child = n->children[i];
        if (!child) {
            // A missing child holds no used id, so its first free id is simply the start of its
            // range.
            if (!take) {
                return span.Id(i, span.ChildLo(i));
            }
            child = _lb_new_node(root, level + 1);
            if (!child) {
                // When the node cannot be allocated, this child's range is skipped and the search
                // goes on with the next child.
                continue;
            }
            n->children[i] = child;
        }
        int64_t r = _lb_free_in(root, child, level + 1, span.ChildLo(i), span.ChildHi(i), take);
        if (r < 0) {
            continue;
        }
        // Full bits rise one level per return: a leaf filled by this take marks its parent, which
        // its own parent may then find full.
        if (take && _lb_is_full(child, level + 1)) {
            _lb_set_bit(n->full, i);
        }
        // The result is int64_t so that -1 stays apart from every 32-bit id.
        return span.Id(i, r);
    }
    return -1;
}

// The lowest used id of [lo, hi] below node; -1 when none.
static int64_t _lb_used_in(void* node, int level, uint32_t lo, uint32_t hi)
{
    if (level == kLeafLevel) {
        return _lb_leaf_scan(static_cast<LARGE_BITMAP_LEAF*>(node)->bits, lo & 0xFF, hi & 0xFF, true);
    }
    auto* n = static_cast<LARGE_BITMAP_NODE*>(node);
    LB_SPAN span = _lb_span(level, lo, hi);
    for (uint32_t i = span.first; i <= span.last; i++) {
        // Missing children hold no used ids; full bits play no part in this search.
        if (!n->children[i]) {
            continue;
        }
        int64_t r = _lb_used_in(n->children[i], level + 1, span.ChildLo(i), span.ChildHi(i));
        if (r >= 0) {
            return span.Id(i, r);
        }
    }
    return -1;
}

// Clears id below node; true when node is left empty.
static bool _lb_release_in(LARGE_BITMAP* root, void* node, int level, uint32_t id)
{
    if (level == kLeafLevel) {
        auto* leaf = static_cast<LARGE_BITMAP_LEAF*>(node);
        _lb_clear_bit(leaf->bits, id & 0xFF);
        return _lb_words_are(leaf->bits, 0);
    }
    auto* n = static_cast<LARGE_BITMAP_NODE*>(node);
    uint32_t i = _lb_child_index(id, level);
    // Releasing any id under a child means that child is no longer full, whatever the id's state
    // was.
    _lb_clear_bit(n->full, i);
    void* child = n->children[i];
    // An emptied child is freed and unlinked, and emptiness travels upward. The root node is never
    // freed here because it lives inside LARGE_BITMAP.
    if (child && _lb_release_in(root, child, level + 1, id)) {
        _lb_free_node(root, child);
        n->children[i] = nullptr;
    }
    return _lb_no_children(n);
}

LARGE_BITMAP* LARGE_BITMAP_Create(MEM_OPS** opsref)
{
    // ops may be null when opsref is null; it is kept for every later allocation and free of this
    // bitmap.
    MEM_OPS* ops = opsref ? *opsref : nullptr;
    auto* root = static_cast<LARGE_BITMAP*>(MEM_OPS_Alloc(ops, sizeof(LARGE_BITMAP), kModule, __LINE__));
    if (!root) {
        return nullptr;
    }
    memset(root, 0, sizeof(*root));
    // The root is the level-1 node embedded in LARGE_BITMAP; only the lower levels are allocated.
    root->node.level = 1;
    root->ops = ops;
    return root;
}

void LARGE_BITMAP_Destroy(LARGE_BITMAP* root)
{
    if (!root) {
        return;
    }
    // Children are freed first, then the root block itself, through the same ops.
    _lb_free_children(root, &root->node);
    _lb_free_node(root, root);
}

void LARGE_BITMAP_Clear(LARGE_BITMAP* root)
{
    // Leaves the root in place and usable, with no children and no full bits.
    _lb_free_children(root, &root->node);
    memset(root->node.full, 0, sizeof(root->node.full));
}

int LARGE_BITMAP_TakeFree(LARGE_BITMAP* root, uint32_t lo, uint32_t hi, uint32_t* out)
{
    // Returns 0 and the lowest free id of [lo, hi], now marked used. Returns -1 for a reversed
    // range or when nothing could be taken.
    if (lo > hi) {
        return -1;
    }
    int64_t id = _lb_free_in(root, &root->node, 1, lo, hi, true);
    if (id < 0) {
        return -1;
    }
    *out = (uint32_t)id;
    return 0;
}

int64_t LARGE_BITMAP_FindFree(LARGE_BITMAP* root, uint32_t lo, uint32_t hi)
{
    if (lo > hi) {
        // Looks without marking anything; different negative codes tell a reversed range from no
        // free id.
        return -13;
    }
    int64_t id = _lb_free_in(root, &root->node, 1, lo, hi, false);
    return id < 0 ? -20 : id;
}

int LARGE_BITMAP_Set(LARGE_BITMAP* root, uint32_t id)
{
    void* node = &root->node;
    // Builds any missing nodes on the path, and on a failed allocation the nodes already made stay
    // linked. Full bits are not updated here, so a subtree filled through Set is still searched by
    // TakeFree.
    for (int level = 1; level < kLeafLevel; level++) {
        void*& child = static_cast<LARGE_BITMAP_NODE*>(node)->children[_lb_child_index(id, level)];
        if (!child) {
            child = _lb_new_node(root, level + 1);
            if (!child) {
                return -10;
            }
        }
        node = child;
    }
    _lb_set_bit(static_cast<LARGE_BITMAP_LEAF*>(node)->bits, id & 0xFF);
    return 0;
}

void LARGE_BITMAP_Release(LARGE_BITMAP* root, uint32_t id) { _lb_release_in(root, &root->node, 1, id); }

int LARGE_BITMAP_Test(LARGE_BITMAP* root, uint32_t id)
{
    void* node = &root->node;
    // The walk stops at the first missing child, which means the id is not set.
    for (int level = 1; level < kLeafLevel && node; level++) {
        node = static_cast<LARGE_BITMAP_NODE*>(node)->children[_lb_child_index(id, level)];
    }
    return node && _lb_bit(static_cast<LARGE_BITMAP_LEAF*>(node)->bits, id & 0xFF) ? 1 : 0;
}

static int _lb_first_used(LARGE_BITMAP* root, uint32_t lo, uint32_t* out)
{
    // Searches from lo up to the highest id.
    int64_t id = _lb_used_in(&root->node, 1, lo, 0xFFFFFFFFu);
    if (id < 0) {
        return -20;
    }
    *out = (uint32_t)id;
    return 0;
}

int LARGE_BITMAP_FirstSet(LARGE_BITMAP* root, uint32_t* out) { return _lb_first_used(root, 0, out); }

// id + 1 is taken in 32 bits: after 0xFFFFFFFF the search starts again at
// 0, so NextSet(-1) is FirstSet.
int LARGE_BITMAP_NextSet(LARGE_BITMAP* root, uint32_t id, uint32_t* out) { return _lb_first_used(root, id + 1, out); }
