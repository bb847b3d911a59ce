// The records a render hands to the rasteriser (vitrane/vitrane.h), laid out
// byte for byte. The rasteriser is a separate shared library, so these
// layouts are an interface: every size and offset is checked below.
//
// Units: vertex positions are output pixels about the view centre handed to
// __RasterScene (x right, y down, z towards the viewer); colours are floats
// 0..1 (an 8-bit channel / 255).
//
// Fields marked "unused" are left as the caller found them; the rasteriser
// never reads them.
#pragma once

#include <cstddef>
#include <cstdint>

// One mesh vertex, 40 bytes. Every triangle has three vertices of its own.
struct SceneVertex {
    float x, y, z;            // pixels about the view centre
    uint8_t pointFlag;        // 0
    uint8_t reserved13[11];   // 0
    uint8_t hasNormal;        // 1: (nx, ny, nz) is valid and rotations turn it
    uint8_t reserved25[3];    // 0
    float nx, ny, nz;         // normal, not normalised
};
static_assert(sizeof(SceneVertex) == 40);
static_assert(offsetof(SceneVertex, x) == 0 && offsetof(SceneVertex, y) == 4 && offsetof(SceneVertex, z) == 8);
static_assert(offsetof(SceneVertex, pointFlag) == 12 && offsetof(SceneVertex, reserved13) == 13);
static_assert(offsetof(SceneVertex, hasNormal) == 24 && offsetof(SceneVertex, reserved25) == 25);
static_assert(offsetof(SceneVertex, nx) == 28 && offsetof(SceneVertex, ny) == 32 && offsetof(SceneVertex, nz) == 36);

// One triangle, 16 bytes: three indices into the vertex array.
struct SceneFace {
    int32_t vertexA, vertexB, vertexC;
    uint16_t reserved12;      // 0
    uint16_t materialIndex;   // which material, map quartet and glass record draw the face
};
static_assert(sizeof(SceneFace) == 16);
static_assert(offsetof(SceneFace, vertexA) == 0 && offsetof(SceneFace, vertexB) == 4 && offsetof(SceneFace, vertexC) == 8);
static_assert(offsetof(SceneFace, reserved12) == 12 && offsetof(SceneFace, materialIndex) == 14);

// A surface material, 2228 bytes. Names are zero-terminated within their
// field; the rasteriser reads at most the field's size.
struct SceneMaterial {
    char name[20];                 // 0    e.g. "Matr#1"
    float ambient[3];              // 20   red, green, blue 0..1
    float diffuse[3];              // 32
    float specular[3];             // 44
    float shininess;               // 56   exponent of the highlight
    float shineStrength;           // 60   multiplier of the highlight
    uint8_t unused64[4];           // 64
    float transparency;            // 68   0 opaque .. -1 fully clear
    uint8_t unused72[4];           // 72
    float selfIllumination;        // 76   floor of light, 0..1
    uint8_t unused80[20];          // 80
    char map0Name[528];            // 100  map slot 0
    char map1Name[264];            // 628  map slot 1
    char map2Name[1056];           // 892  map slot 2
    char map3Name[16];             // 1948 map slot 3, the reflection: "Reflect" or ""
    float map3Amount;              // 1964 reflection strength, 0..1
    uint8_t unused1968[20];        // 1968
    float map3Scale[2];            // 1988 first and second scale
    float map3Offset[2];           // 1996 first and second offset
    uint8_t unused2004[224];       // 2004
};
static_assert(sizeof(SceneMaterial) == 2228);
static_assert(offsetof(SceneMaterial, ambient) == 20 && offsetof(SceneMaterial, diffuse) == 32);
static_assert(offsetof(SceneMaterial, specular) == 44 && offsetof(SceneMaterial, shininess) == 56);
static_assert(offsetof(SceneMaterial, shineStrength) == 60 && offsetof(SceneMaterial, transparency) == 68);
static_assert(offsetof(SceneMaterial, selfIllumination) == 76 && offsetof(SceneMaterial, map0Name) == 100);
static_assert(offsetof(SceneMaterial, map1Name) == 628 && offsetof(SceneMaterial, map2Name) == 892);
static_assert(offsetof(SceneMaterial, map3Name) == 1948 && offsetof(SceneMaterial, map3Amount) == 1964);
static_assert(offsetof(SceneMaterial, map3Scale) == 1988 && offsetof(SceneMaterial, map3Offset) == 1996);

// One map image; four per material in slot order. On the 32-bit layout the
// record was 20 bytes with the pixel pointer at 12. Here a pointer takes 8
// bytes and is kept at its natural alignment, so the record is 32 bytes:
//
//   0 present | 4 width | 8 height | 12 (pad) | 16 pixels (8 bytes) | 24 deep | 25..31 (pad)
//
// For an empty slot only `present` is written.
struct MapImage {
    uint8_t present;          // 1 when the slot has an image
    int32_t width;            // pixels
    int32_t height;           // pixels
    const void* pixels;       // texture buffer: blue, green, red, alpha; packed rows
    uint8_t deep;             // 1: 16-bit channels 0..32768
};
static_assert(sizeof(MapImage) == 32);
static_assert(offsetof(MapImage, present) == 0 && offsetof(MapImage, width) == 4 && offsetof(MapImage, height) == 8);
static_assert(offsetof(MapImage, pixels) == 16 && offsetof(MapImage, deep) == 24);

// One point light, 40 bytes.
struct SceneLight {
    char name[12];            // 0   e.g. "LightOne"
    float position[3];        // 12  pixels, the same space as the vertices
    float color[3];           // 24  red, green, blue 0..1
    float intensity;          // 36
};
static_assert(sizeof(SceneLight) == 40);
static_assert(offsetof(SceneLight, position) == 12 && offsetof(SceneLight, color) == 24 && offsetof(SceneLight, intensity) == 36);

// Glass settings, one per material, 16 bytes.
struct GlassSettings {
    uint8_t glassOn;          // 0   1: refract the source picture
    float opticalCoefficient; // 4   mix of refracted picture and shading
    float refraction;         // 8   displacement strength, pixels per unit of normal slope
    float aberration;         // 12  red/blue split of the displacement
};
static_assert(sizeof(GlassSettings) == 16);
static_assert(offsetof(GlassSettings, opticalCoefficient) == 4 && offsetof(GlassSettings, refraction) == 8);
static_assert(offsetof(GlassSettings, aberration) == 12);
