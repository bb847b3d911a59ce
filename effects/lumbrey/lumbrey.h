// Effect Lumbrey: an emitter pours drops into an invisible cylindrical vessel
// where they bounce, slide and pile up; the water is drawn as glass over the
// layer (or over transparency with "Cut alpha").
//
// The module's entry point (entry.cpp) hands every command to the shared
// dispatcher with the parts below. The render (render.cpp) is a sequence of
// numbered steps built from the shared operations and the water steps of
// water.h.
#pragma once

#include <span>

#include "common/host/dispatch.h"
#include "common/host/params.h"
#include "common/host/pipl.h"
#include "platform/effect_api.h"

namespace tessaly::lumbrey {

// Host parameter indices; 0 is the input layer. A render reads params[index].
enum Param : int {
    kInformation = 1,
    kRenderingMode,        // popup: 1 Scheme, 2 Rough, 3 Phong, 4 (no entry text)
    kMeshSize,             // lattice cells per axis
    kEmitterGroup,
    kEmitterXOffset,
    kEmitterSize,
    kIntensity,            // drops per simulation step
    kMaximumDrops,         // capacity of the drop buffer
    kVelocityDirection,    // angle, degrees
    kVelocityInitial,
    kVelocityDispersion,
    kVelocityChaos,
    kEmitterGroupEnd,
    kWaterMotionGroup,
    kDropsSize,
    kVolumeDepth,
    kVolumeRadius,
    kDropsBounce,
    kWaterViscosity,
    kFillingSpeed,
    kWaterMotionGroupEnd,
    kTimeScale,
    kScale,
    kRotationX,
    kRotationY,            // angle, degrees
    kRotationZ,
    kMaterialGroup,
    kDiffuse,
    kSpecular,
    kShininess,
    kShineStrength,
    kSelfIllumination,
    kTransparency,
    kGlass,
    kMultiRefract,
    kRefraction,
    kOpticalCoefficient,
    kAberration,
    kReflectionTexture,    // layer
    kReflectionPercent,
    kMaterialGroupEnd,
    kLightGroup,
    kLightMultiply,
    kLightColor,
    kRotateUV,             // angle, degrees
    kRotateWV,
    kLightGroupEnd,
    kCutAlpha,             // checkbox: 1 draws over transparency
    kParamCount            // 49: the input layer and 48 definitions
};
static_assert(kCutAlpha == 48 && kParamCount == 49);

// What the module's property list says about it.
inline constexpr host::PiplDescription kPipl{
    "Tessaly Lumbrey", "Quorvant", "Tessaly Lumbrey", "main", host::kEffectVersion, host::kEffectOutFlags};

std::span<const host::ParamRow> parameterRows();   // the 48 definitions in index order

PF_Err setupParams(PF_InData* in_data, PF_OutData* out_data);   // PF_Cmd_PARAMS_SETUP

// PF_Cmd_RENDER: the frame for one render into `output`; params[0] is the input layer.
PF_Err render(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output);

// Lumbrey's parts for the shared dispatcher.
extern const host::EffectDefinition kEffect;

}  // namespace tessaly::lumbrey
