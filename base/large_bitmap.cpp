// Sparse id set as a four-level tree of 256-way nodes.
#include "large_bitmap.h"

#include <string.h>

static constexpr char kModule[] = "large_bitmap";

static constexpr int kLeafLevel = 4;

// Bits of the id below a node of the level (levels 1 to 3): 24, 16, 8.
static constexpr int _lb_shift(int level) { return 32 - 8 * level; }
static constexpr uint32_t _lb_low_mask(int level) { return (1u << _lb_shift(level)) - 1; }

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
        if (n->level < 3) {
            _lb_free_children(root, static_cast<LARGE_BITMAP_NODE*>(child));
        }
        _lb_free_node(root, child);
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
        word &= (0xFFFFFFFFu << from) & (0xFFFFFFFFu >> (31 - to));
        if (word) {
            return (int)(w * 32 + (uint32_t)__builtin_ctz(word));
        }
    }
    return -1;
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
    int shift = _lb_shift(level);
    uint32_t mask = _lb_low_mask(level);
    uint32_t first = (lo >> shift) & 0xFF;
    uint32_t last = (hi >> shift) & 0xFF;
    for (uint32_t i = first; i <= last; i++) {
        if (_lb_bit(n->full, i)) {
            continue;
        }
        uint32_t child_lo = i == first ? lo & mask : 0;
        uint32_t child_hi = i == last ? hi & mask : mask;
        void* child = n->children[i];
        if (!child) {
            if (!take) {
                return ((int64_t)i << shift) | child_lo;
            }
            child = _lb_new_node(root, level + 1);
            if (!child) {
                continue;
            }
            n->children[i] = child;
        }
        int64_t r = _lb_free_in(root, child, level + 1, child_lo, child_hi, take);
        if (r < 0) {
            continue;
        }
        if (take && _lb_is_full(child, level + 1)) {
            _lb_set_bit(n->full, i);
        }
        return ((int64_t)i << shift) | r;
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
    int shift = _lb_shift(level);
    uint32_t mask = _lb_low_mask(level);
    uint32_t first = (lo >> shift) & 0xFF;
    uint32_t last = (hi >> shift) & 0xFF;
    for (uint32_t i = first; i <= last; i++) {
        if (!n->children[i]) {
            continue;
        }
        int64_t r = _lb_used_in(n->children[i], level + 1, i == first ? lo & mask : 0, i == last ? hi & mask : mask);
        if (r >= 0) {
            return ((int64_t)i << shift) | r;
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
    uint32_t i = (id >> _lb_shift(level)) & 0xFF;
    _lb_clear_bit(n->full, i);
    void* child = n->children[i];
    if (child && _lb_release_in(root, child, level + 1, id)) {
        _lb_free_node(root, child);
        n->children[i] = nullptr;
    }
    return _lb_no_children(n);
}

LARGE_BITMAP* LARGE_BITMAP_Create(MEM_OPS** opsref)
{
    MEM_OPS* ops = opsref ? *opsref : nullptr;
    auto* root = static_cast<LARGE_BITMAP*>(MEM_OPS_Alloc(ops, sizeof(LARGE_BITMAP), kModule, __LINE__));
    if (!root) {
        return nullptr;
    }
    memset(root, 0, sizeof(*root));
    root->node.level = 1;
    root->ops = ops;
    return root;
}

void LARGE_BITMAP_Destroy(LARGE_BITMAP* root)
{
    if (!root) {
        return;
    }
    _lb_free_children(root, &root->node);
    _lb_free_node(root, root);
}

void LARGE_BITMAP_Clear(LARGE_BITMAP* root)
{
    _lb_free_children(root, &root->node);
    memset(root->node.full, 0, sizeof(root->node.full));
}

int LARGE_BITMAP_TakeFree(LARGE_BITMAP* root, uint32_t lo, uint32_t hi, uint32_t* out)
{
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
        return -13;
    }
    int64_t id = _lb_free_in(root, &root->node, 1, lo, hi, false);
    return id < 0 ? -20 : id;
}

int LARGE_BITMAP_Set(LARGE_BITMAP* root, uint32_t id)
{
    void* node = &root->node;
    for (int level = 1; level < kLeafLevel; level++) {
        void*& child = static_cast<LARGE_BITMAP_NODE*>(node)->children[(id >> _lb_shift(level)) & 0xFF];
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
    for (int level = 1; level < kLeafLevel && node; level++) {
        node = static_cast<LARGE_BITMAP_NODE*>(node)->children[(id >> _lb_shift(level)) & 0xFF];
    }
    return node && _lb_bit(static_cast<LARGE_BITMAP_LEAF*>(node)->bits, id & 0xFF) ? 1 : 0;
}

static int _lb_first_used(LARGE_BITMAP* root, uint32_t lo, uint32_t* out)
{
    int64_t id = _lb_used_in(&root->node, 1, lo, 0xFFFFFFFFu);
    if (id < 0) {
        return -20;
    }
    *out = (uint32_t)id;
    return 0;
}

int LARGE_BITMAP_FirstSet(LARGE_BITMAP* root, uint32_t* out) { return _lb_first_used(root, 0, out); }

int LARGE_BITMAP_NextSet(LARGE_BITMAP* root, uint32_t id, uint32_t* out)
{
    // Nothing lies above the highest id; wrapping to 0 would turn a rising
    // walk into an endless one.
    if (id == 0xFFFFFFFFu) {
        return -20;
    }
    return _lb_first_used(root, id + 1, out);
}
