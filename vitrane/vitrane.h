// Vitrane: our rasteriser. Draws a triangle mesh as glass (refraction of a
// source picture, a reflection map, one light) into a frame buffer.
//
// Shared library `Vitrane021206`; every effect module links it by name. The
// exports keep the double-underscore names the modules call. Settings made
// with the __Set* calls are process-wide and persist until changed; each
// render sets those it uses before __RasterScene. Not thread-safe across
// calls: one render at a time per process.
//
// Frame buffers (`PixelBuffer`): packed rows of 4 x width channels in the
// order red, green, blue, alpha; bytes at depth 0, 16-bit words 0..32768 at
// depth 1. The channel offset of pixel (x, y) is 4 * width * y + 4 * x.
#pragma once

#include <stdint.h>

#include "common/render/scene_records.h"

#if defined(VITRANE_BUILDING)
#define VITRANE_API __attribute__((visibility("default")))
#else
#define VITRANE_API
#endif

extern "C" {

VITRANE_API void __SetDeep(uint8_t deep);          // 1: 16-bit channels (0..32768); 0: 8-bit
VITRANE_API uint8_t __GetDeep(void);               // the last value set (0 at load)
VITRANE_API void __SetDrawMode(uint8_t mode);      // 0 Rough, 1 Line, 2 Wire, 3 Flat, 6 Phong, 8 Patches, 9 Bezier; others draw as 6
VITRANE_API void __SetQuality(uint8_t high);       // 1: anti-aliased edges and bilinear sampling
VITRANE_API void __SetUseMultyRefract(uint8_t on); // 1: refraction bends again at the back surface
VITRANE_API void __SetDubleSide(uint8_t on);       // 1: also draw faces hidden behind the nearest

// Draws the faces into `destination` over what it holds, refracting `source`
// (the picture behind the water; same size and layout). Reads the source,
// the arrays and the records only, writes only inside the destination and
// keeps no pointer after it returns. Returns 0, or non-zero when it drew
// nothing because an argument was unusable.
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
// the current depth's full scale), with a depth test among themselves; for
// masks and previews. Same buffer layout and geometry as __RasterScene.
VITRANE_API int32_t __RasterSolid(void* destination, int32_t width, int32_t height, int32_t rowStride,
                                  int32_t vertexCount, int32_t faceCount,
                                  const SceneFace* faces, const SceneVertex* vertices,
                                  int32_t centerX, int32_t centerY, const uint16_t color[4]);
}
