// A test effect that shows, in the pixels it renders, what the host told it,
// so the command's timing and resolution can be checked from its PNG files.
//
// Parameters (host index):
//   1 "Fail at frame"  integer -1..1000, default -1: render returns
//                      PF_Err_BAD_PARAM when current_time / time_step equals it
//   2 "Picture"        layer, default none: when given, copied over the input
// Render: copies the input (or "Picture") into the output, then overwrites
// the top-left pixel with, in 8-bit units (0..255, also on 16-bit layers):
//   alpha 255 | red: renders since sequence setup | green: current_time / time_step
//   | blue: in_data->width / 8
#include <cstring>

#include "common/host/pipl.h"
#include "platform/effect_api.h"

namespace {

constexpr tessaly::host::PiplDescription kRecorder{"Frame Recorder", "Tests", "Frame Recorder", "main",
                                                   PF_VERSION(1, 2, 0, PF_Stage_RELEASE, 0),
                                                   PF_OutFlag_DEEP_COLOR_AWARE};

[[gnu::section(".pipl"), gnu::used]] constexpr auto kPipl =
    tessaly::host::buildPipl<tessaly::host::piplSize(kRecorder)>(kRecorder);

enum { kFailAt = 1, kPicture = 2, kParamCount = 3 };

int renders = 0;   // since the last sequence setup

PF_Err paramsSetup(PF_InData* in, PF_OutData* out) {
    PF_ParamDef def{};
    def.param_type = PF_Param_SLIDER;
    in->utils->ansi.strcpy(def.name, "Fail at frame");
    def.u.sd = {-1, -1, 1000, -1, 100, -1};
    if (PF_Err err = in->inter.add_param(in->effect_ref, -1, &def)) return err;
    def = PF_ParamDef{};
    def.param_type = PF_Param_LAYER;
    in->utils->ansi.strcpy(def.name, "Picture");
    def.u.ld.dflt = PF_LayerDefault_NONE;
    if (PF_Err err = in->inter.add_param(in->effect_ref, -1, &def)) return err;
    out->num_params = kParamCount;
    return PF_Err_NONE;
}

void copyLayer(const PF_LayerDef& src, PF_LayerDef* dst, int32_t bytesPerPixel) {
    for (int32_t y = 0; y < dst->height && y < src.height; ++y)
        std::memcpy(static_cast<uint8_t*>(dst->data) + static_cast<intptr_t>(y) * dst->rowbytes,
                    static_cast<const uint8_t*>(src.data) + static_cast<intptr_t>(y) * src.rowbytes,
                    static_cast<std::size_t>((src.width < dst->width ? src.width : dst->width) * bytesPerPixel));
}

PF_Err render(PF_InData* in, PF_ParamDef* params[], PF_LayerDef* output) {
    ++renders;
    const int32_t frame = in->time_step > 0 ? in->current_time / in->time_step : -1;
    if (frame == params[kFailAt]->u.sd.value) return PF_Err_BAD_PARAM;
    const bool deep = (output->world_flags & PF_WorldFlag_DEEP) != 0;
    const int32_t bytesPerPixel = deep ? 8 : 4;
    copyLayer(params[0]->u.ld.layer, output, bytesPerPixel);
    PF_ParamDef picture{};
    if (PF_Err err = in->inter.checkout_param(in->effect_ref, kPicture, in->current_time, in->time_step,
                                              in->time_scale, &picture))
        return err;
    if (picture.u.ld.layer.data != nullptr) copyLayer(picture.u.ld.layer, output, bytesPerPixel);
    const int32_t values[4] = {255, renders & 255, frame & 255, (in->width / 8) & 255};
    for (int c = 0; c < 4; ++c) {
        if (deep) {
            uint16_t v = static_cast<uint16_t>((values[c] * 32768 + 127) / 255);
            std::memcpy(static_cast<uint8_t*>(output->data) + c * 2, &v, 2);
        } else {
            static_cast<uint8_t*>(output->data)[c] = static_cast<uint8_t>(values[c]);
        }
    }
    return in->inter.checkin_param(in->effect_ref, &picture);
}

}  // namespace

// Exported as "main"; declared under another name so the compiler does not
// hold it to the rules of a program's main.
extern "C" [[gnu::visibility("default")]] PF_Err recorderEntry(PF_Cmd, PF_InData*, PF_OutData*, PF_ParamDef*[],
                                                               PF_LayerDef*, void*) __asm__("main");

PF_Err recorderEntry(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output, void*) {
    switch (cmd) {
        case PF_Cmd_GLOBAL_SETUP:
            out->my_version = kRecorder.version;
            out->out_flags = static_cast<int32_t>(kRecorder.outFlags);
            return PF_Err_NONE;
        case PF_Cmd_PARAMS_SETUP: return paramsSetup(in, out);
        case PF_Cmd_SEQUENCE_SETUP: {
            renders = 0;
            PF_Handle h = in->utils->host_new_handle(in->effect_ref, 8);
            if (h == nullptr) return PF_Err_OUT_OF_MEMORY;
            out->sequence_data = h;
            out->flat_sdata_size = 8;
            return PF_Err_NONE;
        }
        case PF_Cmd_SEQUENCE_FLATTEN:
        case PF_Cmd_SEQUENCE_SETDOWN:
            if (in->sequence_data) in->utils->host_dispose_handle(in->effect_ref, in->sequence_data);
            out->sequence_data = nullptr;
            return PF_Err_NONE;
        case PF_Cmd_RENDER: return render(in, params, output);
        default: return PF_Err_NONE;
    }
}
