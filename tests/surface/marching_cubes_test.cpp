#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "common/surface/marching_cubes.h"
#include "platform/os.h"

namespace {

// Corner c of a cube as lattice offsets (di, dj, dk).
constexpr int kCorner[8][3] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}, {1, 0, 0}, {1, 0, 1}, {1, 1, 1}, {1, 1, 0}};

// The cut edges of a configuration, straight from its corner bits.
unsigned cutEdges(unsigned cube) {
    unsigned mask = 0;
    for (int e = 0; e < 12; ++e)
        if ((cube >> edgeCorners[e][0] & 1u) != (cube >> edgeCorners[e][1] & 1u)) mask |= 1u << e;
    return mask;
}

struct Lattice {
    FieldLattice l{};
    int n;
    std::size_t liveBefore = tessaly::os::liveMemoryBytes();
    Lattice(int cells, float lo, float hi) : n(cells) {
        EXPECT_TRUE(allocateLattice(l, n));
        EXPECT_TRUE(buildLattice(l, n, lo, lo, lo, hi, hi, hi));
        l.cellsPerAxis = n;
    }
    ~Lattice() {
        freeLattice(l);
        EXPECT_EQ(tessaly::os::liveMemoryBytes(), liveBefore);
    }
    // Point (i, j, k): its position and its field, assignable.
    struct NormalRef {
        const LatticeField f;
        int64_t index;
        float& operator[](int axis) const { return f.normal[axis][index]; }
    };
    struct PointRef {
        const float* pos;
        float& value;
        NormalRef normal;
    };
    PointRef at(int i, int j, int k) {
        const int64_t index = (i * (n + 1) + j) * (n + 1) + k;
        const LatticeField f = editLatticeField(l);
        return {l.points[index].pos, f.value[index], {f, index}};
    }
    float* values() { return editLatticeField(l).value; }
};

// Owns a polygonise result.
struct Surface {
    TriangleNode* head = nullptr;
    bool ok = false;
    Surface(FieldLattice& l, float iso) { head = polygonise(l, iso, ok); }
    ~Surface() { freeTriangleList(head); }
    int length() const {
        int n = 0;
        for (const TriangleNode* t = head; t != nullptr; t = t->next) ++n;
        return n;
    }
};

struct Triangle {
    float pos[3][3], normal[3][3];
};

// Marching cubes as plainly as it can be written: every cell, corners through
// the cell's references, a fresh interpolation per edge.
std::vector<Triangle> referencePolygonise(const FieldLattice& l, int n, float iso) {
    std::vector<Triangle> out;
    for (int c = 0; c < l.cellCount; ++c) {
        uint32_t p[8];
        for (int q = 0; q < 8; ++q) p[q] = l.cells[c].origin + latticeCornerOffset(n, q);
        unsigned cube = 0;
        for (int q = 0; q < 8; ++q)
            if (latticeValue(l, static_cast<int32_t>(p[q])) < iso) cube |= 1u << q;
        float vp[12][3], vn[12][3];
        for (int e = 0; e < 12; ++e) {
            if ((edgeMaskTable[cube] >> e & 1) == 0) continue;
            const auto a = static_cast<int32_t>(p[edgeCorners[e][0]]), b = static_cast<int32_t>(p[edgeCorners[e][1]]);
            const float va = latticeValue(l, a), vb = latticeValue(l, b);
            float na[3], nb[3];
            latticeNormal(l, a, na);
            latticeNormal(l, b, nb);
            const float* pa = l.points[a].pos;
            const float* pb = l.points[b].pos;
            float mu = (iso - va) / (vb - va);
            for (int k = 0; k < 3; ++k) {
                vp[e][k] = pa[k] + (pb[k] - pa[k]) * mu;
                vn[e][k] = na[k] + (nb[k] - na[k]) * mu;
            }
        }
        for (int t = 0; triangleTable[cube][t] != -1; t += 3) {
            Triangle tri;
            for (int m = 0; m < 3; ++m)
                for (int k = 0; k < 3; ++k) {
                    tri.pos[m][k] = vp[triangleTable[cube][t + m]][k];
                    tri.normal[m][k] = vn[triangleTable[cube][t + m]][k];
                }
            out.push_back(tri);
        }
    }
    return out;
}

