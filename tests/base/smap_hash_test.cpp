/*
 * Tests the hash map behind the SMAP interface. The map is keyed by a fixed-length byte range at a
 * fixed offset inside each caller-allocated node, and each node starts with a HASH_NODE. The Smap
 * fixture creates a map with a 24-byte key at offset 24 and, on teardown, frees any remaining
 * Entry nodes through FreeEntry. Its Add helper goes through the map's operations table and frees
 * any entry the map refuses. Tests cover creation limits, duplicate keys, the owner-set limit,
 * header-preserving updates, walking, cursor iteration and clearing. They also check the error
 * code, file and line recorded through err_utl.
 */
#include "smap_hash.h"

#include <gtest/gtest.h>

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <vector>

#include "err_utl.h"

namespace {

// A half-open conversation entry: a 24-byte key at offset 24.
struct Entry {
    // Must come first: EntryOf casts the node pointer straight back to the entry.
    HASH_NODE node;
    // Key bytes run from here through pad: listener 8, peer 8, addr 4, port 2 and pad 2, totalling
    // 24.
    uint64_t listener;
    uint64_t peer;
    uint32_t addr;
    uint16_t port;
    // Part of the key, so it must be zeroed; calloc in NewEntry does that.
    uint16_t pad;
    // Lies outside the key, so update can change it without moving the node.
    uint64_t new_id;
    uint8_t len;
    uint8_t payload[255];
};
// These asserts pin the layout that kKeyOff and kKeyLen rely on: the key starts at 24 and ends at
// 48, where new_id begins.
static_assert(offsetof(Entry, listener) == 24);
static_assert(offsetof(Entry, new_id) == 48);

constexpr int kKeyLen = 24;
constexpr int kKeyOff = 24;

Entry* NewEntry(uint64_t listener, uint64_t peer, uint32_t addr, uint16_t port, uint64_t new_id = 0)
{
    // calloc zeroes pad, len and payload, so two entries built from the same arguments have
    // identical keys.
    auto* e = static_cast<Entry*>(calloc(1, sizeof(Entry)));
    e->listener = listener;
    e->peer = peer;
    e->addr = addr;
    e->port = port;
    e->new_id = new_id;
    return e;
}

const void* KeyOf(const Entry* e) { return reinterpret_cast<const char*>(e) + kKeyOff; }

Entry* EntryOf(HASH_NODE* n) { return reinterpret_cast<Entry*>(n); }

int FreeEntry(HASH_NODE* n, void* count)
{
    // The counter is optional; with a null user pointer the node is only freed.
    if (count) {
        ++*static_cast<int*>(count);
    }
    free(n);
    return 0;
}

class Smap : public ::testing::Test {
protected:
    void SetUp() override
    {
        map_ = smap_hash_create(0, kKeyLen, kKeyOff);
        ASSERT_NE(map_, nullptr);
    }
    // Destroying with FreeEntry frees every node still in the map, so tests may leave entries
    // behind.
    void TearDown() override { smap_hash_destroy(map_, FreeEntry, nullptr); }
    // Adds through the operations table, as the map's users do; frees the
    // entry when the map refuses it.
    int Add(Entry* e, uint32_t flags = 0)
    {
        int rc = map_->ops->add(map_, &e->node, flags);
        // A nonzero result means the map did not take the node, so it still belongs to the caller.
        if (rc != 0) {
            free(e);
        }
        return rc;
    }
    SMAP* map_;
};

}  // namespace

