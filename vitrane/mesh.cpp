// Mesh stage: the caller's face and vertex arrays become screen triangles.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "vitrane/internal.h"

namespace vitrane {
namespace {

// 3x3 helpers in double for the frame fit.
using M3 = double[3][3];
double det3(const M3 m) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Orthogonal polar factor of m (the nearest rotation or reflection), by the
// Newton iteration X <- (X + X^-T) / 2. Returns false when m is too close to
// singular for the factor to mean anything.
bool polarFactor(const M3 m, M3 out) {
    double norm = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) norm += m[i][j] * m[i][j];
    norm = std::sqrt(norm);
    if (!(norm > 0) || !std::isfinite(norm)) return false;
    M3 x;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) x[i][j] = m[i][j] / norm;
    // A well-spread set of normals gives |det| near (1/sqrt 3)^3 = 0.19; a
    // flat or cylindrical patch gives ~0.
    if (std::fabs(det3(x)) < 0.02) return false;
    for (int iter = 0; iter < 30; ++iter) {
        double d = det3(x);
        // inverse transpose = cofactor matrix / det
        M3 c;
        c[0][0] = (x[1][1] * x[2][2] - x[1][2] * x[2][1]) / d;
        c[0][1] = -(x[1][0] * x[2][2] - x[1][2] * x[2][0]) / d;
        c[0][2] = (x[1][0] * x[2][1] - x[1][1] * x[2][0]) / d;
        c[1][0] = -(x[0][1] * x[2][2] - x[0][2] * x[2][1]) / d;
        c[1][1] = (x[0][0] * x[2][2] - x[0][2] * x[2][0]) / d;
        c[1][2] = -(x[0][0] * x[2][1] - x[0][1] * x[2][0]) / d;
        c[2][0] = (x[0][1] * x[1][2] - x[0][2] * x[1][1]) / d;
        c[2][1] = -(x[0][0] * x[1][2] - x[0][2] * x[1][0]) / d;
        c[2][2] = (x[0][0] * x[1][1] - x[0][1] * x[1][0]) / d;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) x[i][j] = 0.5 * (x[i][j] + c[i][j]);
    }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i][j] = x[i][j];
    return true;
}

}  // namespace

namespace {

// One face's check, shared by buildScreenMesh and orderMesh. Skipped: an
// index out of range, an unknown material or a non-finite coordinate (an
// error the caller hears of); Degenerate: zero area (nothing to draw, not an
// error).
enum class FaceCheck { Kept, Skipped, Degenerate };

// Checks face `f` and fills `t` (screen positions, normals in the given
// frame); a kept face adds its term to the frame fit.
inline FaceCheck checkFace(const MeshInput& in, int32_t f, ScreenTriangle& t, M3 fit) {
    // The vertex records a few faces ahead are asked for early: the pass
    // waits on memory, not on arithmetic.
    constexpr int32_t kAhead = 8;
    if (f + kAhead < in.faceCount) {
        const SceneFace& next = in.faces[f + kAhead];
        for (int32_t v : {next.vertexA, next.vertexB, next.vertexC})
            if (v >= 0 && v < in.vertexCount) __builtin_prefetch(&in.vertices[v]);
    }
    const SceneFace& face = in.faces[f];
    const int32_t idx[3] = {face.vertexA, face.vertexB, face.vertexC};
    bool ok = face.materialIndex < in.materialCount;
    for (int k = 0; k < 3 && ok; ++k) ok = idx[k] >= 0 && idx[k] < in.vertexCount;
    if (!ok) return FaceCheck::Skipped;
    t.material = face.materialIndex;
    for (int k = 0; k < 3; ++k) {
        const SceneVertex& v = in.vertices[idx[k]];
        if (!isFinite(Vec3{v.x, v.y, v.z})) return FaceCheck::Skipped;
        t.p[k] = screenPosition(v, in.centerX, in.centerY);
        t.n[k] = givenNormal(v);
    }
    Vec3 g = cross(t.p[1] - t.p[0], t.p[2] - t.p[0]);
    float area2 = std::sqrt(dot(g, g));
    if (!(area2 > 0.0f) || !std::isfinite(area2)) return FaceCheck::Degenerate;
    Vec3 gUnit = g * (1.0f / area2);
    Vec3 mean = normalizeOr(t.n[0] + t.n[1] + t.n[2], {});
    if (dot(mean, mean) > 0.0f) {
        // Weighted by the triangle's projected size, so slivers count little.
        double w = static_cast<double>(area2);
        const float gv[3] = {gUnit.x, gUnit.y, gUnit.z}, nv[3] = {mean.x, mean.y, mean.z};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) fit[i][j] += w * static_cast<double>(gv[i] * nv[j]);
    }
    return FaceCheck::Kept;
}

