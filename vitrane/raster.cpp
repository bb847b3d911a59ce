// Raster stage: screen triangles -> depth and face id per sample.
//
// Coverage is decided in fixed point (8 sub-pixel bits) with integer edge
// functions and the top-left rule, so two triangles sharing an edge never
// both cover, and never both miss, a sample on it. Depth is interpolated in
// float from each triangle's plane.
#include <emmintrin.h>
// GCC 12 flags the self-initialised placeholder behind its AVX-512
// intrinsics (_mm512_undefined_ps) wherever one is inlined; the warning is
// about the header's own idiom, and these pragmas cover the header's lines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>

#include "vitrane/internal.h"
#include "vitrane/vitrane.h"

namespace vitrane {
namespace {

constexpr int kSubBits = 8;
constexpr int64_t kSub = int64_t{1} << kSubBits;  // sub-pixel steps per pixel

constexpr int kTile = Visibility::kTile;  // pixels a side; a tile's depth buffer stays in cache

static_assert(kSub == 256, "sample positions are in 1/256 pixel");

// floor of four floats as int32: truncated, then one less where truncation
// rounded up (where |v| >= 2^24, v is a whole number and converts back
// exactly). Coordinates are clamped to +-1e6 pixels before they get here,
// so even in 1/256 pixel they fit.
inline __m128i floorLanes(__m128 v) {
    const __m128i i = _mm_cvttps_epi32(v);
    return _mm_add_epi32(i, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(i), v)));
}

}  // namespace

void sortForLocality(WorkArray<ScreenTriangle>& tris, int width, int height, WorkArray<ScreenTriangle>& spare) {
    // Counting sort by the 64-pixel tile of the centroid, stable, so the
    // result depends on the input order only.
    const int tilesX = (width + kTile - 1) / kTile, tilesY = (height + kTile - 1) / kTile;
    const size_t buckets = static_cast<size_t>(tilesX) * static_cast<size_t>(tilesY) + 1;  // last: off the frame
    thread_local WorkArray<uint32_t> key;
    key.resize(tris.size());
    std::vector<size_t> start(buckets + 1, 0);
    for (size_t i = 0; i < tris.size(); ++i) {
        const ScreenTriangle& t = tris[i];
        const float cx = (t.p[0].x + t.p[1].x + t.p[2].x) * (1.0f / 3.0f), cy = (t.p[0].y + t.p[1].y + t.p[2].y) * (1.0f / 3.0f);
        const uint32_t k = localityBin(cx, cy, width, height, tilesX, static_cast<uint32_t>(buckets - 1));
        key[i] = k;
        ++start[k + 1];
    }
    for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    spare.resize(tris.size());
    for (size_t i = 0; i < tris.size(); ++i) spare[start[key[i]]++] = tris[i];
    tris.swap(spare);
}

