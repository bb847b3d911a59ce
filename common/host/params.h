// Parameter definitions as data: one row per parameter, built with one helper
// per kind, and the groups every effect shares (the header with the
// Information panel, the material, the light, "Cut alpha"), each taking the
// effect's own values. setupParams registers a list with the host.
//
// A parameter is known only by its position: the host index, where 0 is the
// input layer and the first registered definition has index 1.
//
// Value encodings as a render reads them:
//   integer slider  32-bit integer
//   fixed slider    16.16 fixed point (value / 65536), precision 2, plain number
//   angle           degrees, 16.16 fixed point
//   popup           1-based choice number; entries separated by '|'
//   checkbox        byte 0 or 1, empty label
//   colour          alpha, red, green, blue bytes; defaults have alpha 0
//   layer           the checked-out layer; default the effect's own layer
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/effect_api.h"

namespace tessaly::host {

// A number as 16.16 fixed point, rounded to the nearest step (0.1 -> 6554).
consteval PF_Fixed toFixed(double number) {
    double scaled = number * 65536.0;
    if (scaled >= 2147483647.5 || scaled <= -2147483648.5) throw "number outside the 16.16 range";
    return static_cast<PF_Fixed>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
}

// One definition. Which fields mean something depends on `kind`.
struct ParamRow {
    PF_ParamType kind = PF_Param_GROUP_END;
    const char* name = "";
    int32_t validMin = 0, validMax = 0;     // sliders (16.16 for fixed sliders)
    int32_t sliderMin = 0, sliderMax = 0;   // sliders
    int32_t dflt = 0;                       // sliders, angle (16.16), popup, checkbox, layer
    int16_t choices = 0;                    // popup: declared choices, may exceed the named entries
    const char* text = "";                  // popup entries; checkbox label
    PF_Pixel color{};                       // colour default
    int32_t uiFlags = 0;                    // PF_PUI_*
    int16_t uiWidth = 0, uiHeight = 0;      // custom control area, pixels
};

// Ranges and default of a slider in the numbers shown to the user.
struct IntRange {
    int32_t validMin, validMax, sliderMin, sliderMax, dflt;
};
struct FixedRange {
    double validMin, validMax, sliderMin, sliderMax, dflt;
};

namespace params_detail {
consteval ParamRow named(PF_ParamType kind, const char* name) {
    if (std::string_view(name).size() >= PF_MAX_PARAM_NAME_LEN) throw "parameter name too long";
    ParamRow row;
    row.kind = kind;
    row.name = name;
    return row;
}
}  // namespace params_detail

// Helpers, one per kind.
consteval ParamRow panel(const char* name, int16_t width, int16_t height) {
    ParamRow row = params_detail::named(PF_Param_NO_DATA, name);
    row.uiFlags = PF_PUI_CONTROL;
    row.uiWidth = width;
    row.uiHeight = height;
    return row;
}
consteval ParamRow popup(const char* name, int16_t choices, const char* entries, int16_t dflt) {
    ParamRow row = params_detail::named(PF_Param_POPUP, name);
    row.choices = choices;
    row.text = entries;
    row.dflt = dflt;
    return row;
}
consteval ParamRow slider(const char* name, IntRange r) {
    ParamRow row = params_detail::named(PF_Param_SLIDER, name);
    row.validMin = r.validMin;
    row.validMax = r.validMax;
    row.sliderMin = r.sliderMin;
    row.sliderMax = r.sliderMax;
    row.dflt = r.dflt;
    return row;
}
consteval ParamRow fixedSlider(const char* name, FixedRange r) {
    ParamRow row = params_detail::named(PF_Param_FIX_SLIDER, name);
    row.validMin = toFixed(r.validMin);
    row.validMax = toFixed(r.validMax);
    row.sliderMin = toFixed(r.sliderMin);
    row.sliderMax = toFixed(r.sliderMax);
    row.dflt = toFixed(r.dflt);
    return row;
}
consteval ParamRow angle(const char* name, double degrees) {
    ParamRow row = params_detail::named(PF_Param_ANGLE, name);
    row.dflt = toFixed(degrees);
    return row;
}
consteval ParamRow checkbox(const char* name, bool on) {
    ParamRow row = params_detail::named(PF_Param_CHECKBOX, name);
    row.dflt = on ? 1 : 0;
    return row;
}
consteval ParamRow color(const char* name, uint8_t red, uint8_t green, uint8_t blue) {
    ParamRow row = params_detail::named(PF_Param_COLOR, name);
    row.color = PF_Pixel{0, red, green, blue};
    return row;
}
consteval ParamRow layer(const char* name) {   // defaults to the effect's own layer
    ParamRow row = params_detail::named(PF_Param_LAYER, name);
    row.dflt = PF_LayerDefault_MYSELF;
    return row;
}
consteval ParamRow groupStart(const char* name) { return params_detail::named(PF_Param_GROUP_START, name); }
consteval ParamRow groupEnd() { return params_detail::named(PF_Param_GROUP_END, ""); }

// The shared groups, each with the effect's values.
struct HeaderValues {            // "Information", "Rendering mode", "Mesh size"
    int16_t modeChoices;         // declared choices of "Rendering mode"
    const char* modeEntries;     // its entry texts, '|'-separated
    int16_t modeDefault;         // 1-based
    IntRange meshSize;
};
struct MaterialValues {          // the "Material" group
    PF_Pixel diffuse, specular;  // alpha ignored (defaults have alpha 0)
    FixedRange shininess, shineStrength, selfIllumination, transparency;
    bool glass, multiRefract;
    FixedRange refraction, opticalCoefficient, aberration, reflectionPercent;
};
struct LightValues {             // the "Light" group
    FixedRange multiply;
    PF_Pixel color;
    double rotateUV;             // degrees
    FixedRange rotateWV;
};

// The Information panel's control area in pixels.
inline constexpr int16_t kInformationWidth = 385;
inline constexpr int16_t kInformationHeight = 88;

consteval std::array<ParamRow, 3> headerGroup(const HeaderValues& v) {
    return {panel("Information", kInformationWidth, kInformationHeight),
            popup("Rendering mode", v.modeChoices, v.modeEntries, v.modeDefault),
            slider("Mesh size", v.meshSize)};
}

consteval std::array<ParamRow, 15> materialGroup(const MaterialValues& v) {
    return {groupStart("Material"),
            color("Diffuse", v.diffuse.red, v.diffuse.green, v.diffuse.blue),
            color("Specular", v.specular.red, v.specular.green, v.specular.blue),
            fixedSlider("Shininess", v.shininess),
            fixedSlider("Shine strength", v.shineStrength),
            fixedSlider("Self illumination", v.selfIllumination),
            fixedSlider("Transparancy", v.transparency),   // deliberate spelling: the name users know
            checkbox("Glass", v.glass),
            checkbox("Multi refract", v.multiRefract),
            fixedSlider("Refraction", v.refraction),
            fixedSlider("Optical coefficient", v.opticalCoefficient),
            fixedSlider("Aberration", v.aberration),
            layer("Texture of reflection"),
            fixedSlider("Reflection percent", v.reflectionPercent),
            groupEnd()};
}

consteval std::array<ParamRow, 6> lightGroup(const LightValues& v) {
    return {groupStart("Light"),
            fixedSlider("Multiply", v.multiply),
            color("Light color", v.color.red, v.color.green, v.color.blue),
            angle("Rotate UV", v.rotateUV),
            fixedSlider("Rotate WV", v.rotateWV),
            groupEnd()};
}

consteval ParamRow cutAlpha(bool on) { return checkbox("Cut alpha", on); }

// Concatenates row arrays into one list.
template <std::size_t... N>
consteval std::array<ParamRow, (N + ...)> joinRows(const std::array<ParamRow, N>&... parts) {
    std::array<ParamRow, (N + ...)> all{};
    std::size_t at = 0;
    ((std::copy(parts.begin(), parts.end(), all.begin() + static_cast<std::ptrdiff_t>(at)), at += N), ...);
    return all;
}

// The host record for one row; the name is left for the host's strcpy.
PF_ParamDef makeParamDef(const ParamRow& row);

// Parameter setup: adds every row in order at index -1 (a non-zero status
// ends setup at once and is returned), sets num_params to rows + 1, and
// registers the custom panel (events 7, all sizes 0), whose status is returned.
PF_Err setupParams(PF_InData* in_data, PF_OutData* out_data, std::span<const ParamRow> rows);

}  // namespace tessaly::host
