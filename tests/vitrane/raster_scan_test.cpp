// The raster stage's scans of small triangles, the four-lane SSE2 one every
// x86-64 CPU runs and the wider AVX2 and AVX-512 ones chosen at load, must
// give the same depth test result sample for sample: the output has to be
// the same bytes on every machine. Drives prepareFaces and rasterize
// directly (this test builds the library's sources in).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

#include "vitrane/internal.h"

namespace {

using vitrane::FacePlanes;
using vitrane::RasterSetup;
using vitrane::RasterTri;
using vitrane::ScanPath;
using vitrane::ScreenTriangle;
using vitrane::Vec3;
using vitrane::Visibility;
using vitrane::WorkArray;

// Three 64-pixel tiles across and down, the last ones partly used.
constexpr int kW = 157, kH = 133;

ScreenTriangle triangle(Vec3 a, Vec3 b, Vec3 c) {
    ScreenTriangle t;
    t.p[0] = a, t.p[1] = b, t.p[2] = c;
    for (Vec3& n : t.n) n = {0.0f, 0.0f, 1.0f};
    return t;
}

// Small triangles of every size up to just past the small scan's limit,
// some hanging off the frame, on three shared depth levels (ties between
// faces), on one shared sloped plane, or sloped at random; large triangles across several tiles; thin slivers,
// short and long; a triangle drawn twice (a tie at every sample); corners on
// tile edges and on exact pixel and sample positions.
WorkArray<ScreenTriangle> mixedScene() {
    std::mt19937 rng(20261212);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    WorkArray<ScreenTriangle> tris;
    const float sizes[] = {0.4f, 1.5f, 4.0f, 9.0f, 15.0f, 17.0f};
    const float levels[] = {-2.0f, 0.0f, 3.0f};
    for (int i = 0; i < 900; ++i) {
        const float r = sizes[i % 6];
        const float cx = -12.0f + unit(rng) * (kW + 24.0f), cy = -12.0f + unit(rng) * (kH + 24.0f);
        Vec3 p[3];
        for (Vec3& q : p) q = {cx + (unit(rng) * 2.0f - 1.0f) * r, cy + (unit(rng) * 2.0f - 1.0f) * r, 0.0f};
        if (i % 3 == 0) {
            for (Vec3& q : p) q.z = levels[(i / 3) % 3];
        } else {
            for (Vec3& q : p) q.z = (unit(rng) * 2.0f - 1.0f) * 6.0f;
        }
        tris.push_back(triangle(p[0], p[1], p[2]));
    }
    // Overlapping small triangles on one sloped plane: their depths at a
    // shared sample differ by rounding only, so a lane whose depth is worked
    // out differently changes which face wins.
    for (int i = 0; i < 300; ++i) {
        const float cx = unit(rng) * kW, cy = unit(rng) * kH;
        Vec3 p[3];
        for (Vec3& q : p) {
            q.x = cx + (unit(rng) * 2.0f - 1.0f) * 5.0f;
            q.y = cy + (unit(rng) * 2.0f - 1.0f) * 5.0f;
            q.z = 0.37f * q.x - 0.21f * q.y + 1.5f;
        }
        tris.push_back(triangle(p[0], p[1], p[2]));
    }
    // Large, across tiles and past the frame.
    tris.push_back(triangle({-50.0f, -40.0f, 1.0f}, {kW + 60.0f, 20.0f, -1.0f}, {30.0f, kH + 70.0f, 0.5f}));
    tris.push_back(triangle({10.0f, 10.0f, 0.0f}, {150.0f, 30.0f, 0.0f}, {70.0f, 120.0f, 0.0f}));
    // Slivers: long (large scan) and short (small scan), both ways.
    tris.push_back(triangle({2.0f, 5.0f, 2.0f}, {150.0f, 70.0f, 1.0f}, {150.3f, 70.2f, 1.0f}));
    tris.push_back(triangle({60.0f, 40.0f, 4.0f}, {80.0f, 48.0f, 4.0f}, {80.1f, 48.3f, 4.0f}));
    tris.push_back(triangle({100.0f, 20.0f, 4.0f}, {100.2f, 45.0f, 4.0f}, {100.5f, 45.0f, 4.0f}));
    // Corners on tile edges (64, 128) and on pixel and sample positions.
    tris.push_back(triangle({60.0f, 60.0f, 5.0f}, {64.0f, 60.0f, 5.0f}, {64.0f, 70.0f, 5.0f}));
    tris.push_back(triangle({124.5f, 126.5f, 5.0f}, {131.5f, 126.5f, 5.0f}, {124.5f, 131.5f, 5.0f}));
    tris.push_back(triangle({62.375f, 30.125f, 5.0f}, {69.875f, 31.375f, 5.0f}, {65.625f, 36.875f, 5.0f}));
    // The same triangle twice: every sample a tie, won by the lower index.
    tris.push_back(triangle({20.0f, 90.0f, 6.0f}, {31.0f, 95.0f, 6.0f}, {24.0f, 104.0f, 6.0f}));
    tris.push_back(tris.back());
    return tris;
}

struct Raster {
    Visibility vis;
    WorkArray<FacePlanes> planes;
    RasterSetup setup;
};

void rasterizeWith(ScanPath path, WorkArray<ScreenTriangle> tris, int samples, bool trackFar, Raster& out, int width = kW,
                   int height = kH) {
    WorkArray<Vec3> centres;
    vitrane::prepareFaces(tris, false, nullptr, width, height, out.planes, out.setup, centres);
    const ScanPath before = vitrane::scanPath;
    vitrane::scanPath = path;
    vitrane::rasterize(out.setup, width, height, samples, trackFar, out.vis);
    vitrane::scanPath = before;
}

// Every face id (and farthest face) of `wide` equals `base`'s. The scene
// must leave samples of several faces covered, and some not.
void expectSameFaces(const Visibility& a, const Visibility& b, const char* name) {
    ASSERT_EQ(a.x0, b.x0);
    ASSERT_EQ(a.y0, b.y0);
    ASSERT_EQ(a.w, b.w);
    ASSERT_EQ(a.h, b.h);
    ASSERT_EQ(a.tileUsed, b.tileUsed);
    EXPECT_EQ(a.normalVote, b.normalVote) << name;
    int covered = 0, empty = 0, differ = 0;
    for (int row = 0; row < a.h; ++row)
        for (int col = 0; col < a.w; ++col) {
            if (!a.reached(col, row)) continue;
            const size_t slot = a.pixel(col, row);
            for (int s = 0; s < a.samples; ++s) {
                const size_t at = slot * static_cast<size_t>(a.samples) + static_cast<size_t>(s);
                (a.id[at] >= 0 ? covered : empty) += 1;
                if (a.id[at] != b.id[at] && differ++ < 5)
                    ADD_FAILURE() << "face at pixel " << a.x0 + col << "," << a.y0 + row << " sample " << s << ": "
                                  << a.id[at] << " (SSE2) vs " << b.id[at] << " (" << name << ")";
            }
            if (a.trackFar && a.farId[slot] != b.farId[slot] && differ++ < 5)
                ADD_FAILURE() << "farthest face at pixel " << a.x0 + col << "," << a.y0 + row << ": " << a.farId[slot]
                              << " (SSE2) vs " << b.farId[slot] << " (" << name << ")";
        }
    EXPECT_EQ(differ, 0) << name;
    EXPECT_GT(covered, a.w * a.h * a.samples / 2);
    EXPECT_GT(empty, 0);
}

TEST(RasterScan, WideScansMatchFourLaneScan) {
    const WorkArray<ScreenTriangle> tris = mixedScene();
    int compared = 0;
    for (ScanPath path : {ScanPath::Avx2, ScanPath::Avx512}) {
        if (!vitrane::scanPathSupported(path)) continue;
        ++compared;
        for (int samples : {1, 4})
            for (bool trackFar : {false, true}) {
                Raster base, wide;
                rasterizeWith(ScanPath::Sse2, tris, samples, trackFar, base);
                rasterizeWith(path, tris, samples, trackFar, wide);
                // The scene reaches both the small and the large scan.
                int smallCount = 0;
                for (const RasterTri& r : base.setup.tris) smallCount += r.large < 0;
                ASSERT_GT(smallCount, 0);
                ASSERT_LT(smallCount, static_cast<int>(base.setup.size()));
                SCOPED_TRACE(testing::Message() << "samples " << samples << " trackFar " << trackFar);
                expectSameFaces(base.vis, wide.vis, path == ScanPath::Avx2 ? "AVX2" : "AVX-512");
            }
    }
    if (compared == 0) GTEST_SKIP() << "this CPU has neither AVX2 nor AVX-512: only the four-lane scan runs here";
}

// The face ids are drawn in place in the region's buffer, tile after tile:
// a step that runs past a row's end on a tile's last row reaches the next
// tile's slots, and on the region's last tile the buffer's end, which must
// leave room for it (the sanitizer build checks the bounds). A region of
// whole tiles, 128 x 128, with small triangles over the tiles' last rows
// and right columns and the last tile's bottom-right corner, on every path
// and sample count.
TEST(RasterScan, StepsPastTheLastTileStayInTheBuffer) {
    constexpr int kSide = 128;
    // Behind, over more than half the frame: a large triangle.
    WorkArray<ScreenTriangle> tris = {triangle({0.0f, 0.0f, 0.0f}, {140.0f, 0.0f, 0.0f}, {0.0f, 140.0f, 0.0f})};
    // In front: 13 pixels wide, so four- and eight-pixel steps run past
    // their rows' ends, at the bottom-right of every tile.
    for (float cy : {57.0f, 121.0f})
        for (float cx : {57.0f, 121.0f})
            tris.push_back(triangle({cx + 7.5f, cy - 6.0f, 1.0f}, {cx + 7.5f, cy + 7.5f, 1.0f}, {cx - 6.0f, cy + 7.5f, 1.0f}));
    const int corner = static_cast<int>(tris.size()) - 1;  // reaches pixel (127, 127)
    for (int samples : {1, 4}) {
        Raster base;
        rasterizeWith(ScanPath::Sse2, tris, samples, false, base, kSide, kSide);
        ASSERT_EQ(base.vis.w, kSide);
        ASSERT_EQ(base.vis.h, kSide);
        EXPECT_EQ(base.vis.id[base.vis.pixel(kSide - 1, kSide - 1) * static_cast<size_t>(samples)], corner);
        for (ScanPath path : {ScanPath::Avx2, ScanPath::Avx512}) {
            if (!vitrane::scanPathSupported(path)) continue;
            SCOPED_TRACE(testing::Message() << "samples " << samples);
            Raster wide;
            rasterizeWith(path, tris, samples, false, wide, kSide, kSide);
            expectSameFaces(base.vis, wide.vis, path == ScanPath::Avx2 ? "AVX2" : "AVX-512");
        }
    }
}

// The vote is the facing term of the face at each pixel's first sample,
// summed in one order (tile by tile, then row by row), so its bits are the
// same on every path. The tile loop passes over runs of empty pixels: a
// covered pixel among them, or in a row's last few pixels (the frame's
// last tiles are 29 and 5 pixels wide), must still count.
TEST(RasterScan, NormalVoteSumsEveryCoveredPixelInOrder) {
    const WorkArray<ScreenTriangle> tris = mixedScene();
    for (ScanPath path : {ScanPath::Sse2, ScanPath::Avx2, ScanPath::Avx512}) {
        if (!vitrane::scanPathSupported(path)) continue;
        for (int samples : {1, 4}) {
            Raster got;
            rasterizeWith(path, tris, samples, false, got);
            const Visibility& vis = got.vis;
            const int tile = Visibility::kTile;
            double want = 0.0;
            int lone = 0;  // covered pixels whose seven row neighbours in their group of eight are empty
            for (int ty = 0; ty * tile < vis.h; ++ty)
                for (int tx = 0; tx * tile < vis.w; ++tx)
                    for (int row = ty * tile; row < std::min(vis.h, (ty + 1) * tile); ++row)
                        for (int col = tx * tile; col < std::min(vis.w, (tx + 1) * tile); ++col) {
                            if (!vis.reached(col, row)) continue;
                            const int32_t id = vis.id[vis.pixel(col, row) * static_cast<size_t>(samples)];
                            if (id < 0) continue;
                            want += static_cast<double>(got.setup.tris[static_cast<size_t>(id)].facingZ);
                            int others = 0;
                            const int group = col - (col - tx * tile) % 8;
                            for (int c = group; c < std::min(group + 8, vis.w); ++c)
                                others += c != col && vis.id[vis.pixel(c, row) * static_cast<size_t>(samples)] >= 0;
                            lone += others == 0;
                        }
            EXPECT_EQ(vis.normalVote, want) << "path " << static_cast<int>(path) << " samples " << samples;
            EXPECT_NE(want, 0.0);
            EXPECT_GT(lone, 0) << "the scene should leave single covered pixels among empty ones";
        }
    }
}

// A wavy sheet over the frame as the caller hands it over: vertices with and
// without normals (turned by the fitted frame, or filled in from the face),
// faces naming a vertex or a material that does not exist, and a face of
// zero area; the face count is not a multiple of four. Among the faces the
// raster set-up takes both windings, faces hanging off the frame's left and
// top edges, and (added at the end) a face wholly off the frame, one whose
// area rounds to nothing in fixed point, and faces too large for 32-bit
// edges, each sharing a run of four with ordinary faces.
struct CallerMesh {
    std::vector<SceneVertex> vertices;
    std::vector<SceneFace> faces;
    vitrane::MeshInput input() const {
        return {faces.data(), vertices.data(), static_cast<int32_t>(faces.size()), static_cast<int32_t>(vertices.size()),
                3.0f, -2.0f, 3};
    }
};
CallerMesh wavySheet() {
    CallerMesh m;
    constexpr int kCols = 13, kRows = 11;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) {
            SceneVertex v{};
            v.x = -20.0f + static_cast<float>(c) * 15.0f + static_cast<float>(r % 3) * 0.37f;
            v.y = -15.0f + static_cast<float>(r) * 14.0f;
            // Steep enough that the normals determine the frame fit.
            const float a = 0.3f * static_cast<float>(c), b = 0.4f * static_cast<float>(r);
            v.z = 60.0f * std::sin(a) * std::cos(b);
            // The surface's normals mirrored in y, as callers with y up
            // hand them over; every seventh vertex has none.
            v.hasNormal = (r * kCols + c) % 7 != 0;
            v.nx = -60.0f * 0.3f / 15.0f * std::cos(a) * std::cos(b);
            v.ny = -60.0f * 0.4f / 14.0f * std::sin(a) * std::sin(b);
            v.nz = 1.0f;
            m.vertices.push_back(v);
        }
    auto at = [&](int r, int c) { return r * kCols + c; };
    for (int r = 0; r + 1 < kRows; ++r)
        for (int c = 0; c + 1 < kCols; ++c) {
            const uint16_t material = static_cast<uint16_t>((r + c) % 3);
            m.faces.push_back({at(r, c), at(r, c + 1), at(r + 1, c), 0, material});
            m.faces.push_back({at(r, c + 1), at(r + 1, c + 1), at(r + 1, c), 0, material});
        }
    // Odd faces of the set-up, each put among the ordinary faces (runs of
    // four are prepared together).
    auto vertex = [&](float x, float y, float z) {
        SceneVertex v{};
        v.x = x, v.y = y, v.z = z;
        v.hasNormal = 1;
        v.nx = 0.1f, v.ny = -0.2f, v.nz = 1.0f;
        m.vertices.push_back(v);
        return static_cast<int32_t>(m.vertices.size() - 1);
    };
    const int32_t offFrame[3] = {vertex(400.0f, 20.0f, 1.0f), vertex(410.0f, 22.0f, 1.0f), vertex(404.0f, 30.0f, 1.0f)};
    const int32_t sliver[3] = {vertex(40.0f, 40.0f, 2.0f), vertex(40.001f, 40.0f, 2.0f), vertex(40.0f, 40.001f, 2.0f)};
    const int32_t wide[3] = {vertex(-30.0f, 10.0f, 3.0f), vertex(120.0f, 20.0f, -3.0f), vertex(30.0f, 100.0f, 0.0f)};
    const int32_t tall[3] = {vertex(70.0f, -20.0f, 5.0f), vertex(75.0f, 110.0f, 5.0f), vertex(66.0f, 50.0f, 4.0f)};
    const SceneFace odd[] = {{offFrame[0], offFrame[1], offFrame[2], 0, 1}, {sliver[0], sliver[1], sliver[2], 0, 2},
                             {wide[0], wide[1], wide[2], 0, 0}, {tall[0], tall[2], tall[1], 0, 1}};
    for (size_t k = 0; k < 4; ++k) m.faces.insert(m.faces.begin() + static_cast<std::ptrdiff_t>(41 + 9 * k), odd[k]);
    m.faces[5].vertexB = static_cast<int32_t>(m.vertices.size());  // no such vertex
    m.faces[10].materialIndex = 3;                                   // no such material
    m.faces[17].vertexC = m.faces[17].vertexA;                       // zero area
    m.faces.pop_back();
    return m;
}

