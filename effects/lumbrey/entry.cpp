// The module's entry point and its property list. This file is linked only
// into the module TessalyLumbrey.AEX, never into tests, which call the
// dispatcher with the effect's parts directly.
#include "common/host/dispatch.h"
#include "common/host/pipl.h"
#include "effects/lumbrey/lumbrey.h"

namespace {

// The property list, read by a host from the section before it loads code.
[[gnu::section(".pipl"), gnu::used]] constexpr auto kPiplBytes =
    tessaly::host::buildPipl<tessaly::host::piplSize(tessaly::lumbrey::kPipl)>(tessaly::lumbrey::kPipl);

}  // namespace

// Exported as "main", the name hosts look up. A C++ function may not be
// called main with this signature, so the symbol gets its name from an
// assembler label instead.
extern "C" __attribute__((visibility("default"))) PF_Err lumbreyEntry(PF_Cmd cmd, PF_InData* in_data,
                                                                      PF_OutData* out_data, PF_ParamDef* params[],
                                                                      PF_LayerDef* output, void* extra) __asm__("main");

extern "C" PF_Err lumbreyEntry(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                               PF_LayerDef* output, void* extra) {
    return tessaly::host::dispatchCommand(tessaly::lumbrey::kEffect, cmd, in_data, out_data, params, output, extra);
}
