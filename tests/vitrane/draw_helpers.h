// What the rasteriser's tests share: a small odd-sized frame, the draw
// settings, a plain material and one call that draws a mesh with a list of
// records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vitrane/tools/water_scene.h"
#include "vitrane/vitrane.h"

namespace vitrane_test {

using vitrane::scene::Mesh;
using vitrane::scene::Records;

constexpr int kW = 61, kH = 47;  // odd, so halves truncate

struct Options {
    uint8_t mode = 6, quality = 0, deep = 0, multi = 0, doubleSided = 0;
};

inline void applySettings(const Options& o) {
    __SetDrawMode(o.mode);
    __SetDeep(o.deep);
    __SetQuality(o.quality);
    __SetUseMultyRefract(o.multi);
    __SetDubleSide(o.doubleSided);
}

// A plain material: flat colour lit only by self illumination, no glass,
// no highlight, no reflection, so a covered pixel shows `rgb`.
inline Records plainRecords(float r, float g, float b) {
    Records rec = vitrane::scene::lumbreyRecords(nullptr, 0, 0, false);
    const float c[3] = {r, g, b};
    for (int k = 0; k < 3; ++k) {
        rec.material.ambient[k] = 0.0f;
        rec.material.diffuse[k] = c[k];
    }
    rec.material.selfIllumination = 1.0f;
    rec.material.shineStrength = 0.0f;
    rec.glass.glassOn = 0;
    rec.light.intensity = 0.0f;
    return rec;
}

// `lights`: the scene's lights; none given, the first record's light.
template <typename T>
int32_t draw(std::vector<T>& dst, const std::vector<T>& src, int w, int h, int stride, const Mesh& mesh,
             const std::vector<Records>& recs, const std::vector<SceneLight>& lights = {}) {
    std::vector<SceneMaterial> mats;
    std::vector<MapImage> maps;
    std::vector<GlassSettings> glass;
    for (const Records& r : recs) {
        mats.push_back(r.material);
        maps.insert(maps.end(), r.maps, r.maps + 4);
        glass.push_back(r.glass);
    }
    return __RasterScene(dst.data(), src.data(), w, h, stride, static_cast<int32_t>(mesh.vertices.size()),
                         static_cast<int32_t>(mesh.faces.size()), mesh.faces.data(), mesh.vertices.data(), w / 2,
                         h / 2, static_cast<int32_t>(mats.size()), mats.data(), maps.data(),
                         lights.empty() ? 1 : static_cast<int32_t>(lights.size()),
                         lights.empty() ? &recs[0].light : lights.data(), glass.data());
}

inline int alphaAt(const std::vector<uint8_t>& buf, int x, int y, int stride) {
    return buf[static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x) * 4 + 3];
}

}  // namespace vitrane_test