// Prepared records, compared bit for bit.
struct Prepared {
    WorkArray<FacePlanes> planes;
    RasterSetup setup;
    WorkArray<Vec3> centres;
};
void expectSameRecords(const Prepared& got, const Prepared& ref) {
    auto sameBits = [](const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; };
    const size_t n = ref.planes.size();
    ASSERT_EQ(got.planes.size(), n);
    ASSERT_EQ(got.setup.size(), n);
    ASSERT_EQ(got.setup.boxes.size(), n);
    ASSERT_EQ(got.centres.size(), n);
    ASSERT_EQ(got.setup.large.size(), ref.setup.large.size());
    EXPECT_GT(got.setup.large.size(), 0u);
    EXPECT_TRUE(sameBits(got.setup.large.data(), ref.setup.large.data(), ref.setup.large.size() * sizeof(vitrane::RasterEdges)));
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(testing::Message() << "triangle " << i);
        const FacePlanes &f = got.planes[i], &g = ref.planes[i];
        EXPECT_TRUE(sameBits(&f, &g, offsetof(FacePlanes, material)));  // every float, bit for bit
        EXPECT_EQ(f.material, g.material);
        // The raster's record whole (every byte is written) and its box.
        EXPECT_TRUE(sameBits(&got.setup.tris[i], &ref.setup.tris[i], sizeof(RasterTri)));
        EXPECT_TRUE(sameBits(&got.setup.boxes[i], &ref.setup.boxes[i], sizeof(vitrane::PixelBox)));
        EXPECT_TRUE(sameBits(&got.centres[i], &ref.centres[i], sizeof(Vec3)));
    }
}

