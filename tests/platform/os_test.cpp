#include "platform/os.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace tessaly;

constexpr std::size_t kMB = std::size_t{1} << 20;

bool allZero(const void* block, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(block);
    return std::all_of(p, p + bytes, [](unsigned char c) { return c == 0; });
}

class OsMemory : public ::testing::Test {
protected:
    void SetUp() override {
        os::releaseCachedMemory();
        live = os::liveMemoryBytes();
    }
    void TearDown() override {
        EXPECT_EQ(os::liveMemoryBytes(), live) << "leaked blocks";
        os::releaseCachedMemory();
        EXPECT_EQ(os::cachedMemoryBytes(), 0u);
    }
    std::size_t live = 0;
};

// A released block is kept for a later request of about its size, and that
// request still receives zeros where the earlier user wrote.
TEST_F(OsMemory, KeptBlocksComeBackCleared) {
    struct Case {
        const char* what;
        std::size_t first, second;
        bool kept;       // the first block is kept after its release
        bool reused;     // ... and handed out for the second request
    };
    const Case cases[] = {
        {"same size", 2 * kMB, 2 * kMB, true, true},
        {"a little smaller", 2 * kMB, 2 * kMB - 300 * 1024, true, true},
        {"under three quarters", 2 * kMB, kMB, true, false},
        {"larger", 2 * kMB, 3 * kMB, true, false},
        {"a small block goes straight back", 16 * 1024, 16 * 1024, false, false},
    };
    for (const Case& c : cases) {
        os::releaseCachedMemory();
        void* first = os::allocateMemory(c.first);
        ASSERT_NE(first, nullptr) << c.what;
        std::memset(first, 0xA5, c.first);
        os::releaseMemory(first);
        const std::size_t kept = os::cachedMemoryBytes();
        EXPECT_EQ(kept > 0, c.kept) << c.what;

        void* second = os::allocateMemory(c.second);
        ASSERT_NE(second, nullptr) << c.what;
        EXPECT_TRUE(allZero(second, c.second)) << c.what;
        EXPECT_EQ(os::cachedMemoryBytes(), c.reused ? 0u : kept) << c.what;
        if (c.reused) {
            EXPECT_EQ(second, first) << c.what;
        }
        os::releaseMemory(second);
    }
}

TEST_F(OsMemory, KeptBlocksAreLimitedAndNotCountedLive) {
    std::vector<void*> blocks;
    for (int i = 0; i < 12; ++i) blocks.push_back(os::allocateMemory(kMB + static_cast<std::size_t>(i) * 3 * kMB));
    for (void* b : blocks) {
        ASSERT_NE(b, nullptr);
        os::releaseMemory(b);
    }
    EXPECT_EQ(os::liveMemoryBytes(), live);
    const std::size_t kept = os::cachedMemoryBytes();
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, std::size_t{128} * kMB);
    // Oldest first out: the last (largest) blocks are the ones kept.
    void* last = os::allocateMemory(kMB + 11 * 3 * kMB);
    EXPECT_EQ(last, blocks.back());
    os::releaseMemory(last);
}

TEST_F(OsMemory, ReservedBlocksAreNotKept) {
    void* block = os::reserveMemory(4 * kMB);
    ASSERT_NE(block, nullptr);
    ASSERT_TRUE(os::commitMemory(block, kMB));
    std::memset(block, 1, kMB);
    os::releaseMemory(block);
    EXPECT_EQ(os::cachedMemoryBytes(), 0u);
}

// A failure injected for the next request fails it even when a kept block
// would fit; the block stays kept.
TEST_F(OsMemory, InjectedFailureBeatsAKeptBlock) {
    os::releaseMemory(os::allocateMemory(2 * kMB));
    const std::size_t kept = os::cachedMemoryBytes();
    ASSERT_GT(kept, 0u);
    os::failAllocationAfter(1);
    EXPECT_EQ(os::allocateMemory(2 * kMB), nullptr);
    EXPECT_EQ(os::cachedMemoryBytes(), kept);
    void* block = os::allocateMemory(2 * kMB);
    EXPECT_NE(block, nullptr);
    os::releaseMemory(block);
}

// Threads obtaining and releasing blocks of overlapping sizes each get
// cleared memory of their own.
TEST_F(OsMemory, ThreadsShareTheKeptBlocks) {
    auto work = [](unsigned char mark, bool* good) {
        for (int i = 0; i < 40; ++i) {
            const std::size_t bytes = 256 * 1024 + static_cast<std::size_t>(i % 5) * 64 * 1024;
            auto* p = static_cast<unsigned char*>(os::allocateMemory(bytes));
            if (p == nullptr || !allZero(p, bytes)) {
                *good = false;
                return;
            }
            std::memset(p, mark, bytes);
            std::this_thread::yield();
            if (!std::all_of(p, p + bytes, [mark](unsigned char c) { return c == mark; })) *good = false;
            os::releaseMemory(p);
        }
    };
    bool good[3] = {true, true, true};
    std::thread a(work, 1, &good[0]), b(work, 2, &good[1]), c(work, 3, &good[2]);
    a.join();
    b.join();
    c.join();
    EXPECT_TRUE(good[0] && good[1] && good[2]);
}

}  // namespace