TEST_F(Smap, CreatedWithTheDefaultBucketsAndItsOperations)
{
    // holder leads to the underlying table, whose mask is the bucket count minus one: 1024 buckets
    // give 1023.
    HASH* t = *map_->holder;
    EXPECT_EQ(t->mask, 1023u);
    EXPECT_EQ(t->user, map_);
    // A new map has no limit and no node size; both are left for the owner to set, as later tests
    // do.
    EXPECT_EQ(map_->limit, 0);
    EXPECT_EQ(map_->node_size, 0);
    EXPECT_EQ(map_->key_len, kKeyLen);
    EXPECT_EQ(map_->key_off, kKeyOff);
    const SMAP_OPS& o = *map_->ops;
    EXPECT_EQ(o.destroy, smap_hash_destroy);
    EXPECT_EQ(o.clear, smap_hash_clear);
    EXPECT_EQ(o.add, smap_hash_add);
    EXPECT_EQ(o.update, smap_hash_update);
    EXPECT_EQ(o.remove, smap_hash_remove);
    EXPECT_EQ(o.find, smap_hash_find);
    EXPECT_EQ(o.next, smap_hash_next);
    EXPECT_EQ(o.count, smap_hash_count);
    EXPECT_EQ(o.walk, smap_hash_walk);
}

TEST(SmapCreate, RefusedShapes)
{
    struct Case { uint32_t buckets; int key_len; int key_off; bool ok; };
    // Bucket count 0 picks 1024, and any other count must be a power of two (1 counts). A negative
    // key length, or a key offset that is negative or inside the header, is refused. Key length 0
    // is accepted.
    const Case kCases[] = {
        {0, 24, 24, true},    {1, 24, 24, true},     {64, 0, 24, true},
        {1000, 24, 24, false},  // not a power of two
        {3, 24, 24, false},
        {0, -1, 24, false},     // negative key length
        {0, 8, 8, false},       // key inside the HASH_NODE
        {0, 8, -4, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.buckets << " " << c.key_len << " " << c.key_off);
        SMAP* m = smap_hash_create(c.buckets, c.key_len, c.key_off);
        EXPECT_EQ(m != nullptr, c.ok);
        if (m) {
            EXPECT_EQ((*m->holder)->mask + 1, c.buckets ? c.buckets : 1024u);
            smap_hash_destroy(m, nullptr, nullptr);
        } else {
            // Every refused shape records code -13.
            EXPECT_EQ(ERR_GetCode(), -13);
        }
    }
}

TEST_F(Smap, AddFindAndDuplicateKeys)
{
    Entry* first = NewEntry(8080, 0x100010001ull, 0x0100007f, 0x3412, 1);
    ASSERT_EQ(Add(first), 0);
    ERR_Clear();
    // A second node with the same key and no flag is refused with code -3. The recorded file and
    // line identify where the map raised it, and the count stays at one.
    EXPECT_EQ(Add(NewEntry(8080, 0x100010001ull, 0x0100007f, 0x3412, 2)), -3);
    EXPECT_EQ(ERR_GetCode(), -3);
    EXPECT_STREQ(ERR_GetFile(), "smap_hash");
    EXPECT_EQ(ERR_GetLine(), 58);
    EXPECT_EQ(smap_hash_count(map_), 1u);

    // Allowed twice: the newer one is found.
    Entry* second = NewEntry(8080, 0x100010001ull, 0x0100007f, 0x3412, 3);
    // SMAP_ADD_F_DUP lets an equal key in, and find then returns the newer node.
    ASSERT_EQ(Add(second, SMAP_ADD_F_DUP), 0);
    EXPECT_EQ(smap_hash_find(map_, KeyOf(first)), &second->node);
    EXPECT_EQ(smap_hash_count(map_), 2u);

    // Keys that differ in one byte of any part, the last one included.
    struct Probe { uint64_t listener, peer; uint32_t addr; uint16_t port, pad; };
    static_assert(sizeof(Probe) == kKeyLen);
    const Probe kMisses[] = {
        {8081, 0x100010001ull, 0x0100007f, 0x3412, 0},
        {8080, 0x100010002ull, 0x0100007f, 0x3412, 0},
        {8080, 0x100010001ull, 0x0200007f, 0x3412, 0},
        {8080, 0x100010001ull, 0x0100007f, 0x3413, 0},
        {8080, 0x100010001ull, 0x0100007f, 0x3412, 0x100},  // the last byte
    };
    for (const Probe& p : kMisses) {
        EXPECT_EQ(smap_hash_find(map_, &p), nullptr);
    }
    Probe hit{8080, 0x100010001ull, 0x0100007f, 0x3412, 0};
    EXPECT_EQ(smap_hash_find(map_, &hit), &second->node);
    // Removing the newer node exposes the older one again, so duplicates stack rather than replace
    // each other. The test frees the removed node itself.
    smap_hash_remove(map_, &second->node);
    free(second);
    EXPECT_EQ(smap_hash_find(map_, &hit), &first->node);
}

