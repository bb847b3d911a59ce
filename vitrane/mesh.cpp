// Mesh stage: the caller's face and vertex arrays become screen triangles.
#include <algorithm>
#include <cmath>
#include <cstring>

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

void buildScreenMesh(const MeshInput& in, NormalFrame& frame, int64_t& skipped, std::vector<ScreenTriangle>& tris) {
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
               std::vector<ScreenTriangle>& tris, std::vector<int32_t>& order) {
    // The triangles as buildScreenMesh makes them, each one's bin (see
    // localityBin) noted on the way, then a stable counting sort of their
    // indices by bin. Working memory is kept per thread.
    const int tilesX = (width + Visibility::kTile - 1) / Visibility::kTile;
    const int tilesY = (height + Visibility::kTile - 1) / Visibility::kTile;
    const uint32_t offFrame = static_cast<uint32_t>(tilesX) * static_cast<uint32_t>(tilesY);
    thread_local std::vector<uint32_t> bin;
    thread_local std::vector<int32_t> start;
    tris.resize(static_cast<size_t>(in.faceCount));
    bin.resize(static_cast<size_t>(in.faceCount));
    start.assign(static_cast<size_t>(offFrame) + 2, 0);
    M3 fit = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    size_t kept = 0;
    for (int32_t f = 0; f < in.faceCount; ++f) {
        ScreenTriangle& t = tris[kept];
        const FaceCheck c = checkFace(in, f, t, fit);
        if (c == FaceCheck::Kept) {
            const float cx = (t.p[0].x + t.p[1].x + t.p[2].x) * (1.0f / 3.0f);
            const float cy = (t.p[0].y + t.p[1].y + t.p[2].y) * (1.0f / 3.0f);
            const uint32_t b = localityBin(cx, cy, width, height, tilesX, offFrame);
            bin[kept++] = b;
            ++start[b + 1];
        } else if (c == FaceCheck::Skipped) {
            ++skipped;
        }
    }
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

void curvedPatches(const std::vector<ScreenTriangle>& tris, bool smoothing, std::vector<ScreenTriangle>& out) {
    // Weld: one shared position and normal per distinct position, found in
    // an open-addressing table of vertex numbers (at most half full). The
    // numbering follows first appearance, and each vertex sums its corners'
    // normals in corner order. Working memory is kept per thread.
    thread_local std::vector<int32_t> slot, corner;
    thread_local std::vector<WeldKey> keys;
    thread_local std::vector<Vec3> pos, nrm;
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
            thread_local std::vector<Vec3> sum;
            thread_local std::vector<float> count;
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
        thread_local std::vector<Vec3> geo;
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
                gp.push_back(p);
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
