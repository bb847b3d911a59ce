// Renders that run out of memory. The effect's code is linked into this
// program and driven through the host library by an entry point of its own,
// so the allocation fault injected here reaches the render's allocations
// (a loaded module has its own copy of the allocator).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "app/host/host.h"
#include "common/host/dispatch.h"
#include "common/host/sequence.h"
#include "effects/lumbrey/lumbrey.h"
#include "platform/os.h"
#include "tests/app/test_layers.h"

namespace {

PF_Err lumbreyInProcess(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                        PF_LayerDef* output, void* extra) {
    return tessaly::host::dispatchCommand(tessaly::lumbrey::kEffect, cmd, in_data, out_data, params, output, extra);
}

}  // namespace

namespace tessaly::host {
namespace {

using namespace tessaly::lumbrey;

std::shared_ptr<LoadedModule> inProcessModule() {
    ModuleInfo info;
    info.path = "lumbrey (in process)";
    info.displayName = "Tessaly Lumbrey";
    info.version = kEffectVersion;
    info.outFlags = static_cast<int32_t>(kEffectOutFlags);
    auto module = LoadedModule::fromEntry(info, &lumbreyInProcess);
    EXPECT_TRUE(module.ok()) << module.error();
    return module.ok() ? *module : nullptr;
}

struct Outcome {
    PF_Err status = PF_Err_NONE;
    Layer output;
    std::vector<Drop> drops;
    HostReport report;
    bool faultMet = false;   // the armed fault failed one of the render's allocations
};

// A fresh instance renders frames 0 .. last; the allocation fault (0: none)
// is armed for the last render only. The instance is gone when this returns.
Outcome renderWithFault(const std::shared_ptr<LoadedModule>& module, int mode, int last, long fault) {
    auto made = EffectInstance::create(module);
    EXPECT_TRUE(made.ok()) << made.error();
    EffectInstance& instance = **made;
    EXPECT_TRUE(instance.setParam(kMeshSize, 20).ok());
    EXPECT_TRUE(instance.setParam(kRenderingMode, mode).ok());
    EXPECT_TRUE(instance.setParam(kCutAlpha, 0).ok());   // the background is the input
    const Layer input = pattern(96, 54, false, 0, 11);
    Outcome outcome;
    outcome.output = *Layer::create(96, 54, false, 8);
    for (int frame = 0; frame <= last; ++frame) {
        if (frame == last) os::failAllocationAfter(fault);
        outcome.status = instance.render(input, outcome.output, {.currentTime = frame});
        if (frame == last && fault > 0) {
            // A fault still armed fails one of these probes: then the render never met it.
            std::vector<void*> probes;
            outcome.faultMet = true;
            for (long i = 0; i < fault; ++i) {
                void* probe = os::allocateMemory(1);
                if (probe == nullptr) outcome.faultMet = false;
                if (probe == nullptr) break;
                probes.push_back(probe);
            }
            for (void* probe : probes) os::releaseMemory(probe);
        }
        os::failAllocationAfter(0);
        if (frame < last) {
            EXPECT_EQ(outcome.status, PF_Err_NONE) << "frame " << frame;
        }
    }
    std::vector<uint8_t> bytes = instance.sequenceBytes();
    SequenceState state{};
    std::memcpy(&state, bytes.data(), sizeof state);
    if (state.drops != nullptr) outcome.drops.assign(state.drops, state.drops + state.count);
    // Setdown disposes of the handle: a lock the render left would show as a fault.
    EXPECT_EQ(instance.sequenceSetdown(), PF_Err_NONE);
    outcome.report = instance.report();
    return outcome;
}

// Every allocation of one render fails in turn (n = 1, 2, ... until the
// render no longer meets the fault). Each faulted render must answer 0 or
// PF_Err_OUT_OF_MEMORY, leave the handle unlocked and the texture checked
// in, write at least the background, and leak nothing.
TEST(LumbreyOutOfMemory, EveryAllocationOfARenderMayFail) {
    auto module = inProcessModule();
    ASSERT_NE(module, nullptr);
    const Layer input = pattern(96, 54, false, 0, 11);
    struct Case {
        const char* what;
        int mode;   // "Rendering mode"
        int last;   // the faulted render's frame
    };
    const Case cases[] = {
        {"Phong, first render (drop buffer, lattice)", 3, 0},
        {"Phong, a later render", 3, 12},
        {"Rough, a later render", 2, 12},
        {"Scheme, first render", 1, 0},
    };
    for (const Case& c : cases) {
        const std::size_t baseline = os::liveMemoryBytes();
        const Outcome clean = renderWithFault(module, c.mode, c.last, 0);
        ASSERT_EQ(clean.status, PF_Err_NONE) << c.what;
        ASSERT_EQ(os::liveMemoryBytes(), baseline) << c.what;

        int faults = 0, outOfMemory = 0;
        for (long n = 1; n <= 40; ++n) {
            const Outcome faulted = renderWithFault(module, c.mode, c.last, n);
            const std::string where = std::string(c.what) + ", allocation " + std::to_string(n);
            EXPECT_TRUE(faulted.report.faults.empty()) << where << ": " << faulted.report.faults.front();
            EXPECT_EQ(faulted.report.checkouts, faulted.report.checkins) << where;
            EXPECT_EQ(os::liveMemoryBytes(), baseline) << where;
            if (!faulted.faultMet) break;   // n is past this render's last allocation
            ++faults;
            if (faulted.status == PF_Err_OUT_OF_MEMORY) {
                ++outOfMemory;
                // The surface is given up: what is left is the background, the input.
                EXPECT_TRUE(samePixels(faulted.output, input)) << where;
            } else {
                // Two faults pass silently: a drop buffer that could not be
                // obtained (the render draws the drops it has, none), and a
                // lattice the Scheme view does not need.
                EXPECT_EQ(faulted.status, PF_Err_NONE) << where;
                const bool noDropBuffer = c.last == 0 && faulted.drops.empty();
                const bool schemeWithoutLattice = c.mode == 1 && samePixels(faulted.output, clean.output);
                EXPECT_TRUE(noDropBuffer || schemeWithoutLattice) << where;
            }
            ASSERT_LT(n, 40) << c.what << ": the sweep never reached a clean render";
        }
        EXPECT_GE(faults, c.mode == 1 ? 2 : 5) << c.what;
        EXPECT_GE(outOfMemory, c.mode == 1 ? 1 : 4) << c.what;
    }
}

}  // namespace
}  // namespace tessaly::host
