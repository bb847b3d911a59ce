#include <algorithm>
#include <new>

#include "common/sim/contact_grid.h"
#include "common/sim/drops.h"

namespace {

// Scratch of stepDrops(DropSystem&): only its memory outlives a step.
ContactGrid moduleGrid;

}  // namespace

void stepDrops(DropSystem& system) { stepDrops(system, moduleGrid); }

void stepDrops(DropSystem& system, ContactGrid& grid) {
    const DropSettings& s = dropSettings;
    // A buffer that does not hold count drops is never read beyond its end.
    int32_t capacity = system.drops != nullptr ? std::max(system.capacity, 0) : 0;
    system.count = std::clamp(system.count, 0, capacity);
    Drop* drops = system.drops;

    for (int32_t i = 0; i < system.count; ++i) reviveDrop(drops[i]);

    system.emitAccumulator = system.emitAccumulator + s.emissionRate;
    int32_t limit = std::min(s.maxDrops, capacity);
    while (system.emitAccumulator >= 1.0f) {
        system.emitAccumulator = system.emitAccumulator - 1.0f;
        if (system.count >= limit) break;   // the unit just taken is not given back
        // Drops of one step are staggered over its first three quarters, the
        // first emitted latest.
        float t = s.simTime;
        if (s.emissionRate > 1.0f)
            t = s.simTime + system.emitAccumulator * 0.75f * (s.timeScale * 0.1f) / s.emissionRate;
        emitDrop(drops[system.count], t);
        system.count = system.count + 1;
    }

    // Drop i meets drops 0 .. i-1 already moved in this step and i+1 .. not
    // yet moved: the grid follows every move, and the candidates are visited
    // in index order, as a plain loop over all drops would.
    const int32_t count = system.count;
    int32_t done = 0;   // drops advanced so far
    try {
        buildContactGrid(grid, drops, count);
        for (int32_t i = 0; i < count; ++i) {
            const Vec3f a = drops[i].pos, aPrev = drops[i].prevPos;
            const float ra = drops[i].radius;
            queryContactGrid(grid, a, ra);
            for (int32_t j : grid.candidates) {
                if (j == i) continue;
                Vec3f m, n;
                if (!dropsOverlap(a, drops[j].pos, ra, drops[j].radius, m, n)) continue;
                deflectDrop(drops[i], aPrev, m, {-n.x, -n.y, -n.z}, count);
                deflectDrop(drops[j], drops[j].prevPos, m, n, count);
            }
            advanceDrop(drops[i], s.simTime);
            done = i + 1;
            moveInContactGrid(grid, drops, i);
        }
    } catch (const std::bad_alloc&) {
        // No memory for the index: the remaining drops meet every other drop
        // directly, which gives the same drops, only slower.
        for (int32_t i = done; i < count; ++i) {
            interactDrop(drops, count, i, s.simTime);
            advanceDrop(drops[i], s.simTime);
        }
    }
}