void expectSameTriangles(const std::vector<Triangle>& ref, const Surface& s, const FieldLattice& l) {
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(l.triangleCount, static_cast<int32_t>(ref.size()));
    ASSERT_EQ(s.length(), static_cast<int>(ref.size()));
    std::size_t n = 0;
    for (const TriangleNode* t = s.head; t != nullptr; t = t->next, ++n) {
        ASSERT_EQ(std::memcmp(t->pos, ref[n].pos, sizeof ref[n].pos), 0) << "triangle " << n;
        ASSERT_EQ(std::memcmp(t->normal, ref[n].normal, sizeof ref[n].normal), 0) << "triangle " << n;
        ASSERT_EQ(t->mark, 0);
    }
}

TEST(MarchingCubesTables, EveryRowAgainstItsCutEdges) {
    int triangles = 0;
    for (unsigned cube = 0; cube < 256; ++cube) {
        EXPECT_EQ(edgeMaskTable[cube], cutEdges(cube)) << "cube " << cube;
        const int8_t* row = triangleTable[cube];
        int length = 0;
        while (length < 16 && row[length] != -1) ++length;
        EXPECT_EQ(length % 3, 0) << "cube " << cube;
        EXPECT_LE(length, 15) << "cube " << cube;
        for (int t = length; t < 16; ++t) EXPECT_EQ(row[t], -1) << "cube " << cube << " entry " << t;
        unsigned used = 0;
        for (int t = 0; t < length; ++t) {
            ASSERT_GE(row[t], 0);
            ASSERT_LT(row[t], 12);
            used |= 1u << row[t];
        }
        EXPECT_EQ(used, cutEdges(cube)) << "cube " << cube;
        triangles += length / 3;
    }
    EXPECT_EQ(triangles, 820);

    const std::vector<std::pair<int, std::vector<int>>> telling = {
        {0, {}},
        {255, {}},
        {1, {0, 8, 3}},
        {2, {0, 1, 9}},
        {3, {1, 8, 3, 9, 8, 1}},
        {4, {1, 2, 10}},
        {5, {0, 8, 3, 1, 2, 10}},
        {85, {1, 2, 5, 5, 2, 6, 3, 0, 4, 3, 4, 7}},
        {170, {3, 6, 2, 3, 7, 6, 1, 5, 0, 5, 4, 0}},
        {254, {0, 3, 8}},
    };
    for (const auto& [cube, expected] : telling) {
        std::vector<int> row;
        for (int t = 0; triangleTable[cube][t] != -1; ++t) row.push_back(triangleTable[cube][t]);
        EXPECT_EQ(row, expected) << "cube " << cube;
    }
}

TEST(MarchingCubes, EmptyFieldGivesNoTriangles) {
    Lattice t(5, -1.0f, 1.0f);
    t.l.triangleCount = 99;
    Surface s(t.l, 1.0f);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.head, nullptr);
    EXPECT_EQ(t.l.triangleCount, 0);
}

TEST(MarchingCubes, LatticeWithoutArraysHasNoSurface) {
    FieldLattice l{};
    bool ok = false;
    EXPECT_EQ(polygonise(l, 1.0f, ok), nullptr);
    EXPECT_TRUE(ok);
    freeTriangleList(nullptr);
}

// One charge in the middle of an odd-sized lattice: the sphere s/d^2 = 1.
TEST(MarchingCubes, SingleChargeGivesAClosedSurfaceOnCutEdges) {
    const int n = 17;
    Lattice t(n, -2.0f, 2.0f);
    const float p[3] = {0.13f, -0.21f, 0.07f};
    addDropCharges(t.l, n, -2, -2, -2, 2, 2, 2, p, 1.0f, p, 0.0f, 10.0f);
    Surface s(t.l, 1.0f);
    ASSERT_TRUE(s.ok);
    ASSERT_GT(t.l.triangleCount, 100);
    EXPECT_EQ(s.length(), t.l.triangleCount);
    EXPECT_TRUE(isClosedSurface(s.head, 1e-5f));

    // Every vertex lies on a lattice edge: two of its coordinates are lattice coordinates.
    std::set<float> grid;
    for (int i = 0; i <= n; ++i) grid.insert(t.at(i, 0, 0).pos[0]);
    for (const TriangleNode* tri = s.head; tri != nullptr; tri = tri->next)
        for (int m = 0; m < 3; ++m) {
            int onGrid = 0;
            for (int c = 0; c < 3; ++c) onGrid += grid.count(tri->pos[m][c]) > 0;
            EXPECT_GE(onGrid, 2);
            float r = std::hypot(tri->pos[m][0] - p[0], tri->pos[m][1] - p[1], tri->pos[m][2] - p[2]);
            EXPECT_NEAR(r, 1.0f, 0.05f);  // on the unit sphere about the charge
        }

    // A surface with a hole is not closed.
    Surface open(t.l, 1.0f);
    open.head->next = open.head->next->next;  // drop the second triangle (it stays in its block)
    EXPECT_FALSE(isClosedSurface(open.head, 1e-5f));
}

