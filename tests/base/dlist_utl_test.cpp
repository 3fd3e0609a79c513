/*
 * Tests DLIST, an intrusive doubly linked ring whose list header closes the ring. Each node
 * records the list that owns it, and the list keeps a count. CheckRing walks the ring after each
 * change and checks the links, owners and count. The tests cover sorted inserts, unique inserts,
 * stable sorting, moving all nodes between lists, finding and removing nodes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dlist_utl.h"

namespace {

// The node must be the first member, because CmpKey and Tags cast node pointers straight to Item*.
struct Item {
    DLIST_NODE node;
    int key;
    char tag;
};

// Returns a negative, zero or positive value as a's key is below, equal to or above b's; the
// context argument is unused.
int CmpKey(const DLIST_NODE* a, const DLIST_NODE* b, void*)
{
    return ((const Item*)a)->key - ((const Item*)b)->key;
}

// Joins the tags in list order, so each expected order is a short string.
std::string Tags(const DLIST* l)
{
    std::string s;
    for (DLIST_NODE* n = DLIST_First(l); n; n = DLIST_Next(l, n)) s += ((Item*)n)->tag;
    return s;
}

// Walks the ring both ways and checks links, owners and the count.
void CheckRing(const DLIST* l)
{
    // The walk ends when it gets back to the address of the list header itself, which stands in
    // the ring as the node before first and after last.
    const DLIST_NODE* head = reinterpret_cast<const DLIST_NODE*>(l);
    uint32_t n = 0;
    const DLIST_NODE* prev = head;
    for (const DLIST_NODE* p = l->first; p != head; p = p->next) {
        ASSERT_EQ(p->prev, prev);
        ASSERT_EQ(p->owner, l);
        prev = p;
        n++;
    }
    // After the loop, prev is the last real node, or the header when the list is empty, so an
    // empty list must have last pointing at the header.
    ASSERT_EQ(l->last, prev);
    ASSERT_EQ(n, l->count);
}

}  // namespace

TEST(Dlist, InsertSortedPlacesEqualNodesFirst)
{
    DLIST l;
    DLIST_Init(&l);
    EXPECT_EQ(DLIST_First(&l), nullptr);
    Item items[] = {{{}, 5, 'a'}, {{}, 1, 'b'}, {{}, 5, 'c'}, {{}, 9, 'd'}, {{}, 5, 'e'}};
    uint32_t count = 0;
    for (auto& it : items) {
        // Returns the new count. A node goes before any nodes with an equal key: keys 5a 1b 5c 9d
        // 5e end up as b, then e c a (newest 5 first), then d.
        EXPECT_EQ(DLIST_InsertSorted(&l, &it.node, CmpKey, nullptr), ++count);
        CheckRing(&l);
    }
    EXPECT_EQ(Tags(&l), "becad");
}

TEST(Dlist, InsertUniqueRefusesEqualNodes)
{
    DLIST l;
    DLIST_Init(&l);
    Item items[] = {{{}, 5, 'a'}, {{}, 1, 'b'}, {{}, 5, 'c'}, {{}, 9, 'd'}, {{}, 3, 'e'}};
    // Returns 0 when the node is inserted and -1 when an equal key is already present; the refused
    // node keeps a null owner.
    const int kWant[] = {0, 0, -1, 0, 0};
    for (int i = 0; i < 5; i++) EXPECT_EQ(DLIST_InsertUnique(&l, &items[i].node, CmpKey, nullptr), kWant[i]);
    CheckRing(&l);
    EXPECT_EQ(Tags(&l), "bead");
    EXPECT_EQ(items[2].node.owner, nullptr);
}

TEST(Dlist, SortIsStable)
{
    DLIST l;
    DLIST_Init(&l);
    Item items[] = {{{}, 3, 'a'}, {{}, 1, 'b'}, {{}, 3, 'c'}, {{}, 2, 'd'}, {{}, 1, 'e'}, {{}, 3, 'f'}};
    for (auto& it : items) DLIST_AddTail(&l, &it.node);
    // Equal keys keep their insertion order: 3a 1b 3c 2d 1e 3f sort to b e, d, a c f.
    DLIST_Sort(&l, CmpKey, nullptr);
    CheckRing(&l);
    EXPECT_EQ(Tags(&l), "bedacf");
    DLIST empty;
    DLIST_Init(&empty);
    DLIST_Sort(&empty, CmpKey, nullptr);
    EXPECT_EQ(empty.count, 0u);
}

TEST(Dlist, MoveAllRemoveAndFind)
{
    DLIST a, b;
    DLIST_Init(&a);
    DLIST_Init(&b);
    Item items[] = {{{}, 1, 'a'}, {{}, 2, 'b'}, {{}, 3, 'c'}, {{}, 4, 'd'}};
    DLIST_AddTail(&a, &items[0].node);
    DLIST_AddTail(&b, &items[1].node);
    DLIST_AddTail(&b, &items[2].node);
    // Appends every node of b after a's nodes and leaves b empty; CheckRing confirms that the
    // moved nodes now name a as their owner.
    DLIST_MoveAll(&a, &b);
    CheckRing(&a);
    CheckRing(&b);
    EXPECT_EQ(Tags(&a), "abc");
    EXPECT_EQ(b.count, 0u);
    DLIST_MoveAll(&a, &b);  // an empty source changes nothing
    EXPECT_EQ(Tags(&a), "abc");
    DLIST_MoveAll(&b, &a);  // into an empty destination
    CheckRing(&b);
    EXPECT_EQ(Tags(&b), "abc");
    DLIST_AddTail(&b, &items[3].node);

    // DLIST_Find returns the first node for which this callback returns 0; it is handed the node,
    // the word and an extra pointer.
    auto match = [](const DLIST_NODE* n, void* word, void*) { return ((const Item*)n)->key == *(int*)word ? 0 : 1; };
    int key = 3;
    EXPECT_EQ(DLIST_Find(&b, match, &key, nullptr), &items[2].node);
    key = 7;
    EXPECT_EQ(DLIST_Find(&b, match, &key, nullptr), nullptr);

    // Removing the head and the tail leaves the middle nodes linked, and each removed node's owner
    // is cleared.
    DLIST_Remove(&b, &items[0].node);
    DLIST_Remove(&b, &items[3].node);
    CheckRing(&b);
    EXPECT_EQ(Tags(&b), "bc");
    EXPECT_EQ(items[0].node.owner, nullptr);
}
