// Vitrane's inner stages, in the order a draw runs them:
//
//   mesh.cpp     faces + vertices -> ScreenTriangle list (validated, in the
//                screen frame), normal-frame fit, optional curved patches
//   raster.cpp   ScreenTriangle list -> FacePlanes + Visibility (depth and
//                face id per sample, farthest surface per pixel)
//   shade.cpp    Visibility + materials + source picture -> destination
//
// Frames. Screen space is pixels from the destination's top-left corner:
// x right, y down, z towards the viewer (larger z is nearer). Pixel (px, py)
// covers [px, px + 1) x [py, py + 1); its centre is (px + 0.5, py + 0.5).
// The "given" frame is the one the caller's vertex normals and light
// positions are written in; it may be a mirror image of the screen frame
// (see NormalFrame).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/render/scene_records.h"
#include "vitrane/memory.h"

namespace vitrane {

struct Vec3 {
    float x = 0.0f, y = 0.0f, z = 0.0f;
};
inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline Vec3 operator*(Vec3 a, Vec3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
inline float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline Vec3 lerp(Vec3 a, Vec3 b, float t) { return a + (b - a) * t; }
inline bool isFinite(Vec3 a) { return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z); }
// Unit vector along `a`, or `fallback` when `a` is (nearly) zero.
inline Vec3 normalizeOr(Vec3 a, Vec3 fallback) {
    float len2 = dot(a, a);
    if (!(len2 > 1e-20f) || !std::isfinite(len2)) return fallback;
    return a * (1.0f / std::sqrt(len2));
}

// The process-wide settings of the __Set* calls.
struct Settings {
    uint8_t deep = 0;
    uint8_t drawMode = 6;
    uint8_t quality = 0;
    uint8_t multiRefract = 0;
    uint8_t doubleSided = 0;
};

enum class DrawMode { Rough, Line, Wire, Flat, Phong, Patches, Bezier };
DrawMode drawModeOf(uint8_t mode);  // 0 1 2 3 6 8 9; anything else is Phong

// The orthogonal map from the given frame into the screen frame, fitted to
// the mesh: the caller's normals may come mirrored (positions flipped in y,
// normals not), so the library finds Q with Q * given normal ~ geometric
// normal. `sign` (+1 or -1) then turns the normals of the visible surface
// towards the viewer; it is chosen after the depth pass.
struct NormalFrame {
    float q[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    bool fitted = false;  // false: the mesh did not determine Q; identity used
    float sign = 1.0f;
    Vec3 apply(Vec3 v) const {
        return {q[0][0] * v.x + q[0][1] * v.y + q[0][2] * v.z, q[1][0] * v.x + q[1][1] * v.y + q[1][2] * v.z,
                q[2][0] * v.x + q[2][1] * v.y + q[2][2] * v.z};
    }
};

// One triangle ready to draw: screen positions and unit normals in the
// screen frame (Q applied, not yet turned by `sign`).
struct ScreenTriangle {
    Vec3 p[3];
    Vec3 n[3];
    uint16_t material = 0;
};

struct MeshInput {
    const SceneFace* faces;
    const SceneVertex* vertices;
    int32_t faceCount, vertexCount;
    float centerX, centerY;
    int32_t materialCount;  // faces naming a material >= this are skipped
};

// Coordinates are clamped to this many pixels from the centre before any
// conversion: far larger than any frame, small enough that fixed-point edge
// functions (8 sub-pixel bits) stay inside int64.
inline constexpr float kMaxCoordinate = 1.0e6f;
inline float clampCoordinate(float v) { return std::clamp(v, -kMaxCoordinate, kMaxCoordinate); }

// A vertex's screen position (the caller's coordinates about the centre
// (cx, cy), clamped) and its unit normal in the given frame, zero where the
// caller gave none. The position must be finite.
inline Vec3 screenPosition(const SceneVertex& v, float cx, float cy) {
    return {clampCoordinate(clampCoordinate(v.x) + cx), clampCoordinate(clampCoordinate(v.y) + cy), clampCoordinate(v.z)};
}
inline Vec3 givenNormal(const SceneVertex& v) {
    Vec3 n{v.nx, v.ny, v.nz};
    if (v.hasNormal == 0 || !isFinite(n)) return {};
    return normalizeOr(n, {});
}

// Validates and converts the faces into `tris` (replacing its contents;
// its capacity is reused). Faces with an index out of range, an unknown
// material, a non-finite coordinate or zero area are skipped and counted
// in `skipped`. Fits `frame`. The normals stay in the given frame (unit,
// or zero where the caller gave none): toScreenFrame turns them, in
// whichever later pass reads the triangles anyway.
void buildScreenMesh(const MeshInput& in, NormalFrame& frame, int64_t& skipped, WorkArray<ScreenTriangle>& tris);

// What buildScreenMesh does (the same triangles, frame and count), and
// also `order`: the triangles' indices in the order sortForLocality would
// leave them for a width x height frame (contents replaced, capacity
// reused). prepareFaces then reads the triangles through it, so they are
// not moved to be sorted.
void orderMesh(const MeshInput& in, int width, int height, NormalFrame& frame, int64_t& skipped,
               WorkArray<ScreenTriangle>& tris, WorkArray<int32_t>& order);

// Turns one triangle's normals from the given frame into the screen frame;
// a zero normal falls back to the face's geometric normal, oriented to
// agree with the face's other normals when it has any. `t` gets `given`
// turned (it may be `given` itself).
inline void toScreenFrame(const NormalFrame& frame, const ScreenTriangle& given, ScreenTriangle& t) {
    Vec3 n[3], sum{};
    bool missing = false;
    for (int k = 0; k < 3; ++k) {
        n[k] = frame.apply(given.n[k]);
        sum = sum + n[k];
        missing = missing || dot(n[k], n[k]) < 0.25f;
    }
    t.material = given.material;
    for (int k = 0; k < 3; ++k) t.p[k] = given.p[k];
    if (missing) {
        Vec3 g = normalizeOr(cross(t.p[1] - t.p[0], t.p[2] - t.p[0]), {0, 0, 1});
        if (dot(sum, g) < 0.0f) g = g * -1.0f;
        for (int k = 0; k < 3; ++k)
            if (dot(n[k], n[k]) < 0.25f) n[k] = g;
    }
    for (int k = 0; k < 3; ++k) t.n[k] = n[k];
}
inline void toScreenFrame(const NormalFrame& frame, ScreenTriangle& t) { toScreenFrame(frame, t, t); }

// Curved surfaces: welds vertices by position, smooths normals, and replaces
// each triangle with a curved point-normal patch tessellated finely enough
// for the screen. `smoothing` also relaxes the welded positions first.
// The patches go to `out` (contents replaced, capacity reused).
void curvedPatches(const WorkArray<ScreenTriangle>& tris, bool smoothing, WorkArray<ScreenTriangle>& out);

// Attributes of one triangle as affine planes in screen space (the
// projection is orthographic, so interpolation is affine):
// value(x, y) = v0 + dx * (x - ox) + dy * (y - oy).
struct FacePlanes {
    float ox = 0, oy = 0;
    float z0 = 0, zdx = 0, zdy = 0;
    Vec3 n0, ndx, ndy;  // screen-frame normal, not normalised
    Vec3 flatNormal;    // unit mean of the three normals
    uint16_t material = 0;
    float depthAt(float x, float y) const { return z0 + zdx * (x - ox) + zdy * (y - oy); }
    Vec3 normalAt(float x, float y) const { return n0 + ndx * (x - ox) + ndy * (y - oy); }
};

// Face ids, uninitialised; keeps its memory when reused for a smaller draw.
struct IdBuffer {
    IdBuffer() = default;
    IdBuffer(const IdBuffer&) = delete;
    IdBuffer& operator=(const IdBuffer&) = delete;
    ~IdBuffer() { release(); }
    int32_t* reserve(size_t n) {
        if (n > capacity) {
            release();  // stays consistent if the allocation throws
            data = LargePageAllocator<int32_t>().allocate(n);
            capacity = n;
        }
        return data;
    }
    int32_t* get() const { return data; }
    int32_t& operator[](size_t i) const { return data[i]; }

private:
    void release() {
        LargePageAllocator<int32_t>().deallocate(data, capacity);
        data = nullptr;
        capacity = 0;
    }
    int32_t* data = nullptr;
    size_t capacity = 0;
};

// The nearest face per sample over the region the mesh covers, found with
// a depth buffer (kept per tile while rasterising). `samples` per pixel: 1
// at the pixel centre, or 4 (kSampleFour). id -1: no face. The nearest face
// wins (larger z); equal depths go to the lower face index, so the result
// never depends on drawing order.
//
// Stored tile by tile, in the order the raster draws and the shading reads
// them: 64 x 64-pixel tiles row by row over the region, each tile's pixels
// row by row (a tile on the region's right or bottom edge keeps the full
// 64 x 64 slots; those outside the region are never read). A tile no
// triangle reaches is marked empty and its slots are never written or read.
//
//   region ┌────────┬────────┬──┐      pixel (col, row) of the region is
//          │ tile 0 │ tile 1 │ 2│      slot pixel(col, row); its samples
//          ├────────┼────────┼──┤      are id[slot * samples + s]
//          │ tile 3 │ tile 4 │ 5│
//          └────────┴────────┴──┘
struct Visibility {
    static constexpr int kTile = 64;
    int x0 = 0, y0 = 0, w = 0, h = 0;  // region in destination pixels
    int tilesX = 0;                    // tiles across the region
    int samples = 1;
    IdBuffer id;                       // one slot per pixel, `samples` ids each
    std::vector<uint8_t> tileUsed;     // per tile: 0 when no triangle reaches it (every id -1)
    bool trackFar = false;             // also the farthest face at pixel centres
    IdBuffer farId;                    // one per slot
    double normalVote = 0.0;           // sum of flatNormal.z of the face at each pixel's first sample
    // Whether the tile holding region pixel (col, row) has any triangle.
    bool reached(int col, int row) const {
        return tileUsed[static_cast<size_t>(row / kTile) * static_cast<size_t>(tilesX) + static_cast<size_t>(col / kTile)] != 0;
    }
    // Slot of region pixel (col, row).
    size_t pixel(int col, int row) const {
        return (static_cast<size_t>(row / kTile) * static_cast<size_t>(tilesX) + static_cast<size_t>(col / kTile)) *
                   (kTile * kTile) +
               static_cast<size_t>(row % kTile) * kTile + static_cast<size_t>(col % kTile);
    }
};
// Sample positions inside a pixel, in 1/256 pixel: one at the centre, or
// four on a rotated grid (each sub-row and sub-column hit once).
inline constexpr int kSampleOne[1][2] = {{128, 128}};
inline constexpr int kSampleFour[4][2] = {{96, 32}, {224, 96}, {160, 224}, {32, 160}};
inline float sampleOffsetX(int samples, int s) { return static_cast<float>(samples == 4 ? kSampleFour[s][0] : kSampleOne[0][0]) / 256.0f; }
inline float sampleOffsetY(int samples, int s) { return static_cast<float>(samples == 4 ? kSampleFour[s][1] : kSampleOne[0][1]) / 256.0f; }

// Coverage and depth of one triangle, set up once per draw: all the raster
// reads of it, in one cache line. Edge k runs from corner k to corner k+1 in
// fixed point (8 sub-pixel bits), wound so that E >= 0 inside; an edge that
// is neither top nor left loses the samples exactly on it (bias -1). For a
// small triangle (at most 32 pixels across) the edges are kept here,
//   E(x, y) = A * (x - 256 * x0) + B * (y - 256 * y0) + C[k],  (A, B) = AB[k]
// with (x, y) in 1/256 pixel: relative to the corner of its first pixel,
// every value over it fits 32 bits. A and B sit in pairs, so a 16-bit
// multiply-add takes both. A larger triangle's edges are in RasterEdges.
struct alignas(64) RasterTri {
    float ox, oy, z0, zdx, zdy;  // the depth plane, the same floats as its FacePlanes'
    float facingZ;               // its FacePlanes' flatNormal.z (the sign vote)
    int32_t C[3];
    int16_t AB[3][2];            // edge k's A and B; |A|, |B| <= 32 * 256
    uint16_t x0, y0, x1, y1;     // pixels it can touch, inclusive, clipped to the frame; none when x0 > x1
    int32_t large;               // -1: small; else its edges' index in RasterSetup::large
    float depthAt(float x, float y) const { return z0 + zdx * (x - ox) + zdy * (y - oy); }
};
// A large triangle's edges, about the frame's origin: E = A x + B y + C.
struct RasterEdges {
    int32_t A[3], B[3];  // |A|, |B| <= 2^29: coordinates are within +-1e6 pixels
    int64_t C[3];
};
// The pixels a triangle can touch, as in its RasterTri, on their own: the
// binning reads these, 8 bytes a triangle instead of a cache line.
struct PixelBox {
    uint16_t x0, y0, x1, y1;
};
// The raster's input, one RasterTri and one PixelBox per face, in face order.
struct RasterSetup {
    WorkArray<RasterTri> tris;
    WorkArray<PixelBox> boxes;
    WorkArray<RasterEdges> large;
    size_t size() const { return tris.size(); }
};

// The bin sortForLocality files a triangle under, from its centroid
// (cx, cy): the 64-pixel tile of a width x height frame, `tilesX` a row,
// row by row; centroids off the frame go to `offFrame` (the bin after the
// last tile).
inline uint32_t localityBin(float cx, float cy, int width, int height, int tilesX, uint32_t offFrame) {
    if (!(cx >= 0.0f && cy >= 0.0f && cx < static_cast<float>(width) && cy < static_cast<float>(height))) return offFrame;
    return static_cast<uint32_t>(static_cast<int>(cy) / Visibility::kTile) * static_cast<uint32_t>(tilesX) +
           static_cast<uint32_t>(static_cast<int>(cx) / Visibility::kTile);
}

// Reorders the triangles so that those drawing into the same part of the
// frame sit together in memory (stable: the result depends only on the
// input order).
// `spare` is working memory (its contents are replaced).
void sortForLocality(WorkArray<ScreenTriangle>& tris, int width, int height, WorkArray<ScreenTriangle>& spare);
// One pass over the triangles: turns their normals into the screen frame
// when `frame` is given (toScreenFrame, written back into `tris`), and
// fills `planes`, `setup` (for a width x height frame) and `centres` (each
// triangle's centroid, for its lighting) one per triangle (contents
// replaced, capacity reused).
void prepareFaces(WorkArray<ScreenTriangle>& tris, bool flat, const NormalFrame* frame, int width, int height,
                  WorkArray<FacePlanes>& planes, RasterSetup& setup, WorkArray<Vec3>& centres);
// The same for `from`'s triangles in the order `order` gives (see
// orderMesh), their normals turned by `frame`: the turned triangles go to
// `*tris` in that order (contents replaced, capacity reused) when `tris` is
// given. Only the edge-drawing modes read them again; the others pass null
// and save writing a record as large as the planes per triangle.
void prepareFaces(const WorkArray<ScreenTriangle>& from, const WorkArray<int32_t>& order, bool flat,
                  const NormalFrame& frame, int width, int height, WorkArray<ScreenTriangle>* tris,
                  WorkArray<FacePlanes>& planes, RasterSetup& setup, WorkArray<Vec3>& centres);
// Rasterises every triangle into `vis` (sized here to the triangles'
// bounding box clipped to width x height; its buffers are reused).
void rasterize(const RasterSetup& setup, int width, int height, int samples, bool trackFar, Visibility& vis);
// How rasterize scans small triangles: four samples a step with SSE2, or
// eight with AVX2, or with AVX-512's masked stores eight (one sample a
// pixel) or sixteen (four samples a pixel). Set at load to the
// best the CPU and OS support. Every path gives the same bits; tests switch
// between the supported ones to compare them.
enum class ScanPath : uint8_t { Sse2, Avx2, Avx512 };
extern ScanPath scanPath;
bool scanPathSupported(ScanPath path);

// Destination / source access at either depth.
struct Frame {
    void* pixels;
    int width, height, rowStride;  // stride in channels
    bool deep;
};

struct SceneInput {
    const SceneMaterial* materials;
    const MapImage* mapImages;
    const GlassSettings* glass;
    int32_t materialCount;
    const SceneLight* lights;
    int32_t lightCount;
    float centerX, centerY;
};

// Shades the visible surface and composites it over the destination.
void shadeScene(const Settings& settings, DrawMode mode, const Frame& destination, const Frame& source,
                const WorkArray<ScreenTriangle>& tris, const WorkArray<FacePlanes>& planes,
                const WorkArray<Vec3>& centres, const Visibility& vis, const NormalFrame& frame,
                const SceneInput& scene);

// Line mode: every edge of every triangle, no depth test.
void drawAllEdges(const Settings& settings, const Frame& destination, const WorkArray<ScreenTriangle>& tris,
                  const WorkArray<Vec3>& centres, const NormalFrame& frame, const SceneInput& scene);

// Chooses frame.sign so the visible surface's normals face the viewer.
void orientTowardsViewer(const Visibility& vis, NormalFrame& frame);

// Whether the shading may take eight pixels at a time with AVX2 (the
// default when the CPU has it) or only four with SSE2; both give the same
// bytes. Returns whether the eight-pixel path is now in use (false when
// asked for but the CPU lacks AVX2). For the tests, which draw through both
// paths and compare; not part of the library's interface.
bool useWideShading(bool on);
// Within the eight-pixel path, whether runs of sixteen pixels go sixteen at
// a time with AVX-512 at quality 0 (the default when the CPU has it); the
// same bytes again. Returns whether that path is now in use. For the tests
// too.
bool useSixteenLaneShading(bool on);

}  // namespace vitrane