// checkFace for four faces f .. f + 3 whose indices and materials are all
// valid, one face per lane (SSE2, in every x86-64 CPU): the same operations
// per lane as checkFace, so the same bits. The fit's terms are then added
// one face at a time, in face order, as checkFace adds them.
struct FourFaces {
    alignas(16) float p[3][3][4];  // [corner][x y z][lane]: screen positions
    alignas(16) float n[3][3][4];  // unit normals in the given frame, or zero
    alignas(16) float area2[4];    // twice the projected area
    alignas(16) float term[3][3][4];  // g_i n_j of the fit (unit geometric normal, unit mean normal)
    int finite, kept, meanSet;        // lane masks: positions finite; not degenerate either; mean normal non-zero
};

inline __m128 finiteMask(__m128 v) { return _mm_cmpeq_ps(_mm_sub_ps(v, v), _mm_setzero_ps()); }
// std::clamp(v, -kMaxCoordinate, kMaxCoordinate) for finite v.
inline __m128 clampLanes(__m128 v) {
    return _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(-kMaxCoordinate)), _mm_set1_ps(kMaxCoordinate));
}
// dot(v, v) = (x * x + y * y) + z * z.
inline __m128 lengthSquared(__m128 x, __m128 y, __m128 z) {
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z));
}
// normalizeOr's test: a length worth dividing by.
inline __m128 usableLength(__m128 len2) {
    return _mm_and_ps(_mm_cmpgt_ps(len2, _mm_set1_ps(1e-20f)),
                      _mm_cmplt_ps(len2, _mm_set1_ps(std::numeric_limits<float>::infinity())));
}