namespace {

// The attribute planes of one triangle. (Inlined into both prepare
// passes: a call per triangle costs more than its body saves.)
[[gnu::always_inline]] inline void planesOf(const ScreenTriangle& t, bool flat, FacePlanes& f) {
    f.material = t.material;
    f.ox = t.p[0].x;
    f.oy = t.p[0].y;
    const float x1 = t.p[1].x - f.ox, y1 = t.p[1].y - f.oy, x2 = t.p[2].x - f.ox, y2 = t.p[2].y - f.oy;
    const float d = x1 * y2 - x2 * y1;
    f.flatNormal = normalizeOr(t.n[0] + t.n[1] + t.n[2], t.n[0]);
    // Gradients of the four attributes depth, normal x, y, z, one per lane:
    // with values a0, a1, a2 at the corners,
    //   gx = ((a1 - a0) * y2 - (a2 - a0) * y1) / d
    //   gy = ((a2 - a0) * x1 - (a1 - a0) * x2) / d
    // (the same operations per lane as one at a time), zero when the
    // corners do not span the plane.
    const __m128 a0 = _mm_setr_ps(t.p[0].z, t.n[0].x, t.n[0].y, t.n[0].z);
    const __m128 d1 = _mm_sub_ps(_mm_setr_ps(t.p[1].z, t.n[1].x, t.n[1].y, t.n[1].z), a0);
    const __m128 d2 = _mm_sub_ps(_mm_setr_ps(t.p[2].z, t.n[2].x, t.n[2].y, t.n[2].z), a0);
    const __m128 dv = _mm_set1_ps(d);
    __m128 gx = _mm_div_ps(_mm_sub_ps(_mm_mul_ps(d1, _mm_set1_ps(y2)), _mm_mul_ps(d2, _mm_set1_ps(y1))), dv);
    __m128 gy = _mm_div_ps(_mm_sub_ps(_mm_mul_ps(d2, _mm_set1_ps(x1)), _mm_mul_ps(d1, _mm_set1_ps(x2))), dv);
    if (!(std::fabs(d) > 1e-6f)) gx = gy = _mm_setzero_ps();
    alignas(16) float gxs[4], gys[4];
    _mm_store_ps(gxs, gx);
    _mm_store_ps(gys, gy);
    f.z0 = t.p[0].z;
    f.zdx = gxs[0];
    f.zdy = gys[0];
    if (flat) {
        f.n0 = f.flatNormal;
        f.ndx = f.ndy = Vec3{};
    } else {
        f.n0 = t.n[0];
        f.ndx = {gxs[1], gxs[2], gxs[3]};
        f.ndy = {gys[1], gys[2], gys[3]};
    }
}

// Keeps the farther (smaller z) of the stored and the new fragment; equal
// depths go to the lower face index. (The nearest is kept the same way,
// inline in the loop.)
inline void keepFarthest(float z, int32_t id, float& depth, int32_t& stored) {
    if (z < depth || (z == depth && id < stored)) {
        depth = z;
        stored = id;
    }
}

// Depth and face per sample of one tile (pixel by pixel, the samples of a
// pixel together), and the farthest surface per pixel. The depths are the
// tile's own; the face ids are written in place, in the tile's slots of the
// Visibility buffers, which are laid out the same way. The padding lets a
// step run past a tile row's end: lanes outside the triangle store back
// what they loaded (the four- and eight-lane scans without masks), or are
// masked out but loaded (up to fifteen samples past the end in the
// sixteen-lane scan). Past the tile's last row it reaches the next tile's
// slots, written before that tile reads them, or the buffers' own padding.
constexpr int kPad = 16;
struct TileBuffer {
    float depth[kTile * kTile * 4 + kPad];
    float farDepth[kTile * kTile + kPad];
    int32_t* id;     // the tile's slots in Visibility::id
    int32_t* farId;  // and in Visibility::farId, when tracked
};

// Extent (fixed point) up to which edge values over a triangle's bounding
// box, padded by a few pixels, stay below 2^28: 32 pixels a side.
constexpr int64_t kSmallExtent = 32 * kSub;

static_assert(sizeof(RasterTri) == 64 && offsetof(RasterTri, zdy) == 16 && offsetof(RasterTri, C) == 24 &&
                  offsetof(RasterTri, AB) == 36 && offsetof(RasterTri, x0) == 48 &&
                  offsetof(RasterTri, large) == 56,
              "setupTriangle writes the record as four 16-byte pieces");

// Writes `r` whole: `plane` (ox, oy, z0, zdx), then the rest, as four
// 16-byte stores built in registers (field by field it took four times as
// many stores).
[[gnu::always_inline]] inline void storeRaster(RasterTri& r, __m128 plane, float zdy, float facingZ, const int32_t C[3],
                                               const int32_t A[3], const int32_t B[3], int x0, int y0, int x1, int y1,
                                               int32_t large) {
    auto bits = [](float v) { return _mm_cvtsi128_si32(_mm_castps_si128(_mm_set_ss(v))); };
    auto pair = [](int32_t lo, int32_t hi) { return (lo & 0xFFFF) | static_cast<int32_t>(static_cast<uint32_t>(hi) << 16); };
    char* const at = reinterpret_cast<char*>(&r);
    _mm_store_ps(reinterpret_cast<float*>(at), plane);
    _mm_store_si128(reinterpret_cast<__m128i*>(at + 16), _mm_setr_epi32(bits(zdy), bits(facingZ), C[0], C[1]));
    _mm_store_si128(reinterpret_cast<__m128i*>(at + 32),
                    _mm_setr_epi32(C[2], pair(A[0], B[0]), pair(A[1], B[1]), pair(A[2], B[2])));
    _mm_store_si128(reinterpret_cast<__m128i*>(at + 48), _mm_setr_epi32(pair(x0, y0), pair(x1, y1), large, 0));
}

// Sets up `r` (its depth plane from `plane`, zdy and facingZ) and `box`; a
// large triangle's edges go to `large`.
[[gnu::always_inline]] inline void setupTriangle(const ScreenTriangle& t, int width, int height, __m128 plane, float zdy,
                                                 float facingZ, RasterTri& r, PixelBox& box,
                                                 WorkArray<RasterEdges>& large) {
    const int32_t zero[3] = {0, 0, 0};
    auto none = [&] {
        storeRaster(r, plane, zdy, facingZ, zero, zero, zero, 1, 1, 0, 0, -1);
        box = {1, 1, 0, 0};
    };
    // Corners (x, y) in pairs, to fixed point: floor(v * 256 + 0.5).
    const __m128 c01 = _mm_setr_ps(t.p[0].x, t.p[0].y, t.p[1].x, t.p[1].y);
    const __m128 c2 = _mm_setr_ps(t.p[2].x, t.p[2].y, t.p[2].x, t.p[2].y);
    const __m128 sub = _mm_set1_ps(static_cast<float>(kSub)), half = _mm_set1_ps(0.5f);
    alignas(16) int32_t fixed01[4], fixed2[4], span[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(fixed01), floorLanes(_mm_add_ps(_mm_mul_ps(c01, sub), half)));
    _mm_store_si128(reinterpret_cast<__m128i*>(fixed2), floorLanes(_mm_add_ps(_mm_mul_ps(c2, sub), half)));
    // The pixel spans' ends: floor of (min x, min y, max x, max y).
    const __m128 lo = _mm_min_ps(_mm_min_ps(c01, _mm_movehl_ps(c01, c01)), c2);
    const __m128 hi = _mm_max_ps(_mm_max_ps(c01, _mm_movehl_ps(c01, c01)), c2);
    _mm_store_si128(reinterpret_cast<__m128i*>(span), floorLanes(_mm_movelh_ps(lo, hi)));
    int64_t X[3] = {fixed01[0], fixed01[2], fixed2[0]}, Y[3] = {fixed01[1], fixed01[3], fixed2[1]};
    const int64_t area = (X[1] - X[0]) * (Y[2] - Y[0]) - (Y[1] - Y[0]) * (X[2] - X[0]);
    if (area == 0) {  // draws nothing
        none();
        return;
    }
    // Corners 1 and 2 trade places when the area is negative, without a
    // branch: front and back faces come in no order, so a branch here
    // mispredicted about every other triangle.
    const int64_t flip = -static_cast<int64_t>(area < 0);  // all ones or zero
    const int64_t swapX = (X[1] ^ X[2]) & flip, swapY = (Y[1] ^ Y[2]) & flip;
    X[1] ^= swapX, X[2] ^= swapX;
    Y[1] ^= swapY, Y[2] ^= swapY;
    // The pixels [lo, hi) the triangle's span on each axis can touch,
    // clipped to the frame.
    const int px0 = std::clamp(span[0], 0, width), px1 = std::clamp(span[2] + 1, 0, width);
    const int py0 = std::clamp(span[1], 0, height), py1 = std::clamp(span[3] + 1, 0, height);
    if (px0 >= px1 || py0 >= py1) {
        none();
        return;
    }
    const bool small = std::max({X[0], X[1], X[2]}) - std::min({X[0], X[1], X[2]}) <= kSmallExtent &&
                       std::max({Y[0], Y[1], Y[2]}) - std::min({Y[0], Y[1], Y[2]}) <= kSmallExtent;
    RasterEdges edges;
    int32_t A[3], B[3], C[3];
    for (int k = 0; k < 3; ++k) {
        const int a = k, b = (k + 1) % 3;
        const int64_t dx = X[b] - X[a], dy = Y[b] - Y[a];
        // Top or left: dy < 0, or dy == 0 and dx > 0, i.e. `key` < 0. Worked
        // out as a value: as flags the compiler kept one on the stack and
        // read it back wider, which stalled on store forwarding.
        const int64_t key = dy != 0 ? dy : -dx;
        const int64_t bias = -1 - (key >> 63);  // 0 when top-left, else -1
        edges.A[k] = static_cast<int32_t>(-dy);
        edges.B[k] = static_cast<int32_t>(dx);
        edges.C[k] = dy * X[a] - dx * Y[a] + bias;
        // A small triangle's values relative to its first pixel's corner,
        // which lies inside its bounding box: they fit 32 bits.
        A[k] = small ? static_cast<int32_t>(-dy) : 0;
        B[k] = small ? static_cast<int32_t>(dx) : 0;
        C[k] = small ? static_cast<int32_t>(edges.C[k] - dy * (px0 * kSub) + dx * (py0 * kSub)) : 0;
    }
    int32_t index = -1;
    if (!small) {
        index = static_cast<int32_t>(large.size());
        large.push_back(edges);
    }
    storeRaster(r, plane, zdy, facingZ, C, A, B, px0, py0, px1 - 1, py1 - 1, index);
    box = {static_cast<uint16_t>(px0), static_cast<uint16_t>(py0), static_cast<uint16_t>(px1 - 1),
           static_cast<uint16_t>(py1 - 1)};
}

// setupTriangle with the depth plane and vote term of `f`.
[[gnu::always_inline]] inline void setupTriangle(const ScreenTriangle& t, int width, int height, const FacePlanes& f,
                                                 RasterTri& r, PixelBox& box, WorkArray<RasterEdges>& large) {
    setupTriangle(t, width, height, _mm_setr_ps(f.ox, f.oy, f.z0, f.zdx), f.zdy, f.flatNormal.z, r, box, large);
}

// Four samples' depth test: among the covered lanes (`in`), keeps z and the
// face id where z is nearer (Nearest) or farther than what the buffer holds.
template <bool Nearest>
inline void keepSamples(float* depth, int32_t* id, __m128 in, __m128 z, __m128i ids) {
    const __m128 d = _mm_loadu_ps(depth);
    const __m128 m = _mm_and_ps(in, Nearest ? _mm_cmpgt_ps(z, d) : _mm_cmplt_ps(z, d));
    _mm_storeu_ps(depth, _mm_or_ps(_mm_and_ps(m, z), _mm_andnot_ps(m, d)));
    const __m128i mi = _mm_castps_si128(m);
    const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(id));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(id), _mm_or_si128(_mm_and_si128(mi, ids), _mm_andnot_si128(mi, old)));
}