// The draw's path (orderMesh, then the ordered prepare pass, keeping the
// triangles or not) gives the same records as building, turning, sorting
// and preparing the triangles one by one; so does the pass over triangles
// whose normals are already turned (as the curved patches come), which
// prepares them four at a time too.
TEST(PrepareFaces, OrderedPassMatchesOneByOne) {
    const CallerMesh mesh = wavySheet();
    ASSERT_NE(mesh.faces.size() % 4, 0u);
    for (bool flat : {false, true}) {
        SCOPED_TRACE(testing::Message() << "flat " << flat);
        vitrane::NormalFrame refFrame;
        int64_t refSkipped = 0;
        WorkArray<ScreenTriangle> ref, spare;
        vitrane::buildScreenMesh(mesh.input(), refFrame, refSkipped, ref);
        vitrane::sortForLocality(ref, kW, kH, spare);
        Prepared one;
        vitrane::prepareFaces(ref, flat, &refFrame, kW, kH, one.planes, one.setup, one.centres);
        ASSERT_TRUE(refFrame.fitted);
        ASSERT_EQ(refSkipped, 2);
        {
            SCOPED_TRACE("normals already turned");
            WorkArray<ScreenTriangle> turned = ref;
            Prepared four;
            vitrane::prepareFaces(turned, flat, nullptr, kW, kH, four.planes, four.setup, four.centres);
            expectSameRecords(four, one);
        }

        for (bool keep : {true, false}) {
            SCOPED_TRACE(testing::Message() << "keep " << keep);
            vitrane::NormalFrame frame;
            int64_t skipped = 0;
            WorkArray<ScreenTriangle> from, tris;
            WorkArray<int32_t> order;
            Prepared ordered;
            vitrane::orderMesh(mesh.input(), kW, kH, frame, skipped, from, order);
            vitrane::prepareFaces(from, order, flat, frame, kW, kH, keep ? &tris : nullptr, ordered.planes, ordered.setup,
                                  ordered.centres);
            EXPECT_EQ(skipped, refSkipped);
            EXPECT_EQ(std::memcmp(frame.q, refFrame.q, sizeof frame.q), 0);
            expectSameRecords(ordered, one);
            EXPECT_EQ(tris.size(), keep ? ref.size() : 0u);
            for (size_t i = 0; i < tris.size(); ++i) {
                SCOPED_TRACE(testing::Message() << "triangle " << i);
                EXPECT_TRUE(std::memcmp(tris[i].p, ref[i].p, sizeof ref[i].p) == 0 &&
                            std::memcmp(tris[i].n, ref[i].n, sizeof ref[i].n) == 0);
                EXPECT_EQ(tris[i].material, ref[i].material);
            }
        }
    }
}

}  // namespace

