/*
 * Tests the wiping allocator's block layout and its wiping on release, shrink and growth, along
 * with its handling of failures. Most tests put it on top of a recording heap that copies each
 * block's bytes just before freeing or moving it, so they can inspect what the underlying
 * functions got to see. The allocator hands out pointers 16 bytes past the start of the underlying
 * block, which is why the checks on recorded blocks skip 16 bytes to reach the data. The last test
 * runs the shared basic instance instead, where only the visible results can be checked.
 */
#include "core/memory/WipeMem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace kastelo::test
{
namespace
{

using Bytes = std::vector<uint8_t>;

// An underlying allocator that records what it is asked and the bytes of every block at the
// moment it is released or moved. Reallocation always moves the block.
class TRecordingHeap final : public TWipeUnderlying
{
public:
    // Frees what a test left allocated, for example when a failed ASSERT ended it early.
    ~TRecordingHeap() override
    {
        for (auto& [p, n] : live)
            std::free(p);
    }
    void* GetMem(std::size_t Size) override
    {
        // Recorded before the failure switch is looked at, so requests also counts calls that
        // fail. An unchanged count therefore proves that the allocator never asked.
        requests.push_back(Size);
        if (failGet) return nullptr;
        void* p = std::malloc(Size);
        live[p] = Size;
        return p;
    }
    void* ReallocMem(void* P, std::size_t Size) override
    {
        requests.push_back(Size);
        // Like realloc, a failure leaves the old block allocated and unchanged.
        if (failRealloc) return nullptr;
        auto it = live.find(P);
        EXPECT_NE(it, live.end()) << "realloc of a pointer that is not a block start";
        if (it == live.end()) return nullptr;
        std::size_t old = it->second;
        // The copy is taken before anything moves, so it shows the bytes exactly as the allocator
        // handed them over.
        movedFrom.emplace_back(static_cast<uint8_t*>(P), static_cast<uint8_t*>(P) + old);
        void* q = std::malloc(Size);
        std::memcpy(q, P, std::min(old, Size));
        std::free(P);
        live.erase(it);
        live[q] = Size;
        return q;
    }
    void FreeMem(void* P) override
    {
        auto it = live.find(P);
        if (it == live.end()) {
            // An unknown pointer is only noted. Passing it to free would be undefined, since it
            // may point into the middle of a block.
            foreign.push_back(P);
            return;
        }
        released.emplace_back(static_cast<uint8_t*>(P), static_cast<uint8_t*>(P) + it->second);
        std::free(P);
        live.erase(it);
    }

    std::map<void*, std::size_t> live;
    std::vector<std::size_t> requests;
    std::vector<Bytes> released, movedFrom;
    std::vector<void*> foreign;
    bool failGet = false, failRealloc = false;
};

// Neighbouring bytes differ (1, 8, 15, ...) and the sequence repeats only after 256 bytes, so
// shifted or partly copied data shows up in a comparison.
Bytes Pattern(std::size_t N)
{
    Bytes b(N);
    for (std::size_t i = 0; i < N; ++i)
        b[i] = uint8_t(i * 7 + 1);
    return b;
}

class WipeAllocatorTest : public testing::Test
{
protected:
    // Must be declared before alloc, which is constructed from it; members are initialized in
    // declaration order.
    TRecordingHeap heap;
    TWipeAllocator alloc{heap};

    uint8_t* Filled(std::size_t N)
    {
        auto* p = static_cast<uint8_t*>(alloc.WipeGetMem(N));
        Bytes pat = Pattern(N);
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (N) std::memcpy(p, pat.data(), N);
        return p;
    }
};

TEST_F(WipeAllocatorTest, BlocksCarryAHeaderAndKeepSixteenByteAlignment)
{
    for (std::size_t n : {0, 1, 8, 15, 16, 17, 100, 4096}) {
        void* p = alloc.WipeGetMem(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << n;
        EXPECT_EQ(heap.requests.back(), n + kWipeHeaderSize);
        EXPECT_TRUE(TWipeAllocator::IsWipeBlock(p));
        EXPECT_EQ(TWipeAllocator::BlockSize(p), n);
        uint64_t check;
        // The check word sits at the start of the 16 bytes before the data and depends on the
        // size: for n = 100 it is 0x55AA55CE.
        std::memcpy(&check, static_cast<uint8_t*>(p) - 16, 8);
        EXPECT_EQ(check, uint64_t(n) ^ 0x55AA55AAu);
        alloc.WipeFreeMem(p);
    }
}

TEST_F(WipeAllocatorTest, ReleaseFillsHeaderAndDataWith0x55)
{
    for (std::size_t n : {0, 1, 33, 1000}) {
        heap.released.clear();
        alloc.WipeFreeMem(Filled(n));
        ASSERT_EQ(heap.released.size(), 1u);
        EXPECT_EQ(heap.released[0], Bytes(n + kWipeHeaderSize, 0x55)) << n;
    }
    EXPECT_TRUE(heap.foreign.empty());
}

TEST_F(WipeAllocatorTest, NullAndForeignPointersOnRelease)
{
    alloc.WipeFreeMem(nullptr);
    EXPECT_TRUE(heap.released.empty());
    EXPECT_TRUE(heap.foreign.empty());
    // A pointer without a valid header is handed on as it is, its bytes untouched.
    auto* raw = static_cast<uint8_t*>(heap.GetMem(64));
    std::memset(raw, 0xA7, 64);
    // The 16 bytes before this pointer are readable but hold 0xA7, so they do not form a valid
    // header. The heap knows only raw itself, so raw + 16 lands in foreign.
    alloc.WipeFreeMem(raw + 16);
    ASSERT_EQ(heap.foreign.size(), 1u);
    EXPECT_EQ(heap.foreign[0], raw + 16);
    EXPECT_EQ(Bytes(raw, raw + 64), Bytes(64, 0xA7));
    heap.FreeMem(raw);
}

TEST_F(WipeAllocatorTest, ShrinkZeroesTheDroppedTailAndKeepsTheRest)
{
    uint8_t* p = Filled(200);
    auto* q = static_cast<uint8_t*>(alloc.WipeReallocMem(p, 50));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(TWipeAllocator::BlockSize(q), 50u);
    Bytes pat = Pattern(200);
    EXPECT_EQ(Bytes(q, q + 50), Bytes(pat.begin(), pat.begin() + 50));
    // What the underlying function was given to move: the dropped tail as zeros, the kept part
    // scrambled, never the data itself.
    ASSERT_EQ(heap.movedFrom.size(), 1u);
    const Bytes& old = heap.movedFrom[0];
    // Skips 16 header bytes and the 50 kept ones, leaving the 150 dropped bytes.
    EXPECT_EQ(Bytes(old.begin() + 16 + 50, old.end()), Bytes(150, 0));
    std::size_t same = 0;
    for (std::size_t i = 0; i < 50; ++i)
        same += old[16 + i] == pat[i];
    // A scrambled byte may equal the original by chance, so a few matches are tolerated;
    // unscrambled data would give 50.
    EXPECT_LT(same, 10u);
    alloc.WipeFreeMem(q);
}

TEST_F(WipeAllocatorTest, GrowKeepsTheDataAndNeverExposesItToTheMove)
{
    uint8_t* p = Filled(300);
    auto* q = static_cast<uint8_t*>(alloc.WipeReallocMem(p, 5000));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(TWipeAllocator::BlockSize(q), 5000u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 16, 0u);
    Bytes pat = Pattern(300);
    EXPECT_EQ(Bytes(q, q + 300), pat);
    const Bytes& old = heap.movedFrom.at(0);
    // Inequality alone would pass with a single changed byte, so the count below also demands that
    // fewer than 30 of the 300 match.
    EXPECT_NE(Bytes(old.begin() + 16, old.end()), pat);
    std::size_t same = 0;
    for (std::size_t i = 0; i < 300; ++i)
        same += old[16 + i] == pat[i];
    EXPECT_LT(same, 30u);
    alloc.WipeFreeMem(q);
}

TEST_F(WipeAllocatorTest, ReallocOfNullAllocatesAndToZeroKeepsABlock)
{
    void* p = alloc.WipeReallocMem(nullptr, 24);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(TWipeAllocator::IsWipeBlock(p));
    EXPECT_EQ(TWipeAllocator::BlockSize(p), 24u);
    std::memset(p, 0x33, 24);
    // Unlike a realloc that frees at size zero, this returns a live empty block that still has to
    // be released. All 24 bytes count as dropped tail and reach the move as zeros.
    void* q = alloc.WipeReallocMem(p, 0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(TWipeAllocator::BlockSize(q), 0u);
    EXPECT_EQ(Bytes(heap.movedFrom.at(0).begin() + 16, heap.movedFrom.at(0).end()), Bytes(24, 0));
    alloc.WipeFreeMem(q);
}

TEST_F(WipeAllocatorTest, FailedReallocationLeavesTheBlockAsItWas)
{
    uint8_t* p = Filled(80);
    heap.failRealloc = true;
    EXPECT_EQ(alloc.WipeReallocMem(p, 4000), nullptr);
    EXPECT_TRUE(TWipeAllocator::IsWipeBlock(p));
    EXPECT_EQ(TWipeAllocator::BlockSize(p), 80u);
    // Growth scrambles the data before the move, so a failed move has to be followed by restoring
    // it; the caller still owns p and its contents.
    EXPECT_EQ(Bytes(p, p + 80), Pattern(80));
    heap.failRealloc = false;
    alloc.WipeFreeMem(p);
}

TEST_F(WipeAllocatorTest, FailuresAndImpossibleSizesGiveNull)
{
    heap.failGet = true;
    EXPECT_EQ(alloc.WipeGetMem(10), nullptr);
    heap.failGet = false;
    std::size_t calls = heap.requests.size();
    EXPECT_EQ(alloc.WipeGetMem(SIZE_MAX), nullptr);
    // Adding the 16 header bytes to SIZE_MAX - 15 wraps to 0, and to SIZE_MAX - 3 in the
    // reallocation below to 12. Unchecked, the heap would be asked for a tiny block.
    EXPECT_EQ(alloc.WipeGetMem(SIZE_MAX - 15), nullptr);
    void* p = alloc.WipeGetMem(8);
    EXPECT_EQ(alloc.WipeReallocMem(p, SIZE_MAX - 3), nullptr);
    EXPECT_EQ(heap.requests.size(), calls + 1); // only the allocation of 8
    alloc.WipeFreeMem(p);
}

TEST(WipeAllocatorBasic, TheBasicHeapInstanceWorks)
{
    TWipeAllocator& a = BasicWipeAllocator();
    auto* p = static_cast<uint8_t*>(a.WipeGetMem(100));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x42, 100);
    // Grows a thousandfold on the real heap; the first 100 bytes must read back unscrambled.
    p = static_cast<uint8_t*>(a.WipeReallocMem(p, 100000));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Bytes(p, p + 100), Bytes(100, 0x42));
    a.WipeFreeMem(p);
}

} // namespace
} // namespace kastelo::test
