// Raster stage: screen triangles -> depth and face id per sample.
//
// Coverage is decided in fixed point (8 sub-pixel bits) with integer edge
// functions and the top-left rule, so two triangles sharing an edge never
// both cover, and never both miss, a sample on it. Depth is interpolated in
// float from each triangle's plane.
#include <algorithm>
#include <cmath>
#include <limits>

#include "vitrane/internal.h"

namespace vitrane {
namespace {

constexpr int kSubBits = 8;
constexpr int64_t kSub = int64_t{1} << kSubBits;  // sub-pixel steps per pixel

static_assert(kSub == 256, "sample positions are in 1/256 pixel");

// floor for values well inside int64's range (coordinates are clamped to
// +-1e6 pixels before they get here).
inline int64_t floorToInt(float v) {
    const int64_t i = static_cast<int64_t>(v);
    return static_cast<float>(i) > v ? i - 1 : i;
}

inline int64_t toFixed(float v) { return floorToInt(v * static_cast<float>(kSub) + 0.5f); }

// Pixel range [lo, hi) that a coordinate span [a, b] can touch, clipped to
// [0, limit].
inline void pixelSpan(float a, float b, int limit, int& lo, int& hi) {
    lo = static_cast<int>(std::clamp<int64_t>(floorToInt(a), 0, limit));
    hi = static_cast<int>(std::clamp<int64_t>(floorToInt(b) + 1, 0, limit));
}

}  // namespace

std::vector<FacePlanes> makePlanes(const std::vector<ScreenTriangle>& tris, bool flat) {
    std::vector<FacePlanes> planes(tris.size());
    for (size_t i = 0; i < tris.size(); ++i) {
        const ScreenTriangle& t = tris[i];
        FacePlanes& f = planes[i];
        f.material = t.material;
        f.ox = t.p[0].x;
        f.oy = t.p[0].y;
        const float x1 = t.p[1].x - f.ox, y1 = t.p[1].y - f.oy, x2 = t.p[2].x - f.ox, y2 = t.p[2].y - f.oy;
        const float d = x1 * y2 - x2 * y1;
        f.flatNormal = normalizeOr(t.n[0] + t.n[1] + t.n[2], t.n[0]);
        // Gradient of an attribute with values a0, a1, a2 at the corners.
        const bool solvable = std::fabs(d) > 1e-6f;
        auto grad = [&](float a0, float a1, float a2, float& gx, float& gy) {
            if (!solvable) {
                gx = gy = 0.0f;
                return;
            }
            gx = ((a1 - a0) * y2 - (a2 - a0) * y1) / d;
            gy = ((a2 - a0) * x1 - (a1 - a0) * x2) / d;
        };
        f.z0 = t.p[0].z;
        grad(t.p[0].z, t.p[1].z, t.p[2].z, f.zdx, f.zdy);
        if (flat) {
            f.n0 = f.flatNormal;
        } else {
            f.n0 = t.n[0];
            grad(t.n[0].x, t.n[1].x, t.n[2].x, f.ndx.x, f.ndy.x);
            grad(t.n[0].y, t.n[1].y, t.n[2].y, f.ndx.y, f.ndy.y);
            grad(t.n[0].z, t.n[1].z, t.n[2].z, f.ndx.z, f.ndy.z);
        }
    }
    return planes;
}

namespace {

// Keeps the farther (smaller z) of the stored and the new fragment; equal
// depths go to the lower face index. (The nearest is kept the same way,
// inline in the loop.)
inline void keepFarthest(float z, int32_t id, float& depth, int32_t& stored) {
    if (z < depth || (z == depth && id < stored)) {
        depth = z;
        stored = id;
    }
}

constexpr int kTile = 64;  // pixels a side; a tile's depth buffer stays in cache

// Depth and face per sample of one tile, and the farthest surface per pixel.
struct TileBuffer {
    float depth[kTile * kTile * 4];
    int32_t id[kTile * kTile * 4];
    float farDepth[kTile * kTile];
    int32_t farId[kTile * kTile];
};

// Rasterises one triangle inside the tile whose top-left pixel is (cx0,
// cy0), clipped to [cx0, cx1) x [cy0, cy1).
template <int S>
void rasterTriangle(const ScreenTriangle& t, const FacePlanes& plane, int32_t id, int cx0, int cy0, int cx1, int cy1,
                    bool trackFar, TileBuffer& tile) {
    int64_t X[3], Y[3];
    for (int k = 0; k < 3; ++k) {
        X[k] = toFixed(t.p[k].x);
        Y[k] = toFixed(t.p[k].y);
    }
    const int64_t area = (X[1] - X[0]) * (Y[2] - Y[0]) - (Y[1] - Y[0]) * (X[2] - X[0]);
    if (area == 0) return;
    if (area < 0) {
        std::swap(X[1], X[2]);
        std::swap(Y[1], Y[2]);
    }
    int px0, px1, py0, py1;
    pixelSpan(std::min({t.p[0].x, t.p[1].x, t.p[2].x}), std::max({t.p[0].x, t.p[1].x, t.p[2].x}), cx1, px0, px1);
    pixelSpan(std::min({t.p[0].y, t.p[1].y, t.p[2].y}), std::max({t.p[0].y, t.p[1].y, t.p[2].y}), cy1, py0, py1);
    px0 = std::max(px0, cx0);
    py0 = std::max(py0, cy0);
    if (px0 >= px1 || py0 >= py1) return;

    // Edge k runs from corner k to corner k+1; E >= 0 inside. An edge that
    // is neither top nor left loses the samples exactly on it (bias -1).
    int64_t A[3], B[3], C[3];
    for (int k = 0; k < 3; ++k) {
        const int a = k, b = (k + 1) % 3;
        const int64_t dx = X[b] - X[a], dy = Y[b] - Y[a];
        A[k] = -dy;
        B[k] = dx;
        const bool topLeft = dy < 0 || (dy == 0 && dx > 0);
        C[k] = -A[k] * X[a] - B[k] * Y[a] + (topLeft ? 0 : -1);
    }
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
        int64_t e[S][3];
        for (int s = 0; s < S; ++s)
            for (int k = 0; k < 3; ++k)
                e[s][k] = A[k] * (px0 * kSub + offsets[s][0]) + B[k] * (py * kSub + offsets[s][1]) + C[k];
        int64_t ec[3];
        for (int k = 0; k < 3; ++k) ec[k] = A[k] * (px0 * kSub + kSub / 2) + B[k] * (py * kSub + kSub / 2) + C[k];
        for (int px = px0; px < px1; ++px) {
            const size_t pix = row + static_cast<size_t>(px - cx0);
            for (int s = 0; s < S; ++s) {
                if ((e[s][0] | e[s][1] | e[s][2]) >= 0) {  // all three non-negative
                    const float z = plane.depthAt(static_cast<float>(px) + fox[s], static_cast<float>(py) + foy[s]);
                    const size_t at = pix * S + static_cast<size_t>(s);
                    if (z > tile.depth[at] || (z == tile.depth[at] && id < tile.id[at])) {
                        tile.depth[at] = z;
                        tile.id[at] = id;
                    }
                    if (S == 1 && trackFar) keepFarthest(z, id, tile.farDepth[pix], tile.farId[pix]);
                }
                for (int k = 0; k < 3; ++k) e[s][k] += A[k] * kSub;
            }
            if (farSeparate) {
                if ((ec[0] | ec[1] | ec[2]) >= 0) {
                    const float z = plane.depthAt(static_cast<float>(px) + 0.5f, static_cast<float>(py) + 0.5f);
                    keepFarthest(z, id, tile.farDepth[pix], tile.farId[pix]);
                }
                for (int k = 0; k < 3; ++k) ec[k] += A[k] * kSub;
            }
        }
    }
}

}  // namespace