// Small triangles, four sample points at a time with SSE2 (in every x86-64
// CPU). S == 1: the centres of four neighbouring pixels, a step moves four
// pixels right; S == 4: the four samples of one pixel, a step moves one
// pixel. `Near` keeps the nearest face per sample, `Far` the farthest per
// pixel centre (S == 1 lanes only). Triangles within a tile arrive in
// increasing id, so "equal depths go to the lower id" is a strict compare.
// Depth is the plane's value computed exactly as FacePlanes::depthAt does.
// (px0, py0) is the first pixel scanned, inside t's box.
// The edge values fit 32 bits: |A|, |B| <= kSmallExtent, and every sample
// point is within kSmallExtent + 6 pixels of each corner, so |E| < 2^28.
template <int S, bool Near, bool Far>
void scanSmall(const RasterTri& t, int32_t id, int px0, int px1, int py0, int py1, int cx0, int cy0, TileBuffer& tile) {
    static_assert(S == 1 || !Far, "the farthest surface is kept at pixel centres");
    constexpr int kStep = S == 1 ? 4 : 1;
    // Lane j's sample sits (laneDx[j], laneDy[j]) 1/256 pixel from lane 0's,
    // which sits (lane0x, lane0y) into pixel (px0, py0).
    constexpr int lane0x = S == 1 ? kSub / 2 : kSampleFour[0][0], lane0y = S == 1 ? kSub / 2 : kSampleFour[0][1];
    static constexpr int32_t laneDx[4] = {0, S == 1 ? 256 : kSampleFour[1][0] - lane0x,
                                          S == 1 ? 512 : kSampleFour[2][0] - lane0x, S == 1 ? 768 : kSampleFour[3][0] - lane0x};
    static constexpr int32_t laneDy[4] = {0, S == 1 ? 0 : kSampleFour[1][1] - lane0y, S == 1 ? 0 : kSampleFour[2][1] - lane0y,
                                          S == 1 ? 0 : kSampleFour[3][1] - lane0y};
    alignas(16) static constexpr int32_t lanePx[4] = {0, S == 1 ? 1 : 0, S == 1 ? 2 : 0, S == 1 ? 3 : 0};
    alignas(16) static constexpr float laneFx[4] = {
        S == 1 ? 0.5f : kSampleFour[0][0] / 256.0f, S == 1 ? 0.5f : kSampleFour[1][0] / 256.0f,
        S == 1 ? 0.5f : kSampleFour[2][0] / 256.0f, S == 1 ? 0.5f : kSampleFour[3][0] / 256.0f};
    alignas(16) static constexpr float laneFy[4] = {
        S == 1 ? 0.5f : kSampleFour[0][1] / 256.0f, S == 1 ? 0.5f : kSampleFour[1][1] / 256.0f,
        S == 1 ? 0.5f : kSampleFour[2][1] / 256.0f, S == 1 ? 0.5f : kSampleFour[3][1] / 256.0f};
    // Built in registers: scalar stores read back as one vector would
    // stall on store forwarding.
    auto edgeLanes = [&](int k) {
        const int32_t a = t.AB[k][0], b = t.AB[k][1];
        const int64_t e0 = a * ((px0 - t.x0) * kSub + lane0x) + b * ((py0 - t.y0) * kSub + lane0y) + t.C[k];
        const int32_t e = static_cast<int32_t>(e0);
        return _mm_setr_epi32(e + a * laneDx[0] + b * laneDy[0], e + a * laneDx[1] + b * laneDy[1],
                              e + a * laneDx[2] + b * laneDy[2], e + a * laneDx[3] + b * laneDy[3]);
    };
    __m128i rowE0 = edgeLanes(0);
    __m128i rowE1 = edgeLanes(1);
    __m128i rowE2 = edgeLanes(2);
    const __m128i stepX0 = _mm_set1_epi32(static_cast<int32_t>(t.AB[0][0] * kSub * kStep));
    const __m128i stepX1 = _mm_set1_epi32(static_cast<int32_t>(t.AB[1][0] * kSub * kStep));
    const __m128i stepX2 = _mm_set1_epi32(static_cast<int32_t>(t.AB[2][0] * kSub * kStep));
    const __m128i stepY0 = _mm_set1_epi32(static_cast<int32_t>(t.AB[0][1] * kSub));
    const __m128i stepY1 = _mm_set1_epi32(static_cast<int32_t>(t.AB[1][1] * kSub));
    const __m128i stepY2 = _mm_set1_epi32(static_cast<int32_t>(t.AB[2][1] * kSub));
    const __m128i minusOne = _mm_set1_epi32(-1), lanes = _mm_load_si128(reinterpret_cast<const __m128i*>(lanePx));
    const __m128i end = _mm_set1_epi32(px1), ids = _mm_set1_epi32(id);
    const __m128 fx = _mm_load_ps(laneFx), fy = _mm_load_ps(laneFy);
    const __m128 ox = _mm_set1_ps(t.ox), oy = _mm_set1_ps(t.oy);
    const __m128 z0 = _mm_set1_ps(t.z0), zdx = _mm_set1_ps(t.zdx), zdy = _mm_set1_ps(t.zdy);
    for (int py = py0; py < py1; ++py) {
        __m128i e0 = rowE0, e1 = rowE1, e2 = rowE2;
        rowE0 = _mm_add_epi32(rowE0, stepY0);
        rowE1 = _mm_add_epi32(rowE1, stepY1);
        rowE2 = _mm_add_epi32(rowE2, stepY2);
        const __m128 zRow = _mm_mul_ps(zdy, _mm_sub_ps(_mm_add_ps(_mm_set1_ps(static_cast<float>(py)), fy), oy));
        const int row = (py - cy0) * kTile - cx0;
        for (int px = px0; px < px1; px += kStep) {
            __m128i inside = _mm_cmpgt_epi32(_mm_or_si128(_mm_or_si128(e0, e1), e2), minusOne);
            const __m128i col = _mm_add_epi32(_mm_set1_epi32(px), lanes);
            if (S == 1) inside = _mm_and_si128(inside, _mm_cmpgt_epi32(end, col));
            e0 = _mm_add_epi32(e0, stepX0);
            e1 = _mm_add_epi32(e1, stepX1);
            e2 = _mm_add_epi32(e2, stepX2);
            // No branch on an empty step: over small triangles whether a
            // step is empty is a coin toss, and a mispredicted branch costs
            // more than the masked depth test, which leaves the tile as it was.
            const __m128 x = _mm_add_ps(_mm_cvtepi32_ps(col), fx);
            const __m128 z = _mm_add_ps(_mm_add_ps(z0, _mm_mul_ps(zdx, _mm_sub_ps(x, ox))), zRow);
            const __m128 in = _mm_castsi128_ps(inside);
            const size_t at = static_cast<size_t>(row + px) * S;
            if (Near) keepSamples<true>(tile.depth + at, tile.id + at, in, z, ids);
            if (Far) keepSamples<false>(tile.farDepth + at, tile.farId + at, in, z, ids);
        }
    }
}

// The wide forms of scanSmall (vitrane/scan_wide.inc), built for AVX2 and
// for AVX-512 (masked stores) and chosen at load (see scanPath). They must
// give the same bits as scanSmall: the edge tests are exact integer
// compares either way, and each lane's depth is the same float operations
// in the same order (no fused multiply-add). Eight lanes: at S == 1 the
// centres of eight neighbouring pixels, a step moves eight pixels right; at
// S == 4 the four samples of two neighbouring pixels, a step moves two
// pixels. AVX-512 takes sixteen at S == 4 (four pixels a step). Lanes past
// px1 are masked out. The edge values still fit 32 bits: a step reaches at
// most fifteen pixels past the bounding box, so every sample point stays
// within kSmallExtent + 18 pixels of each corner.
//
// Per-lane constants of the wide scans (N lanes: eight, or sixteen with
// AVX-512): lane j's pixel column offset, its sample's offset from lane 0's
// (1/256 pixel) and its position inside its pixel (pixels).
template <int S, int N = 8>
struct WideLanes {
    static constexpr int x0 = S == 1 ? kSub / 2 : kSampleFour[0][0], y0 = S == 1 ? kSub / 2 : kSampleFour[0][1];
    static constexpr int sx(int j) { return S == 1 ? kSub / 2 : kSampleFour[j % 4][0]; }
    static constexpr int sy(int j) { return S == 1 ? kSub / 2 : kSampleFour[j % 4][1]; }
    static constexpr int px(int j) { return S == 1 ? j : j / 4; }
    template <typename T, typename F>
    static constexpr std::array<T, N> table(F f) {
        std::array<T, N> a{};
        for (int j = 0; j < N; ++j) a[static_cast<size_t>(j)] = f(j);
        return a;
    }
    alignas(64) static constexpr std::array<int32_t, N> pixel = table<int32_t>([](int j) { return px(j); });
    alignas(64) static constexpr std::array<int32_t, N> dx =
        table<int32_t>([](int j) { return px(j) * 256 + sx(j) - x0; });
    alignas(64) static constexpr std::array<int32_t, N> dy = table<int32_t>([](int j) { return sy(j) - y0; });
    alignas(64) static constexpr std::array<float, N> fx =
        table<float>([](int j) { return static_cast<float>(sx(j)) / 256.0f; });
    alignas(64) static constexpr std::array<float, N> fy =
        table<float>([](int j) { return static_cast<float>(sy(j)) / 256.0f; });
    // Lane j's sample from the corner of the step's first pixel (1/256
    // pixel) as a 16-bit pair, x low: (A, B) pairs multiply-add with it.
    alignas(64) static constexpr std::array<int32_t, N> corner =
        table<int32_t>([](int j) { return (px(j) * 256 + sx(j)) | sy(j) << 16; });
};

namespace avx2 {
#define VITRANE_WIDE_TARGET "avx2"
#define VITRANE_WIDE_MASKED 0
#include "vitrane/scan_wide.inc"
#undef VITRANE_WIDE_TARGET
#undef VITRANE_WIDE_MASKED
}  // namespace avx2

namespace avx512 {
#define VITRANE_WIDE_TARGET "avx2,avx512f,avx512vl,avx512dq,avx512bw"
#define VITRANE_WIDE_MASKED 1
#include "vitrane/scan_wide.inc"
#undef VITRANE_WIDE_TARGET
#undef VITRANE_WIDE_MASKED
}  // namespace avx512

