/*
 * Tests the chained buffer MBUF: a record that holds a doubly linked chain of blocks, each block a
 * run (data, len) inside a reference-counted cluster of MBUF_CLUSTER_SIZE bytes (2048 in these
 * expectations). Chain builds buffers with a known block layout, Content reads them back while
 * checking the links, owners, bounds, count and length, and Donor gives the test clusters of its
 * own, so it can check that a shared cluster is never written. Fixed cases cover creation, cuts,
 * room, copies, splits, searches and hooks. failing_alloc forces allocation failures at chosen
 * points and counts live allocations. ModelRun replays random operation sequences against a plain
 * byte vector per buffer.
 */
#include "mbuf_utl.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "err_utl.h"
#include "failing_alloc.h"  // out-of-memory paths, and a count of live allocations

namespace {

using Bytes = std::vector<uint8_t>;

// Lets unique_ptr call MBUF_Destroy, so buffers are freed on every exit from a test, including the
// early return of a failed ASSERT.
struct MbufDeleter {
    void operator()(MBUF* m) const { MBUF_Destroy(m); }
};
using Mbuf = std::unique_ptr<MBUF, MbufDeleter>;

// The pointers are valid only until the chain is next changed.
std::vector<MBUF_BLOCK*> Blocks(const MBUF* m)
{
    std::vector<MBUF_BLOCK*> out;
    for (MBUF_BLOCK* b = _mbuf_first(m); b; b = _mbuf_next(m, b)) {
        out.push_back(b);
    }
    return out;
}

std::vector<uint32_t> Lens(const MBUF* m)
{
    std::vector<uint32_t> out;
    for (MBUF_BLOCK* b : Blocks(m)) {
        out.push_back(b->len);
    }
    return out;
}

// The run's start as a byte offset inside its cluster; the layout expectations are written in
// terms of it.
uint32_t Offset(const MBUF_BLOCK* b) { return (uint32_t)(b->data - b->cluster->data); }

// The data read block by block, checking the chain's bookkeeping on the way:
// links both ways, owners, runs inside their clusters, count and length.
Bytes Content(const MBUF* m)
{
    Bytes out;
    out.reserve(m->length);
    uint32_t count = 0;
    // The walk starts from the list head's link, so the first block's back link must point at the
    // head itself.
    const MBUF_LINK* prev = &m->blocks;
    bool sound = true;
    for (MBUF_BLOCK* b = _mbuf_first(m); b; b = _mbuf_next(m, b)) {
        // A block must belong to this buffer's list, link back to the block before it, sit on a
        // referenced cluster, and keep its run inside the cluster's bytes.
        sound = sound && b->owner == &m->blocks && b->link.prev == prev && b->cluster->refcount >= 1 &&
                b->data >= b->cluster->data && b->data + b->len <= b->cluster->data + b->cluster->size;
        out.insert(out.end(), b->data, b->data + b->len);
        prev = &b->link;
        count++;
    }
    // After the walk the head's back link must reach the last block, and the stored count and
    // length must agree with what was walked.
    EXPECT_TRUE(sound && m->blocks.prev == prev && m->count == count && m->length == out.size())
        << "chain bookkeeping broken: count " << m->count << " blocks " << count << ", length " << m->length
        << " bytes " << out.size();
    return out;
}

// Equal byte runs, or where they first differ.
::testing::AssertionResult Same(const Bytes& got, const Bytes& want)
{
    // The empty check keeps memcmp away from the data pointers of empty vectors.
    if (got.size() == want.size() && (got.empty() || memcmp(got.data(), want.data(), got.size()) == 0)) {
        return ::testing::AssertionSuccess();
    }
    // mismatch over both ranges gives the first differing index, or the end of the shorter one
    // when one is a prefix of the other.
    auto g = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first;
    return ::testing::AssertionFailure() << "lengths " << got.size() << " and " << want.size()
                                         << ", first difference at " << (g - got.begin());
}

Bytes Pattern(uint32_t n, uint8_t seed = 0)
{
    Bytes b(n);
    for (uint32_t i = 0; i < n; i++) {
        // The i >> 8 term shifts the pattern every 256 bytes, so it does not simply repeat: byte 0
        // is seed, byte 1 is seed + 7, and byte 256 is seed + 1, because 7 * 256 wraps to 0.
        b[i] = (uint8_t)(seed + i * 7 + (i >> 8));
    }
    return b;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A buffer with one block per entry of lens (at most 2048 each), each over
// its own cluster at offset head (or the room that is left), holding
// consecutive pattern bytes.
Mbuf Chain(const std::vector<uint32_t>& lens, uint32_t head = 100)
{
    // Type 7, no initial size.
    Mbuf m(MBUF_Create(7, 0));
    MBUF_CutHead(m.get(), 0);   // drops the empty block
    uint8_t seed = 0;
    for (uint32_t len : lens) {
        MBUF_CLUSTER* c = _MBUF_NewCluster();
        // The offset is capped so the run ends inside the cluster: with head 100, a 2000-byte run
        // starts at min(100, 48) = 48.
        uint32_t off = std::min(head, MBUF_CLUSTER_SIZE - len);
        Bytes bytes = Pattern(len, seed);
        std::copy(bytes.begin(), bytes.end(), c->data + off);
        // The buffer takes over the new cluster's single reference, so the test does not free it.
        EXPECT_EQ(MBUF_AddCluster(m.get(), c, off, len), 0);
        // The seed wraps in uint8_t and differs for each block, so a chain's content is not one
        // continuous Pattern.
        seed += 101;
    }
    return m;
}

// A cluster the test holds, filled with known bytes.
struct Donor {
    MBUF_CLUSTER* c;
    Bytes bytes;
};

Donor NewDonor(uint8_t seed)
{
    // The cluster is filled from bytes, and bytes is kept as the copy the cluster is later
    // compared against. The test's own hold is the reference the cluster starts with, as the later
    // refcount checks of 1 show.
    Donor d{_MBUF_NewCluster(), Pattern(MBUF_CLUSTER_SIZE, seed)};
    memcpy(d.c->data, d.bytes.data(), MBUF_CLUSTER_SIZE);
    return d;
}

// The whole cluster, including bytes no block covers.
Bytes DonorBytes(const MBUF_CLUSTER* c) { return Bytes(c->data, c->data + c->size); }

// The test's hold of a cluster and the blocks on it.
struct Holders {
    // n is how many holders are counted for c; Check expects the cluster's refcount to equal it
    // exactly.
    MBUF_CLUSTER* c;
    uint32_t n;
};

}  // namespace

// ---- records, creation and shaping

TEST(Mbuf, RecordsAndCreation)
{
    // An initial size above the cluster size is refused.
    EXPECT_EQ(MBUF_Create(1, 2049), nullptr);

    Mbuf full(MBUF_Create(1, 2048));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->count, 1u);
    // A block created with the full cluster size has no tail room left.
    EXPECT_EQ(_mbuf_tail_room(_mbuf_first(full.get())), 0u);
    EXPECT_EQ(full->type, 1);

    // The arguments are type, head room and length: one block of 100 bytes at offset 128, with the
    // ctrl bytes all zero.
    Mbuf r(MBUF_CreateReserved(3, 128, 100));
    ASSERT_TRUE(r);
    ASSERT_EQ(Lens(r.get()), (std::vector<uint32_t>{100}));
    EXPECT_EQ(Offset(_mbuf_first(r.get())), 128u);
    EXPECT_EQ(r->length, 100u);
    for (uint8_t byte : r->ctrl) {
        EXPECT_EQ(byte, 0);
    }

