// The contact pass without memory for its index: the step falls back to
// meeting every drop directly and gives the same drops, bit for bit.
//
// This program replaces the global operator new so that a test can make
// every heap allocation fail for the length of one call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/sim/contact_grid.h"
#include "tests/sim/sim_fixture.h"

namespace {
bool failHeap = false;
}

// The replacements pair malloc with free on purpose; the compiler cannot
// see that both sides of the pair are replaced.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (failHeap) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace simtest;

TEST(ContactPass, WithoutMemoryForTheGridGivesTheSameDrops) {
    useDefaultSettings(1200);
    OwnedDrops grid(1200), plain(1200);
    ASSERT_NE(grid.system.drops, nullptr);
    ASSERT_NE(plain.system.drops, nullptr);
    seedRandom(0);
    for (int step = 0; step < 60; ++step) driveStep(grid.system, [](DropSystem& s) { stepDrops(s); });
    ASSERT_GT(grid.system.count, 800);

    // The same scene, stepped on by the plain loop and by a step that cannot
    // obtain a single byte for a fresh grid.
    std::memcpy(plain.system.drops, grid.system.drops, sizeof(Drop) * 1200);
    plain.system.count = grid.system.count;
    plain.system.stepIndex = grid.system.stepIndex;
    plain.system.emitAccumulator = grid.system.emitAccumulator;
    for (int step = 0; step < 5; ++step) {
        seedRandom(static_cast<uint32_t>(step));
        driveStep(plain.system, referenceStep);
        seedRandom(static_cast<uint32_t>(step));
        ContactGrid fresh;
        failHeap = true;
        driveStep(grid.system, [&](DropSystem& s) { stepDrops(s, fresh); });
        failHeap = false;
        ASSERT_EQ(grid.system.count, plain.system.count);
        EXPECT_EQ(std::memcmp(grid.system.drops, plain.system.drops, sizeof(Drop) * 1200), 0) << "step " << step;
    }
}

}  // namespace
