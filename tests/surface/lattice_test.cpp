#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/surface/lattice.h"
#include "common/surface/lattice_kernels.h"
#include "platform/os.h"

namespace {

struct Box {
    float x0, y0, z0, x1, y1, z1;
};

// A lattice that releases itself; checks the release left no bytes behind.
struct Lattice {
    FieldLattice l{};
    std::size_t liveBefore = tessaly::os::liveMemoryBytes();
    Lattice(int32_t n, Box b) {
        EXPECT_TRUE(allocateLattice(l, n));
        EXPECT_TRUE(buildLattice(l, n, b.x0, b.y0, b.z0, b.x1, b.y1, b.z1));
        l.cellsPerAxis = n;
    }
    ~Lattice() {
        freeLattice(l);
        EXPECT_EQ(tessaly::os::liveMemoryBytes(), liveBefore);
    }
    int index(int i, int j, int k) const {
        int s = l.cellsPerAxis + 1;
        return (i * s + j) * s + k;
    }
    const LatticePoint& at(int i, int j, int k) const { return l.points[index(i, j, k)]; }
    float value(int i, int j, int k) const { return latticeValue(l, index(i, j, k)); }
    float normal(int i, int j, int k, int axis) const {
        float n[3];
        latticeNormal(l, index(i, j, k), n);
        return n[axis];
    }
};

// A point as the plain sum sees it: position, value and normal together.
struct PlainPoint {
    float pos[3];
    float value;
    float normal[3];
};

// Every point of the lattice, read through the accessors.
std::vector<PlainPoint> snapshot(const FieldLattice& l) {
    std::vector<PlainPoint> out(static_cast<std::size_t>(l.pointCount));
    for (int n = 0; n < l.pointCount; ++n) {
        PlainPoint& p = out[static_cast<std::size_t>(n)];
        std::memcpy(p.pos, l.points[n].pos, sizeof p.pos);
        p.value = latticeValue(l, n);
        latticeNormal(l, n, p.normal);
    }
    return out;
}

void charge(Lattice& t, Box b, const float p[3], float s, const float q[3], float sT, float w) {
    addDropCharges(t.l, t.l.cellsPerAxis, b.x0, b.y0, b.z0, b.x1, b.y1, b.z1, p, s, q, sT, w);
}

// The charge sum as plainly as it can be written: every point of the index
// box, one at a time, in the order the formula gives.
void referenceCharges(std::vector<PlainPoint>& pts, int n, Box b, const float p[3], float s, const float q[3],
                      float sT, float w) {
    const float lower[3] = {b.x0, b.y0, b.z0}, upper[3] = {b.x1, b.y1, b.z1};
    int from[3], to[3];
    for (int a = 0; a < 3; ++a) {
        float lo = std::fmin(p[a], q[a]) - w, hi = std::fmax(p[a], q[a]) + w;
        from[a] = std::max(static_cast<int>((lo - lower[a]) * static_cast<float>(n) / (upper[a] - lower[a])), 0);
        to[a] = std::min(static_cast<int>((hi - lower[a]) * static_cast<float>(n) / (upper[a] - lower[a])),
                         a < 2 ? n + 1 : n);
    }
    const int count = static_cast<int>(pts.size());
    for (int i = from[0]; i < to[0]; ++i)
        for (int j = from[1]; j < to[1]; ++j)
            for (int k = from[2]; k < to[2]; ++k) {
                int index = (i * (n + 1) + j) * (n + 1) + k;
                if (index >= count) break;
                PlainPoint& x = pts[static_cast<std::size_t>(index)];
                const float* c[2] = {p, q};
                const float str[2] = {s, sT};
                for (int h = 0; h < 2; ++h) {
                    float d[3] = {x.pos[0] - c[h][0], x.pos[1] - c[h][1], x.pos[2] - c[h][2]};
                    float d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                    if (d2 == 0.0f) d2 = 0.0001f;
                    x.value += str[h] / d2;
                    for (int a = 0; a < 3; ++a) x.normal[a] += d[a] * (str[h] / (d2 * d2));
                }
            }
}

constexpr Box kUnitBox = {0, 0, 0, 10, 10, 10};  // with N = 10, index = coordinate

TEST(Lattice, PointAndCellOrderAndCorners) {
    const int n = 3;
    const Box b = {-1.5f, 0.25f, -2.0f, 2.5f, 6.0f, 1.3f};  // a different extent per axis
    Lattice t(n, b);
    ASSERT_EQ(t.l.pointCount, 64);
    ASSERT_EQ(t.l.cellCount, 27);
    const int s = n + 1;
    const LatticeField f = latticeField(t.l);
    ASSERT_EQ(f.side, s);
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j)
            for (int k = 0; k <= n; ++k) {
                const LatticePoint& p = t.l.points[(i * s + j) * s + k];
                EXPECT_EQ(p.pos[0], static_cast<float>(i) * (b.x1 - b.x0) / 3.0f + b.x0) << i << j << k;
                EXPECT_EQ(p.pos[1], static_cast<float>(j) * (b.y1 - b.y0) / 3.0f + b.y0) << i << j << k;
                EXPECT_EQ(p.pos[2], static_cast<float>(k) * (b.z1 - b.z0) / 3.0f + b.z0) << i << j << k;
                EXPECT_EQ(t.value(i, j, k), 0.0f);
                // The per-axis coordinates are the same floats as the stored positions.
                EXPECT_EQ(f.axis[0][i], p.pos[0]);
                EXPECT_EQ(f.axis[1][j], p.pos[1]);
                EXPECT_EQ(f.axis[2][k], p.pos[2]);
            }
    const int corner[8][3] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}, {1, 0, 0}, {1, 0, 1}, {1, 1, 1}, {1, 1, 0}};
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k) {
                const LatticeCell& c = t.l.cells[(i * n + j) * n + k];
                for (int q = 0; q < 8; ++q) {
                    uint32_t expected = static_cast<uint32_t>(((i + corner[q][0]) * s + j + corner[q][1]) * s + k +
                                                              corner[q][2]);
                    EXPECT_EQ(c.origin + latticeCornerOffset(n, q), expected) << "cell " << i << j << k << " corner " << q;
                }
            }
}