    struct Case {
        uint32_t pos, size;
        std::vector<uint32_t> lens;
        uint32_t first_offset;
    };
    // pos is the offset in the first cluster, and data that does not fit there continues in new
    // clusters at offset 0. For example 2000 + 100 gives blocks of 48 and 52. A pos of 2048 or
    // more starts at offset 0, and a size of 0 still gives one empty block.
    const Case kCases[] = {
        {10, 100, {100}, 10},
        {2000, 100, {48, 52}, 2000},
        {2048, 3000, {2048, 952}, 0},
        {5000, 10, {10}, 0},
        {0, 0, {0}, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pos);
        Bytes bytes = Pattern(c.size);
        Mbuf m(MBUF_CreateFromBuf(c.pos, bytes.data(), c.size, 9));
        ASSERT_TRUE(m);
        EXPECT_EQ(Content(m.get()), bytes);
        EXPECT_EQ(Lens(m.get()), c.lens);
        EXPECT_EQ(Offset(_mbuf_first(m.get())), c.first_offset);
        if (m->count > 1) {
            EXPECT_EQ(Offset(Blocks(m.get())[1]), 0u);
        }
    }
}

TEST(Mbuf, PendAndReserve)
{
    // Fresh blocks at the front: the partial one first, its room in front.
    Mbuf m(MBUF_CreateFromBuf(0, "xyz", 3, 0));
    // 3000 = 952 + 2048, and the partial block goes first and ends at its cluster's end (offset
    // 2048 - 952 = 1096), leaving its room in front for later prepends.
    ASSERT_EQ(MBUF_PendHead(m.get(), 3000), 0);
    EXPECT_EQ(Lens(m.get()), (std::vector<uint32_t>{952, 2048, 3}));
    EXPECT_EQ(Offset(Blocks(m.get())[0]), 2048u - 952);
    EXPECT_EQ(m->length, 3003u);
    // The pended bytes go in front, so the original "xyz" is still at the end.
    EXPECT_EQ(Content(m.get()).back(), 'z');

    ASSERT_EQ(MBUF_PendTail(m.get(), 100), 0);
    // The new tail block also sits at the end of its cluster, at offset 2048 - 100.
    EXPECT_EQ(Offset(Blocks(m.get())[3]), 2048u - 100);

    // In place while the room is there, new blocks for all of it when not.
    Mbuf three = Chain({10, 10, 10});
    // Chain puts each run at offset 100, so the last block has plenty of tail room and grows in
    // place from 10 to 60 bytes.
    ASSERT_EQ(MBUF_ReserveTail(three.get(), 50), 0);
    EXPECT_EQ(Lens(three.get()), (std::vector<uint32_t>{10, 10, 60}));
    // The 100 bytes of head room in front of the first block are used in place: its offset goes to
    // 0 and its length to 110.
    ASSERT_EQ(MBUF_ReserveHead(three.get(), 100), 0);
    EXPECT_EQ(Lens(three.get()), (std::vector<uint32_t>{110, 10, 60}));
    // With no head room left, even one byte needs a new block.
    ASSERT_EQ(MBUF_ReserveHead(three.get(), 1), 0);
    EXPECT_EQ(Lens(three.get()), (std::vector<uint32_t>{1, 110, 10, 60}));
    uint32_t room = _mbuf_tail_room(_mbuf_last(three.get()));
    // One byte more than the room means a new block of room + 1 bytes, rather than filling the
    // room and adding the rest. The length is then 1 + 110 + 10 + 60 + room + 1 = 182 + room.
    ASSERT_EQ(MBUF_ReserveTail(three.get(), room + 1), 0);
    EXPECT_EQ(Lens(three.get()).back(), room + 1);
    EXPECT_EQ(three->length, 182u + room);
}

TEST(Mbuf, Cuts)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> lens;
        int op;   // 0 head, 1 tail, 2 part
        uint32_t pos, n;
        int rc;
        std::vector<uint32_t> after;
    };
    // CutHead and CutTail clamp n to the length. CutPart needs pos < length and n <= length - pos,
    // otherwise it returns -1 and changes nothing.
    const Case kCases[] = {
        {"head inside a block", {10, 20}, 0, 0, 4, 0, {6, 20}},
        {"head frees whole blocks", {10, 20}, 0, 0, 15, 0, {15}},
        {"head beyond the length", {10, 20}, 0, 0, 1000, 0, {}},
        {"tail inside a block", {10, 20}, 1, 0, 4, 0, {10, 16}},
        {"tail frees whole blocks", {10, 20}, 1, 0, 25, 0, {5}},
        {"tail beyond the length", {10, 20}, 1, 0, 31, 0, {}},
        {"part inside one block", {10, 20}, 2, 3, 4, 0, {6, 20}},
        {"part to a block's end", {10, 20}, 2, 3, 7, 0, {3, 20}},
        {"part across blocks", {10, 20, 30}, 2, 5, 30, 0, {5, 25}},
        {"part from a block's start", {10, 20}, 2, 10, 5, 0, {10, 15}},
        {"part of everything", {10, 20}, 2, 0, 30, 0, {}},
        {"part at the length", {10, 20}, 2, 30, 1, -1, {10, 20}},
        {"part past the end", {10, 20}, 2, 25, 6, -1, {10, 20}},
        {"part of a huge length", {10, 20}, 2, 1, 0xFFFFFFFF, -1, {10, 20}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Mbuf m = Chain(c.lens);
        Bytes want = Content(m.get());
        int rc = c.op == 0 ? MBUF_CutHead(m.get(), c.n)
                 : c.op == 1 ? MBUF_CutTail(m.get(), c.n)
                             : MBUF_CutPart(m.get(), c.pos, c.n);
        ASSERT_EQ(rc, c.rc);
        if (rc == 0) {
            // For a tail cut the removal starts at length - min(n, length): {10, 20} with n 25
            // starts at 5 and leaves 5 bytes.
            uint32_t from = c.op == 0 ? 0 : c.op == 1 ? (uint32_t)want.size() - std::min<uint32_t>(c.n, want.size()) : c.pos;
            uint32_t n = std::min<uint32_t>(c.n, want.size() - from);
            want.erase(want.begin() + from, want.begin() + from + n);
        }
        EXPECT_EQ(Content(m.get()), want);
        EXPECT_EQ(Lens(m.get()), c.after);
    }

    Mbuf m = Chain({10, 20});
    // The two refusals (pos at the length, and a span one byte past the end) are told apart by the
    // location the error record keeps.
    EXPECT_EQ(MBUF_CutPart(m.get(), 30, 1), -1);
    EXPECT_EQ(ERR_GetLine(), 379);
    EXPECT_EQ(MBUF_CutPart(m.get(), 29, 2), -1);
    EXPECT_EQ(ERR_GetLine(), 385);
    EXPECT_STREQ(ERR_GetFile(), "mbuf_utl");
}