// One cell with chosen corner values: cube index from the bits, vertices at
// the midpoints of the cut edges in table order.
TEST(MarchingCubes, OneCellFollowsTheTable) {
    for (unsigned cube : {1u, 3u, 85u, 170u, 254u, 105u}) {  // 85 and 170: four triangles each
        Lattice t(1, 0.0f, 1.0f);
        for (int q = 0; q < 8; ++q)
            t.at(kCorner[q][0], kCorner[q][1], kCorner[q][2]).value = (cube >> q & 1u) ? 0.0f : 2.0f;
        Surface s(t.l, 1.0f);
        ASSERT_TRUE(s.ok);
        int length = 0;
        while (triangleTable[cube][length] != -1) ++length;
        ASSERT_EQ(t.l.triangleCount, length / 3) << "cube " << cube;
        int entry = 0;
        for (const TriangleNode* tri = s.head; tri != nullptr; tri = tri->next)
            for (int m = 0; m < 3; ++m, ++entry) {
                int e = triangleTable[cube][entry];
                // Lattice point (i, j, k) sits at world (i, j, k) here.
                for (int c = 0; c < 3; ++c) {
                    float mid = 0.5f * static_cast<float>(kCorner[edgeCorners[e][0]][c] + kCorner[edgeCorners[e][1]][c]);
                    EXPECT_EQ(tri->pos[m][c], mid) << "cube " << cube << " entry " << entry;
                }
            }
    }
}

TEST(MarchingCubes, CornerAtIsoLevelCountsAsInside) {
    Lattice t(1, 0.0f, 1.0f);
    t.at(0, 0, 0).value = 1.0f;  // equal to iso: inside; every other corner outside
    Surface s(t.l, 1.0f);
    ASSERT_EQ(t.l.triangleCount, 1);  // cube 254: one triangle on edges 0, 3, 8
    for (int m = 0; m < 3; ++m)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(s.head->pos[m][c], 0.0f);  // at the corner itself
}

TEST(MarchingCubes, NormalsAreTheInterpolatedAccumulators) {
    Lattice t(1, 0.0f, 1.0f);
    t.at(0, 0, 0).value = 3.0f;  // inside; cut edges 0 (to k+1), 3 (to j+1), 8 (to i+1)
    t.at(0, 0, 0).normal[0] = 1.0f;
    t.at(0, 0, 0).normal[1] = -2.0f;
    t.at(0, 0, 0).normal[2] = 0.5f;
    t.at(0, 0, 1).value = 0.5f;
    t.at(0, 0, 1).normal[2] = 4.0f;
    t.at(0, 1, 0).value = 0.25f;
    t.at(1, 0, 0).value = -1.0f;
    t.at(1, 0, 0).normal[0] = 7.0f;
    Surface s(t.l, 1.0f);
    ASSERT_EQ(t.l.triangleCount, 1);  // cube 254: edges 0, 3, 8
    const auto a = t.at(0, 0, 0);
    const decltype(a) far[3] = {t.at(0, 0, 1), t.at(0, 1, 0), t.at(1, 0, 0)};  // edge 0, 3, 8
    for (int m = 0; m < 3; ++m) {
        // Edge 3 runs from corner 3 to corner 0: interpolation starts at the far end.
        const auto& from = m == 1 ? far[1] : a;
        const auto& to = m == 1 ? a : far[m];
        float mu = (1.0f - from.value) / (to.value - from.value);
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(s.head->normal[m][c], from.normal[c] + (to.normal[c] - from.normal[c]) * mu) << m << c;
    }
}