void rasterize(const std::vector<ScreenTriangle>& tris, const std::vector<FacePlanes>& planes, int width,
               int height, int samples, bool trackFar, Visibility& vis) {
    // Region: the triangles' bounding box within the frame.
    float minX = std::numeric_limits<float>::max(), minY = minX, maxX = -minX, maxY = -minX;
    for (const ScreenTriangle& t : tris)
        for (const Vec3& p : t.p) {
            minX = std::min(minX, p.x);
            maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y);
            maxY = std::max(maxY, p.y);
        }
    vis = Visibility{};
    vis.samples = samples;
    vis.trackFar = trackFar;
    if (tris.empty()) return;
    int x1, y1;
    pixelSpan(minX, maxX, width, vis.x0, x1);
    pixelSpan(minY, maxY, height, vis.y0, y1);
    vis.w = x1 - vis.x0;
    vis.h = y1 - vis.y0;
    if (vis.w <= 0 || vis.h <= 0) {
        vis.w = vis.h = 0;
        return;
    }
    // Not initialised here: every tile writes its whole rectangle.
    const size_t pixels = static_cast<size_t>(vis.w) * static_cast<size_t>(vis.h);
    vis.id.reset(new int32_t[pixels * static_cast<size_t>(samples)]);
    if (trackFar) vis.farId.reset(new int32_t[pixels]);

    // Bin the triangles into tiles and draw tile by tile, so the depth
    // buffer of the tile being drawn stays in cache. Within a tile the
    // triangles keep their order (not that the result depends on it).
    const int tilesX = (vis.w + kTile - 1) / kTile, tilesY = (vis.h + kTile - 1) / kTile;
    std::vector<int32_t> rect(tris.size() * 4);  // tile range per triangle: tx0, ty0, tx1, ty1 (inclusive)
    std::vector<int32_t> start(static_cast<size_t>(tilesX) * static_cast<size_t>(tilesY) + 1, 0);
    for (size_t ti = 0; ti < tris.size(); ++ti) {
        const ScreenTriangle& t = tris[ti];
        int a0, a1, b0, b1;
        pixelSpan(std::min({t.p[0].x, t.p[1].x, t.p[2].x}), std::max({t.p[0].x, t.p[1].x, t.p[2].x}), width, a0, a1);
        pixelSpan(std::min({t.p[0].y, t.p[1].y, t.p[2].y}), std::max({t.p[0].y, t.p[1].y, t.p[2].y}), height, b0, b1);
        int32_t* r = &rect[ti * 4];
        if (a0 >= a1 || b0 >= b1) {
            r[0] = r[1] = 0, r[2] = r[3] = -1;
            continue;
        }
        r[0] = (a0 - vis.x0) / kTile, r[1] = (b0 - vis.y0) / kTile;
        r[2] = (a1 - 1 - vis.x0) / kTile, r[3] = (b1 - 1 - vis.y0) / kTile;
        for (int ty = r[1]; ty <= r[3]; ++ty)
            for (int tx = r[0]; tx <= r[2]; ++tx) ++start[static_cast<size_t>(ty * tilesX + tx) + 1];
    }
    for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
    std::vector<int32_t> binned(static_cast<size_t>(start.back()));
    std::vector<int32_t> fill(start.begin(), start.end() - 1);
    for (size_t ti = 0; ti < tris.size(); ++ti) {
        const int32_t* r = &rect[ti * 4];
        for (int ty = r[1]; ty <= r[3]; ++ty)
            for (int tx = r[0]; tx <= r[2]; ++tx)
                binned[static_cast<size_t>(fill[static_cast<size_t>(ty * tilesX + tx)]++)] = static_cast<int32_t>(ti);
    }
    auto tile = std::make_unique<TileBuffer>();
    for (int ty = 0; ty < tilesY; ++ty)
        for (int tx = 0; tx < tilesX; ++tx) {
            const int cx0 = vis.x0 + tx * kTile, cy0 = vis.y0 + ty * kTile;
            const int cx1 = std::min(cx0 + kTile, vis.x0 + vis.w), cy1 = std::min(cy0 + kTile, vis.y0 + vis.h);
            const size_t tileIndex = static_cast<size_t>(ty * tilesX + tx);
            const size_t S = static_cast<size_t>(samples);
            if (start[tileIndex] == start[tileIndex + 1]) {  // no triangle: nothing covered
                for (int y = cy0; y < cy1; ++y) {
                    const size_t dst = static_cast<size_t>(y - vis.y0) * static_cast<size_t>(vis.w) + static_cast<size_t>(cx0 - vis.x0);
                    const size_t n = static_cast<size_t>(cx1 - cx0);
                    std::fill(vis.id.get() + dst * S, vis.id.get() + (dst + n) * S, -1);
                    if (trackFar) std::fill(vis.farId.get() + dst, vis.farId.get() + dst + n, -1);
                }
                continue;
            }
            std::fill(std::begin(tile->depth), std::end(tile->depth), -std::numeric_limits<float>::infinity());
            std::fill(std::begin(tile->id), std::end(tile->id), -1);
            if (trackFar) {
                std::fill(std::begin(tile->farDepth), std::end(tile->farDepth), std::numeric_limits<float>::infinity());
                std::fill(std::begin(tile->farId), std::end(tile->farId), -1);
            }
            for (int32_t b = start[tileIndex]; b < start[tileIndex + 1]; ++b) {
                const size_t ti = static_cast<size_t>(binned[static_cast<size_t>(b)]);
                if (samples == 4) rasterTriangle<4>(tris[ti], planes[ti], static_cast<int32_t>(ti), cx0, cy0, cx1, cy1, trackFar, *tile);
                else rasterTriangle<1>(tris[ti], planes[ti], static_cast<int32_t>(ti), cx0, cy0, cx1, cy1, trackFar, *tile);
            }
            // Out to the region's buffers.
            for (int y = cy0; y < cy1; ++y) {
                const size_t src = static_cast<size_t>(y - cy0) * kTile;
                const size_t dst = static_cast<size_t>(y - vis.y0) * static_cast<size_t>(vis.w) + static_cast<size_t>(cx0 - vis.x0);
                const size_t n = static_cast<size_t>(cx1 - cx0);
                std::copy(tile->id + src * S, tile->id + (src + n) * S, vis.id.get() + dst * S);
                if (trackFar) std::copy(tile->farId + src, tile->farId + src + n, vis.farId.get() + dst);
            }
        }
}

void orientTowardsViewer(const std::vector<FacePlanes>& planes, const Visibility& vis, NormalFrame& frame) {
    // Vote of the visible pixels: the normals they show should face +z.
    double sum = 0.0;
    const size_t n = static_cast<size_t>(vis.w) * static_cast<size_t>(vis.h);
    for (size_t i = 0; i < n; ++i) {
        int32_t id = vis.id[i * static_cast<size_t>(vis.samples)];
        if (id >= 0) sum += static_cast<double>(planes[static_cast<size_t>(id)].flatNormal.z);
    }
    frame.sign = sum < 0.0 ? -1.0f : 1.0f;
}

}  // namespace vitrane