TEST(Mbuf, MakeContinueAndCompaction)
{
    Mbuf m = Chain({20, 100});
    Bytes want = Content(m.get());
    // The first n bytes end up contiguous in the first block: 40 bytes move from the second block
    // into the first block's tail room, giving {60, 60}.
    ASSERT_EQ(_MBUF_MakeContinue(m.get(), 60), 0);
    EXPECT_EQ(Lens(m.get()), (std::vector<uint32_t>{60, 60}));
    EXPECT_EQ(Content(m.get()), want);

    // The run moves back so that n bytes end at the cluster's end.
    Mbuf late = Chain({100, 100}, 2000);
    // At offset 2000 only 48 bytes of tail room remain, so the run moves back to start at 2048 -
    // 150 = 1898.
    ASSERT_EQ(_MBUF_MakeContinue(late.get(), 150), 0);
    EXPECT_EQ(Offset(_mbuf_first(late.get())), 2048u - 150);
    EXPECT_EQ(Lens(late.get()), (std::vector<uint32_t>{150, 50}));

    struct Fail {
        std::vector<uint32_t> lens;
        uint32_t n;
        int rc, line;
    };
    // From the table: n above the cluster size gives -7, n above the buffer's length gives -8, and
    // an empty chain gives -16; case 11 of the model uses this same order.
    const Fail kFails[] = {
        {{2000, 2000}, 3000, -7, 564},
        {{10}, 11, -8, 554},
        {{}, 0, -16, 559},
    };
    for (const auto& f : kFails) {
        Mbuf x = Chain(f.lens);
        EXPECT_EQ(_MBUF_MakeContinue(x.get(), f.n), f.rc);
        EXPECT_EQ(ERR_GetLine(), f.line);
    }

    Mbuf c = Chain({100, 2000, 300, 5});
    want = Content(c.get());
    // Traced: the first two blocks' 2100 bytes fill one cluster from offset 0 and leave 52, which
    // join the 300-byte block as 352; in this case the 5-byte block stays on its own.
    ASSERT_EQ(_MBUF_Compress(c.get()), 0);
    EXPECT_EQ(Content(c.get()), want);
    EXPECT_EQ(Lens(c.get()), (std::vector<uint32_t>{2048, 352, 5}));
    EXPECT_EQ(Offset(_mbuf_first(c.get())), 0u);

    struct Merge {
        const char* name;
        std::vector<uint32_t> lens;
        uint32_t head;
        std::vector<uint32_t> after;
    };
    // A small block is merged only where there is room, either in front of the larger block or
    // behind the other small one. After a merge the next pair starts past the merged block, so
    // {10, 20, 30} gives {30, 30} and not one block.
    const Merge kMerges[] = {
        {"two large blocks stay", {600, 700}, 100, {600, 700}},
        {"small goes into the head room of a larger one", {100, 300}, 200, {400}},
        {"small appended to a small one with tail room", {300, 100}, 0, {400}},
        {"no room anywhere", {100, 1900}, 0, {100, 1900}},
        {"the pair after a merge starts past it", {10, 20, 30}, 0, {30, 30}},
    };
    for (const auto& g : kMerges) {
        SCOPED_TRACE(g.name);
        Mbuf x = Chain(g.lens, g.head);
        want = Content(x.get());
        MBUF_MergeBlocks(x.get());
        EXPECT_EQ(Content(x.get()), want);
        EXPECT_EQ(Lens(x.get()), g.after);
    }
}