TEST(Lattice, RejectsBadSizesAndReleasesOnReallocation) {
    const std::size_t before = tessaly::os::liveMemoryBytes();
    FieldLattice l{};
    for (int32_t n : {0, -1, kMaxCellsPerAxis + 1, INT32_MAX, INT32_MIN}) {
        EXPECT_FALSE(allocateLattice(l, n)) << n;
        EXPECT_EQ(l.points, nullptr);
        EXPECT_EQ(l.cells, nullptr);
        EXPECT_EQ(l.pointCount, 0);
        EXPECT_EQ(l.cellCount, 0);
    }
    ASSERT_TRUE(allocateLattice(l, 4));
    EXPECT_FALSE(buildLattice(l, 5, 0, 0, 0, 1, 1, 1)) << "arrays are for N = 4";
    ASSERT_TRUE(allocateLattice(l, 2));
    EXPECT_EQ(l.pointCount, 27);
    EXPECT_EQ(l.cellCount, 8);
    EXPECT_FALSE(allocateLattice(l, 0));  // a failed rebuild leaves nothing behind
    EXPECT_EQ(tessaly::os::liveMemoryBytes(), before);
}

TEST(Lattice, AllocationFailureAtEitherArrayLeaksNothing) {
    const std::size_t before = tessaly::os::liveMemoryBytes();
    for (long failing : {1L, 2L}) {  // 1: points, 2: cells
        FieldLattice l{};
        ASSERT_TRUE(allocateLattice(l, 3));
        tessaly::os::failAllocationAfter(failing);
        EXPECT_FALSE(allocateLattice(l, 5)) << "allocation " << failing;
        tessaly::os::failAllocationAfter(0);
        EXPECT_EQ(l.points, nullptr);
        EXPECT_EQ(l.cells, nullptr);
        EXPECT_EQ(l.pointCount, 0);
        EXPECT_EQ(tessaly::os::liveMemoryBytes(), before);
    }
}