inline void checkFour(const MeshInput& in, int32_t f, FourFaces& out) {
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    const __m128 cx = _mm_set1_ps(in.centerX), cy = _mm_set1_ps(in.centerY);
    __m128 finite = _mm_castsi128_ps(_mm_set1_epi32(-1));
    __m128 P[3][3], N[3][3];
    for (int k = 0; k < 3; ++k) {
        const SceneVertex* v[4];
        for (int l = 0; l < 4; ++l) {
            const SceneFace& face = in.faces[f + l];
            v[l] = &in.vertices[k == 0 ? face.vertexA : (k == 1 ? face.vertexB : face.vertexC)];
        }
        // x y z and the flag word, nx ny nz of each lane's vertex, turned
        // into one vector per field.
        __m128 x = _mm_loadu_ps(&v[0]->x), y = _mm_loadu_ps(&v[1]->x), z = _mm_loadu_ps(&v[2]->x),
               w = _mm_loadu_ps(&v[3]->x);
        _MM_TRANSPOSE4_PS(x, y, z, w);
        auto fromFlag = [](const SceneVertex* r) {  // hasNormal and its padding, nx, ny, nz
            return _mm_loadu_ps(reinterpret_cast<const float*>(reinterpret_cast<const char*>(r) + offsetof(SceneVertex, hasNormal)));
        };
        __m128 flag = fromFlag(v[0]), nx = fromFlag(v[1]), ny = fromFlag(v[2]), nz = fromFlag(v[3]);
        _MM_TRANSPOSE4_PS(flag, nx, ny, nz);
        finite = _mm_and_ps(finite, _mm_and_ps(finiteMask(x), _mm_and_ps(finiteMask(y), finiteMask(z))));
        P[k][0] = clampLanes(_mm_add_ps(clampLanes(x), cx));
        P[k][1] = clampLanes(_mm_add_ps(clampLanes(y), cy));
        P[k][2] = clampLanes(z);
        // givenNormal: zero without the flag (its low byte) or without a
        // usable length (which covers non-finite components).
        const __m128i hasNormal = _mm_and_si128(_mm_castps_si128(flag), _mm_set1_epi32(0xFF));
        const __m128 len2 = lengthSquared(nx, ny, nz);
        const __m128 use = _mm_andnot_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(hasNormal, _mm_setzero_si128())),
                                         usableLength(len2));
        const __m128 inv = _mm_div_ps(one, _mm_sqrt_ps(len2));
        N[k][0] = _mm_and_ps(use, _mm_mul_ps(nx, inv));
        N[k][1] = _mm_and_ps(use, _mm_mul_ps(ny, inv));
        N[k][2] = _mm_and_ps(use, _mm_mul_ps(nz, inv));
    }
    // Geometric normal g = (p1 - p0) x (p2 - p0) and its length.
    const __m128 ax = _mm_sub_ps(P[1][0], P[0][0]), ay = _mm_sub_ps(P[1][1], P[0][1]), az = _mm_sub_ps(P[1][2], P[0][2]);
    const __m128 bx = _mm_sub_ps(P[2][0], P[0][0]), by = _mm_sub_ps(P[2][1], P[0][1]), bz = _mm_sub_ps(P[2][2], P[0][2]);
    const __m128 gx = _mm_sub_ps(_mm_mul_ps(ay, bz), _mm_mul_ps(az, by));
    const __m128 gy = _mm_sub_ps(_mm_mul_ps(az, bx), _mm_mul_ps(ax, bz));
    const __m128 gz = _mm_sub_ps(_mm_mul_ps(ax, by), _mm_mul_ps(ay, bx));
    const __m128 area2 = _mm_sqrt_ps(lengthSquared(gx, gy, gz));
    const __m128 solid = _mm_and_ps(_mm_cmpgt_ps(area2, zero),
                                    _mm_cmplt_ps(area2, _mm_set1_ps(std::numeric_limits<float>::infinity())));
    const __m128 invArea = _mm_div_ps(one, area2);
    const __m128 g[3] = {_mm_mul_ps(gx, invArea), _mm_mul_ps(gy, invArea), _mm_mul_ps(gz, invArea)};
    // Unit mean of the corner normals, or zero.
    __m128 m[3];
    for (int c = 0; c < 3; ++c) m[c] = _mm_add_ps(_mm_add_ps(N[0][c], N[1][c]), N[2][c]);
    const __m128 mLen2 = lengthSquared(m[0], m[1], m[2]);
    const __m128 mUse = usableLength(mLen2);
    const __m128 mInv = _mm_div_ps(one, _mm_sqrt_ps(mLen2));
    for (int c = 0; c < 3; ++c) m[c] = _mm_and_ps(mUse, _mm_mul_ps(m[c], mInv));
    const __m128 meanSet = _mm_cmpgt_ps(lengthSquared(m[0], m[1], m[2]), zero);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) _mm_store_ps(out.term[i][j], _mm_mul_ps(g[i], m[j]));
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < 3; ++c) {
            _mm_store_ps(out.p[k][c], P[k][c]);
            _mm_store_ps(out.n[k][c], N[k][c]);
        }
    _mm_store_ps(out.area2, area2);
    out.finite = _mm_movemask_ps(finite);
    out.kept = _mm_movemask_ps(_mm_and_ps(finite, solid));
    out.meanSet = _mm_movemask_ps(meanSet);
}

// Q = polar factor of sum(g n^T): the orthogonal map that best turns the
// given normals onto the geometric ones (orthogonal Procrustes).
NormalFrame frameOf(const M3 fit) {
    M3 q;
    NormalFrame frame;
    if (polarFactor(fit, q)) {
        frame.fitted = true;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) frame.q[i][j] = static_cast<float>(q[i][j]);
    }
    return frame;
}

}  // namespace

void buildScreenMesh(const MeshInput& in, NormalFrame& frame, int64_t& skipped, WorkArray<ScreenTriangle>& tris) {
    tris.clear();
    tris.reserve(static_cast<size_t>(in.faceCount));
    M3 fit = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    for (int32_t f = 0; f < in.faceCount; ++f) {
        ScreenTriangle t;
        const FaceCheck c = checkFace(in, f, t, fit);
        if (c == FaceCheck::Kept) tris.push_back(t);
        else if (c == FaceCheck::Skipped) ++skipped;
    }
    frame = frameOf(fit);
}