// A cluster that another holder keeps is never written: no room is lent
// out of it and every change to its bytes goes to a private copy.
TEST(Mbuf, SharedClustersAreNeverWritten)
{
    Donor d = NewDonor(3);
    // Takes one reference for the new buffer, so the test's own hold remains and the cluster
    // counts as shared.
    auto shared = [&](uint32_t off, uint32_t len) {
        d.c->refcount++;
        Mbuf m(MBUF_CreateFromCluster(d.c, off, len, 0));
        EXPECT_TRUE(m);
        return m;
    };
    {
        Mbuf m = shared(100, 100);
        MBUF_BLOCK* b = _mbuf_first(m.get());
        EXPECT_EQ(d.c->refcount, 2u);
        // A shared cluster lends no room on either side of the run.
        EXPECT_EQ(_mbuf_head_room(b), 0u);
        EXPECT_EQ(_mbuf_tail_room(b), 0u);
    }
    // Destroying the buffer drops only its own reference.
    EXPECT_EQ(d.c->refcount, 1u);
    EXPECT_EQ(DonorBytes(d.c), d.bytes);

    struct Case {
        const char* name;
        int (*op)(MBUF*);
    };
    // Each operation would write into the cluster's room or bytes; the check after it shows that
    // the change went to a private copy instead.
    const Case kCases[] = {
        {"reserve head", [](MBUF* m) { return MBUF_Prepend(m, "HEAD", 4); }},
        {"reserve tail", [](MBUF* m) { return MBUF_Append(m, "TAIL", 4); }},
        {"overwrite", [](MBUF* m) { return MBUF_CopyFromBufToMbuf(m, 10, "NEW", 3); }},
        {"set", [](MBUF* m) { return MBUF_Set(m, 0xEE, 5, 50); }},
        {"cut inside", [](MBUF* m) { return MBUF_CutPart(m, 10, 20); }},
        {"insert", [](MBUF* m) { return MBUF_InsertBuf(m, 10, "IN", 2); }},
        {"make contiguous", [](MBUF* m) { return _MBUF_MakeContinue(m, 150); }},
        {"compress", [](MBUF* m) { return _MBUF_Compress(m); }},
        {"merge", [](MBUF* m) {
             MBUF_MergeBlocks(m);
             return 0;
         }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Mbuf m = shared(100, 100);
        d.c->refcount++;
        // With two blocks of one chain on the same cluster, the refcount is 3, so the cluster
        // counts as shared even within a single buffer.
        ASSERT_EQ(MBUF_AddCluster(m.get(), d.c, 300, 100), 0);   // same cluster twice in one chain
        ASSERT_EQ(c.op(m.get()), 0);
        EXPECT_EQ(DonorBytes(d.c), d.bytes);
        // Called for its bookkeeping checks; the bytes it returns are not needed.
        Content(m.get());
    }
    // Every private copy and buffer is gone, so only the test's hold is left.
    EXPECT_EQ(d.c->refcount, 1u);

    // With the last other holder gone the room is usable again.
    Mbuf own(MBUF_CreateFromCluster(d.c, 100, 100, 0));
    EXPECT_EQ(_mbuf_head_room(_mbuf_first(own.get())), 100u);
    // With the cluster owned by this buffer alone, the prepend uses the head room in place: no new
    // block, and the byte lands at data[99].
    ASSERT_EQ(MBUF_Prepend(own.get(), "H", 1), 0);
    EXPECT_EQ(own->count, 1u);
    EXPECT_EQ(d.c->data[99], 'H');

    // A run outside the cluster is refused.
    MBUF_CLUSTER* c = _MBUF_NewCluster();
    EXPECT_EQ(MBUF_CreateFromCluster(c, 2000, 49, 0), nullptr);
    // An offset plus length that would wrap around 32 bits is refused rather than wrapped.
    EXPECT_EQ(MBUF_CreateFromCluster(c, 0xFFFFFFF0, 0x20, 0), nullptr);
    EXPECT_EQ(MBUF_CreateFromCluster(nullptr, 0, 0, 0), nullptr);
    // The refusal leaves the cluster's reference with the test, which then frees it.
    EXPECT_EQ(MBUF_AddCluster(own.get(), c, 1, 0xFFFFFFFF), -13);
    EXPECT_EQ(c->refcount, 1u);
    _MBUF_FreeCluster(c);
}

// ---- contents by position

TEST(Mbuf, CopyWriteAndInsert)
{
    Mbuf m = Chain({5, 5});
    uint8_t buf[16];
    // A range past the end gives -2, a null buffer gives -11, and a zero-length copy at the very
    // end succeeds.
    EXPECT_EQ(MBUF_CopyFromMbufToBuf(m.get(), 8, 3, buf), -2);
    EXPECT_EQ(ERR_GetLine(), 712);
    EXPECT_EQ(MBUF_CopyFromMbufToBuf(m.get(), 2, 0xFFFFFFFF, buf), -2);
    EXPECT_EQ(MBUF_CopyFromMbufToBuf(m.get(), 0, 0, nullptr), -11);
    EXPECT_EQ(ERR_GetLine(), 707);
    EXPECT_EQ(MBUF_CopyFromMbufToBuf(m.get(), 10, 0, buf), 0);

    // Into the last block's tail room first, then a new block.
    Mbuf t = Chain({10}, 2048 - 14);
    ASSERT_EQ(_mbuf_tail_room(_mbuf_last(t.get())), 4u);
    Bytes ten = Text("0123456789");
    ASSERT_EQ(MBUF_CopyFromBufToMbuf(t.get(), 10, ten.data(), 10), 0);
    EXPECT_EQ(Lens(t.get()), (std::vector<uint32_t>{14, 6}));
    EXPECT_EQ(Offset(_mbuf_last(t.get())), 0u);

    struct Fail {
        int (*op)(MBUF*, uint32_t, const void*, uint32_t);
        uint32_t pos, len;
        int rc, line;
    };
    // A zero length gives -13 and a pos beyond the length (21 > 20) gives -7; the loop checks that
    // every refusal leaves the bytes as they were.
    const Fail kFails[] = {
        {MBUF_CopyFromBufToMbuf, 0, 0, -13, 829},
        {MBUF_CopyFromBufToMbuf, 21, 1, -7, 834},
        {MBUF_InsertBuf, 0, 0, -13, 908},
        {MBUF_InsertBuf, 21, 5, -7, 913},
    };
    for (const auto& f : kFails) {
        Bytes before = Content(t.get());
        EXPECT_EQ(f.op(t.get(), f.pos, ten.data(), f.len), f.rc);
        EXPECT_EQ(ERR_GetLine(), f.line);
        EXPECT_EQ(Content(t.get()), before);
    }
    // A length that would pass 4 GiB is refused before any byte moves.
    EXPECT_EQ(MBUF_CopyFromBufToMbuf(t.get(), 20, ten.data(), 0xFFFFFFF0), -8);
    EXPECT_EQ(MBUF_InsertBuf(t.get(), 3, ten.data(), 0xFFFFFFFD), -8);
    EXPECT_EQ(MBUF_ReserveTail(t.get(), 0xFFFFFFF0), -8);
    EXPECT_EQ(MBUF_ReserveHead(t.get(), 0xFFFFFFF0), -8);
    EXPECT_EQ(t->length, 20u);

    // Inserting into the middle splits the block: "abc" ends at its cluster's end (offset 2045),
    // and the inserted "XY" joins "def" in the second block.
    Mbuf abc(MBUF_CreateFromBuf(100, "abcdef", 6, 0));
    ASSERT_EQ(MBUF_InsertBuf(abc.get(), 3, "XY", 2), 0);
    EXPECT_EQ(Content(abc.get()), Text("abcXYdef"));
    EXPECT_EQ(Lens(abc.get()), (std::vector<uint32_t>{3, 5}));
    EXPECT_EQ(Offset(_mbuf_first(abc.get())), 2048u - 3);
    ASSERT_EQ(MBUF_InsertBuf(abc.get(), 8, "END", 3), 0);
    EXPECT_EQ(Content(abc.get()), Text("abcXYdefEND"));
    ASSERT_EQ(MBUF_InsertBuf(abc.get(), 0, "<", 1), 0);
    EXPECT_EQ(Content(abc.get()), Text("<abcXYdefEND"));
    // More than a cluster's worth of inserted bytes has to span several new blocks and still keep
    // the order.
    Bytes big = Pattern(3000);
    ASSERT_EQ(MBUF_InsertBuf(abc.get(), 4, big.data(), 3000), 0);
    Bytes want = Text("<abc");
    want.insert(want.end(), big.begin(), big.end());
    for (char ch : std::string("XYdefEND")) {
        want.push_back((uint8_t)ch);
    }
    EXPECT_EQ(Content(abc.get()), want);
}

TEST(Mbuf, CopySplitAndHooks)
{
    // Static, because the hooks are lambdas without captures and can reach only static data.
    static std::vector<uint64_t> freed;
    freed.clear();
    Mbuf m = Chain({100, 2000, 1000, 50});
    Bytes all = Content(m.get());
    // user is passed to the hooks: dup_hook gives a copy its user value, and free_hook is called
    // when the buffer is destroyed.
    m->user = 41;
    m->free_hook = [](uint64_t user) { freed.push_back(user); };
    m->dup_hook = [](uint64_t user, uint64_t* out) {
        *out = user + 1;
        return 0;
    };

    // The last argument is the head room of the copy: its first run starts at offset 200, so 2048
    // - 200 = 1848 bytes fit and 652 follow. The copy takes its user from dup_hook and the type
    // from the source, but not free_hook.
    Mbuf part(MBUF_CopyPart(m.get(), 50, 2500, 200));
    ASSERT_TRUE(part);
    EXPECT_EQ(Content(part.get()), Bytes(all.begin() + 50, all.begin() + 2550));
    EXPECT_EQ(Offset(_mbuf_first(part.get())), 200u);
    EXPECT_EQ(Lens(part.get()), (std::vector<uint32_t>{1848, 652}));
    EXPECT_EQ(part->user, 42u);
    EXPECT_EQ(part->free_hook, nullptr);
    EXPECT_EQ(part->type, m->type);

    // The buffer holds 3150 bytes, so the length is clamped to the 50 that remain; a pos equal to
    // the length gives null.
    Mbuf rest(MBUF_Copy(m.get(), 3100, 1000));
    ASSERT_TRUE(rest);
    EXPECT_EQ(Content(rest.get()), Bytes(all.begin() + 3100, all.end()));
    EXPECT_EQ(MBUF_Copy(m.get(), 3150, 1), nullptr);

    // A split of 0 bytes gives a new empty buffer and leaves m as it was.
    Mbuf none(MBUF_Split(m.get(), 0));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->length, 0u);
    EXPECT_EQ(Content(m.get()), all);

    // The first 1000 bytes move to the new buffer, with the second block cut at the boundary (100
    // + 900); m keeps the rest.
    Mbuf head(MBUF_Split(m.get(), 1000));
    ASSERT_TRUE(head);
    EXPECT_EQ(Content(head.get()), Bytes(all.begin(), all.begin() + 1000));
    EXPECT_EQ(Content(m.get()), Bytes(all.begin() + 1000, all.end()));
    EXPECT_EQ(Lens(head.get()), (std::vector<uint32_t>{100, 900}));
    EXPECT_EQ(head->user, 42u);

    // A failing dup_hook makes CopyPart fail, but Split still succeeds and the new buffer's user
    // is 0.
    m->dup_hook = [](uint64_t, uint64_t*) { return -1; };
    EXPECT_EQ(MBUF_CopyPart(m.get(), 0, 10, 0), nullptr);
    // A count beyond the length moves all of m's bytes.
    Mbuf tail(MBUF_Split(m.get(), 99999));
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->user, 0u);
    EXPECT_EQ(m->length, 0u);
    EXPECT_EQ(MBUF_Split(nullptr, 1), nullptr);

    // Only m had a free_hook, so destroying it records the single value 41.
    m.reset();
    EXPECT_EQ(freed, (std::vector<uint64_t>{41}));
    MBUF_Destroy(nullptr);
}

// Concatenation moves the blocks as they are: no byte copied, the clusters
// and their counts unchanged, the source left empty.
TEST(Mbuf, ConcatMovesBlocks)
{
    Mbuf a = Chain({100, 20});
    Mbuf b = Chain({2000, 7});
    Bytes want = Content(a.get());
    Bytes tail = Content(b.get());
    want.insert(want.end(), tail.begin(), tail.end());
    MBUF_CLUSTER* moved = _mbuf_first(b.get())->cluster;
    MBUF_Concat(a.get(), b.get());
    EXPECT_EQ(Content(a.get()), want);
    EXPECT_EQ(Lens(a.get()), (std::vector<uint32_t>{100, 20, 2000, 7}));
    EXPECT_EQ(a->count, 4u);
    EXPECT_EQ(_mbuf_next(a.get(), _mbuf_next(a.get(), _mbuf_first(a.get())))->cluster, moved);
    EXPECT_EQ(moved->refcount, 1u);
    EXPECT_EQ(b->length, 0u);
    EXPECT_EQ(b->count, 0u);
    EXPECT_EQ(_mbuf_first(b.get()), nullptr);
    MBUF_Concat(a.get(), b.get());
    EXPECT_EQ(a->length, (uint32_t)want.size()) << "an empty source adds nothing";
}