// Any triangle, one sample at a time in 64-bit integers, over row spans:
// for the few triangles too large for scanSmall.
template <int S>
void scanLarge(const RasterEdges& t, const RasterTri& plane, int32_t id, int px0, int px1, int py0, int py1, int cx0,
               int cy0, bool trackFar, TileBuffer& tile) {
    const int64_t A[3] = {t.A[0], t.A[1], t.A[2]}, B[3] = {t.B[0], t.B[1], t.B[2]};
    const int64_t* C = t.C;
    const auto& offsets = S == 4 ? kSampleFour : kSampleOne;
    float fox[S], foy[S];
    for (int s = 0; s < S; ++s) {
        fox[s] = static_cast<float>(offsets[s][0]) / static_cast<float>(kSub);
        foy[s] = static_cast<float>(offsets[s][1]) / static_cast<float>(kSub);
    }
    const bool farSeparate = trackFar && S != 1;  // else the one sample is the centre
    // Row spans: edge k with A != 0 bounds x from one side by a line in the
    // row index, x = c0 + c1 * py (pixels), taken at the row's more
    // permissive end and the pixel's more permissive sample column. In
    // double with a 1e-6 pixel margin; the exact integer test below decides
    // each sample.
    double c0[3], c1[3];
    for (int k = 0; k < 3; ++k) {
        if (A[k] == 0) continue;
        const double a = static_cast<double>(A[k]) * static_cast<double>(kSub);
        c1[k] = -static_cast<double>(B[k]) * static_cast<double>(kSub) / a;
        // A pixel px has samples from px + 0 to px + 255/256.
        c0[k] = -(static_cast<double>(B[k] > 0 ? B[k] * kSub : 0) + static_cast<double>(C[k])) / a +
                (A[k] > 0 ? -255.0 / 256.0 - 1e-6 : 1e-6);
    }
    const int64_t step0 = A[0] * kSub, step1 = A[1] * kSub, step2 = A[2] * kSub;  // one pixel to the right
    const int rowX0 = px0, rowX1 = px1;
    for (int py = py0; py < py1; ++py) {
        double lo = static_cast<double>(rowX0), hi = static_cast<double>(rowX1) - 1.0;
        bool empty = false;
        for (int k = 0; k < 3; ++k) {
            if (A[k] == 0) {  // horizontal edge: the whole row is on one side
                empty |= std::max(B[k] * py * kSub, B[k] * (py * kSub + kSub)) + C[k] < 0;
                continue;
            }
            const double bound = c0[k] + c1[k] * static_cast<double>(py);
            if (A[k] > 0) lo = std::max(lo, bound);
            else hi = std::min(hi, bound);
        }
        if (empty || lo > hi) continue;
        // First column >= lo (ceiling; lo >= 0), last column <= hi (floor).
        px0 = static_cast<int>(lo);
        px0 += static_cast<double>(px0) < lo;
        px1 = std::min(rowX1, static_cast<int>(hi) + 1);
        if (px0 >= px1) continue;
        const size_t row = static_cast<size_t>(py - cy0) * kTile;
        const float fy = static_cast<float>(py);
        // One pass over the row's pixels per sample position, with the
        // three edge values in registers.
        for (int s = 0; s < S; ++s) {
            const int64_t sx = px0 * kSub + offsets[s][0], sy = py * kSub + offsets[s][1];
            int64_t e0 = A[0] * sx + B[0] * sy + C[0], e1 = A[1] * sx + B[1] * sy + C[1], e2 = A[2] * sx + B[2] * sy + C[2];
            for (int px = px0; px < px1; ++px, e0 += step0, e1 += step1, e2 += step2) {
                if ((e0 | e1 | e2) < 0) continue;  // some edge negative: outside
                const float z = plane.depthAt(static_cast<float>(px) + fox[s], fy + foy[s]);
                const size_t pix = row + static_cast<size_t>(px - cx0);
                const size_t at = pix * S + static_cast<size_t>(s);
                if (z > tile.depth[at] || (z == tile.depth[at] && id < tile.id[at])) {
                    tile.depth[at] = z;
                    tile.id[at] = id;
                }
                if (S == 1 && trackFar) keepFarthest(z, id, tile.farDepth[pix], tile.farId[pix]);
            }
        }
        if (farSeparate) {
            const int64_t sx = px0 * kSub + kSub / 2, sy = py * kSub + kSub / 2;
            int64_t e0 = A[0] * sx + B[0] * sy + C[0], e1 = A[1] * sx + B[1] * sy + C[1], e2 = A[2] * sx + B[2] * sy + C[2];
            for (int px = px0; px < px1; ++px, e0 += step0, e1 += step1, e2 += step2) {
                if ((e0 | e1 | e2) < 0) continue;
                const size_t pix = row + static_cast<size_t>(px - cx0);
                keepFarthest(plane.depthAt(static_cast<float>(px) + 0.5f, fy + 0.5f), id, tile.farDepth[pix], tile.farId[pix]);
            }
        }
    }
}

// Rasterises one triangle inside the tile whose top-left pixel is (cx0,
// cy0), clipped to [cx0, cx1) x [cy0, cy1); small triangles with the scan
// of `Path`.
template <int S, ScanPath Path>
[[gnu::always_inline]] inline void rasterTriangle(const RasterTri& t, const RasterEdges* large, int32_t id, int cx0,
                                                  int cy0, int cx1, int cy1, bool trackFar, TileBuffer& tile) {
    const int px0 = std::max(static_cast<int>(t.x0), cx0), px1 = std::min(t.x1 + 1, cx1);
    const int py0 = std::max(static_cast<int>(t.y0), cy0), py1 = std::min(t.y1 + 1, cy1);
    if (px0 >= px1 || py0 >= py1) return;
    if (t.large >= 0) {
        scanLarge<S>(large[t.large], t, id, px0, px1, py0, py1, cx0, cy0, trackFar, tile);
        return;
    }
    if constexpr (Path == ScanPath::Avx2) {
        if (S == 1) {
            if (trackFar) avx2::scanSmallWide<1, true, true>(t, id, px0, px1, py0, py1, cx0, cy0, tile);
            else avx2::scanSmallWide<1, true, false>(t, id, px0, px1, py0, py1, cx0, cy0, tile);
            return;
        }
        avx2::scanSmallWide<4, true, false>(t, id, px0, px1, py0, py1, cx0, cy0, tile);
        if (trackFar) avx2::scanSmallWide<1, false, true>(t, id, px0, px1, py0, py1, cx0, cy0, tile);
    } else if constexpr (Path == ScanPath::Avx512) {
        if (S == 1) {
            if (trackFar) avx512::scanSmallMasked<8, 1, true, true>(t, id, px0, px1, py0, py1, cx0, cy0, tile);
            else avx512::scanSmallMasked<8, 1, true, false>(t, id, px0, px1, py0, py1, cx0, cy0, tile);
            return;
        }
        avx512::scanSmallMasked<16, 4, true, false>(t, id, px0, px1, py0, py1, cx0, cy0, tile);
        if (trackFar) avx512::scanSmallMasked<8, 1, false, true>(t, id, px0, px1, py0, py1, cx0, cy0, tile);
    } else {
        if (S == 1) {
            if (trackFar) scanSmall<1, true, true>(t, id, px0, px1, py0, py1, cx0, cy0, tile);
            else scanSmall<1, true, false>(t, id, px0, px1, py0, py1, cx0, cy0, tile);
            return;
        }
        scanSmall<4, true, false>(t, id, px0, px1, py0, py1, cx0, cy0, tile);
        if (trackFar) scanSmall<1, false, true>(t, id, px0, px1, py0, py1, cx0, cy0, tile);
    }
}

// One tile of rasterize: pixels [cx0, cx1) x [cy0, cy1), the triangles
// binned[begin, end) (in increasing id), and where its face ids go.
struct TileJob {
    const RasterTri* setup;
    const RasterEdges* large;
    const int32_t* binned;
    int32_t begin, end;
    int cx0, cy0, cx1, cy1;
    int samples;
    bool trackFar;
    int32_t* idOut;
    int32_t* farOut;
};

// Triangles ahead in a tile's bin whose records are prefetched: the first
// load of a triangle's record was the small scan's heaviest instruction.
constexpr int32_t kAhead = 6;