TEST(SmapKeyLength, ZeroBytesMakeEveryKeyEqual)
{
    // Hashing zero bytes with seed 0 gives 0xdeadbeef. So every node of a zero-length-key map
    // lands in bucket 0xdeadbeef & 1023 = 751.
    EXPECT_EQ(hashlittle("", 0, 0), 0xdeadbeefu);
    SMAP* m = smap_hash_create(0, 0, 24);
    ASSERT_NE(m, nullptr);
    Entry* a = NewEntry(1, 1, 1, 1);
    Entry* b = NewEntry(2, 2, 2, 2);
    ASSERT_EQ(smap_hash_add(m, &a->node, 0), 0);
    // With no key bytes, any two nodes compare equal, so b is refused without the flag and
    // accepted with it.
    EXPECT_EQ(smap_hash_add(m, &b->node, 0), -3);
    ASSERT_EQ(smap_hash_add(m, &b->node, SMAP_ADD_F_DUP), 0);
    EXPECT_EQ(a->node.hash, 0xdeadbeefu);
    EXPECT_EQ((*m->holder)->buckets[0xdeadbeefu & 1023], &b->node);
    // With no key bytes compared, any key pointer matches, and the newest node is returned.
    EXPECT_EQ(smap_hash_find(m, "anything"), &b->node);
    smap_hash_destroy(m, FreeEntry, nullptr);
}

TEST_F(Smap, LimitWhenTheOwnerSetsOne)
{
    // limit is a public field. With 2 set, the third add is refused with code -12 and the count
    // stays at 2.
    map_->limit = 2;
    ASSERT_EQ(Add(NewEntry(1, 0, 0, 0)), 0);
    ASSERT_EQ(Add(NewEntry(2, 0, 0, 0)), 0);
    ERR_Clear();
    EXPECT_EQ(Add(NewEntry(3, 0, 0, 0)), -12);
    EXPECT_EQ(ERR_GetLine(), 52);
    EXPECT_EQ(smap_hash_count(map_), 2u);
}

TEST_F(Smap, UpdateCopiesPastTheHeaderOnlyWithAKnownNodeSize)
{
    Entry* stored = NewEntry(7, 7, 7, 7, 100);
    ASSERT_EQ(Add(stored), 0);
    // change copies the stored entry, key included, but gets a blank header, so update must find
    // the stored node by key alone.
    Entry change = *stored;
    change.node = HASH_NODE{};
    change.new_id = 200;
    change.len = 3;
    memcpy(change.payload, "abc", 3);

    // With no node size there is nothing sound to copy: refused, unchanged.
    ERR_Clear();
    // With node_size 0, or equal to the header alone, there is no range past the header to copy.
    // Update returns -13 and leaves the stored data untouched.
    EXPECT_EQ(smap_hash_update(map_, &change.node), -13);
    EXPECT_EQ(stored->new_id, 100u);
    map_->node_size = sizeof(HASH_NODE);
    EXPECT_EQ(smap_hash_update(map_, &change.node), -13);

    // Update copies from the end of the header up to node_size, here the whole Entry, while the
    // stored node keeps its own header bytes.
    map_->node_size = sizeof(Entry);
    HASH_NODE links = stored->node;
    EXPECT_EQ(map_->ops->update(map_, &change.node), 0);
    EXPECT_EQ(stored->new_id, 200u);
    EXPECT_EQ(stored->len, 3);
    EXPECT_EQ(memcmp(stored->payload, "abc", 3), 0);
    EXPECT_EQ(memcmp(&stored->node, &links, sizeof(links)), 0);  // still linked as it was

    Entry absent = change;
    // A different peer changes the key, so no stored node matches and update reports -20.
    absent.peer = 8;
    ERR_Clear();
    EXPECT_EQ(smap_hash_update(map_, &absent.node), -20);
    EXPECT_EQ(ERR_GetLine(), 144);
}

