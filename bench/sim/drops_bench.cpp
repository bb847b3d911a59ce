// One simulation step of a filled vessel, grid-driven and as a plain double
// loop, at several drop counts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

#include "common/sim/drops.h"
#include "tests/sim/sim_fixture.h"

namespace {

// Fills the vessel with the default settings, pouring faster than the
// default 15 drops per step so that 30 000 drops need not take 2 000 steps,
// then lets the pile settle. The vessel stays full while it is measured.
void fillVessel(DropSystem& system, int32_t drops) {
    simtest::useDefaultSettings(drops);
    resetDrops(system);
    dropSettings.emissionRate = std::max(15.0f, static_cast<float>(drops) / 100.0f);
    while (system.count < drops) simtest::driveStep(system, [](DropSystem& s) { stepDrops(s); });
    dropSettings.emissionRate = 15.0f;
    for (int s = 0; s < 40; ++s) simtest::driveStep(system, [](DropSystem& sys) { stepDrops(sys); });
}

template <bool plainLoop>
void stepFilledVessel(benchmark::State& state) {
    const auto drops = static_cast<int32_t>(state.range(0));
    simtest::OwnedDrops owned(drops);
    fillVessel(owned.system, drops);
    for (auto _ : state) {
        if (plainLoop) simtest::driveStep(owned.system, simtest::referenceStep);
        else simtest::driveStep(owned.system, [](DropSystem& s) { stepDrops(s); });
        benchmark::DoNotOptimize(owned.system.drops[0]);
    }
    state.counters["drops"] = owned.system.count;
}

}  // namespace

BENCHMARK(stepFilledVessel<false>)->Name("stepDrops/grid")->Arg(800)->Arg(3500)->Arg(30000)->Unit(benchmark::kMicrosecond);
BENCHMARK(stepFilledVessel<true>)->Name("stepDrops/plainLoop")->Arg(800)->Arg(3500)->Arg(30000)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
