// A small effect module that exercises the host's callbacks, so the host can
// be tested for what a real effect does not reach in every render: layer
// checkout, progress, long names, and handle misuse.
//
// Parameters (host index):
//   1 "Picture"  layer, default the effect's own layer
//   2 a checkbox whose name is longer than a definition's name field
//   3 "Misuse"   popup: 1 none, 2 dispose the sequence handle twice,
//                3 leak the sequence handle, 4 keep a checkout open,
//                5 unlock a handle that is not locked
// Render: checks out "Picture", copies the part it covers into the output
// (8-bit or 16-bit alike, byte for byte), zero elsewhere, and reports one
// progress step per output row.
#include <cstring>

#include "common/host/pipl.h"
#include "platform/effect_api.h"

namespace {

constexpr tessaly::host::PiplDescription kProbe{"Host Probe", "Tests", "Host Probe", "main",
                                                PF_VERSION(2, 1, 0, PF_Stage_BETA, 7),
                                                PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_PIX_INDEPENDENT};

[[gnu::section(".pipl"), gnu::used]] constexpr auto kPipl =
    tessaly::host::buildPipl<tessaly::host::piplSize(kProbe)>(kProbe);

enum { kPicture = 1, kLongName = 2, kMisuse = 3, kParamCount = 4 };
enum { kNone = 1, kDisposeTwice = 2, kLeak = 3, kOpenCheckout = 4, kBadUnlock = 5 };

// Which misuse the next sequence setdown performs; set by every render.
int misuse = kNone;

PF_Err paramsSetup(PF_InData* in, PF_OutData* out) {
    PF_ParamDef def{};
    def.param_type = PF_Param_LAYER;
    in->utils->ansi.strcpy(def.name, "Picture");
    def.u.ld.dflt = PF_LayerDefault_MYSELF;
    if (PF_Err err = in->inter.add_param(in->effect_ref, -1, &def)) return err;

    def = PF_ParamDef{};
    def.param_type = PF_Param_CHECKBOX;
    in->utils->ansi.strcpy(def.name, "A checkbox name that runs well past thirty-two bytes");
    def.u.bd = {0, 1, "Label"};
    if (PF_Err err = in->inter.add_param(in->effect_ref, -1, &def)) return err;

    def = PF_ParamDef{};
    def.param_type = PF_Param_POPUP;
    in->utils->ansi.strcpy(def.name, "Misuse");
    def.u.pd.num_choices = 5;
    def.u.pd.dflt = kNone;
    def.u.pd.names = "None|Dispose twice|Leak|Open checkout|Bad unlock";
    if (PF_Err err = in->inter.add_param(in->effect_ref, -1, &def)) return err;

    out->num_params = kParamCount;
    return PF_Err_NONE;
}

PF_Err render(PF_InData* in, PF_ParamDef* params[], PF_LayerDef* output) {
    misuse = params[kMisuse]->u.pd.value;
    PF_ParamDef picture{};
    PF_Err err = in->inter.checkout_param(in->effect_ref, kPicture, in->current_time, in->time_step,
                                          in->time_scale, &picture);
    if (err) return err;
    const PF_LayerDef& src = picture.u.ld.layer;
    const int32_t bytesPerPixel = (output->world_flags & PF_WorldFlag_DEEP) ? 8 : 4;
    for (int32_t y = 0; y < output->height; ++y) {
        auto* dst = static_cast<uint8_t*>(output->data) + static_cast<intptr_t>(y) * output->rowbytes;
        std::memset(dst, 0, static_cast<std::size_t>(output->width * bytesPerPixel));
        if (src.data != nullptr && y < src.height && (src.world_flags & PF_WorldFlag_DEEP) == (output->world_flags & PF_WorldFlag_DEEP)) {
            const int32_t w = src.width < output->width ? src.width : output->width;
            std::memcpy(dst, static_cast<const uint8_t*>(src.data) + static_cast<intptr_t>(y) * src.rowbytes,
                        static_cast<std::size_t>(w * bytesPerPixel));
        }
        in->inter.progress(in->effect_ref, y + 1, output->height);
    }
    if (misuse == kOpenCheckout) return PF_Err_NONE;
    return in->inter.checkin_param(in->effect_ref, &picture);
}

PF_Err sequenceSetup(PF_InData* in, PF_OutData* out) {
    PF_Handle h = in->utils->host_new_handle(in->effect_ref, 16);
    if (h == nullptr) return PF_Err_OUT_OF_MEMORY;
    out->sequence_data = h;
    out->flat_sdata_size = 16;
    return PF_Err_NONE;
}

PF_Err sequenceSetdown(PF_InData* in, PF_OutData* out) {
    PF_Handle h = in->sequence_data;
    if (h == nullptr) return PF_Err_NONE;
    if (misuse == kBadUnlock) in->utils->host_unlock_handle(in->effect_ref, h);
    if (misuse != kLeak) in->utils->host_dispose_handle(in->effect_ref, h);
    if (misuse == kDisposeTwice) in->utils->host_dispose_handle(in->effect_ref, h);
    out->sequence_data = nullptr;
    return PF_Err_NONE;
}

}  // namespace

// Exported as "main"; declared under another name so the compiler does not
// hold it to the rules of a program's main.
extern "C" [[gnu::visibility("default")]] PF_Err probeEntry(PF_Cmd, PF_InData*, PF_OutData*, PF_ParamDef*[],
                                                            PF_LayerDef*, void*) __asm__("main");

PF_Err probeEntry(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output, void*) {
    switch (cmd) {
        case PF_Cmd_GLOBAL_SETUP:
            out->my_version = kProbe.version;
            out->out_flags = static_cast<int32_t>(kProbe.outFlags);
            return PF_Err_NONE;
        case PF_Cmd_ABOUT: {   // answers whether the host reports no main window
            void* window = &misuse;
            PF_Err err = in->utils->get_platform_data(in->effect_ref, PF_PlatData_MAIN_WND, &window);
            return err ? err : (window == nullptr ? PF_Err_NONE : PF_Err_INTERNAL);
        }
        case PF_Cmd_PARAMS_SETUP: return paramsSetup(in, out);
        case PF_Cmd_SEQUENCE_SETUP: return sequenceSetup(in, out);
        case PF_Cmd_SEQUENCE_SETDOWN: return sequenceSetdown(in, out);
        case PF_Cmd_RENDER: return render(in, params, output);
        default: return PF_Err_NONE;
    }
}