// A source is copied into the room behind the last run only when all of
// it fits there, in a cluster the buffer does not share: exactly the room
// fits, one byte more does not, and a refusal leaves both as they were.
TEST(Mbuf, AppendInRoomTakesAllOrNothing)
{
    struct Case {
        const char* name;
        bool from_room;         // len is added to the room
        uint32_t len;
        bool shared;            // the last cluster is held twice
        bool empty_dst;
    };
    const Case kCases[] = {
        {"exactly the room", true, 0, false, false},
        {"one byte past the room", true, 1, false, false},
        {"a few bytes", false, 5, false, false},
        {"a shared last cluster", false, 5, true, false},
        {"no block to append to", false, 5, false, true},
        {"nothing to copy", false, 0, false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The destination's last block sits at offset 100 with 30 bytes, so its tail room is
        // known; the source is one block of n bytes.
        Mbuf dst = c.empty_dst ? Chain({}) : Chain({100, 30});
        MBUF_BLOCK* last = _mbuf_last(dst.get());
        uint32_t room = last ? _mbuf_tail_room(last) : 0;
        uint32_t n = c.from_room ? room + c.len : c.len;
        Mbuf src = n ? Chain({n}) : Chain({});
        if (c.shared) {
            last->cluster->refcount++;
        }
        Bytes before = Content(dst.get());
        Bytes add = Content(src.get());
        uint32_t blocks = dst->count;
        // The append needs a last block, an unshared last cluster and n <= room; the call returns
        // whether it happened.
        bool fits = !c.empty_dst && !c.shared && n <= room;
        EXPECT_EQ(MBUF_AppendInRoom(dst.get(), src.get()), fits);
        Bytes want = before;
        if (fits) {
            want.insert(want.end(), add.begin(), add.end());
        }
        EXPECT_EQ(Content(dst.get()), want);
        EXPECT_EQ(dst->count, blocks) << "no block added";
        EXPECT_EQ(Content(src.get()), add) << "the source is left as it was";
        if (c.shared) {
            last->cluster->refcount--;
        }
    }
}

// A buffer's footprint counts its record and each block with its whole
// cluster, however few bytes the block holds.
TEST(Mbuf, FootprintCountsWholeClusters)
{
    // The cost of one block with its cluster record and its whole data area.
    constexpr uint32_t kBlock = sizeof(MBUF_BLOCK) + sizeof(MBUF_CLUSTER) + MBUF_CLUSTER_SIZE;
    EXPECT_EQ(MBUF_Footprint(Chain({}).get()), sizeof(MBUF));
    EXPECT_EQ(MBUF_Footprint(Chain({1}).get()), sizeof(MBUF) + kBlock);
    EXPECT_EQ(MBUF_Footprint(Chain({2000, 7, 1}).get()), sizeof(MBUF) + 3 * kBlock);
}

TEST(Mbuf, SetLocateFindTrim)
{
    // The empty middle block tests that walks and writes step over a block of length 0.
    Mbuf m = Chain({4, 0, 4});
    // The count runs one byte past the end, so the call returns -8, yet the byte that exists is
    // still set, as the next check shows.
    EXPECT_EQ(MBUF_Set(m.get(), 0xAA, m->length - 1, 2), -8);
    EXPECT_EQ(ERR_GetLine(), 1259);
    EXPECT_EQ(Content(m.get()).back(), 0xAA);
    // Bytes 2 to 5 cross the empty block: byte 5 is in the third block.
    EXPECT_EQ(MBUF_Set(m.get(), 0xBB, 2, 4), 0);
    EXPECT_EQ(Content(m.get())[5], 0xBB);
    EXPECT_EQ(MBUF_Set(m.get(), 0xCC, 3, 0xFFFFFFFF), -8);

    MBUF_CURSOR cur;
    Bytes walked;
    // Locate gives the byte at pos and NextByte moves the cursor across blocks, skipping the empty
    // one; at the end the cursor's block is null.
    for (uint8_t* p = MBUF_Locate(m.get(), 0, &cur); p; p = MBUF_NextByte(m.get(), &cur)) {
        walked.push_back(*p);
    }
    EXPECT_EQ(walked, Content(m.get()));
    EXPECT_EQ(cur.block, nullptr);
    // A pos equal to the length gives null.
    EXPECT_EQ(MBUF_Locate(m.get(), 8, &cur), nullptr);

    // Offset 2045 leaves room for 3 bytes, so the data splits as {3, 5} and the first "\r\n"
    // straddles the blocks.
    Mbuf crlf(MBUF_CreateFromBuf(2045, "ab\r\nxy\r\n", 8, 0));
    ASSERT_EQ(Lens(crlf.get()), (std::vector<uint32_t>{3, 5}));
    struct Find {
        uint32_t pos, span;
        const char* pattern;
        int64_t want;
    };
    // A match must lie wholly inside [pos, pos + span), with span clamped to the data, and the
    // result is an absolute position. The empty pattern matches at pos whenever pos <= length.
    const Find kFinds[] = {
        {0, 8, "\r\n", 2},      // across the blocks
        {3, 5, "\r\n", 6},
        {0, 3, "\r\n", -1},     // span ends before the LF
        {0, 0xFFFFFFFF, "y\r\n", 5},
        {0, 8, "", 0},
        {8, 0, "", 8},          // the empty pattern at the end
        {8, 5, "\n", -1},
        {9, 8, "", -1},         // past the end: no position to give
        {0, 1, "ab", -1},
    };
    for (const auto& f : kFinds) {
        SCOPED_TRACE(f.want);
        EXPECT_EQ(MBUF_Find(crlf.get(), f.pos, f.span, f.pattern, (uint32_t)strlen(f.pattern)), f.want);
    }
    // FindFrom searches from pos to the end; a pos beyond the length gives -1 even for the empty
    // pattern.
    EXPECT_EQ(MBUF_FindFrom(crlf.get(), 7, "\n", 1), 7);
    EXPECT_EQ(MBUF_FindFrom(crlf.get(), 8, "", 0), 8);
    EXPECT_EQ(MBUF_FindFrom(crlf.get(), 8, "\n", 1), -1);
    EXPECT_EQ(MBUF_FindFrom(crlf.get(), 9, "", 0), -1);
    EXPECT_EQ(MBUF_FindByte(crlf.get(), 8, '\n'), -1);
    EXPECT_EQ(MBUF_FindFrom(crlf.get(), 0xFFFFFFFF, "a", 1), -1);
    // The only 'a' is at 0, before the start at 1.
    EXPECT_EQ(MBUF_FindByte(crlf.get(), 1, 'a'), -1);
    EXPECT_EQ(MBUF_FindByte(crlf.get(), 0, 'x'), 4);

    struct Trim {
        const char* text;
        uint32_t from, pos;
        uint32_t removed, pos_after;
        const char* after;
    };
    // Trim removes the blanks just before pos, but none before from, and the blanks just after
    // pos; it returns the count removed and moves pos back. For "name \t: v" with pos 6: two
    // blanks go before, one after, and pos becomes 4.
    const Trim kTrims[] = {
        {"name \t: v", 0, 6, 3, 4, "name:v"},
        {"a  :  b", 2, 3, 3, 2, "a :b"},
        {":  ", 0, 0, 2, 0, ":"},
        {"ab", 0, 2, 0, 2, "ab"},
    };
    for (const auto& t : kTrims) {
        SCOPED_TRACE(t.text);
        Mbuf x(MBUF_CreateFromBuf(0, t.text, (uint32_t)strlen(t.text), 0));
        uint32_t pos = t.pos;
        EXPECT_EQ(MBUF_Trim(x.get(), t.from, &pos), t.removed);
        EXPECT_EQ(pos, t.pos_after);
        EXPECT_EQ(Content(x.get()), Text(t.after));
    }
}

TEST(Mbuf, PointersAndDuplicates)
{
    Mbuf m = Chain({100, 2000, 1000});
    Bytes all = Content(m.get());
    uint8_t* dup = (uint8_t*)1;
    // A range inside the first block comes back as a direct pointer and dup is set to null.
    uint8_t* p = MBUF_GetPointer(m.get(), 10, 50, &dup);
    EXPECT_EQ(p, _mbuf_first(m.get())->data + 10);
    EXPECT_EQ(dup, nullptr);
    // This range crosses the first block's end, yet no duplicate is made: the bytes are moved
    // together so that the pointer is into the chain itself.
    p = MBUF_GetPointer(m.get(), 50, 500, &dup);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(dup, nullptr);
    EXPECT_EQ(Bytes(p, p + 500), Bytes(all.begin() + 50, all.begin() + 550));
    // 3000 bytes exceed one cluster, so a copy is allocated, returned both as p and as dup, and
    // released with MBUF_FreeDup.
    p = MBUF_GetPointer(m.get(), 0, 3000, &dup);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(p, dup);
    EXPECT_EQ(Bytes(p, p + 3000), Bytes(all.begin(), all.begin() + 3000));
    MBUF_FreeDup(dup);
    // Ranges past the end, or wrapping around 32 bits, give null, and the content stays as it was.
    EXPECT_EQ(MBUF_GetPointer(m.get(), 3000, 101, &dup), nullptr);
    EXPECT_EQ(MBUF_GetPointer(m.get(), 3101, 0, &dup), nullptr);
    EXPECT_EQ(MBUF_GetPointer(m.get(), 1, 0xFFFFFFFF, &dup), nullptr);
    EXPECT_EQ(Content(m.get()), all);

    uint8_t* out = nullptr;
    // DupRange copies into new memory with a NUL after the bytes and also stores the pointer in
    // out; a refusal sets out to null.
    uint8_t* d = MBUF_DupRange(m.get(), 3090, 10, &out);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d, out);
    EXPECT_EQ(Bytes(d, d + 10), Bytes(all.end() - 10, all.end()));
    EXPECT_EQ(d[10], 0);
    MBUF_FreeDup(d);
    EXPECT_EQ(MBUF_DupRange(m.get(), 3091, 10, &out), nullptr);
    EXPECT_EQ(out, nullptr);
    MBUF_FreeDup(nullptr);
}

