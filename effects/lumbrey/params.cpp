#include "effects/lumbrey/lumbrey.h"

#include "common/host/sequence.h"

namespace tessaly::lumbrey {
namespace {

using namespace tessaly::host;

constexpr HeaderValues kHeader{
    // Four choices declared, three named: deliberate; the unnamed fourth
    // draws like "Phong" with the overlays of "Rough".
    4, "Scheme|Rough|Phong", 3,
    {10, 500, 20, 90, 50},
};

constexpr MaterialValues kMaterial{
    {0, 128, 128, 128},                 // diffuse
    {0, 255, 255, 255},                 // specular
    {-1000, 1000, 0, 100, 35},          // shininess
    {-1000, 1000, 0, 500, 50},          // shine strength
    {-1000, 1000, 0, 100, 65},          // self illumination
    {0, 100, 0, 100, 0},                // transparency
    true,                               // glass
    false,                              // multi refract
    {-1000, 1000, -100, 100, -50},      // refraction
    {-1000, 1000, -100, 100, 50},       // optical coefficient
    {0, 1000, 0, 100, 20},              // aberration
    {-1000, 1000, 0, 100, 25},          // reflection percent
};

constexpr LightValues kLight{
    {-1000, 1000, 0, 150, 100},         // multiply
    {0, 255, 255, 255},                 // light colour
    -44,                                // rotate UV, degrees
    {-10000, 10000, -180, 180, -55},    // rotate WV
};

// The effect's own parameters, indices 4 to 26.
constexpr std::array<ParamRow, 23> kOwn{
    groupStart("Emitter"),
    fixedSlider("Emitter X offset ", {-1000, 1000, -100, 100, 14}),   // the trailing blank is part of the name
    fixedSlider("Emitter size", {0, 1000, 0, 100, 0.5}),
    fixedSlider("Intensity", {0, 10000, 0.2, 30, 15}),
    slider("Maximum number of drops", {0, 30000, 10, 3000, 800}),
    angle("Velocity direction initial", 88),
    fixedSlider("Velocity initial", {-1000, 1000, 0, 100, 41}),
    fixedSlider("Velocity dispersion", {0, 1000, 1, 100, 10}),
    fixedSlider("Velocity chaos", {-1000, 1000, 0, 100, 3.5}),
    groupEnd(),
    groupStart("Water motion"),
    fixedSlider("Drops size", {0, 1000, 1, 100, 3.37}),
    fixedSlider("Volume depth", {-1000, 1000, -1000, 0, -720}),
    fixedSlider("Volume radius", {0, 1000, 1, 4.9, 3.5}),
    fixedSlider("Drops bounce", {0, 100, 0, 100, 70}),
    fixedSlider("Water viscosity", {0, 100, 0, 100, 2}),
    fixedSlider("Filling speed", {0, 1000, 0, 100, 30}),
    groupEnd(),
    fixedSlider("Time scale", {-1000, 1000, 0.1, 300, 105}),
    fixedSlider("Scale", {-1000, 1000, 10, 200, 104}),
    fixedSlider("Rotation X", {-1000, 1000, -25, 25, -25}),
    angle("Rotation Y", -203),
    fixedSlider("Rotation Z", {-1000, 1000, -25, 25, 8}),
};

constexpr auto kRows = joinRows(headerGroup(kHeader), kOwn, materialGroup(kMaterial), lightGroup(kLight),
                                std::array<ParamRow, 1>{cutAlpha(true)});
static_assert(kRows.size() + 1 == kParamCount);

}  // namespace

std::span<const host::ParamRow> parameterRows() { return kRows; }

PF_Err setupParams(PF_InData* in_data, PF_OutData* out_data) { return host::setupParams(in_data, out_data, kRows); }

const host::EffectDefinition kEffect{sizeof(host::SequenceState), setupParams, render};

}  // namespace tessaly::lumbrey
