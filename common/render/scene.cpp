/*
 * Turns effect parameter values into the scene's material, light and glass settings. It also
 * checks out the reflection layer as a texture buffer and checks it back in. checkoutReflection
 * fills a ReflectionTexture, fillMapImages points map slot 3 at its buffer, and checkinReflection
 * frees the buffer and returns the parameter to the host.
 */
#include "common/render/scene.h"

#include <cmath>
#include <cstring>

#include "platform/os.h"

namespace tessaly::render {
namespace {

// Copies a zero-terminated name into a fixed field, always terminated.
template <std::size_t N>
void setName(char (&field)[N], const char* name) {
    // name must not be null. A name longer than N - 1 is cut: with N = 16, a 20-character name
    // keeps 15 characters and the terminator goes at index 15.
    std::size_t length = std::strlen(name);
    if (length > N - 1) length = N - 1;
    std::memcpy(field, name, length);
    field[length] = '\0';
}

void setColor(float (&rgb)[3], PF_Pixel color) {
    // Maps 8-bit channels to 0..1: 255 gives 1.0 and 128 gives about 0.502.
    rgb[0] = static_cast<float>(color.red) / 255.0f;
    rgb[1] = static_cast<float>(color.green) / 255.0f;
    rgb[2] = static_cast<float>(color.blue) / 255.0f;
}

// Degrees to radians with the constant the effects have always used
// (3.141592, deliberately not a longer pi: it fixes the light's position).
float radians(float degrees) { return degrees * 3.141592f / 180.0f; }

}  // namespace

void releaseMesh(MeshArrays& mesh) {
    os::releaseMemory(mesh.vertices);
    os::releaseMemory(mesh.faces);
    mesh = MeshArrays{};
}

// Treats the value as 16.16 fixed point: 98304 gives 1.5.
float fixedToFloat(PF_Fixed value) { return static_cast<float>(value) / 65536.0f; }

float resolutionFactor(int32_t outputWidth, int32_t layerWidth) {
    if (layerWidth <= 0) return 1.0f;
    // Output 960 over layer 1920 gives 0.5. An output width of 0 gives 1 rather than 0.
    float rho = static_cast<float>(outputWidth) / static_cast<float>(layerWidth);
    return rho == 0.0f ? 1.0f : rho;
}

void fillMaterial(SceneMaterial& material, const char* name, const MaterialValues& values,
                  const ReflectionValues& reflection) {
    setName(material.name, name);
    // The ambient color is also taken from the diffuse color.
    setColor(material.ambient, values.diffuse);
    setColor(material.diffuse, values.diffuse);
    setColor(material.specular, values.specular);
    material.shininess = values.shininess / 10.0f;
    material.shineStrength = values.shineStrength / 10.0f;
    // Negated: a transparency of 50 gives -0.5.
    material.transparency = -values.transparency / 100.0f;
    material.selfIllumination = values.selfIllumination / 100.0f;
    setName(material.map0Name, "");
    setName(material.map1Name, "");
    setName(material.map2Name, "");
    // Only map slot 3 is ever named. Slots 0 to 2 always have empty names.
    if (reflection.present) {
        setName(material.map3Name, "Reflect");
        material.map3Amount = reflection.percent / 100.0f;
        material.map3Scale[0] = 1.0f;
        material.map3Scale[1] = 1.0f;
        material.map3Offset[0] = 0.0f;
        material.map3Offset[1] = 0.0f;
    } else {
        setName(material.map3Name, "");
    }
}

void fillLight(SceneLight& light, const char* name, const LightValues& values) {
    setName(light.name, name);
    float u = radians(values.rotateUV);
    float v = radians(values.rotateWV);
    // Places the light on a sphere of radius 2000. With 0 and 0 degrees it sits at (2000, 0, 0),
    // and at 90 degrees WV it sits almost at (0, 0, 2000).
    light.position[0] = std::cos(u) * std::cos(v) * 2000.0f;
    light.position[1] = std::sin(u) * std::cos(v) * 2000.0f;
    light.position[2] = std::sin(v) * 2000.0f;
    setColor(light.color, values.color);
    light.intensity = values.multiply / 100.0f;
}

void fillGlass(GlassSettings& glass, const GlassValues& values, float rho) {
    glass.glassOn = values.glass ? 1 : 0;
    // Scaled by the resolution factor: 20 with rho 0.5 gives 1.0. Aberration is not scaled.
    glass.opticalCoefficient = values.opticalCoefficient / 10.0f * rho;
    glass.refraction = values.refraction / 10.0f * rho;
    glass.aberration = values.aberration;
}

bool checkoutReflection(PF_InData* in_data, PF_ParamIndex index, bool deep, ReflectionTexture& texture) {
    texture = ReflectionTexture{};
    // Without a checkout callback this succeeds with no texture.
    if (in_data == nullptr || in_data->inter.checkout_param == nullptr) return true;
    PF_Err err = in_data->inter.checkout_param(in_data->effect_ref, index, in_data->current_time,
                                               in_data->time_step, in_data->time_scale, &texture.param);
    // The parameter is marked as checked out whatever the call returned, so checkinReflection
    // calls checkin_param for it.
    texture.checkedOut = true;
    if (err != PF_Err_NONE || texture.param.param_type != PF_Param_LAYER) return true;
    const PF_LayerDef& layer = texture.param.u.ld.layer;
    const bool layerDeep = (layer.world_flags & PF_WorldFlag_DEEP) != 0;
    if (layer.data == nullptr || layer.width < 1 || layer.height < 1 || layerDeep != deep || !layerIsUsable(layer))
        return true;
    const int32_t stride = deep ? layer.rowbytes / 2 : layer.rowbytes;
    // Returns false only when the buffer cannot be made. An unusable layer, or one of the other
    // depth, returns true with no texture.
    if (!textureToBuffer(texture.buffer, layer.data, layer.width, layer.height, stride)) return false;
    texture.present = true;
    texture.width = layer.width;
    texture.height = layer.height;
    return true;
}

void fillMapImages(MapImage (&maps)[4], const ReflectionTexture& texture, bool deep) {
    for (MapImage& map : maps) map.present = 0;
    if (!texture.present) return;
    // The map borrows texture.buffer's pixels, so it is valid only until checkinReflection frees
    // them.
    maps[3].present = 1;
    maps[3].width = texture.width;
    maps[3].height = texture.height;
    maps[3].pixels = texture.buffer.pixels;
    maps[3].deep = deep ? 1 : 0;
}

PF_Err checkinReflection(PF_InData* in_data, ReflectionTexture& texture) {
    releaseBuffer(texture.buffer);
    texture.present = false;
    if (!texture.checkedOut) return PF_Err_NONE;
    // Cleared before the callback, so a second check-in does not call the host again.
    texture.checkedOut = false;
    if (in_data == nullptr || in_data->inter.checkin_param == nullptr) return PF_Err_NONE;
    return in_data->inter.checkin_param(in_data->effect_ref, &texture.param);
}

}  // namespace tessaly::render