TEST(Lattice, ClearKeepsPositions) {
    Lattice t(4, kUnitBox);
    const float p[3] = {2.2f, 2.1f, 2.3f};
    charge(t, kUnitBox, p, 1.0f, p, 0.5f, 1.5f);
    ASSERT_NE(t.value(0, 0, 0), 0.0f);  // the box reaches index 0 only
    editLatticeField(t.l).normal[1][t.index(4, 3, 4)] = 2.0f;  // by hand, far from the charge
    clearLatticeField(t.l);
    for (const PlainPoint& x : snapshot(t.l)) {
        EXPECT_EQ(x.value, 0.0f);
        EXPECT_EQ(x.normal[0], 0.0f);
        EXPECT_EQ(x.normal[1], 0.0f);
        EXPECT_EQ(x.normal[2], 0.0f);
    }
    EXPECT_EQ(t.at(3, 1, 2).pos[0], 3.0f * 10.0f / 4.0f);
}

// Which lattice indices along x one drop charges: the index range truncates,
// the upper index is exclusive.
TEST(Lattice, IndexBoundsTruncate) {
    struct Case {
        float centre, reach;
        int first, last;  // charged x indices, inclusive
    } cases[] = {
        {5.8f, 2.1f, 3, 6},    // 3.7 .. 7.9: starts at 3, stops before 7
        {1.0f, 1.5f, 0, 1},    // -0.5 .. 2.5: starts at 0
        {9.5f, 3.0f, 6, 10},   // 6.5 .. 12.5: cut at N + 1, so the layer i = N is charged
    };
    for (const Case& c : cases) {
        Lattice t(10, kUnitBox);
        const float p[3] = {c.centre, 5.5f, 5.5f};
        charge(t, kUnitBox, p, 1.0f, p, 1.0f, c.reach);
        for (int i = 0; i <= 10; ++i) {
            bool charged = t.value(i, 5, 5) != 0.0f;
            EXPECT_EQ(charged, i >= c.first && i <= c.last) << "centre " << c.centre << " i " << i;
        }
    }
}

TEST(Lattice, TopLayerNeverCharged) {
    Lattice t(10, kUnitBox);
    // Reaches past the top on every axis: x and y are cut at N + 1, z at N.
    const float p[3] = {9.9f, 9.9f, 9.9f};
    charge(t, kUnitBox, p, 1.0f, p, 1.0f, 2.5f);
    for (int i = 0; i <= 10; ++i)
        for (int j = 0; j <= 10; ++j) EXPECT_EQ(t.value(i, j, 10), 0.0f) << i << " " << j;
    EXPECT_NE(t.value(10, 10, 9), 0.0f);
    EXPECT_NE(t.value(8, 8, 8), 0.0f);
}

// A caller passing the wrong N gets wrong strides, but never a write outside
// the points (the sanitizer build watches this).
TEST(Lattice, MismatchedSizeStaysInsideTheArray) {
    Lattice t(4, kUnitBox);
    const float p[3] = {2.0f, 2.0f, 2.0f};
    std::vector<PlainPoint> ref = snapshot(t.l);
    addDropCharges(t.l, 9, 0, 0, 0, 10, 10, 10, p, 1.0f, p, 1.0f, 3.0f);  // rows of 10 on a lattice of 5
    referenceCharges(ref, 9, {0, 0, 0, 10, 10, 10}, p, 1.0f, p, 1.0f, 3.0f);
    EXPECT_NE(t.value(0, 0, 1), 0.0f);
    EXPECT_EQ(std::memcmp(ref.data(), snapshot(t.l).data(), ref.size() * sizeof(PlainPoint)), 0);
    clearLatticeField(t.l);  // such a sum may have written anywhere: all of it is cleared
    for (const PlainPoint& x : snapshot(t.l)) EXPECT_EQ(x.value, 0.0f);
}

