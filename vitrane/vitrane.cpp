// The exports: settings, argument checks, and the draw pipeline
// mesh -> raster -> shade (vitrane/internal.h).
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "vitrane/internal.h"
#include "vitrane/vitrane.h"

namespace vitrane {

DrawMode drawModeOf(uint8_t mode) {
    switch (mode) {
        case 0: return DrawMode::Rough;
        case 1: return DrawMode::Line;
        case 2: return DrawMode::Wire;
        case 3: return DrawMode::Flat;
        case 8: return DrawMode::Patches;
        case 9: return DrawMode::Bezier;
        default: return DrawMode::Phong;
    }
}

namespace {

Settings settings;

// Working memory kept per thread between draws: a draw as large as the last
// one maps no fresh pages. Draws on one thread never overlap.
struct Workspace {
    WorkArray<ScreenTriangle> tris, spare;
    WorkArray<FacePlanes> planes;
    RasterSetup setup;
    WorkArray<Vec3> centres;
    WorkArray<int32_t> order;
    Visibility vis;
};
Workspace& workspace() {
    thread_local Workspace w;
    return w;
}

// A frame buffer is usable when its rows fit in memory we can address.
int32_t checkFrame(const void* pixels, int32_t width, int32_t height, int32_t rowStride) {
    if (pixels == nullptr) return VITRANE_BAD_BUFFER;
    if (width <= 0 || height <= 0 || width > kVitraneMaxSize || height > kVitraneMaxSize) return VITRANE_BAD_BUFFER;
    if (rowStride < 4 * width) return VITRANE_BAD_BUFFER;
    return VITRANE_OK;
}

int32_t checkMesh(int32_t vertexCount, int32_t faceCount, const SceneFace* faces, const SceneVertex* vertices) {
    if (vertexCount <= 0 || faceCount <= 0 || faces == nullptr || vertices == nullptr) return VITRANE_BAD_MESH;
    return VITRANE_OK;
}

// Bytes one frame buffer spans: the last row ends after 4 * width channels.
size_t frameBytes(int32_t width, int32_t height, int32_t rowStride, bool deep) {
    const size_t channels = static_cast<size_t>(height - 1) * static_cast<size_t>(rowStride) + 4 * static_cast<size_t>(width);
    return channels * (deep ? 2 : 1);
}

}  // namespace
}  // namespace vitrane

using namespace vitrane;

