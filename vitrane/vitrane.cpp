// First version of the rasteriser: the settings calls work; drawing calls
// draw nothing yet and say so with a non-zero result.
#include "vitrane/vitrane.h"

namespace {
struct Settings {
    uint8_t deep = 0;
    uint8_t drawMode = 6;
    uint8_t quality = 0;
    uint8_t multiRefract = 0;
    uint8_t doubleSided = 0;
};
Settings settings;
}  // namespace

extern "C" {

void __SetDeep(uint8_t deep) { settings.deep = deep != 0; }
uint8_t __GetDeep(void) { return settings.deep; }
void __SetDrawMode(uint8_t mode) { settings.drawMode = mode; }
void __SetQuality(uint8_t high) { settings.quality = high != 0; }
void __SetUseMultyRefract(uint8_t on) { settings.multiRefract = on != 0; }
void __SetDubleSide(uint8_t on) { settings.doubleSided = on != 0; }

int32_t __RasterScene(void*, const void*, int32_t, int32_t, int32_t, int32_t, int32_t, const SceneFace*,
                      const SceneVertex*, int32_t, int32_t, int32_t, const SceneMaterial*, const MapImage*,
                      int32_t, const SceneLight*, const GlassSettings*) {
    return 1;  // TODO: the drawing itself comes with the rasteriser's own work
}

int32_t __RasterSolid(void*, int32_t, int32_t, int32_t, int32_t, int32_t, const SceneFace*, const SceneVertex*,
                      int32_t, int32_t, const uint16_t[4]) {
    return 1;
}
}