TEST(Lattice, ChargeOnAPointAddsTenThousandTimesStrength) {
    Lattice t(10, kUnitBox);
    const float p[3] = {4.0f, 6.0f, 3.0f};  // exactly point (4, 6, 3)
    const float s = 0.37f;
    charge(t, kUnitBox, p, s, p, 0.0f, 2.5f);
    EXPECT_EQ(t.value(4, 6, 3), s / 0.0001f);
    EXPECT_FLOAT_EQ(t.value(4, 6, 3), 10000.0f * s);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(t.normal(4, 6, 3, a), 0.0f) << a;
    EXPECT_EQ(t.value(5, 6, 3), s / 1.0f);    // one unit away
    EXPECT_EQ(t.normal(5, 6, 3, 0), s);       // pointing away from the charge
}

TEST(Lattice, BoxWhollyOutsideAddsNothing) {
    Lattice t(6, kUnitBox);
    const std::vector<PlainPoint> before = snapshot(t.l);
    const float far[][3] = {{-30, 5, 5}, {5, 40, 5}, {5, 5, -9}, {5, 5, 12}, {NAN, 5, 5}, {1e30f, 5, 5}};
    for (const auto& p : far) charge(t, kUnitBox, p, 1.0f, p, 1.0f, 1.0f);
    EXPECT_EQ(std::memcmp(before.data(), snapshot(t.l).data(), before.size() * sizeof(PlainPoint)), 0);
}

// A lattice built once and charged with another box keeps its positions;
// charges use the stored positions.
TEST(Lattice, ReusedWithAnotherBoxKeepsOldPositions) {
    Lattice t(10, kUnitBox);
    const Box other = {-5, -5, -5, 5, 5, 5};
    const float p[3] = {1.2f, 1.4f, 1.1f};
    charge(t, other, p, 1.0f, p, 0.0f, 1.0f);
    // The other box maps p to indices 5..6 along each axis; positions there are the old ones.
    const LatticePoint& x = t.at(6, 6, 6);
    EXPECT_EQ(x.pos[0], 6.0f);
    float d2 = (6.0f - 1.2f) * (6.0f - 1.2f) + (6.0f - 1.4f) * (6.0f - 1.4f) + (6.0f - 1.1f) * (6.0f - 1.1f);
    EXPECT_EQ(t.value(6, 6, 6), 1.0f / d2);
    EXPECT_EQ(t.value(1, 1, 1), 0.0f);  // near p in space, but outside the index box
}

// Every field-sum kernel against the plain sum, on a lattice with an odd size
// and drops everywhere, including over the edges.
TEST(Lattice, ChargesMatchPlainSumBitForBit) {
    const int n = 23;
    const Box b = {-6.0f, -6.0f, -5.5f, 6.0f, 6.0f, 5.5f};
    for (ChargeKernel kernel : {ChargeKernel::scalar, ChargeKernel::sse, ChargeKernel::avx2, ChargeKernel::avx512}) {
        if (!selectChargeKernel(kernel)) continue;  // not on this processor
        Lattice t(n, b);
        std::vector<PlainPoint> ref = snapshot(t.l);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-7.0f, 7.0f), r(0.01f, 0.06f);
        for (int d = 0; d < 300; ++d) {
            float p[3] = {u(rng), u(rng), u(rng)};
            float q[3] = {p[0] + 0.1f * u(rng), p[1] - 0.05f * u(rng), p[2] + 0.2f};
            float radius = r(rng), strength = d % 7 == 0 ? -radius : radius;
            float w = 6.0f * std::sqrt(radius);
            if (d == 5)  // both charges exactly on a point
                for (int a = 0; a < 3; ++a) p[a] = q[a] = t.at(4, 9, 11).pos[a];
            if (d == 150) {  // a new frame: clearing must leave no trace of the old one
                clearLatticeField(t.l);
                for (PlainPoint& x : ref) x.value = x.normal[0] = x.normal[1] = x.normal[2] = 0.0f;
            }
            charge(t, b, p, strength, q, radius / 2.0f, w);
            referenceCharges(ref, n, b, p, strength, q, radius / 2.0f, w);
        }
        EXPECT_EQ(std::memcmp(ref.data(), snapshot(t.l).data(), ref.size() * sizeof(PlainPoint)), 0)
            << "kernel " << static_cast<int>(kernel);
    }
    selectChargeKernel(ChargeKernel::best);
}

