// Test scenes for the rasteriser: meshes laid out as the effects hand them
// over (unshared vertices, pixels about the view centre), scene records with
// Lumbrey's default values, and a photo-like picture to look through.
// Used by the tests, the benchmarks and the picture tool; not shipped.
#pragma once

#include <cstdint>
#include <vector>

#include "common/render/scene_records.h"

namespace vitrane::scene {

struct Mesh {
    std::vector<SceneVertex> vertices;
    std::vector<SceneFace> faces;
    void append(const Mesh& other);  // keeps both meshes' faces, reindexed
};

// A UV sphere centred at (cx, cy, cz) pixels about the view centre, normals
// pointing outward (unnormalised, scaled by `normalScale`).
Mesh sphere(float cx, float cy, float cz, float radius, int rings, int segments, float normalScale = 1.0f);

// A few merged water blobs (sum of inverse-square fields, iso level 1,
// polygonised by marching tetrahedra), as an effect in a turned view hands
// them over: world z up; positions scaled by `pixelScale`, mirrored in y and
// tilted by `tiltRadians` about x; normals tilted but not mirrored, not
// normalised, pointing away from the charges. `cells` sets the lattice
// resolution along x (more cells, more triangles).
Mesh blobs(float pixelScale, int cells, float tiltRadians);

struct Records {
    SceneMaterial material{};
    MapImage maps[4]{};
    SceneLight light{};
    GlassSettings glass{};
};
// Lumbrey's defaults: grey material, light "LightOne", glass on (optical 5,
// refraction -5, aberration 20); slot 3 reflects `texture` (BGRA, width x
// height, `deep`) with amount 0.25 when texture is not null.
Records lumbreyRecords(const void* texture, int32_t width, int32_t height, bool deep);

// A colourful, detailed picture (sky, sun, hills, tiled floor, signs with
// text-like marks), RGBA 8-bit, packed rows.
std::vector<uint8_t> photo(int width, int height);
// RGBA -> BGRA (a texture buffer).
std::vector<uint8_t> toTexture(const std::vector<uint8_t>& rgba);
// 8-bit -> 16-bit channels 0..32768, rounded.
std::vector<uint16_t> toDeep(const std::vector<uint8_t>& bytes);

}  // namespace vitrane::scene
