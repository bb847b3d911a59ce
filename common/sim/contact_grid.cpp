#include "common/sim/contact_grid.h"

#include <algorithm>
#include <cmath>

namespace {

// Cell coordinates are clamped to this range before the conversion to int:
// positions beyond it share the outermost cells (clamping keeps neighbours
// neighbours, so no pair is lost, only more candidates are visited).
constexpr double kCellLimit = 1 << 20;

struct Cell {
    int32_t x, y, z;
};

int32_t cellCoordinate(float v, double cellsPerUnit) {
    double c = std::floor(static_cast<double>(v) * cellsPerUnit);
    return static_cast<int32_t>(std::clamp(c, -kCellLimit, kCellLimit));
}

Cell cellOf(Vec3f p, double cellsPerUnit) {
    return {cellCoordinate(p.x, cellsPerUnit), cellCoordinate(p.y, cellsPerUnit),
            cellCoordinate(p.z, cellsPerUnit)};
}

uint32_t bucketOf(Cell c, uint32_t mask) {
    uint32_t h = static_cast<uint32_t>(c.x) * 73856093u ^ static_cast<uint32_t>(c.y) * 19349663u ^
                 static_cast<uint32_t>(c.z) * 83492791u;
    return (h ^ (h >> 15)) & mask;
}

bool finite(Vec3f p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// Can this drop overlap anything? (Non-finite positions and radii cannot.)
bool indexable(const Drop& d) { return finite(d.pos) && std::isfinite(d.radius); }

void link(ContactGrid& g, int32_t i, uint32_t bucket) {
    g.bucketOf[i] = bucket;
    g.prev[i] = -1;
    g.next[i] = g.head[bucket];
    if (g.next[i] >= 0) g.prev[g.next[i]] = i;
    g.head[bucket] = i;
}

void unlink(ContactGrid& g, int32_t i) {
    uint32_t bucket = g.bucketOf[i];
    if (g.prev[i] >= 0) g.next[g.prev[i]] = g.next[i];
    else g.head[bucket] = g.next[i];
    if (g.next[i] >= 0) g.prev[g.next[i]] = g.prev[i];
    g.bucketOf[i] = kNotInGrid;
}

}  // namespace

void buildContactGrid(ContactGrid& grid, const Drop* drops, int32_t count) {
    std::size_t n = static_cast<std::size_t>(std::max(count, 0));
    grid.next.assign(n, -1);
    grid.prev.assign(n, -1);
    grid.bucketOf.assign(n, kNotInGrid);
    grid.candidates.clear();

    // Two drops overlap only if every coordinate differs by at most the sum of
    // their radii, so a cell edge of twice the largest radius (with a margin
    // for rounding) puts every overlapping pair into neighbouring cells.
    float maxRadius = 0.0f;
    for (int32_t i = 0; i < count; ++i)
        if (indexable(drops[i])) maxRadius = std::max(maxRadius, drops[i].radius);
    grid.cellsPerUnit = maxRadius > 0.0f ? 1.0 / (2.0 * static_cast<double>(maxRadius) * 1.001) : 0.0;
    if (grid.cellsPerUnit == 0.0) {
        // No radius above 0: no pair can overlap.
        grid.bucketMask = 0;
        grid.head.assign(1, -1);
        return;
    }

    uint32_t buckets = 64;
    while (buckets < 2 * n && buckets < (1u << 30)) buckets *= 2;
    grid.bucketMask = buckets - 1;
    grid.head.assign(buckets, -1);
    for (int32_t i = 0; i < count; ++i)
        if (indexable(drops[i])) link(grid, i, bucketOf(cellOf(drops[i].pos, grid.cellsPerUnit), grid.bucketMask));
}

void moveInContactGrid(ContactGrid& grid, const Drop* drops, int32_t i) {
    if (grid.cellsPerUnit == 0.0) return;
    uint32_t bucket = indexable(drops[i]) ? bucketOf(cellOf(drops[i].pos, grid.cellsPerUnit), grid.bucketMask)
                                          : kNotInGrid;
    if (bucket == grid.bucketOf[i]) return;
    if (grid.bucketOf[i] != kNotInGrid) unlink(grid, i);
    if (bucket != kNotInGrid) link(grid, i, bucket);
}

void queryContactGrid(ContactGrid& grid, Vec3f p) {
    grid.candidates.clear();
    if (grid.cellsPerUnit == 0.0 || !finite(p)) return;
    Cell c = cellOf(p, grid.cellsPerUnit);
    uint32_t seen[27];
    int seenCount = 0;
    for (int32_t dx = -1; dx <= 1; ++dx)
        for (int32_t dy = -1; dy <= 1; ++dy)
            for (int32_t dz = -1; dz <= 1; ++dz) {
                uint32_t bucket = bucketOf({c.x + dx, c.y + dy, c.z + dz}, grid.bucketMask);
                if (std::find(seen, seen + seenCount, bucket) != seen + seenCount) continue;
                seen[seenCount++] = bucket;
                for (int32_t j = grid.head[bucket]; j >= 0; j = grid.next[j]) grid.candidates.push_back(j);
            }
    std::sort(grid.candidates.begin(), grid.candidates.end());
}