// Draws one tile into `tile`: its triangles, the sign vote of its pixels,
// and the face ids out to the region's buffers. Returns `vote` with the
// tile's pixels added (one running sum over the tiles in order, whichever
// path draws them).
template <ScanPath Path>
[[gnu::always_inline]] inline double drawTile(const TileJob& given, TileBuffer& tile, double vote) {
    // A copy of its own: the tile's stores might write `given` for all the
    // compiler knows, so it reloaded the fields after each triangle.
    const TileJob job = given;
    const size_t S = static_cast<size_t>(job.samples);
    // Only the rows this tile uses (a tile on the region's bottom edge may
    // be shorter).
    const size_t used = static_cast<size_t>(job.cy1 - job.cy0) * kTile;
    tile.id = job.idOut;
    tile.farId = job.farOut;
    std::fill_n(tile.depth, used * S + kPad, -std::numeric_limits<float>::infinity());
    std::fill_n(tile.id, used * S + kPad, -1);
    if (job.trackFar) {
        std::fill_n(tile.farDepth, used + kPad, std::numeric_limits<float>::infinity());
        std::fill_n(tile.farId, used + kPad, -1);
    }
    for (int32_t b = job.begin; b < job.end; ++b) {
        const size_t ti = static_cast<size_t>(job.binned[b]);
        if (b + kAhead < job.end) {
            const size_t next = static_cast<size_t>(job.binned[b + kAhead]);
            _mm_prefetch(reinterpret_cast<const char*>(job.setup + next), _MM_HINT_T0);
        }
        if (job.samples == 4)
            rasterTriangle<4, Path>(job.setup[ti], job.large, static_cast<int32_t>(ti), job.cx0, job.cy0, job.cx1, job.cy1,
                                    job.trackFar, tile);
        else
            rasterTriangle<1, Path>(job.setup[ti], job.large, static_cast<int32_t>(ti), job.cx0, job.cy0, job.cx1, job.cy1,
                                    job.trackFar, tile);
    }
    // The sign vote (see orientTowardsViewer), while the ids are in cache.
    // Pixels are added in row order; runs of eight empty pixels (id -1,
    // sign bit set) are passed over in one test: most of a frame is
    // background, and the loop over it cost more than the sums.
    const int width = job.cx1 - job.cx0;
    for (int r = 0; r < job.cy1 - job.cy0; ++r) {
        const int32_t* const row = tile.id + static_cast<size_t>(r * kTile) * S;
        auto add = [&](int c) {
            const int32_t id = row[static_cast<size_t>(c) * S];
            if (id >= 0) vote += static_cast<double>(job.setup[static_cast<size_t>(id)].facingZ);
        };
        int c = 0;
        for (; c + 8 <= width; c += 8) {
            bool empty;
            if (S == 1) {
                const __m128i both = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c)),
                                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c + 4)));
                empty = _mm_movemask_ps(_mm_castsi128_ps(both)) == 0xF;
            } else {
                int32_t all = -1;
                for (int k = c; k < c + 8; ++k) all &= row[static_cast<size_t>(k) * S];
                empty = all < 0;
            }
            if (empty) continue;
            for (int k = c; k < c + 8; ++k) add(k);
        }
        for (; c < width; ++c) add(c);
    }
    return vote;
}

// The tile loop built for each scan's instruction set.
double drawTileSse2(const TileJob& job, TileBuffer& tile, double vote) {
    return drawTile<ScanPath::Sse2>(job, tile, vote);
}
[[gnu::target("avx2")]] double drawTileAvx2(const TileJob& job, TileBuffer& tile, double vote) {
    return drawTile<ScanPath::Avx2>(job, tile, vote);
}
[[gnu::target("avx2,avx512f,avx512vl,avx512dq,avx512bw")]] double drawTileAvx512(const TileJob& job, TileBuffer& tile, double vote) {
    return drawTile<ScanPath::Avx512>(job, tile, vote);
}

}  // namespace

bool scanPathSupported(ScanPath path) {
    __builtin_cpu_init();  // this may run before the CPU model's own initialiser
    switch (path) {
        case ScanPath::Sse2: return true;
        case ScanPath::Avx2: return __builtin_cpu_supports("avx2") != 0;
        case ScanPath::Avx512:
            return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("avx512f") != 0 &&
                   __builtin_cpu_supports("avx512vl") != 0 && __builtin_cpu_supports("avx512dq") != 0 &&
                   __builtin_cpu_supports("avx512bw") != 0;
    }
    return false;
}

ScanPath scanPath = scanPathSupported(ScanPath::Avx512) ? ScanPath::Avx512
                    : scanPathSupported(ScanPath::Avx2) ? ScanPath::Avx2
                                                        : ScanPath::Sse2;

namespace {

static_assert(sizeof(ScreenTriangle) == 76 && offsetof(ScreenTriangle, n) == 36 &&
                  offsetof(ScreenTriangle, material) == 72,
              "prepareFour reads the triangle record in 16-byte pieces");

// The normals' turn, the planes and the centroids of four triangles, one
// per SSE2 lane, with the same operations per lane as toScreenFrame,
// planesOf and the centroid: the same bits. Returns false, having written
// nothing, when a lane lacks a normal (toScreenFrame's fallback is left to
// the one-triangle path).
struct FourPrepared {
    alignas(16) float n[3][3][4];   // turned normals [corner][x y z][lane]
    alignas(16) float plane[17][4];  // FacePlanes' floats in order, ox .. flatNormal.z
    alignas(16) float centre[3][4];
    alignas(16) float pos[3][2][4];  // corners' x and y [corner][x y][lane], as given
};

// (Inlined into both forms of the ordered pass: as a call it stores and
// reloads more than it computes.) Without `Turn` the normals are taken as
// they are, already in the screen frame, and never fall back: planesOf on
// the triangle as given.
template <bool Turn = true>
[[gnu::always_inline]] inline bool prepareFour(const ScreenTriangle* const t[4], bool flat, const NormalFrame& frame,
                                               FourPrepared& out) {
    // The records in 16-byte pieces at bytes 0, 16, 32, 48 and 60, turned
    // into one vector per field.
    auto piece = [&](size_t offset, __m128& f0, __m128& f1, __m128& f2, __m128& f3) {
        auto load = [&](int l) {
            return _mm_loadu_ps(reinterpret_cast<const float*>(reinterpret_cast<const char*>(t[l]) + offset));
        };
        f0 = load(0), f1 = load(1), f2 = load(2), f3 = load(3);
        _MM_TRANSPOSE4_PS(f0, f1, f2, f3);
    };
    __m128 p[3][3], n[3][3], unused;
    piece(0, p[0][0], p[0][1], p[0][2], p[1][0]);
    piece(16, p[1][1], p[1][2], p[2][0], p[2][1]);
    piece(32, p[2][2], n[0][0], n[0][1], n[0][2]);
    piece(48, n[1][0], n[1][1], n[1][2], unused);
    piece(60, n[2][0], n[2][1], n[2][2], unused);
    // Turn: q * n, each row summed left to right as NormalFrame::apply.
    const float(*q)[3] = frame.q;
    __m128 m[3][3];
    __m128 missing = _mm_setzero_ps();
    for (int k = 0; k < 3 && !Turn; ++k)
        for (int r = 0; r < 3; ++r) m[k][r] = n[k][r];
    for (int k = 0; k < 3 && Turn; ++k) {
        for (int r = 0; r < 3; ++r)
            m[k][r] = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(q[r][0]), n[k][0]), _mm_mul_ps(_mm_set1_ps(q[r][1]), n[k][1])),
                                 _mm_mul_ps(_mm_set1_ps(q[r][2]), n[k][2]));
        const __m128 len2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(m[k][0], m[k][0]), _mm_mul_ps(m[k][1], m[k][1])),
                                       _mm_mul_ps(m[k][2], m[k][2]));
        missing = _mm_or_ps(missing, _mm_cmplt_ps(len2, _mm_set1_ps(0.25f)));
    }
    if (_mm_movemask_ps(missing) != 0) return false;
    // Planes, as planesOf.
    const __m128 ox = p[0][0], oy = p[0][1];
    const __m128 x1 = _mm_sub_ps(p[1][0], ox), y1 = _mm_sub_ps(p[1][1], oy);
    const __m128 x2 = _mm_sub_ps(p[2][0], ox), y2 = _mm_sub_ps(p[2][1], oy);
    const __m128 d = _mm_sub_ps(_mm_mul_ps(x1, y2), _mm_mul_ps(x2, y1));
    __m128 flatN[3];
    for (int c = 0; c < 3; ++c) flatN[c] = _mm_add_ps(_mm_add_ps(m[0][c], m[1][c]), m[2][c]);
    const __m128 fLen2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(flatN[0], flatN[0]), _mm_mul_ps(flatN[1], flatN[1])),
                                    _mm_mul_ps(flatN[2], flatN[2]));
    const __m128 fUse = _mm_and_ps(_mm_cmpgt_ps(fLen2, _mm_set1_ps(1e-20f)),
                                   _mm_cmplt_ps(fLen2, _mm_set1_ps(std::numeric_limits<float>::infinity())));
    const __m128 fInv = _mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(fLen2));
    for (int c = 0; c < 3; ++c)
        flatN[c] = _mm_or_ps(_mm_and_ps(fUse, _mm_mul_ps(flatN[c], fInv)), _mm_andnot_ps(fUse, m[0][c]));
    const __m128 solvable = _mm_cmpgt_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), d), _mm_set1_ps(1e-6f));
    // Gradients of depth and the normal's x, y, z.
    const __m128 a0[4] = {p[0][2], m[0][0], m[0][1], m[0][2]}, a1[4] = {p[1][2], m[1][0], m[1][1], m[1][2]},
                 a2[4] = {p[2][2], m[2][0], m[2][1], m[2][2]};
    __m128 gx[4], gy[4];
    for (int a = 0; a < (flat ? 1 : 4); ++a) {
        const __m128 d1 = _mm_sub_ps(a1[a], a0[a]), d2 = _mm_sub_ps(a2[a], a0[a]);
        gx[a] = _mm_and_ps(solvable, _mm_div_ps(_mm_sub_ps(_mm_mul_ps(d1, y2), _mm_mul_ps(d2, y1)), d));
        gy[a] = _mm_and_ps(solvable, _mm_div_ps(_mm_sub_ps(_mm_mul_ps(d2, x1), _mm_mul_ps(d1, x2)), d));
    }
    if (flat)
        for (int a = 1; a < 4; ++a) gx[a] = gy[a] = _mm_setzero_ps();
    // Stored one by one: from an array of the seventeen the compiler made
    // a block copy, which costs more to start than it moves.
    _mm_store_ps(out.plane[0], ox);
    _mm_store_ps(out.plane[1], oy);
    _mm_store_ps(out.plane[2], p[0][2]);
    _mm_store_ps(out.plane[3], gx[0]);
    _mm_store_ps(out.plane[4], gy[0]);
    for (int c = 0; c < 3; ++c) {
        _mm_store_ps(out.plane[5 + c], flat ? flatN[c] : m[0][c]);
        _mm_store_ps(out.plane[8 + c], gx[1 + c]);
        _mm_store_ps(out.plane[11 + c], gy[1 + c]);
        _mm_store_ps(out.plane[14 + c], flatN[c]);
    }
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < 3; ++c) _mm_store_ps(out.n[k][c], m[k][c]);
    const __m128 third = _mm_set1_ps(1.0f / 3.0f);
    for (int c = 0; c < 3; ++c)
        _mm_store_ps(out.centre[c], _mm_mul_ps(_mm_add_ps(_mm_add_ps(p[0][c], p[1][c]), p[2][c]), third));
    for (int k = 0; k < 3; ++k) {
        _mm_store_ps(out.pos[k][0], p[k][0]);
        _mm_store_ps(out.pos[k][1], p[k][1]);
    }
    return true;
}

