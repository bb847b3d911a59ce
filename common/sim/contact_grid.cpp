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

// Can this drop ever overlap anything? (A non-finite radius cannot; a
// non-finite position cannot now, but the drop's next move may mend it.)
bool eligible(const Drop& d) { return std::isfinite(d.radius); }

void link(ContactGrid& g, int32_t node, uint32_t bucket) {
    g.prev[node] = -1;
    g.nodes[node].next = g.head[bucket];
    if (g.nodes[node].next >= 0) g.prev[g.nodes[node].next] = node;
    g.head[bucket] = node;
}

void unlink(ContactGrid& g, int32_t node, uint32_t bucket) {
    int32_t next = g.nodes[node].next;
    if (g.prev[node] >= 0) g.nodes[g.prev[node]].next = next;
    else g.head[bucket] = next;
    if (next >= 0) g.prev[next] = g.prev[node];
}

}  // namespace

void buildContactGrid(ContactGrid& grid, const Drop* drops, int32_t count) {
    std::size_t n = static_cast<std::size_t>(std::max(count, 0));
    grid.nodeOf.assign(n, -1);
    grid.bucketOf.assign(n, kNotInGrid);
    grid.nodes.clear();
    grid.prev.clear();
    grid.candidates.clear();

    // Two drops overlap only if every coordinate differs by at most the sum of
    // their radii, so a cell edge of twice the largest radius (with a margin
    // for rounding) puts every overlapping pair into neighbouring cells.
    float maxRadius = 0.0f;
    for (int32_t i = 0; i < count; ++i)
        if (eligible(drops[i])) maxRadius = std::max(maxRadius, drops[i].radius);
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

    // File the nodes bucket by bucket (a counting sort; head holds the counts,
    // then each bucket's first node); nodes of drops without a finite
    // position come last, in no list.
    grid.head.assign(buckets, 0);
    int32_t eligibleCount = 0, filed = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (!eligible(drops[i])) continue;
        ++eligibleCount;
        if (!finite(drops[i].pos)) continue;
        grid.bucketOf[i] = bucketOf(cellOf(drops[i].pos, grid.cellsPerUnit), grid.bucketMask);
        ++grid.head[grid.bucketOf[i]];
        ++filed;
    }
    int32_t start = 0;
    for (int32_t& h : grid.head) {
        int32_t size = h;
        h = size > 0 ? start : -1;
        start += size;
    }
    grid.nodes.resize(static_cast<std::size_t>(eligibleCount));
    grid.prev.assign(static_cast<std::size_t>(eligibleCount), -1);
    std::vector<int32_t>& fill = grid.candidates;   // next free node of each bucket, borrowed
    fill.assign(grid.head.begin(), grid.head.end());
    int32_t unfiled = filed;
    for (int32_t i = 0; i < count; ++i) {
        if (!eligible(drops[i])) continue;
        uint32_t bucket = grid.bucketOf[i];
        int32_t node = bucket == kNotInGrid ? unfiled++ : fill[bucket]++;
        grid.nodeOf[i] = node;
        grid.nodes[node] = {-1, drops[i].pos, drops[i].radius, i};
        if (bucket != kNotInGrid && node != grid.head[bucket]) {
            grid.prev[node] = node - 1;
            grid.nodes[node - 1].next = node;
        }
    }
    grid.candidates.clear();
}

void moveInContactGrid(ContactGrid& grid, const Drop* drops, int32_t i) {
    int32_t node = grid.nodeOf[i];
    if (node < 0) return;   // never indexed: it cannot overlap anything this step
    grid.nodes[node].pos = drops[i].pos;
    uint32_t bucket = finite(drops[i].pos) ? bucketOf(cellOf(drops[i].pos, grid.cellsPerUnit), grid.bucketMask)
                                           : kNotInGrid;
    if (bucket == grid.bucketOf[i]) return;
    if (grid.bucketOf[i] != kNotInGrid) unlink(grid, node, grid.bucketOf[i]);
    grid.bucketOf[i] = bucket;
    if (bucket != kNotInGrid) link(grid, node, bucket);
}

void queryContactGrid(ContactGrid& grid, Vec3f p, float r) {
    grid.candidates.clear();
    if (grid.cellsPerUnit == 0.0 || !finite(p) || !std::isfinite(r)) return;
    Cell c = cellOf(p, grid.cellsPerUnit);
    for (int32_t dz = -1; dz <= 1; ++dz)
        for (int32_t dy = -1; dy <= 1; ++dy) {
            uint32_t row = rowHash(c.y + dy, c.z + dz) + static_cast<uint32_t>(c.x);
            for (uint32_t dx : {0xFFFFFFFFu, 0u, 1u}) {
                for (int32_t k = grid.head[(row + dx) & grid.bucketMask]; k >= 0;) {
                    const ContactGridNode& node = grid.nodes[k];
                    // The first rejection test of dropsOverlap, computed alike.
                    float s = r + node.radius;
                    if (std::fabs(node.pos.x - p.x) <= s && std::fabs(node.pos.y - p.y) <= s &&
                        std::fabs(node.pos.z - p.z) <= s)
                        grid.candidates.push_back(node.drop);
                    k = node.next;
                }
            }
        }
    // Two of the 27 cells may share a bucket: visit each drop once.
    std::sort(grid.candidates.begin(), grid.candidates.end());
    grid.candidates.erase(std::unique(grid.candidates.begin(), grid.candidates.end()), grid.candidates.end());
}