namespace {

struct Visits {
    std::vector<uint64_t> listeners;
    uint64_t stop_at;
};

int Visit(HASH_NODE* n, void* user)
{
    // Records each visited listener and returns -7 at stop_at, a value walk hands straight back to
    // its caller.
    auto* v = static_cast<Visits*>(user);
    v->listeners.push_back(EntryOf(n)->listener);
    return EntryOf(n)->listener == v->stop_at ? -7 : 0;
}

}  // namespace

TEST_F(Smap, WalkStopsAtANegativeResultAndNextVisitsEachOnce)
{
    std::set<uint64_t> added;
    for (uint64_t i = 1; i <= 200; i++) {
        ASSERT_EQ(Add(NewEntry(i, i * 3, (uint32_t)i, (uint16_t)i)), 0);
        added.insert(i);
    }
    Visits all{{}, 0};
    EXPECT_EQ(smap_hash_walk(map_, Visit, &all), 0);
    EXPECT_EQ(all.listeners.size(), 200u);
    // Stopping at the eleventh listener seen shows that walk visits in the same order each time
    // and stops right after the callback that returned a negative value.
    Visits stop{{}, all.listeners[10]};
    EXPECT_EQ(smap_hash_walk(map_, Visit, &stop), -7);
    EXPECT_EQ(stop.listeners.size(), 11u);

    // A zeroed cursor starts the iteration; next advances it and returns null once no nodes
    // remain.
    HASH_CURSOR cursor{0, nullptr};
    std::multiset<uint64_t> seen;
    while (HASH_NODE* n = map_->ops->next(map_, &cursor)) {
        seen.insert(EntryOf(n)->listener);
    }
    // A multiset catches a node returned twice as well as one that was missed.
    EXPECT_EQ(seen, std::multiset<uint64_t>(added.begin(), added.end()));
}

// Clearing without a callback hands the nodes back to the caller: the map
// keeps no pointer to them, so freeing them and using the map again is safe.
TEST_F(Smap, ClearWithAndWithoutCallback)
{
    std::vector<Entry*> entries;
    for (uint64_t i = 0; i < 10; i++) {
        entries.push_back(NewEntry(i, 0, 0, 0));
        ASSERT_EQ(Add(entries.back()), 0);
    }
    // Without a callback, clear returns the number of nodes dropped, 10 here. The nodes stay with
    // the caller, so the test frees them.
    EXPECT_EQ(smap_hash_clear(map_, nullptr, nullptr), 10);
    for (Entry* e : entries) {
        free(e);
    }
    EXPECT_EQ(smap_hash_count(map_), 0u);
    Entry probe{};
    EXPECT_EQ(smap_hash_find(map_, KeyOf(&probe)), nullptr);
    HASH_CURSOR cursor{0, nullptr};
    EXPECT_EQ(smap_hash_next(map_, &cursor), nullptr);

    for (uint64_t i = 0; i < 5; i++) {
        ASSERT_EQ(Add(NewEntry(i, 0, 0, 0)), 0);
    }
    int freed = 0;
    // With a callback, clear returns 0 and hands each node to it, so FreeEntry counts 5. Clearing
    // the now empty map calls it for nothing, leaving the count at 5.
    EXPECT_EQ(map_->ops->clear(map_, FreeEntry, &freed), 0);
    EXPECT_EQ(freed, 5);
    EXPECT_EQ(smap_hash_count(map_), 0u);
    EXPECT_EQ(smap_hash_clear(map_, FreeEntry, &freed), 0);
    EXPECT_EQ(freed, 5);
}