// Four lanes of 32-bit integers: the larger, the smaller, a choice by mask
// (SSE2 has no 32-bit min and max), and 16-bit pairs: lo in the low half.
inline __m128i pick(__m128i mask, __m128i a, __m128i b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); }
inline __m128i maxLanes(__m128i a, __m128i b) { return pick(_mm_cmpgt_epi32(a, b), a, b); }
inline __m128i minLanes(__m128i a, __m128i b) { return pick(_mm_cmpgt_epi32(a, b), b, a); }
inline __m128i pair16(__m128i lo, __m128i hi) {
    return _mm_or_si128(_mm_and_si128(lo, _mm_set1_epi32(0xFFFF)), _mm_slli_epi32(hi, 16));
}
inline void transpose(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    __m128 w = _mm_castsi128_ps(a), x = _mm_castsi128_ps(b), y = _mm_castsi128_ps(c), z = _mm_castsi128_ps(d);
    _MM_TRANSPOSE4_PS(w, x, y, z);
    a = _mm_castps_si128(w), b = _mm_castps_si128(x), c = _mm_castps_si128(y), d = _mm_castps_si128(z);
}

// setupTriangle for the four triangles prepareFour has just prepared, one
// per lane, into r[0..3] and box[0..3]. When all four are small (the usual
// case) every integer setupTriangle works out fits 32 bits: corners within
// 32 pixels of each other, and of the first pixel's corner, put each
// difference within 16 bits, so each product pair is one _mm_madd_epi16,
// exactly. The same values as setupTriangle; a lane that draws nothing
// takes setupTriangle itself. Returns false, having written nothing, when
// a lane is not small.
[[gnu::always_inline]] inline bool setupFour(const FourPrepared& four, const ScreenTriangle* const src[4], int width, int height,
                                             const __m128 depth[4], RasterTri* r, PixelBox* box,
                                             WorkArray<RasterEdges>& large) {
    const __m128 sub = _mm_set1_ps(static_cast<float>(kSub)), half = _mm_set1_ps(0.5f);
    __m128 x[3], y[3];
    __m128i X[3], Y[3];
    for (int k = 0; k < 3; ++k) {
        x[k] = _mm_load_ps(four.pos[k][0]);
        y[k] = _mm_load_ps(four.pos[k][1]);
        X[k] = floorLanes(_mm_add_ps(_mm_mul_ps(x[k], sub), half));
        Y[k] = floorLanes(_mm_add_ps(_mm_mul_ps(y[k], sub), half));
    }
    const __m128i extentX = _mm_sub_epi32(maxLanes(maxLanes(X[0], X[1]), X[2]), minLanes(minLanes(X[0], X[1]), X[2]));
    const __m128i extentY = _mm_sub_epi32(maxLanes(maxLanes(Y[0], Y[1]), Y[2]), minLanes(minLanes(Y[0], Y[1]), Y[2]));
    const __m128i limit = _mm_set1_epi32(static_cast<int32_t>(kSmallExtent) + 1);
    const __m128i small = _mm_and_si128(_mm_cmpgt_epi32(limit, extentX), _mm_cmpgt_epi32(limit, extentY));
    if (_mm_movemask_ps(_mm_castsi128_ps(small)) != 0xF) return false;
    const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi32(-1);
    // Twice the signed area, and corners 1 and 2 swapped where it is negative.
    const __m128i area = _mm_madd_epi16(pair16(_mm_sub_epi32(X[1], X[0]), _mm_sub_epi32(Y[1], Y[0])),
                                        pair16(_mm_sub_epi32(Y[2], Y[0]), _mm_sub_epi32(X[0], X[2])));
    const __m128i flip = _mm_cmplt_epi32(area, zero);
    const __m128i swapX = _mm_and_si128(_mm_xor_si128(X[1], X[2]), flip), swapY = _mm_and_si128(_mm_xor_si128(Y[1], Y[2]), flip);
    X[1] = _mm_xor_si128(X[1], swapX), X[2] = _mm_xor_si128(X[2], swapX);
    Y[1] = _mm_xor_si128(Y[1], swapY), Y[2] = _mm_xor_si128(Y[2], swapY);
    // The pixels the spans can touch, clipped to the frame.
    auto clampLanes = [&](__m128i v, int hi) { return minLanes(maxLanes(v, zero), _mm_set1_epi32(hi)); };
    const __m128i px0 = clampLanes(floorLanes(_mm_min_ps(_mm_min_ps(x[0], x[1]), x[2])), width);
    const __m128i py0 = clampLanes(floorLanes(_mm_min_ps(_mm_min_ps(y[0], y[1]), y[2])), height);
    const __m128i px1 = clampLanes(_mm_sub_epi32(floorLanes(_mm_max_ps(_mm_max_ps(x[0], x[1]), x[2])), ones), width);
    const __m128i py1 = clampLanes(_mm_sub_epi32(floorLanes(_mm_max_ps(_mm_max_ps(y[0], y[1]), y[2])), ones), height);
    const __m128i draws = _mm_andnot_si128(_mm_cmpeq_epi32(area, zero),
                                           _mm_and_si128(_mm_cmpgt_epi32(px1, px0), _mm_cmpgt_epi32(py1, py0)));
    // The edges, relative to the first pixel's corner.
    const __m128i ox = _mm_slli_epi32(px0, kSubBits), oy = _mm_slli_epi32(py0, kSubBits);
    __m128i A[3], B[3], C[3];
    for (int k = 0; k < 3; ++k) {
        const int a = k, b = (k + 1) % 3;
        const __m128i dx = _mm_sub_epi32(X[b], X[a]), dy = _mm_sub_epi32(Y[b], Y[a]);
        const __m128i minusDx = _mm_sub_epi32(zero, dx);
        A[k] = _mm_sub_epi32(zero, dy);
        B[k] = dx;
        const __m128i key = pick(_mm_cmpeq_epi32(dy, zero), minusDx, dy);
        const __m128i bias = _mm_xor_si128(_mm_srai_epi32(key, 31), ones);  // 0 when top-left, else -1
        C[k] = _mm_add_epi32(_mm_madd_epi16(pair16(dy, minusDx),
                                            pair16(_mm_sub_epi32(X[a], ox), _mm_sub_epi32(Y[a], oy))),
                             bias);
    }
    // The records' last three 16-byte pieces, lane by lane (the first is `depth`).
    __m128i p1[4] = {_mm_castps_si128(_mm_load_ps(four.plane[4])), _mm_castps_si128(_mm_load_ps(four.plane[16])), C[0], C[1]};
    __m128i p2[4] = {C[2], pair16(A[0], B[0]), pair16(A[1], B[1]), pair16(A[2], B[2])};
    __m128i p3[4] = {pair16(px0, py0), pair16(_mm_add_epi32(px1, ones), _mm_add_epi32(py1, ones)), ones, zero};
    transpose(p1[0], p1[1], p1[2], p1[3]);
    transpose(p2[0], p2[1], p2[2], p2[3]);
    transpose(p3[0], p3[1], p3[2], p3[3]);
    const int drawn = _mm_movemask_ps(_mm_castsi128_ps(draws));
    for (int l = 0; l < 4; ++l) {
        if (!(drawn >> l & 1)) {
            setupTriangle(*src[l], width, height, depth[l], four.plane[4][l], four.plane[16][l], r[l], box[l], large);
            continue;
        }
        char* const at = reinterpret_cast<char*>(&r[l]);
        _mm_store_ps(reinterpret_cast<float*>(at), depth[l]);
        _mm_store_si128(reinterpret_cast<__m128i*>(at + 16), p1[l]);
        _mm_store_si128(reinterpret_cast<__m128i*>(at + 32), p2[l]);
        _mm_store_si128(reinterpret_cast<__m128i*>(at + 48), p3[l]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(&box[l]), p3[l]);
    }
    return true;
}

}  // namespace

