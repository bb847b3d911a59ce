// Vitrane: our rasteriser. Draws a triangle mesh as glass (refraction of a
// source picture, a reflection map, one light) into a frame buffer.
//
// Shared library `Vitrane021206`; every effect module links it by name. The
// exports keep the double-underscore names the modules call. Settings made
// with the __Set* calls are process-wide and persist until changed; each
// render sets those it uses before __RasterScene. Not thread-safe across
// calls: one render at a time per process. Every draw is single-threaded and
// deterministic: the same call gives the same bytes. Working memory is kept
// per calling thread between draws (tens of MB for a 1080p frame, more for
// curved patches) and released when the thread ends.
//
// Frame buffers (`PixelBuffer`): rows of 4 x width channels, `rowStride`
// channels apart, in the order red, green, blue, alpha; bytes at depth 0,
// 16-bit words 0..32768 at depth 1. The channel offset of pixel (x, y) is
// rowStride * y + 4 * x; the draw touches no channel outside the 4 * width
// channels of each row. Map images are packed blue, green, red, alpha rows at
// their own depth (MapImage::deep).
//
// Geometry (orthographic):
//   - A vertex (x, y, z) is in pixels about the centre handed in: it lands on
//     pixel (floor(centerX + x), floor(centerY + y)), y growing downwards,
//     where the dot view puts it.
//     Pixel (px, py) covers [px, px + 1) x [py, py + 1); coverage is decided
//     at the pixel centre (quality 0) or at four samples inside it (quality 1).
//   - The viewer looks from +z: larger z is nearer. Visibility is decided by
//     depth alone; winding and normal direction do not matter.
//   - Normals need not be unit length or point at the viewer. They may come
//     in a mirrored frame (positions flipped in y, normals not): the draw
//     fits the orthogonal map that turns them onto the surface's geometric
//     normals, and then turns the visible side towards the viewer. A zero
//     normal (or hasNormal 0) falls back to the face's geometric normal.
//   - Diffuse light uses each normal as given against each light's position
//     as given (a point light in the vertices' pixel space); the highlight,
//     refraction and reflection use the normal turned towards the viewer.
//   - Up to 8 lights are used, each taken once per face (they are far from
//     the water); with none, surfaces show ambient and self illumination.
//   - docs/rasteriser.md describes what each record field does.
//
// Result codes: 0 drawn; VITRANE_SKIPPED_FACES when some faces were unusable
// (index out of range, unknown material, non-finite coordinate) and the rest
// were drawn; other non-zero codes when nothing was drawn.
#pragma once

#include <stdint.h>

#include "common/render/scene_records.h"

#if defined(VITRANE_BUILDING)
#define VITRANE_API __attribute__((visibility("default")))
#else
#define VITRANE_API
#endif

enum : int32_t {
    VITRANE_OK = 0,
    VITRANE_BAD_BUFFER = 1,     // null buffer, width/height <= 0 or > kVitraneMaxSize, rowStride < 4 * width
    VITRANE_BAD_MESH = 2,       // counts <= 0, null arrays, or no usable face
    VITRANE_BAD_SCENE = 3,      // material count <= 0, null materials, map images, glass or lights
    VITRANE_SKIPPED_FACES = 4,  // drawn, but some faces were skipped
    VITRANE_OUT_OF_MEMORY = 5,
};
inline constexpr int32_t kVitraneMaxSize = 1 << 16;  // widest and tallest frame, pixels

extern "C" {

VITRANE_API void __SetDeep(uint8_t deep);          // 1: 16-bit channels (0..32768); 0: 8-bit
VITRANE_API uint8_t __GetDeep(void);               // the last value set (0 at load)
VITRANE_API void __SetDrawMode(uint8_t mode);      // 0 Rough, 1 Line, 2 Wire, 3 Flat, 6 Phong, 8 Patches, 9 Bezier; others draw as 6
VITRANE_API void __SetQuality(uint8_t high);       // 1: anti-aliased edges and bilinear sampling
VITRANE_API void __SetUseMultyRefract(uint8_t on); // 1: refraction bends again at the back surface
VITRANE_API void __SetDubleSide(uint8_t on);       // 1: also draw the farthest surface behind the nearest

// Draws the faces into `destination` over what it holds, refracting `source`
// (the picture behind the water; same size, stride and depth). Face f is
// drawn with materials[m], mapImages[4m .. 4m+3] and glass[m], m being its
// materialIndex. Pixels the surface covers become opaque (less at
// anti-aliased edges and with transparency); others keep their bytes. Reads
// the source, the arrays and the records only, writes only inside the
// destination and keeps no pointer after it returns.
VITRANE_API int32_t __RasterScene(void* destination, const void* source,
                                  int32_t width, int32_t height, int32_t rowStride,
                                  int32_t vertexCount, int32_t faceCount,
                                  const SceneFace* faces, const SceneVertex* vertices,
                                  int32_t centerX, int32_t centerY,
                                  int32_t materialCount, const SceneMaterial* materials,
                                  const MapImage* mapImages,
                                  int32_t lightCount, const SceneLight* lights,
                                  const GlassSettings* glass);

// Draws the faces flat and unlit in one colour (red, green, blue, alpha at
// the current depth's full scale; larger values are clamped to it), with a
// depth test among themselves; for masks and previews. Same buffer layout,
// geometry and result codes as __RasterScene; materialIndex is ignored.
VITRANE_API int32_t __RasterSolid(void* destination, int32_t width, int32_t height, int32_t rowStride,
                                  int32_t vertexCount, int32_t faceCount,
                                  const SceneFace* faces, const SceneVertex* vertices,
                                  int32_t centerX, int32_t centerY, const uint16_t color[4]);
}
