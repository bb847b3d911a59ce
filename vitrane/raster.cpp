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

// Sample positions inside the pixel in 1/256 pixel. One sample sits at the
// centre; four sit on a rotated grid (each row and column hit once).
constexpr int kOne[1][2] = {{128, 128}};
constexpr int kFour[4][2] = {{96, 32}, {224, 96}, {160, 224}, {32, 160}};

int64_t toFixed(float v) { return static_cast<int64_t>(std::floor(v * static_cast<float>(kSub) + 0.5f)); }

// Pixel range [lo, hi) that a coordinate span [a, b] can touch, clipped to
// [0, limit]. The inputs are clamped, so the conversion is defined.
void pixelSpan(float a, float b, int limit, int& lo, int& hi) {
    float l = std::clamp(std::floor(a), 0.0f, static_cast<float>(limit));
    float h = std::clamp(std::floor(b) + 1.0f, 0.0f, static_cast<float>(limit));
    lo = static_cast<int>(l);
    hi = static_cast<int>(h);
}

}  // namespace

float sampleOffsetX(int samples, int s) {
    return static_cast<float>(samples == 4 ? kFour[s][0] : kOne[0][0]) / static_cast<float>(kSub);
}
float sampleOffsetY(int samples, int s) {
    return static_cast<float>(samples == 4 ? kFour[s][1] : kOne[0][1]) / static_cast<float>(kSub);
}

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
    const size_t pixels = static_cast<size_t>(vis.w) * static_cast<size_t>(vis.h);
    vis.depth.assign(pixels * static_cast<size_t>(samples), -std::numeric_limits<float>::infinity());
    vis.id.assign(pixels * static_cast<size_t>(samples), -1);
    if (trackFar) {
        vis.farDepth.assign(pixels, std::numeric_limits<float>::infinity());
        vis.farId.assign(pixels, -1);
    }

    const auto& offsets = samples == 4 ? kFour : kOne;
    const bool farSeparate = trackFar && samples != 1;  // else the one sample is the centre

    for (size_t ti = 0; ti < tris.size(); ++ti) {
        const ScreenTriangle& t = tris[ti];
        int64_t X[3], Y[3];
        for (int k = 0; k < 3; ++k) {
            X[k] = toFixed(t.p[k].x);
            Y[k] = toFixed(t.p[k].y);
        }
        int64_t area = (X[1] - X[0]) * (Y[2] - Y[0]) - (Y[1] - Y[0]) * (X[2] - X[0]);
        if (area == 0) continue;
        if (area < 0) {
            std::swap(X[1], X[2]);
            std::swap(Y[1], Y[2]);
        }
        int px0, px1, py0, py1;
        pixelSpan(std::min({t.p[0].x, t.p[1].x, t.p[2].x}), std::max({t.p[0].x, t.p[1].x, t.p[2].x}), width, px0, px1);
        pixelSpan(std::min({t.p[0].y, t.p[1].y, t.p[2].y}), std::max({t.p[0].y, t.p[1].y, t.p[2].y}), height, py0, py1);
        if (px0 >= px1 || py0 >= py1) continue;

        // Edge k runs from corner k to corner k+1; E >= 0 inside. An edge
        // that is not top or left loses its boundary samples (bias -1).
        int64_t A[3], B[3], C[3];
        for (int k = 0; k < 3; ++k) {
            int a = k, b = (k + 1) % 3;
            int64_t dx = X[b] - X[a], dy = Y[b] - Y[a];
            A[k] = -dy;
            B[k] = dx;
            bool topLeft = dy < 0 || (dy == 0 && dx > 0);
            C[k] = -A[k] * X[a] - B[k] * Y[a] + (topLeft ? 0 : -1);
        }
        const FacePlanes& plane = planes[ti];
        const int32_t id = static_cast<int32_t>(ti);
        for (int py = py0; py < py1; ++py) {
            const size_t row = static_cast<size_t>(py - vis.y0) * static_cast<size_t>(vis.w);
            for (int px = px0; px < px1; ++px) {
                const size_t pix = row + static_cast<size_t>(px - vis.x0);
                for (int s = 0; s < samples; ++s) {
                    const int64_t sx = px * kSub + offsets[s][0], sy = py * kSub + offsets[s][1];
                    if (A[0] * sx + B[0] * sy + C[0] < 0 || A[1] * sx + B[1] * sy + C[1] < 0 ||
                        A[2] * sx + B[2] * sy + C[2] < 0)
                        continue;
                    const float z = plane.depthAt(static_cast<float>(px) + sampleOffsetX(samples, s),
                                                  static_cast<float>(py) + sampleOffsetY(samples, s));
                    const size_t at = pix * static_cast<size_t>(samples) + static_cast<size_t>(s);
                    if (z > vis.depth[at] || (z == vis.depth[at] && id < vis.id[at])) {
                        vis.depth[at] = z;
                        vis.id[at] = id;
                    }
                    if (trackFar && !farSeparate && (z < vis.farDepth[pix] || (z == vis.farDepth[pix] && id < vis.farId[pix]))) {
                        vis.farDepth[pix] = z;
                        vis.farId[pix] = id;
                    }
                }
                if (farSeparate) {
                    const int64_t sx = px * kSub + kSub / 2, sy = py * kSub + kSub / 2;
                    if (A[0] * sx + B[0] * sy + C[0] < 0 || A[1] * sx + B[1] * sy + C[1] < 0 ||
                        A[2] * sx + B[2] * sy + C[2] < 0)
                        continue;
                    const float z = plane.depthAt(static_cast<float>(px) + 0.5f, static_cast<float>(py) + 0.5f);
                    if (z < vis.farDepth[pix] || (z == vis.farDepth[pix] && id < vis.farId[pix])) {
                        vis.farDepth[pix] = z;
                        vis.farId[pix] = id;
                    }
                }
            }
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