namespace {

// The raster records of the four triangles prepareFour has just prepared:
// four at a time where setupFour can, else one by one.
[[gnu::always_inline]] inline void setupPrepared(const FourPrepared& four, const ScreenTriangle* const src[4], int width,
                                                 int height, RasterTri* r, PixelBox* box,
                                                 WorkArray<RasterEdges>& large) {
    // Each lane's ox, oy, z0, zdx as one vector.
    __m128 depth[4] = {_mm_load_ps(four.plane[0]), _mm_load_ps(four.plane[1]), _mm_load_ps(four.plane[2]),
                       _mm_load_ps(four.plane[3])};
    _MM_TRANSPOSE4_PS(depth[0], depth[1], depth[2], depth[3]);
    if (setupFour(four, src, width, height, depth, r, box, large)) return;
    for (size_t l = 0; l < 4; ++l)
        setupTriangle(*src[l], width, height, depth[l], four.plane[4][l], four.plane[16][l], r[l], box[l], large);
}

// One face's planes and centroid from prepareFour's lane l.
[[gnu::always_inline]] inline void storePrepared(const FourPrepared& four, size_t l, uint16_t material, FacePlanes& f,
                                                 Vec3& centre) {
    f.material = material;
    f.ox = four.plane[0][l], f.oy = four.plane[1][l];
    f.z0 = four.plane[2][l], f.zdx = four.plane[3][l], f.zdy = four.plane[4][l];
    f.n0 = {four.plane[5][l], four.plane[6][l], four.plane[7][l]};
    f.ndx = {four.plane[8][l], four.plane[9][l], four.plane[10][l]};
    f.ndy = {four.plane[11][l], four.plane[12][l], four.plane[13][l]};
    f.flatNormal = {four.plane[14][l], four.plane[15][l], four.plane[16][l]};
    centre = {four.centre[0][l], four.centre[1][l], four.centre[2][l]};
}

// The ordered prepare pass; `Keep`: the turned triangles are written to
// `tris` too (else `tris` is not touched).
template <bool Keep>
void prepareOrdered(const WorkArray<ScreenTriangle>& from, const WorkArray<int32_t>& order, bool flat,
                    const NormalFrame& frame, int width, int height, WorkArray<ScreenTriangle>* tris,
                    WorkArray<FacePlanes>& planes, RasterSetup& setup, WorkArray<Vec3>& centres) {
    const size_t n = order.size();
    if constexpr (Keep) tris->resize(n);
    planes.resize(n);
    setup.tris.resize(n);
    setup.boxes.resize(n);
    setup.large.clear();
    centres.resize(n);
    // The arrays as plain pointers in registers: the vector stores below may
    // alias anything, and the vectors' own pointers were reloaded after each.
    const ScreenTriangle* const in = from.data();
    const int32_t* const sorted = order.data();
    FacePlanes* const outPlanes = planes.data();
    RasterTri* const outTris = setup.tris.data();
    PixelBox* const outBoxes = setup.boxes.data();
    Vec3* const outCentres = centres.data();
    // Read out of order: the triangles a few ahead are asked for early.
    constexpr size_t kReadAhead = 8;
    auto prefetch = [&](size_t i) {
        if (i < n) {
            const char* next = reinterpret_cast<const char*>(&in[static_cast<size_t>(sorted[i])]);
            __builtin_prefetch(next);
            __builtin_prefetch(next + sizeof(ScreenTriangle) - 1);
        }
    };
    auto one = [&](size_t i) {
        // Turned straight from the source into place: a copy made on the
        // stack first was read back in pieces wider than its stores, which
        // stalls store forwarding. (Without a list to keep, the stack copy
        // it is: this path serves only faces lacking a normal.)
        ScreenTriangle local;
        ScreenTriangle& t = Keep ? (*tris)[i] : local;
        toScreenFrame(frame, in[static_cast<size_t>(sorted[i])], t);
        planesOf(t, flat, outPlanes[i]);
        setupTriangle(t, width, height, outPlanes[i], outTris[i], outBoxes[i], setup.large);
        outCentres[i] = (t.p[0] + t.p[1] + t.p[2]) * (1.0f / 3.0f);
    };
    // The records written a few groups ahead are asked for too: the first
    // store to each fresh line stalled the pass.
    constexpr size_t kWriteAhead = 32;
    FourPrepared four;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (size_t l = 0; l < 4; ++l) prefetch(i + kReadAhead + l);
        if (i + kWriteAhead + 4 <= n) {
            for (size_t l = 0; l < 4; ++l) __builtin_prefetch(outTris + i + kWriteAhead + l, 1);
            const char* p = reinterpret_cast<const char*>(outPlanes + i + kWriteAhead);
            for (size_t b = 0; b < 4 * sizeof(FacePlanes); b += 64) __builtin_prefetch(p + b, 1);
            if constexpr (Keep) {
                p = reinterpret_cast<const char*>(tris->data() + i + kWriteAhead);
                for (size_t b = 0; b < 4 * sizeof(ScreenTriangle); b += 64) __builtin_prefetch(p + b, 1);
            }
        }
        const ScreenTriangle* const src[4] = {&in[static_cast<size_t>(sorted[i])], &in[static_cast<size_t>(sorted[i + 1])],
                                              &in[static_cast<size_t>(sorted[i + 2])], &in[static_cast<size_t>(sorted[i + 3])]};
        if (!prepareFour(src, flat, frame, four)) {
            for (size_t l = 0; l < 4; ++l) one(i + l);
            continue;
        }
        for (size_t l = 0; l < 4; ++l) {
            storePrepared(four, l, src[l]->material, outPlanes[i + l], outCentres[i + l]);
            if constexpr (Keep) {
                ScreenTriangle& t = (*tris)[i + l];
                t.material = src[l]->material;
                for (int k = 0; k < 3; ++k) {
                    t.p[k] = src[l]->p[k];
                    t.n[k] = {four.n[k][0][l], four.n[k][1][l], four.n[k][2][l]};
                }
            }
        }
        setupPrepared(four, src, width, height, outTris + i, outBoxes + i, setup.large);
    }
    for (; i < n; ++i) {
        prefetch(i + kReadAhead);
        one(i);
    }
}

}  // namespace