TEST(Mbuf, Print)
{
    Mbuf m(MBUF_CreateFromBuf(0, "hi\x01", 3, 5));
    // Captures stdout until Take. The fflush before Take makes sure the buffered output has
    // arrived.
    tarn_test::Capture out(stdout);
    MBUF_Print(m.get());
    MBUF_PrintHex(m.get());
    fflush(stdout);
    // Each dump is a header with length and type, a rule, the bytes (raw, or as lower-case hex),
    // and a rule, with CRLF line ends.
    EXPECT_EQ(out.Take(),
              "MBufLen:3, Type:5\r\n-----------------------\r\nhi\x01\r\n-----------------------\r\n"
              "MBufLen:3, Type:5\r\n-----------------------\r\n686901\r\n-----------------------\r\n");
}

// ---- allocation failures leave every buffer whole

TEST(Mbuf, AllocationFailures)
{
    // The baseline, so the final check can show that every allocation, including those on failure
    // paths, was released.
    long live = g_live_allocs;
    {
        Mbuf m = Chain({10, 10});
        Bytes before = Content(m.get());
        struct Case {
            const char* name;
            int allocs;   // allowed before the failure
            int line;
        };
        // A pend of 5000 bytes needs three block and cluster pairs.
        const Case kCases[] = {
            {"first block", 0, 256},
            {"first cluster", 1, 263},
            {"third block", 6, 256},
            {"third cluster's data", 8, 263},
        };
        for (int at_head = 0; at_head < 2; at_head++) {
            for (const auto& c : kCases) {
                SCOPED_TRACE(c.name);
                g_allocs_until_failure = c.allocs;
                // A pend that fails with -10 at any of these points leaves the chain as it was, at
                // the head and at the tail alike.
                EXPECT_EQ(mbuf_PendBlock(m.get(), 5000, at_head), -10);
                g_allocs_until_failure = -1;
                EXPECT_EQ(ERR_GetLine(), c.line);
                EXPECT_EQ(Content(m.get()), before);
            }
        }
        // Whatever allowance makes the insert fail, it returns -10 and leaves the bytes as they
        // were.
        for (int allocs = 0; allocs < 9; allocs++) {
            g_allocs_until_failure = allocs;
            int rc = MBUF_InsertBuf(m.get(), 5, Pattern(5000).data(), 5000);
            g_allocs_until_failure = -1;
            if (rc != 0) {
                EXPECT_EQ(rc, -10);
                EXPECT_EQ(Content(m.get()), before);
            }
        }
        // The three calls share one budget of allocations, so each of them meets a failure at some
        // point of the loop.
        for (int allocs = 0; allocs < 12; allocs++) {
            g_allocs_until_failure = allocs;
            Mbuf c(MBUF_CopyPart(m.get(), 0, 100, 0));
            Mbuf s(MBUF_Split(m.get(), 15));
            Mbuf f(MBUF_CreateFromBuf(0, Pattern(5000).data(), 5000, 0));
            g_allocs_until_failure = -1;
            if (s) {
                // A split that succeeded is undone by inserting its bytes back at the front, so
                // the check below compares against the same before.
                ASSERT_EQ(MBUF_InsertBuf(m.get(), 0, Content(s.get()).data(), s->length), 0);
            }
            EXPECT_EQ(Content(m.get()), before);
        }
        Donor d = NewDonor(0);
        d.c->refcount++;
        g_allocs_until_failure = 0;
        // Both refusals leave the donor's two references untouched, so the test drops both itself.
        EXPECT_EQ(MBUF_AddCluster(m.get(), d.c, 0, 10), -10);
        EXPECT_EQ(ERR_GetLine(), 1170);
        EXPECT_EQ(MBUF_CreateFromCluster(d.c, 0, 10, 0), nullptr);
        g_allocs_until_failure = -1;
        _MBUF_FreeCluster(d.c);
        _MBUF_FreeCluster(d.c);
    }
    EXPECT_EQ(g_live_allocs, live);
}

// ---- the model: random operation sequences against a plain byte vector

namespace {

class ModelRun {
public:
    explicit ModelRun(uint64_t seed) : state_(seed) {}
    ~ModelRun()
    {
        for (auto& b : bufs_) {
            MBUF_Destroy(b.m);
        }
        for (auto& d : donors_) {
            _MBUF_FreeCluster(d.c);
        }
    }

    void Run(int steps)
    {
        NewBuffer();
        // Stops at the first failure, so one broken step does not bury its report under a flood of
        // follow-on failures.
        for (int i = 0; i < steps && !::testing::Test::HasFailure(); i++) {
            Step();
            Check();
        }
    }

private:
    struct Live {
        MBUF* m;
        Bytes model;
    };

    // splitmix64: seeded, and cheap enough for the unoptimised test build.
    uint64_t Next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives a value in [0, n), and 0 for n 0, so callers never take a modulo by zero.
    uint32_t R(uint32_t n) { return n ? (uint32_t)(Next() % n) : 0; }

    // Random bytes; half the time from a small alphabet, so that searches
    // hit and blanks gather.
    Bytes RandBytes(uint32_t n)
    {
        static constexpr char kSmall[8] = {'a', 'b', ' ', '\t', '\r', '\n', ':', 'a'};
        bool small = R(2);
        // Eight spare bytes, so the last 8-byte memcpy stays inside the vector when n is not a
        // multiple of 8.
        Bytes b(n + 8);
        for (uint32_t i = 0; i < n; i += 8) {
            uint64_t r = Next();
            memcpy(&b[i], &r, 8);
        }
        b.resize(n);
        if (small) {
            for (auto& x : b) {
                // The low three bits pick from the alphabet; 'a' appears twice in it, so it comes
                // up more often.
                x = (uint8_t)kSmall[x & 7];
            }
        }
        return b;
    }

