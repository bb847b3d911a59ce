/*
 * Turns parameter rows into host definitions and registers them with the host in list order. Each
 * row's position in the list is its host index. setupParams builds one definition per row, copies
 * the name, adds it, and then registers the custom panel once after every row is in.
 */
#include "common/host/params.h"

#include <cstring>

namespace tessaly::host {

PF_ParamDef makeParamDef(const ParamRow& row) {
    PF_ParamDef def{};
    def.param_type = row.kind;
    def.ui_flags = row.uiFlags;
    def.ui_width = row.uiWidth;
    def.ui_height = row.uiHeight;
    switch (row.kind) {
    case PF_Param_SLIDER:
        // row.dflt fills both the first and the last field of the slider record.
        def.u.sd = PF_SliderDef{row.dflt, row.validMin, row.validMax, row.sliderMin, row.sliderMax, row.dflt};
        break;
    case PF_Param_FIX_SLIDER:
        def.u.fs = PF_FixedSliderDef{row.dflt, row.validMin, row.validMax, row.sliderMin, row.sliderMax, row.dflt,
                                     2, 0};   // precision 2, plain number
        break;
    case PF_Param_ANGLE:
        def.u.ad.dflt = row.dflt;   // an angle carries its default only
        break;
    case PF_Param_POPUP:
        // The popup default is passed twice, the second time narrowed to 16 bits.
        def.u.pd = PF_PopupDef{row.dflt, row.choices, static_cast<int16_t>(row.dflt), row.text};
        break;
    case PF_Param_CHECKBOX:
        // checkbox() only ever stores 0 or 1, so the narrowing to a byte loses nothing.
        def.u.bd = PF_CheckBoxDef{static_cast<uint8_t>(row.dflt), static_cast<uint8_t>(row.dflt), ""};
        break;
    case PF_Param_COLOR:
        def.u.cd = PF_ColorDef{row.color, row.color};
        break;
    case PF_Param_LAYER:
        def.u.ld.dflt = row.dflt;
        break;
    default:   // group start and end, panel: no value
        break;
    }
    return def;
}

PF_Err setupParams(PF_InData* in_data, PF_OutData* out_data, std::span<const ParamRow> rows) {
    if (in_data == nullptr || out_data == nullptr) return PF_Err_BAD_PARAM;
    // Both callbacks are checked before any row is added, so a missing one never leaves a
    // half-registered list.
    if (in_data->inter.add_param == nullptr || in_data->inter.register_ui == nullptr) return PF_Err_INVALID_CALLBACK;
    const PF_UtilCallbacks* utils = in_data->utils;
    for (const ParamRow& row : rows) {
        PF_ParamDef def = makeParamDef(row);
        // Names fit the field: the row helpers refuse longer ones at compile time.
        if (utils != nullptr && utils->ansi.strcpy != nullptr) {
            utils->ansi.strcpy(def.name, row.name);
        } else {
            // Copying at most size - 1 bytes keeps the zeroed last byte of `def`, so the name
            // stays terminated.
            std::strncpy(def.name, row.name, sizeof def.name - 1);
        }
        // If this call fails, the rows already added stay registered.
        if (PF_Err err = in_data->inter.add_param(in_data->effect_ref, -1, &def); err != PF_Err_NONE) return err;
    }
    // For example, a list of 3 rows sets num_params to 4.
    out_data->num_params = static_cast<int32_t>(rows.size()) + 1;   // the input layer is parameter 0

    PF_CustomUIInfo ui{};
    ui.events = PF_CustomEFlag_COMP | PF_CustomEFlag_LAYER | PF_CustomEFlag_EFFECT;
    return in_data->inter.register_ui(in_data->effect_ref, &ui);
}

}  // namespace tessaly::host