void prepareFaces(WorkArray<ScreenTriangle>& tris, bool flat, const NormalFrame* frame, int width, int height,
                  WorkArray<FacePlanes>& planes, RasterSetup& setup, WorkArray<Vec3>& centres) {
    const size_t n = tris.size();
    planes.resize(n);
    setup.tris.resize(n);
    setup.boxes.resize(n);
    setup.large.clear();
    centres.resize(n);
    auto one = [&](size_t i) {
        ScreenTriangle& t = tris[i];
        if (frame != nullptr) toScreenFrame(*frame, t);
        planesOf(t, flat, planes[i]);
        setupTriangle(t, width, height, planes[i], setup.tris[i], setup.boxes[i], setup.large);
        centres[i] = (t.p[0] + t.p[1] + t.p[2]) * (1.0f / 3.0f);
    };
    size_t i = 0;
    if (frame == nullptr) {
        // Normals already in the screen frame (the curved patches, four
        // times as many triangles as the mesh): four at a time, as the
        // ordered pass.
        FourPrepared four;
        const NormalFrame unused;
        for (; i + 4 <= n; i += 4) {
            const ScreenTriangle* const src[4] = {&tris[i], &tris[i + 1], &tris[i + 2], &tris[i + 3]};
            prepareFour<false>(src, flat, unused, four);
            for (size_t l = 0; l < 4; ++l) storePrepared(four, l, src[l]->material, planes[i + l], centres[i + l]);
            setupPrepared(four, src, width, height, setup.tris.data() + i, setup.boxes.data() + i, setup.large);
        }
    }
    for (; i < n; ++i) one(i);
}

void prepareFaces(const WorkArray<ScreenTriangle>& from, const WorkArray<int32_t>& order, bool flat,
                  const NormalFrame& frame, int width, int height, WorkArray<ScreenTriangle>* tris,
                  WorkArray<FacePlanes>& planes, RasterSetup& setup, WorkArray<Vec3>& centres) {
    if (tris != nullptr) prepareOrdered<true>(from, order, flat, frame, width, height, tris, planes, setup, centres);
    else prepareOrdered<false>(from, order, flat, frame, width, height, tris, planes, setup, centres);
}

void rasterize(const RasterSetup& setup, int width, int height, int samples, bool trackFar, Visibility& vis) {
    vis.x0 = vis.y0 = vis.w = vis.h = vis.tilesX = 0;
    vis.normalVote = 0.0;
    vis.samples = samples;
    vis.trackFar = trackFar;
    if (setup.tris.empty()) return;
    // The region is the union of the triangles' pixel ranges within the
    // frame, read from the compact boxes as the binning passes below are.
    // Working memory is kept per thread, so repeated draws reuse pages
    // already mapped.
    static_assert(kVitraneMaxSize <= 65536, "pixel boxes hold 16-bit coordinates");
    const WorkArray<PixelBox>& boxes = setup.boxes;
    int x0 = width, x1 = 0, y0 = height, y1 = 0;
    for (const PixelBox& box : boxes) {
        if (box.x0 > box.x1) continue;
        x0 = std::min(x0, static_cast<int>(box.x0)), x1 = std::max(x1, box.x1 + 1);
        y0 = std::min(y0, static_cast<int>(box.y0)), y1 = std::max(y1, box.y1 + 1);
    }
    if (x0 >= x1 || y0 >= y1) return;
    vis.x0 = x0, vis.y0 = y0, vis.w = x1 - x0, vis.h = y1 - y0;
    const int tilesX = (vis.w + kTile - 1) / kTile, tilesY = (vis.h + kTile - 1) / kTile;
    vis.tilesX = tilesX;
    vis.tileUsed.resize(static_cast<size_t>(tilesX) * static_cast<size_t>(tilesY));
    // Not initialised here: every tile writes the rows the region uses (and
    // kPad slots past them, which the buffers leave room for).
    const size_t slots = static_cast<size_t>(tilesX) * static_cast<size_t>(tilesY) * (kTile * kTile);
    vis.id.reserve(slots * static_cast<size_t>(samples) + kPad);
    if (trackFar) vis.farId.reserve(slots + kPad);

    // Bin the triangles into tiles and draw tile by tile, so the depth
    // buffer of the tile being drawn stays in cache. Within a tile the
    // triangles keep their order, increasing id.
    thread_local WorkArray<int32_t> start, binned, fill;
    start.assign(static_cast<size_t>(tilesX) * static_cast<size_t>(tilesY) + 1, 0);
    // Each triangle's box in tiles, worked out again in the second pass
    // rather than stored: the two shifts cost less than writing and reading
    // back a second array of boxes. Offsets within the region are >= 0, so
    // the unsigned division is a shift; a box that draws nothing comes out
    // empty (x0 > x1).
    const unsigned rx = static_cast<unsigned>(vis.x0), ry = static_cast<unsigned>(vis.y0);
    auto inTiles = [rx, ry](PixelBox pixels) -> PixelBox {
        if (pixels.x0 > pixels.x1) return {1, 1, 0, 0};
        auto tileOf = [](unsigned offset) { return static_cast<uint16_t>(offset / kTile); };
        return {tileOf(pixels.x0 - rx), tileOf(pixels.y0 - ry), tileOf(pixels.x1 - rx), tileOf(pixels.y1 - ry)};
    };
    for (size_t ti = 0; ti < boxes.size(); ++ti) {
        const PixelBox box = inTiles(boxes[ti]);
        // One tile (most triangles) without the two loops: their exits,
        // taken after one pass or two in no pattern, mispredicted.
        if (box.x0 == box.x1 && box.y0 == box.y1) {
            ++start[static_cast<size_t>(box.y0 * tilesX + box.x0) + 1];
            continue;
        }
        for (int ty = box.y0; ty <= box.y1; ++ty)
            for (int tx = box.x0; tx <= box.x1; ++tx) ++start[static_cast<size_t>(ty * tilesX + tx) + 1];
    }
    for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
    binned.resize(static_cast<size_t>(start.back()));
    fill.assign(start.begin(), start.end() - 1);
    for (size_t ti = 0; ti < boxes.size(); ++ti) {
        const PixelBox box = inTiles(boxes[ti]);
        if (box.x0 == box.x1 && box.y0 == box.y1) {
            binned[static_cast<size_t>(fill[static_cast<size_t>(box.y0 * tilesX + box.x0)]++)] = static_cast<int32_t>(ti);
            continue;
        }
        for (int ty = box.y0; ty <= box.y1; ++ty)
            for (int tx = box.x0; tx <= box.x1; ++tx)
                binned[static_cast<size_t>(fill[static_cast<size_t>(ty * tilesX + tx)]++)] = static_cast<int32_t>(ti);
    }
    thread_local std::unique_ptr<TileBuffer> tileMemory = std::make_unique<TileBuffer>();
    TileBuffer* const tile = tileMemory.get();
    const size_t S = static_cast<size_t>(samples);
    const ScanPath path = scanPath;
    double vote = 0.0;  // in a register, not in `vis`, while the tiles are drawn
    for (int ty = 0; ty < tilesY; ++ty)
        for (int tx = 0; tx < tilesX; ++tx) {
            const size_t tileIndex = static_cast<size_t>(ty * tilesX + tx);
            vis.tileUsed[tileIndex] = start[tileIndex] != start[tileIndex + 1];
            if (!vis.tileUsed[tileIndex]) continue;  // no triangle: nothing covered
            TileJob job;
            job.setup = setup.tris.data();
            job.large = setup.large.data();
            job.binned = binned.data();
            job.begin = start[tileIndex];
            job.end = start[tileIndex + 1];
            job.cx0 = vis.x0 + tx * kTile, job.cy0 = vis.y0 + ty * kTile;
            job.cx1 = std::min(job.cx0 + kTile, vis.x0 + vis.w), job.cy1 = std::min(job.cy0 + kTile, vis.y0 + vis.h);
            job.samples = samples;
            job.trackFar = trackFar;
            job.idOut = vis.id.get() + tileIndex * (kTile * kTile) * S;
            job.farOut = trackFar ? vis.farId.get() + tileIndex * (kTile * kTile) : nullptr;
            switch (path) {
                case ScanPath::Avx512: vote = drawTileAvx512(job, *tile, vote); break;
                case ScanPath::Avx2: vote = drawTileAvx2(job, *tile, vote); break;
                default: vote = drawTileSse2(job, *tile, vote); break;
            }
        }
    vis.normalVote = vote;
}

void orientTowardsViewer(const Visibility& vis, NormalFrame& frame) {
    // Vote of the visible pixels (summed by rasterize): the normals they
    // show should face +z.
    frame.sign = vis.normalVote < 0.0 ? -1.0f : 1.0f;
}

}  // namespace vitrane