    // Sizes around the cluster size, and small ones.
    uint32_t RandLen()
    {
        // Picks a length of 0 to 7, up to 599, 2040 to 2055 around the cluster size, or up to
        // 4999.
        switch (R(4)) {
        case 0:
            return R(8);
        case 1:
            return R(600);
        case 2:
            return 2040 + R(16);
        default:
            return R(5000);
        }
    }

    Donor* HeldDonor() { return donors_.empty() ? nullptr : &donors_[R((uint32_t)donors_.size())]; }

    void NewBuffer()
    {
        Live l{};
        switch (R(3)) {
        case 0:
            // Random type and initial size, with the model starting empty.
            l.m = MBUF_Create((uint8_t)R(256), R(MBUF_CLUSTER_SIZE + 1));
            break;
        case 1:
            l.model = RandBytes(RandLen());
            l.m = MBUF_CreateFromBuf(R(2100), l.model.data(), (uint32_t)l.model.size(), 0);
            break;
        default:
            if (donors_.empty()) {
                donors_.push_back(NewDonor((uint8_t)R(256)));
            }
            Donor* d = HeldDonor();
            // off is 0 to 2048 and len is at most 2048 - off, so the run always fits the cluster.
            uint32_t off = R(MBUF_CLUSTER_SIZE + 1);
            uint32_t len = R(MBUF_CLUSTER_SIZE - off + 1);
            // The buffer gets its own reference, while the test keeps its hold in donors_.
            d->c->refcount++;
            l.m = MBUF_CreateFromCluster(d->c, off, len, 0);
            l.model.assign(d->bytes.begin() + off, d->bytes.begin() + off + len);
        }
        ASSERT_NE(l.m, nullptr);
        bufs_.push_back(std::move(l));
    }

    // Adds a finished buffer to the pool, or checks and drops it.
    void Adopt(MBUF* m, Bytes model)
    {
        ASSERT_NE(m, nullptr);
        // The pool holds at most 4 buffers; any further result is checked against its model once
        // and then destroyed.
        if (bufs_.size() < 4) {
            bufs_.push_back({m, std::move(model)});
            return;
        }
        EXPECT_TRUE(Same(Content(m), model));
        MBUF_Destroy(m);
    }

