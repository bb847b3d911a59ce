// Shared set-up of the drop simulation tests and benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/sim/drops.h"

namespace simtest {

// The generator's rule, written independently of the library.
struct ReferenceLcg {
    uint64_t state;
    int32_t next() {
        state = (state * 214013u + 2531011u) % (uint64_t{1} << 32);
        return static_cast<int32_t>((state >> 16) & 0x7FFF);
    }
};

inline float variate(int32_t draw) { return static_cast<float>(draw % 2000) / 1000.0f - 1.0f; }

// The vessel effect's default settings for a 1280 x 720 frame (world scale 72).
inline void useDefaultSettings(int32_t maxDrops) {
    const float a = (90.0f - 88.0f) * 3.141592f / 180.0f;
    dropSettings = DropSettings{};
    dropSettings.emitterCenter = {-1280.0f * 14.0f / 200.0f / 72.0f, 0.0f, 6.0f};
    dropSettings.emitterSpread = 0.005f;
    dropSettings.baseRadius = 0.0337f;
    dropSettings.radiusSpread = 0.5f;
    dropSettings.baseSpeed = 4.1f;
    dropSettings.speedSpread = 0.1f;
    dropSettings.velocityChaos = 0.035f;
    dropSettings.direction = {std::cos(a), std::sin(a), 0.0f};
    dropSettings.emissionRate = 15.0f;
    dropSettings.maxDrops = maxDrops;
    dropSettings.timeScale = 1.05f;
    dropSettings.bounce = 0.7f;
    dropSettings.slide = 0.3f;
    dropSettings.keepSpeed = 0.98f;
    dropSettings.fillSpeed = 0.003f;
    volumeCylinder = VolumeCylinder{3.5f, 3.5f * 3.5f, 5.0f, 0.0f, 0.0f, -3.6f};
}

// What the render driver does around stepDrops: simTime from the step index
// before it is advanced.
template <typename Step>
void driveStep(DropSystem& system, Step&& step) {
    dropSettings.simTime = static_cast<float>(system.stepIndex) * 0.1f * dropSettings.timeScale;
    system.stepIndex = system.stepIndex + 1;
    step(system);
}

// One step as written, the contact pass as a plain double loop over all
// drops: the reference for the grid-driven stepDrops.
inline void referenceStep(DropSystem& sys) {
    const DropSettings& s = dropSettings;
    for (int32_t i = 0; i < sys.count; ++i) reviveDrop(sys.drops[i]);
    sys.emitAccumulator = sys.emitAccumulator + s.emissionRate;
    while (sys.emitAccumulator >= 1.0f) {
        sys.emitAccumulator = sys.emitAccumulator - 1.0f;
        if (sys.count >= std::min(s.maxDrops, sys.capacity)) break;
        float t = s.simTime;
        if (s.emissionRate > 1.0f) t = s.simTime + sys.emitAccumulator * 0.75f * (s.timeScale * 0.1f) / s.emissionRate;
        emitDrop(sys.drops[sys.count], t);
        sys.count = sys.count + 1;
    }
    for (int32_t i = 0; i < sys.count; ++i) {
        interactDrop(sys.drops, sys.count, i, s.simTime);
        advanceDrop(sys.drops[i], s.simTime);
    }
}

// A DropSystem that releases its buffer.
struct OwnedDrops {
    DropSystem system{};
    explicit OwnedDrops(int32_t capacity) { resizeDrops(system, capacity); }
    ~OwnedDrops() { releaseDrops(system); }
    OwnedDrops(const OwnedDrops&) = delete;
    OwnedDrops& operator=(const OwnedDrops&) = delete;
};

}  // namespace simtest