// The draw's working arrays: from a megabyte up each has its own mapping,
// aligned to a 2 MB page (except under AddressSanitizer); smaller ones come
// from operator new with their type's alignment. Growing across the
// threshold keeps the contents, and every element of a mapping can be
// written (the mapping is not short).
TEST(WorkArray, KeepsContentsAndAlignmentAcrossTheLargeArrayThreshold) {
    constexpr uintptr_t kPage = uintptr_t{2} << 20;
    const size_t large = vitrane::kLargeArrayBytes / sizeof(int32_t);
    for (const size_t n : {size_t{1000}, large - 1, large, 3 * large + 1}) {
        SCOPED_TRACE(n);
        WorkArray<int32_t> a;
        for (size_t i = 0; i < n; ++i) a.push_back(static_cast<int32_t>(i));
        a.resize(n + n / 2 + 1, -7);  // grows again, maybe across the threshold
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(a[i], static_cast<int32_t>(i));
        EXPECT_EQ(a.back(), -7);
        if (vitrane::ownMapping(a.capacity() * sizeof(int32_t))) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % kPage, 0u);
        }
    }
    WorkArray<RasterTri> small(3);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small.data()) % alignof(RasterTri), 0u);

    vitrane::IdBuffer ids;
    for (const size_t n : {size_t{10}, 5 * large, 2 * large}) {
        int32_t* p = ids.reserve(n);
        std::fill(p, p + n, 5);  // the whole span is writable
        EXPECT_EQ(ids[n - 1], 5);
    }
}