    void Step()
    {
        Live& l = bufs_[R((uint32_t)bufs_.size())];
        MBUF* m = l.m;
        Bytes& v = l.model;
        uint32_t len = (uint32_t)v.size();
        // Keeps sizes bounded: a buffer above 12000 bytes is cut back to 6000.
        if (len > 12000) {
            MBUF_CutTail(m, len - 6000);
            v.resize(6000);
            return;
        }
        // pos may equal len, to cover operations at the very end.
        uint32_t pos = R(len + 1);
        uint32_t n = RandLen();
        // At least one byte, so bytes[0] exists for the FindByte check.
        Bytes bytes = RandBytes(n ? n : 1);
        switch (R(26)) {
        case 0:   // uninitialised room in front, then written
            // The reserved bytes are not set, so they are written before the model is compared
            // with them.
            ASSERT_EQ(MBUF_ReserveHead(m, n), 0);
            if (n) {
                ASSERT_EQ(MBUF_CopyFromBufToMbuf(m, 0, bytes.data(), n), 0);
            }
            v.insert(v.begin(), bytes.begin(), bytes.begin() + n);
            break;
        case 1:
            ASSERT_EQ(MBUF_ReserveTail(m, n), 0);
            if (n) {
                ASSERT_EQ(MBUF_CopyFromBufToMbuf(m, len, bytes.data(), n), 0);
            }
            v.insert(v.end(), bytes.begin(), bytes.begin() + n);
            break;
        case 2: {
            int at_head = (int)R(2);
            ASSERT_EQ(mbuf_PendBlock(m, n, at_head), 0);
            if (n) {
                ASSERT_EQ(MBUF_CopyFromBufToMbuf(m, at_head ? 0 : len, bytes.data(), n), 0);
            }
            v.insert(at_head ? v.begin() : v.end(), bytes.begin(), bytes.begin() + n);
            break;
        }
        case 3:
            ASSERT_EQ(MBUF_Prepend(m, bytes.data(), (uint32_t)bytes.size()), 0);
            v.insert(v.begin(), bytes.begin(), bytes.end());
            break;
        case 4:
            ASSERT_EQ(MBUF_Append(m, bytes.data(), (uint32_t)bytes.size()), 0);
            v.insert(v.end(), bytes.begin(), bytes.end());
            break;
        case 5:
            MBUF_CutHead(m, n);
            v.erase(v.begin(), v.begin() + std::min(n, len));
            break;
        case 6:
            MBUF_CutTail(m, n);
            v.resize(len - std::min(n, len));
            break;
        case 7: {
            // Two times in three the cut is at most one byte past what is allowed, to hit the
            // boundary; otherwise it is a random length.
            uint32_t cut = R(3) ? R(len - std::min(pos, len) + 2) : n;
            bool ok = pos < len && cut <= len - pos;
            ASSERT_EQ(MBUF_CutPart(m, pos, cut), ok ? 0 : -1);
            if (ok) {
                v.erase(v.begin() + pos, v.begin() + pos + cut);
            }
            break;
        }
        case 8:
            ASSERT_EQ(MBUF_InsertBuf(m, pos, bytes.data(), (uint32_t)bytes.size()), 0);
            v.insert(v.begin() + pos, bytes.begin(), bytes.end());
            break;
        case 9: {
            ASSERT_EQ(MBUF_CopyFromBufToMbuf(m, pos, bytes.data(), (uint32_t)bytes.size()), 0);
            // A write at pos may run past the end and lengthen the buffer, so the model grows
            // first.
            if (pos + bytes.size() > len) {
                v.resize(pos + bytes.size());
            }
            std::copy(bytes.begin(), bytes.end(), v.begin() + pos);
            break;
        }
        case 10: {
            uint8_t value = (uint8_t)R(256);
            // The count may run one byte past the end; set is the part that exists, which is still
            // written even when the call returns -8.
            uint32_t count = R(3) ? R(len - pos + 2) : n;
            uint32_t set = std::min(count, len - pos);
            ASSERT_EQ(MBUF_Set(m, value, pos, count), set == count ? 0 : -8);
            std::fill(v.begin() + pos, v.begin() + pos + set, value);
            break;
        }
        case 11: {
            uint32_t want = R(3) ? R(std::min(len, 2100u) + 1) : n;
            // The expected code follows the order of the checks: the length first, then an empty
            // chain, then the cluster size.
            int rc = want > len                 ? -8
                     : m->count == 0             ? -16
                     : want > MBUF_CLUSTER_SIZE ? -7
                                                : 0;
            ASSERT_EQ(_MBUF_MakeContinue(m, want), rc);
            if (rc == 0) {
                // Success only promises that the first block holds at least want bytes.
                EXPECT_GE(_mbuf_first(m)->len, want);
            }
            break;
        }
        case 12:
            ASSERT_EQ(_MBUF_Compress(m), 0);
            break;
        case 13:
            MBUF_MergeBlocks(m);
            break;
        case 14: {
            uint32_t cnt = R(len - std::min(pos, len) + 2);
            uint8_t* dup = nullptr;
            uint8_t* p = MBUF_GetPointer(m, pos, cnt, &dup);
            if (cnt > len - pos) {
                ASSERT_EQ(p, nullptr);
            } else {
                ASSERT_NE(p, nullptr);
                EXPECT_TRUE(std::equal(p, p + cnt, v.begin() + pos));
                // Without a duplicate the pointer must lie inside the first block, as GetPointer
                // gathered the bytes there.
                if (!dup) {
                    MBUF_BLOCK* f = _mbuf_first(m);
                    EXPECT_TRUE(f && p >= f->data && p + cnt <= f->data + f->len);
                }
            }
            MBUF_FreeDup(dup);
            break;
        }
        case 15: {
            uint32_t cnt = R(len - pos + 2);
            Bytes out(cnt + 1);
            int rc = MBUF_CopyFromMbufToBuf(m, pos, cnt, out.data());
            ASSERT_EQ(rc, cnt <= len - pos ? 0 : -2);
            if (rc == 0) {
                EXPECT_TRUE(std::equal(out.begin(), out.begin() + cnt, v.begin() + pos));
            }
            break;
        }
        case 16: {
            // a pattern taken from the data, or random
            uint32_t cnt = R(4);
            // The pattern is either random bytes or a slice of the data itself, so that searches
            // also hit.
            Bytes pat = RandBytes(cnt);
            if (len && R(2)) {
                uint32_t at = R(len);
                cnt = std::min(cnt, len - at);
                pat.assign(v.begin() + at, v.begin() + at + cnt);
            }
            // Either a span near the data's size, or one close to 0xFFFFFFFF, so that the clamping
            // to the data is exercised.
            uint32_t span = R(3) ? R(len - pos + 3) : 0xFFFFFFFF - R(3);
            // the first start in [pos, end - cnt], the span held to the data
            auto find = [&](uint32_t end) -> int64_t {
                if (cnt == 0) {
                    return pos;
                }
                if (end - pos < cnt) {
                    return -1;
                }
                auto it = std::search(v.begin() + pos, v.begin() + end, pat.begin(), pat.end());
                return it == v.begin() + end ? -1 : it - v.begin();
            };
            ASSERT_EQ(MBUF_Find(m, pos, span, pat.data(), cnt), find(pos + std::min(span, len - pos)));
            ASSERT_EQ(MBUF_FindFrom(m, pos, pat.data(), cnt), pos > len ? -1 : find(len));
            if (pos < len) {
                auto it = std::find(v.begin() + pos, v.end(), bytes[0]);
                ASSERT_EQ(MBUF_FindByte(m, pos, bytes[0]), it == v.end() ? -1 : it - v.begin());
            }
            break;
        }
        case 17: {
            // The reference trim: blanks before pos go while their index is at least from, the
            // byte at pos stays, and blanks after it go. Nothing is removed when pos is at the
            // end.
            uint32_t from = R(pos + 1);
            uint32_t p = pos;
            uint32_t removed = 0;
            auto blank = [](uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
            if (p < len) {
                uint32_t k = 0;
                while (k < p && p - k - 1 >= from && blank(v[p - k - 1])) {
                    k++;
                }
                v.erase(v.begin() + p - k, v.begin() + p);
                p -= k;
                removed += k;
                k = 0;
                while (p + 1 + k < v.size() && blank(v[p + 1 + k])) {
                    k++;
                }
                v.erase(v.begin() + p + 1, v.begin() + p + 1 + k);
                removed += k;
            }
            uint32_t at = pos;
            ASSERT_EQ(MBUF_Trim(m, from, &at), removed);
            ASSERT_EQ(at, p);
            break;
        }
        case 18: {
            MBUF* head = MBUF_Split(m, n);
            uint32_t k = std::min(n, len);
            Bytes front(v.begin(), v.begin() + k);
            v.erase(v.begin(), v.begin() + k);
            // The detached front is either kept in the pool or checked and destroyed.
            Adopt(head, front);
            break;
        }
        case 19: {
            // The copy starts with a random head room of up to 2199 bytes.
            MBUF* copy = MBUF_CopyPart(m, pos, n, R(2200));
            if (pos >= len) {
                ASSERT_EQ(copy, nullptr);
                break;
            }
            Adopt(copy, Bytes(v.begin() + pos, v.begin() + pos + std::min(n, len - pos)));
            break;
        }
        case 20: {
            MBUF_CURSOR cur;
            uint32_t i = pos;
            for (uint8_t* p = MBUF_Locate(m, pos, &cur); p; p = MBUF_NextByte(m, &cur), i++) {
                ASSERT_LT(i, len);
                ASSERT_EQ(*p, v[i]);
            }
            // i ends at len when the walk starts inside the data, and stays at pos when pos ==
            // len.
            ASSERT_EQ(i, std::max(pos, len));
            break;
        }
        case 21: {   // a run of a held cluster joins the chain
            Donor* d = HeldDonor();
            if (!d) {
                break;
            }
            uint32_t off = R(MBUF_CLUSTER_SIZE + 1);
            uint32_t cnt = R(MBUF_CLUSTER_SIZE - off + 1);
            d->c->refcount++;
            // The run joins the chain as a new block at the end, and the model grows by the
            // donor's bytes.
            ASSERT_EQ(MBUF_AddCluster(m, d->c, off, cnt), 0);
            v.insert(v.end(), d->bytes.begin() + off, d->bytes.begin() + off + cnt);
            break;
        }
        case 22:
            if (donors_.size() < 3) {
                donors_.push_back(NewDonor((uint8_t)R(256)));
            }
            break;
        case 23:   // the test lets go of a cluster; the chains keep theirs
            if (!donors_.empty()) {
                uint32_t i = R((uint32_t)donors_.size());
                // The test drops its hold; blocks on the cluster keep it alive, and Check stops
                // counting the test's hold for it.
                _MBUF_FreeCluster(donors_[i].c);
                donors_.erase(donors_.begin() + i);
            }
            break;
        case 24:
            // At least one buffer stays, and a new one is always added.
            if (bufs_.size() > 1) {
                auto it = bufs_.begin() + R((uint32_t)bufs_.size());
                MBUF_Destroy(it->m);
                bufs_.erase(it);
            }
            NewBuffer();
            break;
        default: {
            uint8_t* out = nullptr;
            // Covers case 25; the count may run one byte past the end, in which case null is
            // expected.
            uint32_t cnt = R(len - pos + 2);
            uint8_t* d = MBUF_DupRange(m, pos, cnt, &out);
            ASSERT_EQ(d, out);
            ASSERT_EQ(d != nullptr, cnt <= len - pos);
            if (d) {
                EXPECT_TRUE(std::equal(d, d + cnt, v.begin() + pos));
                EXPECT_EQ(d[cnt], 0);
            }
            MBUF_FreeDup(d);
        }
        }
    }

    // Every chain holds its model's bytes, every cluster's refcount is the
    // number of blocks on it (plus the test's own hold), and a cluster the
    // test still holds was never written.
    void Check()
    {
        std::vector<Holders> holders;
        // Counts one holder per donor entry and per block on the cluster.
        auto hold = [&](MBUF_CLUSTER* c) {
            for (auto& h : holders) {
                if (h.c == c) {
                    h.n++;
                    return;
                }
            }
            holders.push_back({c, 1});
        };
        for (auto& d : donors_) {
            hold(d.c);
            // Any change to a held cluster's bytes shows here, against the copy saved in the
            // Donor.
            ASSERT_EQ(memcmp(d.c->data, d.bytes.data(), MBUF_CLUSTER_SIZE), 0) << "a held cluster was written";
        }
        for (auto& b : bufs_) {
            ASSERT_TRUE(Same(Content(b.m), b.model));
            for (MBUF_BLOCK* blk = _mbuf_first(b.m); blk; blk = _mbuf_next(b.m, blk)) {
                hold(blk->cluster);
            }
        }
        for (auto& h : holders) {
            // Exact equality: a missing or extra reference on any cluster fails here.
            ASSERT_EQ(h.c->refcount, h.n);
        }
    }

    uint64_t state_;
    std::vector<Live> bufs_;
    std::vector<Donor> donors_;
};

}  // namespace

TEST(Mbuf, ModelRandomSequences)
{
    long live = g_live_allocs;
    // 3000 seeds of 30 steps each, stopping at the first seed that fails.
    for (uint32_t seed = 1; seed <= 3000 && !HasFailure(); seed++) {
        SCOPED_TRACE(seed);
        {
            ModelRun run(seed);
            run.Run(30);
        }
        // Once a run is destroyed, every allocation it made must have been released.
        ASSERT_EQ(g_live_allocs, live);
    }
}