extern "C" {

void __SetDeep(uint8_t deep) { settings.deep = deep != 0; }
uint8_t __GetDeep(void) { return settings.deep; }
void __SetDrawMode(uint8_t mode) { settings.drawMode = mode; }
void __SetQuality(uint8_t high) { settings.quality = high != 0; }
void __SetUseMultyRefract(uint8_t on) { settings.multiRefract = on != 0; }
void __SetDubleSide(uint8_t on) { settings.doubleSided = on != 0; }

int32_t __RasterScene(void* destination, const void* source, int32_t width, int32_t height, int32_t rowStride,
                      int32_t vertexCount, int32_t faceCount, const SceneFace* faces, const SceneVertex* vertices,
                      int32_t centerX, int32_t centerY, int32_t materialCount, const SceneMaterial* materials,
                      const MapImage* mapImages, int32_t lightCount, const SceneLight* lights,
                      const GlassSettings* glass) {
    if (int32_t e = checkFrame(destination, width, height, rowStride)) return e;
    if (source == nullptr) return VITRANE_BAD_BUFFER;
    if (int32_t e = checkMesh(vertexCount, faceCount, faces, vertices)) return e;
    if (materialCount <= 0 || materials == nullptr || mapImages == nullptr || glass == nullptr)
        return VITRANE_BAD_SCENE;
    if (lightCount < 0 || (lightCount > 0 && lights == nullptr)) return VITRANE_BAD_SCENE;

    try {
        const Settings s = settings;
        const DrawMode mode = drawModeOf(s.drawMode);
        const bool deep = s.deep != 0;
        const Frame dst{destination, width, height, rowStride, deep};
        Frame src{const_cast<void*>(source), width, height, rowStride, deep};
        // A source that overlaps the destination is read from a copy, so
        // what is drawn never feeds back into what is refracted.
        std::vector<uint8_t> sourceCopy;
        const size_t bytes = frameBytes(width, height, rowStride, deep);
        const auto* d0 = static_cast<const uint8_t*>(destination);
        const auto* s0 = static_cast<const uint8_t*>(source);
        if (s0 < d0 + bytes && d0 < s0 + bytes) {
            sourceCopy.assign(s0, s0 + bytes);
            src.pixels = sourceCopy.data();
        }

        NormalFrame frame;
        int64_t skipped = 0;
        const MeshInput mesh{faces, vertices, faceCount, vertexCount, static_cast<float>(centerX),
                             static_cast<float>(centerY), materialCount};
        Workspace& ws = workspace();
        WorkArray<ScreenTriangle>& tris = ws.tris;
        WorkArray<FacePlanes>& planes = ws.planes;
        const bool flat = mode == DrawMode::Rough || mode == DrawMode::Flat || mode == DrawMode::Line;
        if (mode == DrawMode::Patches || mode == DrawMode::Bezier) {
            // Curved patches are built from the triangles with normals in
            // the screen frame, and then sorted.
            buildScreenMesh(mesh, frame, skipped, tris);
            for (ScreenTriangle& t : tris) toScreenFrame(frame, t);
            curvedPatches(tris, mode == DrawMode::Bezier, ws.spare);
            tris.swap(ws.spare);
            sortForLocality(tris, width, height, ws.spare);
            prepareFaces(tris, flat, nullptr, width, height, planes, ws.setup, ws.centres);
        } else {
            // Other modes sort the triangles' indices and move each
            // triangle once, while preparing it. Only the edge-drawing
            // modes read the triangles again; the others shade from the
            // planes, and their triangle list is left empty.
            orderMesh(mesh, width, height, frame, skipped, ws.spare, ws.order);
            const bool keepTris = mode == DrawMode::Line || mode == DrawMode::Wire;
            if (!keepTris) tris.clear();
            prepareFaces(ws.spare, ws.order, flat, frame, width, height, keepTris ? &tris : nullptr, planes, ws.setup,
                         ws.centres);
        }
        const SceneInput scene{materials, mapImages, glass, materialCount, lights, lightCount,
                               static_cast<float>(centerX), static_cast<float>(centerY)};

        Visibility& vis = ws.vis;
        if (mode == DrawMode::Line) {
            // No depth test, so the normals' orientation comes from a coarse pass.
            rasterize(ws.setup, width, height, 1, false, vis);
            orientTowardsViewer(vis, frame);
            drawAllEdges(s, dst, tris, ws.centres, frame, scene);
        } else {
            const int samples = s.quality != 0 && mode != DrawMode::Rough ? 4 : 1;
            const bool trackFar = (s.multiRefract != 0 || s.doubleSided != 0) && mode != DrawMode::Rough &&
                                  mode != DrawMode::Wire;
            rasterize(ws.setup, width, height, samples, trackFar, vis);
            orientTowardsViewer(vis, frame);
            shadeScene(s, mode, dst, src, tris, planes, ws.centres, vis, frame, scene);
        }
        if (skipped == faceCount) return VITRANE_BAD_MESH;
        return skipped > 0 ? VITRANE_SKIPPED_FACES : VITRANE_OK;
    } catch (const std::bad_alloc&) {
        return VITRANE_OUT_OF_MEMORY;
    }
}

int32_t __RasterSolid(void* destination, int32_t width, int32_t height, int32_t rowStride, int32_t vertexCount,
                      int32_t faceCount, const SceneFace* faces, const SceneVertex* vertices, int32_t centerX,
                      int32_t centerY, const uint16_t color[4]) {
    if (int32_t e = checkFrame(destination, width, height, rowStride)) return e;
    if (int32_t e = checkMesh(vertexCount, faceCount, faces, vertices)) return e;
    if (color == nullptr) return VITRANE_BAD_SCENE;
    try {
        const bool deep = settings.deep != 0;
        NormalFrame frame;
        int64_t skipped = 0;
        const MeshInput mesh{faces, vertices, faceCount, vertexCount, static_cast<float>(centerX),
                             static_cast<float>(centerY), 65536};
        Workspace& ws = workspace();
        // Sorted by tile like a scene: only coverage counts here, which
        // does not depend on the order, and the triangles are not kept.
        orderMesh(mesh, width, height, frame, skipped, ws.spare, ws.order);
        WorkArray<FacePlanes>& planes = ws.planes;
        prepareFaces(ws.spare, ws.order, true, frame, width, height, nullptr, planes, ws.setup, ws.centres);
        const int samples = settings.quality != 0 ? 4 : 1;
        Visibility& vis = ws.vis;
        rasterize(ws.setup, width, height, samples, false, vis);
        const float full = deep ? 32768.0f : 255.0f;
        const uint16_t top = deep ? 32768 : 255;
        uint16_t c[4];
        for (int k = 0; k < 4; ++k) c[k] = std::min(color[k], top);
        for (int row = 0; row < vis.h; ++row)
            for (int col = 0; col < vis.w; ++col) {
                if (!vis.reached(col, row)) continue;
                const size_t pix = vis.pixel(col, row);
                int covered = 0;
                for (int sIdx = 0; sIdx < samples; ++sIdx) covered += vis.id[pix * static_cast<size_t>(samples) + static_cast<size_t>(sIdx)] >= 0;
                if (covered == 0) continue;
                const size_t at = static_cast<size_t>(vis.y0 + row) * static_cast<size_t>(rowStride) +
                                  static_cast<size_t>(vis.x0 + col) * 4;
                // Partly covered edge pixels blend towards the colour.
                const float w = static_cast<float>(covered) / static_cast<float>(samples);
                for (int k = 0; k < 4; ++k) {
                    float old = deep ? static_cast<float>(static_cast<uint16_t*>(destination)[at + static_cast<size_t>(k)])
                                     : static_cast<float>(static_cast<uint8_t*>(destination)[at + static_cast<size_t>(k)]);
                    old = std::min(old, full);
                    const float v = old + (static_cast<float>(c[k]) - old) * w + 0.5f;
                    if (deep) static_cast<uint16_t*>(destination)[at + static_cast<size_t>(k)] = static_cast<uint16_t>(v);
                    else static_cast<uint8_t*>(destination)[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v);
                }
            }
        if (skipped == faceCount) return VITRANE_BAD_MESH;
        return skipped > 0 ? VITRANE_SKIPPED_FACES : VITRANE_OK;
    } catch (const std::bad_alloc&) {
        return VITRANE_OUT_OF_MEMORY;
    }
}
}
