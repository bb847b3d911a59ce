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

// Hash of a row of cells (fixed y and z); the row's cells follow along x.
uint32_t rowHash(int32_t y, int32_t z) {
    uint32_t h = static_cast<uint32_t>(y) * 73856093u ^ static_cast<uint32_t>(z) * 19349663u;
    h ^= h >> 15;
    return h * 0x2C1B3C6Du;
}

uint32_t bucketOf(Cell c, uint32_t mask) { return (rowHash(c.y, c.z) + static_cast<uint32_t>(c.x)) & mask; }

bool finite(Vec3f p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// Can this drop overlap anything? (Non-finite positions and radii cannot.)
bool indexable(const Drop& d) { return finite(d.pos) && std::isfinite(d.radius); }

void link(ContactGrid& g, int32_t i, uint32_t bucket) {
    g.bucketOf[i] = bucket;
    g.prev[i] = -1;
    g.nodes[i].next = g.head[bucket];
    if (g.nodes[i].next >= 0) g.prev[g.nodes[i].next] = i;
    g.head[bucket] = i;
}

void unlink(ContactGrid& g, int32_t i) {
    uint32_t bucket = g.bucketOf[i];
    int32_t next = g.nodes[i].next;
    if (g.prev[i] >= 0) g.nodes[g.prev[i]].next = next;
    else g.head[bucket] = next;
    if (next >= 0) g.prev[next] = g.prev[i];
    g.bucketOf[i] = kNotInGrid;
}

}  // namespace

void buildContactGrid(ContactGrid& grid, const Drop* drops, int32_t count) {
    std::size_t n = static_cast<std::size_t>(std::max(count, 0));
    grid.nodes.resize(n);
    grid.prev.assign(n, -1);
    grid.bucketOf.assign(n, kNotInGrid);
    grid.candidates.clear();

    // Two drops overlap only if every coordinate differs by at most the sum of
    // their radii, so a cell edge of twice the largest radius (with a margin
    // for rounding) puts every overlapping pair into neighbouring cells.
    float maxRadius = 0.0f;
    for (int32_t i = 0; i < count; ++i)
        if (indexable(drops[i])) maxRadius = std::max(maxRadius, drops[i].radius);
    if (maxRadius <= 0.0f) {
        // No radius above 0: no pair can overlap.
        grid.cellsPerUnit = 0.0;
        grid.bucketMask = 0;
        grid.head.assign(1, -1);
        return;
    }
    grid.cellsPerUnit = 1.0 / (2.0 * static_cast<double>(maxRadius) * 1.001);

    uint32_t buckets = 64;
    while (buckets < 2 * n && buckets < (1u << 30)) buckets *= 2;
    grid.bucketMask = buckets - 1;
    grid.head.assign(buckets, -1);
    for (int32_t i = 0; i < count; ++i) {
        grid.nodes[i] = {-1, drops[i].pos, drops[i].radius};
        if (indexable(drops[i])) link(grid, i, bucketOf(cellOf(drops[i].pos, grid.cellsPerUnit), grid.bucketMask));
    }
}

void moveInContactGrid(ContactGrid& grid, const Drop* drops, int32_t i) {
    if (grid.cellsPerUnit == 0.0) return;
    grid.nodes[i].pos = drops[i].pos;
    uint32_t bucket = indexable(drops[i]) ? bucketOf(cellOf(drops[i].pos, grid.cellsPerUnit), grid.bucketMask)
                                          : kNotInGrid;
    if (bucket == grid.bucketOf[i]) return;
    if (grid.bucketOf[i] != kNotInGrid) unlink(grid, i);
    if (bucket != kNotInGrid) link(grid, i, bucket);
}

void queryContactGrid(ContactGrid& grid, Vec3f p, float r) {
    grid.candidates.clear();
    if (grid.cellsPerUnit == 0.0 || !finite(p) || !std::isfinite(r)) return;
    Cell c = cellOf(p, grid.cellsPerUnit);
    for (int32_t dz = -1; dz <= 1; ++dz)
        for (int32_t dy = -1; dy <= 1; ++dy) {
            uint32_t row = rowHash(c.y + dy, c.z + dz) + static_cast<uint32_t>(c.x);
            for (uint32_t dx : {0xFFFFFFFFu, 0u, 1u}) {
                for (int32_t j = grid.head[(row + dx) & grid.bucketMask]; j >= 0;) {
                    const ContactGridNode& node = grid.nodes[j];
                    // The first rejection test of dropsOverlap, computed alike.
                    float s = r + node.radius;
                    if (std::fabs(node.pos.x - p.x) <= s && std::fabs(node.pos.y - p.y) <= s &&
                        std::fabs(node.pos.z - p.z) <= s)
                        grid.candidates.push_back(j);
                    j = node.next;
                }
            }
        }
    // Two of the 27 cells may share a bucket: visit each drop once.
    std::sort(grid.candidates.begin(), grid.candidates.end());
    grid.candidates.erase(std::unique(grid.candidates.begin(), grid.candidates.end()), grid.candidates.end());
}
