// The command dispatcher every effect module's `main` hands its call to, and
// the module's identity (version, out-flags) that global setup reports and
// the property list repeats.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/effect_api.h"

namespace tessaly::host {

// Version 1.0.0, release stage, build 0.
inline constexpr uint32_t kEffectVersion = PF_VERSION(1, 0, 0, PF_Stage_RELEASE, 0);
static_assert(kEffectVersion == 0x00080600);

inline constexpr uint32_t kEffectOutFlags =
    PF_OutFlag_NON_PARAM_VARY | PF_OutFlag_SEQUENCE_DATA_NEEDS_FLATTENING | PF_OutFlag_USE_OUTPUT_EXTENT |
    PF_OutFlag_PIX_INDEPENDENT | PF_OutFlag_CUSTOM_UI | PF_OutFlag_DEEP_COLOR_AWARE |
    PF_OutFlag_SEND_UPDATE_PARAMS_UI;
static_assert(kEffectOutFlags == 0x06008454);

// What one effect supplies to the shared dispatcher.
struct EffectDefinition {
    std::size_t sequenceRecordSize;   // bytes of its instance record, >= sizeof(SequenceState)
    PF_Err (*setupParams)(PF_InData* in_data, PF_OutData* out_data);   // PF_Cmd_PARAMS_SETUP
    PF_Err (*render)(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output);
};

// Global setup: my_version and out_flags; status 0.
PF_Err globalSetup(PF_OutData* out_data);

// Routes one host command and returns the status of what it called
// unchanged. Commands without an action (and every value outside 0..15)
// return 0 and touch nothing.
PF_Err dispatchCommand(const EffectDefinition& effect, PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                       PF_ParamDef* params[], PF_LayerDef* output, void* extra);

}  // namespace tessaly::host