void orderMesh(const MeshInput& in, int width, int height, NormalFrame& frame, int64_t& skipped,
               WorkArray<ScreenTriangle>& tris, WorkArray<int32_t>& order) {
    // The triangles as buildScreenMesh makes them, each one's bin (see
    // localityBin) noted on the way, then a stable counting sort of their
    // indices by bin. Working memory is kept per thread.
    const int tilesX = (width + Visibility::kTile - 1) / Visibility::kTile;
    const int tilesY = (height + Visibility::kTile - 1) / Visibility::kTile;
    const uint32_t offFrame = static_cast<uint32_t>(tilesX) * static_cast<uint32_t>(tilesY);
    thread_local WorkArray<uint32_t> bin;
    thread_local WorkArray<int32_t> start;
    tris.resize(static_cast<size_t>(in.faceCount));
    bin.resize(static_cast<size_t>(in.faceCount));
    start.assign(static_cast<size_t>(offFrame) + 2, 0);
    M3 fit = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    size_t kept = 0;
    auto keep = [&](const ScreenTriangle& t) {
        const float cx = (t.p[0].x + t.p[1].x + t.p[2].x) * (1.0f / 3.0f);
        const float cy = (t.p[0].y + t.p[1].y + t.p[2].y) * (1.0f / 3.0f);
        const uint32_t b = localityBin(cx, cy, width, height, tilesX, offFrame);
        bin[kept++] = b;
        ++start[b + 1];
    };
    auto checkOne = [&](int32_t f) {
        ScreenTriangle& t = tris[kept];
        const FaceCheck c = checkFace(in, f, t, fit);
        if (c == FaceCheck::Kept) keep(t);
        else if (c == FaceCheck::Skipped) ++skipped;
    };
    // Four faces at a time where all four name vertices and a material
    // that exist (the usual case), else one at a time.
    FourFaces four;
    int32_t f = 0;
    for (; f + 4 <= in.faceCount; f += 4) {
        constexpr int32_t kAhead = 8;  // faces: the pass waits on memory
        // The triangles written a few groups ahead are asked for too: the
        // first store to each fresh line stalled the pass.
        constexpr size_t kWriteAhead = 32;
        if (kept + kWriteAhead + 4 <= tris.size()) {
            const char* p = reinterpret_cast<const char*>(tris.data() + kept + kWriteAhead);
            for (size_t b = 0; b < 4 * sizeof(ScreenTriangle); b += 64) __builtin_prefetch(p + b, 1);
        }
        bool valid = true;
        for (int l = 0; l < 4; ++l) {
            if (f + kAhead + l < in.faceCount) {
                const SceneFace& next = in.faces[f + kAhead + l];
                for (int32_t v : {next.vertexA, next.vertexB, next.vertexC})
                    if (v >= 0 && v < in.vertexCount) __builtin_prefetch(&in.vertices[v]);
            }
            const SceneFace& face = in.faces[f + l];
            valid = valid && face.materialIndex < in.materialCount;
            for (int32_t v : {face.vertexA, face.vertexB, face.vertexC}) valid = valid && v >= 0 && v < in.vertexCount;
        }
        if (!valid) {
            for (int l = 0; l < 4; ++l) checkOne(f + l);
            continue;
        }
        checkFour(in, f, four);
        for (int l = 0; l < 4; ++l) {
            if (!(four.finite >> l & 1)) {
                ++skipped;
                continue;
            }
            if (!(four.kept >> l & 1)) continue;  // degenerate
            if (four.meanSet >> l & 1) {
                const double w = static_cast<double>(four.area2[l]);
                for (int i = 0; i < 3; ++i)
                    for (int j = 0; j < 3; ++j) fit[i][j] += w * static_cast<double>(four.term[i][j][l]);
            }
            ScreenTriangle& t = tris[kept];
            t.material = in.faces[f + l].materialIndex;
            for (int k = 0; k < 3; ++k) {
                t.p[k] = {four.p[k][0][l], four.p[k][1][l], four.p[k][2][l]};
                t.n[k] = {four.n[k][0][l], four.n[k][1][l], four.n[k][2][l]};
            }
            keep(t);
        }
    }
    for (; f < in.faceCount; ++f) checkOne(f);
    tris.resize(kept);
    frame = frameOf(fit);
    for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    order.resize(kept);
    for (size_t i = 0; i < kept; ++i) order[static_cast<size_t>(start[bin[i]]++)] = static_cast<int32_t>(i);
}