// The list sum against the plain sum drop by drop: boxes cut at index 0, at
// N + 1 and at N (z), drops outside, on a point and of negative strength, with
// blocks that cut most drops and with the default block, for every kernel;
// and more drops than one pass over the list takes. A caller with another N
// takes the drop-by-drop path.
TEST(Lattice, ChargeListMatchesPlainSumBitForBit) {
    const Box b = {-6.0f, -6.0f, -5.5f, 6.0f, 6.0f, 5.5f};
    struct Case {
        int n, drops, blockI, blockJ, callerN;
    } cases[] = {
        {23, 300, 3, 5, 23},   // small blocks: almost every drop is cut
        {23, 300, 1, 1, 23},   // a block per row
        {17, 2500, 0, 0, 17},  // the default block; the list in several passes
        {11, 40, 2, 2, 14},    // another N than the lattice's
    };
    for (const Case& c : cases)
        for (ChargeKernel kernel : {ChargeKernel::scalar, ChargeKernel::sse, ChargeKernel::avx2, ChargeKernel::avx512}) {
            if (!selectChargeKernel(kernel)) continue;  // not on this processor
            if (c.blockI > 0) setChargeBlock(c.blockI, c.blockJ);
            Lattice t(c.n, b);
            std::vector<PlainPoint> ref = snapshot(t.l);
            std::mt19937 rng(11);
            std::uniform_real_distribution<float> u(-7.5f, 7.5f), r(0.01f, 0.06f);
            std::vector<DropCharge> list;
            for (int d = 0; d < c.drops; ++d) {
                DropCharge dc{};
                for (int a = 0; a < 3; ++a) dc.head[a] = u(rng);
                dc.tail[0] = dc.head[0] + 0.1f * u(rng);
                dc.tail[1] = dc.head[1] - 0.05f * u(rng);
                dc.tail[2] = dc.head[2] + 0.2f;
                const float radius = r(rng);
                dc.s = d % 7 == 0 ? -radius : radius;
                dc.sT = radius / 2.0f;
                dc.w = 6.0f * std::sqrt(radius);
                if (d == 5)  // both charges exactly on a point
                    for (int a = 0; a < 3; ++a) dc.head[a] = dc.tail[a] = t.at(4, 9, 10).pos[a];
                if (d == 6) dc.head[0] = dc.tail[0] = NAN;  // no box at all
                list.push_back(dc);
                referenceCharges(ref, c.callerN, b, dc.head, dc.s, dc.tail, dc.sT, dc.w);
            }
            addDropChargeList(t.l, c.callerN, b.x0, b.y0, b.z0, b.x1, b.y1, b.z1, list.data(),
                              static_cast<int32_t>(list.size()));
            addDropChargeList(t.l, c.callerN, b.x0, b.y0, b.z0, b.x1, b.y1, b.z1, list.data(), 0);  // adds nothing
            EXPECT_EQ(std::memcmp(ref.data(), snapshot(t.l).data(), ref.size() * sizeof(PlainPoint)), 0)
                << "N " << c.n << " drops " << c.drops << " kernel " << static_cast<int>(kernel);
            // The clear after a list sum leaves no trace of it.
            clearLatticeField(t.l);
            for (const PlainPoint& x : snapshot(t.l))
                ASSERT_TRUE(x.value == 0.0f && x.normal[0] == 0.0f && x.normal[1] == 0.0f && x.normal[2] == 0.0f)
                    << "N " << c.n;
        }
    selectChargeKernel(ChargeKernel::best);
    setChargeBlock(0, 0);
}

}  // namespace