// The fast pass against the plain one: a smooth field from charges and a
// noisy one where most cells are cut, on odd sizes, at several iso levels.
TEST(MarchingCubes, MatchesPlainMarchingCubesBitForBit) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int n : {1, 2, 13, 64, 70}) {
        Lattice t(n, -3.0f, 3.0f);
        for (int d = 0; d < 12; ++d) {
            float p[3] = {2.5f * u(rng), 2.5f * u(rng), 2.5f * u(rng)}, q[3] = {p[0], p[1], p[2] + 0.3f};
            const float sign = d % 4 == 3 ? -1.0f : 1.0f;  // some negative charges, for iso levels <= 0
            addDropCharges(t.l, n, -3, -3, -3, 3, 3, 3, p, sign * 0.3f, q, sign * 0.15f, 2.0f);
        }
        for (float iso : {1.0f, 0.35f, 0.0f, -0.2f}) {
            if (iso <= 0.0f && n > 13) continue;  // then the many zero points are cut all over: keep it small
            Surface s(t.l, iso);
            expectSameTriangles(referencePolygonise(t.l, n, iso), s, t.l);
        }
        if (n > 13) continue;  // noise cuts nearly every cell: keep it small
        for (int c = 0; c < t.l.pointCount; ++c) t.values()[c] = u(rng);
        Surface noisy(t.l, 0.0f);
        expectSameTriangles(referencePolygonise(t.l, n, 0.0f), noisy, t.l);
    }
}

// Running out of memory at the first node block or a later block gives up
// the whole surface and keeps nothing of it; the lattice at most keeps its
// node block for the next frame, which then succeeds.
TEST(MarchingCubes, AllocationFailureGivesUpTheSurface) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (long failing : {1L, 2L, 3L}) {
        Lattice t(24, -1.0f, 1.0f);
        for (int c = 0; c < t.l.pointCount; ++c) t.values()[c] = u(rng);
        t.l.triangleCount = 0;  // the first block is sized from the last count
        const std::size_t before = tessaly::os::liveMemoryBytes();
        tessaly::os::failAllocationAfter(failing);
        bool ok = true;
        TriangleNode* head = polygonise(t.l, 0.0f, ok);
        tessaly::os::failAllocationAfter(0);
        EXPECT_FALSE(ok) << "allocation " << failing;
        EXPECT_EQ(head, nullptr);
        EXPECT_EQ(t.l.triangleCount, 0);
        const std::size_t kept = tessaly::os::liveMemoryBytes() - before;
        EXPECT_LE(kept, failing == 1 ? 0 : 4096 * sizeof(TriangleNode) + 2 * 4096) << "allocation " << failing;
        Surface all(t.l, 0.0f);
        expectSameTriangles(referencePolygonise(t.l, 24, 0.0f), all, t.l);
        ASSERT_GT(t.l.triangleCount, 3 * 4096) << "needs several node blocks";
    }
}

// The lattice keeps the first node block between frames: a frame of about the
// last one's size needs no memory from the system; a list may outlive its
// lattice, or still hold the kept block when the next frame is made.
TEST(MarchingCubes, LatticeKeepsItsNodeBlockBetweenFrames) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const std::size_t before = tessaly::os::liveMemoryBytes();
    {
        Lattice t(8, -1.0f, 1.0f);  // fewer triangles than the smallest block holds
        for (int c = 0; c < t.l.pointCount; ++c) t.values()[c] = u(rng);
        const std::vector<Triangle> ref = referencePolygonise(t.l, 8, 0.0f);
        { Surface first(t.l, 0.0f); }
        tessaly::os::failAllocationAfter(1);
        {
            Surface again(t.l, 0.0f);  // into the kept block: nothing asked for
            expectSameTriangles(ref, again, t.l);
            Surface meanwhile(t.l, 0.0f);  // the kept block is taken: fresh blocks
            EXPECT_FALSE(meanwhile.ok);
        }
        tessaly::os::failAllocationAfter(0);
        Surface both(t.l, 0.0f);
        Surface other(t.l, 0.0f);
        expectSameTriangles(ref, both, t.l);
        expectSameTriangles(ref, other, t.l);
        freeLattice(t.l);  // `both` still uses the kept block: it goes with that list
        for (TriangleNode* node = both.head; node != nullptr; node = node->next) node->mark = 1;
    }
    EXPECT_EQ(tessaly::os::liveMemoryBytes(), before);
}

}  // namespace