namespace {

struct WeldKey {
    int64_t x, y, z;
    bool operator==(const WeldKey& o) const { return x == o.x && y == o.y && z == o.z; }
};
struct WeldHash {
    size_t operator()(const WeldKey& k) const {
        uint64_t h = static_cast<uint64_t>(k.x) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<uint64_t>(k.y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
        h ^= static_cast<uint64_t>(k.z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
        return static_cast<size_t>(h);
    }
};

// Positions closer than 1/64 pixel are one vertex.
WeldKey weldKey(Vec3 p) {
    return {static_cast<int64_t>(std::floor(p.x * 64.0f + 0.5f)), static_cast<int64_t>(std::floor(p.y * 64.0f + 0.5f)),
            static_cast<int64_t>(std::floor(p.z * 64.0f + 0.5f))};
}

}  // namespace

void curvedPatches(const WorkArray<ScreenTriangle>& tris, bool smoothing, WorkArray<ScreenTriangle>& out) {
    // Weld: one shared position and normal per distinct position, found in
    // an open-addressing table of vertex numbers (at most half full). The
    // numbering follows first appearance, and each vertex sums its corners'
    // normals in corner order. Working memory is kept per thread.
    thread_local WorkArray<int32_t> slot, corner;
    thread_local WorkArray<WeldKey> keys;
    thread_local WorkArray<Vec3> pos, nrm;
    size_t capacity = 16;
    while (capacity < tris.size() * 6) capacity *= 2;
    const size_t mask = capacity - 1;
    slot.assign(capacity, -1);
    keys.clear();
    pos.clear();
    nrm.clear();
    corner.resize(tris.size() * 3);
    for (size_t t = 0; t < tris.size(); ++t)
        for (int k = 0; k < 3; ++k) {
            const WeldKey key = weldKey(tris[t].p[k]);
            size_t h = WeldHash{}(key) & mask;
            while (slot[h] >= 0 && !(keys[static_cast<size_t>(slot[h])] == key)) h = (h + 1) & mask;
            if (slot[h] < 0) {
                slot[h] = static_cast<int32_t>(pos.size());
                keys.push_back(key);
                pos.push_back(tris[t].p[k]);
                nrm.push_back({});
            }
            const int32_t v = slot[h];
            corner[t * 3 + static_cast<size_t>(k)] = v;
            nrm[static_cast<size_t>(v)] = nrm[static_cast<size_t>(v)] + tris[t].n[k];
        }

    if (smoothing) {
        // Taubin smoothing (shrink by 0.5, inflate by 0.53): rounds off the
        // marching-cubes terracing without shrinking the blobs.
        for (float lambda : {0.5f, -0.53f, 0.5f, -0.53f}) {
            thread_local WorkArray<Vec3> sum;
            thread_local WorkArray<float> count;
            sum.assign(pos.size(), Vec3{});
            count.assign(pos.size(), 0.0f);
            for (size_t t = 0; t < tris.size(); ++t)
                for (int k = 0; k < 3; ++k) {
                    size_t a = static_cast<size_t>(corner[t * 3 + static_cast<size_t>(k)]);
                    size_t b = static_cast<size_t>(corner[t * 3 + static_cast<size_t>((k + 1) % 3)]);
                    sum[a] = sum[a] + pos[b];
                    sum[b] = sum[b] + pos[a];
                    count[a] += 1.0f;
                    count[b] += 1.0f;
                }
            for (size_t v = 0; v < pos.size(); ++v)
                if (count[v] > 0.0f) pos[v] = lerp(pos[v], sum[v] * (1.0f / count[v]), lambda);
        }
        // Normals of the relaxed surface, oriented like the originals.
        thread_local WorkArray<Vec3> geo;
        geo.assign(pos.size(), Vec3{});
        for (size_t t = 0; t < tris.size(); ++t) {
            size_t a = static_cast<size_t>(corner[t * 3]), b = static_cast<size_t>(corner[t * 3 + 1]),
                   c = static_cast<size_t>(corner[t * 3 + 2]);
            Vec3 g = cross(pos[b] - pos[a], pos[c] - pos[a]);
            Vec3 orig = tris[t].n[0] + tris[t].n[1] + tris[t].n[2];
            if (dot(g, orig) < 0.0f) g = g * -1.0f;
            geo[a] = geo[a] + g;
            geo[b] = geo[b] + g;
            geo[c] = geo[c] + g;
        }
        for (size_t v = 0; v < pos.size(); ++v) nrm[v] = normalizeOr(geo[v], normalizeOr(nrm[v], {0, 0, 1}));
    } else {
        for (Vec3& n : nrm) n = normalizeOr(n, {0, 0, 1});
    }

    // Point-normal triangles: a cubic patch through the three corners,
    // tangent to the corner normals. Edges depend
    // only on their two corners, so neighbouring patches meet without gaps.
    const float targetEdge = smoothing ? 4.0f : 6.0f;  // pixels per sub-edge: finer shows no more curvature
    const int maxLevel = smoothing ? 6 : 4;
    out.clear();
    out.reserve(tris.size() * 4);
    std::vector<Vec3> gp, gn;
    for (size_t t = 0; t < tris.size(); ++t) {
        const size_t c0 = static_cast<size_t>(corner[t * 3]), c1 = static_cast<size_t>(corner[t * 3 + 1]),
                     c2 = static_cast<size_t>(corner[t * 3 + 2]);
        const Vec3 P1 = pos[c0], P2 = pos[c1], P3 = pos[c2];
        const Vec3 N1 = nrm[c0], N2 = nrm[c1], N3 = nrm[c2];
        auto w = [](Vec3 pi, Vec3 pj, Vec3 ni) { return dot(pj - pi, ni); };
        const Vec3 b300 = P1, b030 = P2, b003 = P3;
        const Vec3 b210 = (P1 * 2.0f + P2 - N1 * w(P1, P2, N1)) * (1.0f / 3.0f);
        const Vec3 b120 = (P2 * 2.0f + P1 - N2 * w(P2, P1, N2)) * (1.0f / 3.0f);
        const Vec3 b021 = (P2 * 2.0f + P3 - N2 * w(P2, P3, N2)) * (1.0f / 3.0f);
        const Vec3 b012 = (P3 * 2.0f + P2 - N3 * w(P3, P2, N3)) * (1.0f / 3.0f);
        const Vec3 b102 = (P3 * 2.0f + P1 - N3 * w(P3, P1, N3)) * (1.0f / 3.0f);
        const Vec3 b201 = (P1 * 2.0f + P3 - N1 * w(P1, P3, N1)) * (1.0f / 3.0f);
        const Vec3 e = (b210 + b120 + b021 + b012 + b102 + b201) * (1.0f / 6.0f);
        const Vec3 vc = (P1 + P2 + P3) * (1.0f / 3.0f);
        const Vec3 b111 = e + (e - vc) * 0.5f;
        // Subdivision level from the triangle's screen size.
        float edge = 0.0f;
        for (auto [a, b] : {std::pair{P1, P2}, std::pair{P2, P3}, std::pair{P3, P1}}) {
            Vec3 d = b - a;
            edge = std::max(edge, std::sqrt(d.x * d.x + d.y * d.y));
        }
        int level = 1;
        if (edge > targetEdge) level = static_cast<int>(std::min(edge / targetEdge, static_cast<float>(maxLevel))) + 1;
        level = std::min(level, maxLevel);

        // Grid points (i, j) with u = i / level along P2, v = j / level along P3.
        gp.clear();
        gn.clear();
        const float inv = 1.0f / static_cast<float>(level);
        for (int j = 0; j <= level; ++j)
            for (int i = 0; i + j <= level; ++i) {
                float u = static_cast<float>(i) * inv, vv = static_cast<float>(j) * inv, ww = 1.0f - u - vv;
                if (ww < 0.0f) ww = 0.0f;
                Vec3 p = b300 * (ww * ww * ww) + b030 * (u * u * u) + b003 * (vv * vv * vv) +
                         b210 * (3.0f * ww * ww * u) + b120 * (3.0f * ww * u * u) + b201 * (3.0f * ww * ww * vv) +
                         b021 * (3.0f * u * u * vv) + b102 * (3.0f * ww * vv * vv) + b012 * (3.0f * u * vv * vv) +
                         b111 * (6.0f * ww * u * vv);
                // Normals interpolate linearly between the welded corner
                // normals: the quadratic term wrinkles over the thin
                // triangles marching cubes makes.
                Vec3 n = N1 * ww + N2 * u + N3 * vv;
                // The patch bulges past its corners, which are within
                // kMaxCoordinate, so its points are clamped again: the
                // raster's fixed point holds only that range.
                gp.push_back({clampCoordinate(p.x), clampCoordinate(p.y), clampCoordinate(p.z)});
                gn.push_back(normalizeOr(n, N1));
            }
        auto at = [level](int i, int j) { return static_cast<size_t>(j * (level + 1) - j * (j - 1) / 2 + i); };
        auto emit = [&](size_t a, size_t b, size_t c) {
            ScreenTriangle s;
            s.p[0] = gp[a], s.p[1] = gp[b], s.p[2] = gp[c];
            s.n[0] = gn[a], s.n[1] = gn[b], s.n[2] = gn[c];
            s.material = tris[t].material;
            out.push_back(s);
        };
        for (int j = 0; j < level; ++j)
            for (int i = 0; i + j < level; ++i) {
                emit(at(i, j), at(i + 1, j), at(i, j + 1));
                if (i + j + 1 < level) emit(at(i + 1, j), at(i + 1, j + 1), at(i, j + 1));
            }
    }
}

}  // namespace vitrane
