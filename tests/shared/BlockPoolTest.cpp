/*
 * Checks how the block pool sizes, reuses and lays out its blocks, and whether PoolAllocator can
 * back a std::vector. Each test pairs every Allocate with a Free that passes the same request size
 * as the allocation. A block from the pool is reused only for a request of the same size class.
 * Blocks from successive regions never overlap, and each one is aligned to max_align_t.
 */
#include "shared/BlockPool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

using vesk::shared::BlockPool;
using vesk::shared::PoolAllocator;

namespace
{
    TEST(BlockPool, HandsOutTheSmallestSizeThatHoldsTheRequest)
    {
        // Each pair is a request and the block size expected for it. Each request rounds up to the
        // next size class, so 65 gets 96, the class above 64. Above MaxBlock there is no class and
        // the request comes back as asked.
        const std::pair<std::size_t, std::size_t> cases[] = {
            {1, 64},
            {64, 64},
            {65, 96},
            {96, 96},
            {97, 128},
            {128, 128},
            {129, 192},
            {24000, 24576},
            {24577, 32768},
            {BlockPool::MaxBlock - 1, BlockPool::MaxBlock},
            {BlockPool::MaxBlock, BlockPool::MaxBlock},
            // Past the pool: the heap's block, as asked.
            {BlockPool::MaxBlock + 1, BlockPool::MaxBlock + 1},
        };
        for (const auto& [bytes, size] : cases)
        {
            SCOPED_TRACE(bytes);
            // The memset covers BlockSize(bytes), not just bytes, so Allocate must really hand out
            // the rounded-up block. For example, a request of 65 must give 96 writable bytes.
            EXPECT_EQ(BlockPool::BlockSize(bytes), size);
            // The whole block is writable.
            void* block = BlockPool::Allocate(bytes);
            std::memset(block, 0xA5, BlockPool::BlockSize(bytes));
            // Free is given the request size, not the block size, so it has to map the request to
            // the same class that Allocate chose.
            BlockPool::Free(block, bytes);
        }
    }

    // The test expects 1000 and 1010 to share a size class and 2000 to fall in another. So the
    // freed block must be skipped by the 2000-byte request and then go to the 1010-byte one, in
    // that order.
    TEST(BlockPool, AFreedBlockServesTheNextRequestOfItsSizeOnly)
    {
        void* block = BlockPool::Allocate(1000);
        BlockPool::Free(block, 1000);
        void* other = BlockPool::Allocate(2000);
        void* again = BlockPool::Allocate(1010);
        EXPECT_NE(other, block);
        EXPECT_EQ(again, block);
        BlockPool::Free(again, 1010);
        BlockPool::Free(other, 2000);
    }

    // More than one region's worth, in sizes that leave a tail when the
    // region runs out: the tail is handed out too, and no block may share a
    // byte with another.
    TEST(BlockPool, LiveBlocksNeverOverlapAcrossRegions)
    {
        // The list mixes small sizes with sizes large enough to use up a region quickly. The loop
        // then cycles through them until 48 MiB (48 << 20) have been handed out.
        const std::size_t sizes[] = {64, 96, 1000, 24576, 100000, 700000};
        std::vector<std::pair<unsigned char*, std::size_t>> blocks;
        std::size_t total = 0;
        for (std::size_t i = 0; total < (std::size_t(48) << 20); ++i)
        {
            const std::size_t bytes = sizes[i % std::size(sizes)];
            auto* block = static_cast<unsigned char*>(BlockPool::Allocate(bytes));
            // Every block, wherever it was carved from, must be aligned to max_align_t.
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
            // Each block is filled with its index mod 251. A prime below 256 fits in a byte and
            // gives neighbouring blocks different fill values, so an overlap shows up as a wrong
            // byte.
            std::memset(block, static_cast<int>(blocks.size() % 251), bytes);
            blocks.emplace_back(block, bytes);
            total += bytes;
        }
        // The small sizes once more, as the tails of regions serve them.
        for (std::size_t i = 0; i < 5000; ++i)
        {
            // The sizes are 64, 96 and 1000, the first three entries.
            const std::size_t bytes = sizes[i % 3];
            auto* block = static_cast<unsigned char*>(BlockPool::Allocate(bytes));
            std::memset(block, static_cast<int>(blocks.size() % 251), bytes);
            blocks.emplace_back(block, bytes);
        }
        for (std::size_t i = 0; i < blocks.size(); ++i)
        {
            const auto [block, bytes] = blocks[i];
            const auto expected = static_cast<unsigned char>(i % 251);
            // Every 61st byte is sampled instead of every byte, to save time. The last byte is
            // checked separately because the stride can skip it; for a 64-byte block the stride
            // reads 0 and 61, and then byte 63 is checked.
            for (std::size_t at = 0; at < bytes; at += 61)
                ASSERT_EQ(block[at], expected) << "block " << i;
            ASSERT_EQ(block[bytes - 1], expected) << "block " << i;
        }
        for (const auto& [block, bytes] : blocks)
            BlockPool::Free(block, bytes);
    }

    TEST(BlockPool, ContainersGrowShrinkAndCopyThroughTheAllocator)
    {
        // Every growth of the vector allocates and frees through the pool, across many size
        // classes, as it reaches 100000 ints.
        std::vector<int, PoolAllocator<int>> numbers;
        for (int i = 0; i < 100000; ++i)
            numbers.push_back(i);
        // The copy gets its own buffer through the allocator. Clearing and shrinking the original
        // must leave the copy's contents untouched.
        std::vector<int, PoolAllocator<int>> copy = numbers;
        numbers.clear();
        numbers.shrink_to_fit();
        ASSERT_EQ(copy.size(), 100000u);
        for (int i = 0; i < 100000; ++i)
            ASSERT_EQ(copy[static_cast<std::size_t>(i)], i);
        // The test expects a reserve one past MaxCount to throw std::length_error rather than try
        // to allocate.
        EXPECT_THROW(copy.reserve(PoolAllocator<int>::MaxCount() + 1), std::length_error);
    }
}
