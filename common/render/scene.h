// Scene records filled from an effect's parameter values, ready for
// __RasterScene (vitrane/vitrane.h). Values come in as the parameters' own
// numbers (a fixed slider's value / 65536, colours as bytes); the fills do
// the conversions every effect shares.
#pragma once

#include <cstdint>

#include "common/render/scene_records.h"
#include "common/render/transfer.h"
#include "platform/effect_api.h"

namespace tessaly::render {

// The material parameters of an effect's "Material" group.
struct MaterialValues {
    PF_Pixel diffuse;          // also the ambient colour
    PF_Pixel specular;
    float shininess;           // slider number; the material gets / 10
    float shineStrength;       // slider number; / 10
    float selfIllumination;    // percent; / 100
    float transparency;        // percent 0..100; the material gets -value / 100
};

// The mesh arrays of one render (filled by trianglesToMesh,
// common/surface/mesh_arrays.h): 3 x faceCount vertices, faceCount faces.
struct MeshArrays {
    int32_t vertexCount = 0;
    int32_t faceCount = 0;
    SceneVertex* vertices = nullptr;   // from os::allocateMemory
    SceneFace* faces = nullptr;
};

// Releases both arrays and empties the record.
void releaseMesh(MeshArrays& mesh);

// Reflection slot of a material: present only with a usable texture.
struct ReflectionValues {
    bool present;
    float percent;             // "Reflection percent"; the slot gets / 100
};

// The light parameters of an effect's "Light" group.
struct LightValues {
    float multiply;            // percent; intensity = / 100
    PF_Pixel color;
    float rotateUV;            // degrees about the up axis
    float rotateWV;            // degrees of elevation
};

// The glass parameters, and the resolution factor they scale with.
struct GlassValues {
    bool glass;
    float opticalCoefficient;  // slider number; / 10 x rho
    float refraction;          // slider number; / 10 x rho
    float aberration;          // slider number, unscaled
};

// A 16.16 fixed-point parameter value as a float number.
float fixedToFloat(PF_Fixed value);

// Output width / the layer's width: 1 at full resolution, 0.5 at half.
// Taken as 1 when the quotient is 0 or the layer width is not positive.
float resolutionFactor(int32_t outputWidth, int32_t layerWidth);

// Writes the named fields of `material` (name, colours, shininess, strength,
// transparency, self illumination, the four map-slot names and, when the
// reflection is present, slot 3's amount, scales and offsets). Every other
// byte is left as it was.
void fillMaterial(SceneMaterial& material, const char* name, const MaterialValues& values,
                  const ReflectionValues& reflection);

// Position on a sphere of radius 2000 pixels about the view centre, from
// the two angles (degrees turned to radians with 3.141592).
void fillLight(SceneLight& light, const char* name, const LightValues& values);

void fillGlass(GlassSettings& glass, const GlassValues& values, float rho);

// The reflection texture of one render: a layer parameter checked out at the
// render's time, converted into a texture buffer for map slot 3, and checked
// back in after the rasteriser has drawn.
struct ReflectionTexture {
    PF_ParamDef param{};       // as the host filled it
    bool checkedOut = false;   // checkout_param was called; checkinReflection must follow
    bool present = false;      // usable pixels were converted into `buffer`
    PixelBuffer buffer;        // blue, green, red, alpha at the render's depth
    int32_t width = 0, height = 0;
};

// Checks out layer parameter `index` at in_data's current time. The texture
// is present when the check-out answers 0 with pixels, a width and a height
// of at least 1, rows that hold them and the render's depth; at 16 bits the
// layer's rowbytes count as rowbytes / 2 words. Returns false only when a
// present texture's buffer cannot be obtained (the render is out of memory);
// a texture that is not there is no failure.
bool checkoutReflection(PF_InData* in_data, PF_ParamIndex index, bool deep, ReflectionTexture& texture);

// Map slots of one material: 0..2 empty, 3 the reflection when present.
void fillMapImages(MapImage (&maps)[4], const ReflectionTexture& texture, bool deep);

// Releases the texture buffer and checks the parameter back in. Returns the
// check-in's status (0 when nothing was checked out or the host has no
// check-in): the render's result.
PF_Err checkinReflection(PF_InData* in_data, ReflectionTexture& texture);

}  // namespace tessaly::render
