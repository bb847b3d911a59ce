#include "common/host/dispatch.h"

#include <new>

#include <dlfcn.h>

#include "common/host/module.h"
#include "common/host/sequence.h"
#include "platform/os.h"

namespace tessaly::host {
namespace {

const void* instance = nullptr;

// Start-up hook: runs when the module is attached to a process (and, in a
// program that links this code statically, at its start). It lives beside
// the dispatcher because every module links the dispatcher.
__attribute__((constructor)) void attachModule() {
    Dl_info info{};
    if (dladdr(&instance, &info) != 0) instance = info.dli_fbase;
}

}  // namespace

const void* moduleInstance() { return instance; }

std::string moduleFile() { return instance != nullptr ? os::moduleFileName(instance) : std::string{}; }

PF_Err globalSetup(PF_OutData* out_data) {
    if (out_data == nullptr) return PF_Err_BAD_PARAM;
    out_data->my_version = kEffectVersion;
    out_data->out_flags = static_cast<int32_t>(kEffectOutFlags);
    return PF_Err_NONE;
}

namespace {

PF_Err routeCommand(const EffectDefinition& effect, PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                    PF_ParamDef* params[], PF_LayerDef* output, void* extra) {
    switch (cmd) {
    case PF_Cmd_ABOUT:
        // TODO: the About box (owned by the host's main window) comes with the
        // Information panel; until then the command succeeds and shows nothing.
        return PF_Err_NONE;
    case PF_Cmd_GLOBAL_SETUP:
        return globalSetup(out_data);
    case PF_Cmd_PARAMS_SETUP:
        return effect.setupParams != nullptr ? effect.setupParams(in_data, out_data) : PF_Err_INTERNAL;
    case PF_Cmd_SEQUENCE_SETUP:
        return setupSequence(in_data, out_data, effect.sequenceRecordSize);
    case PF_Cmd_SEQUENCE_RESETUP:
        return resetupSequence(in_data, out_data, effect.sequenceRecordSize);
    case PF_Cmd_SEQUENCE_FLATTEN:
    case PF_Cmd_SEQUENCE_SETDOWN:
        return teardownSequence(in_data, out_data);
    case PF_Cmd_RENDER:
        return effect.render != nullptr ? effect.render(in_data, out_data, params, output) : PF_Err_INTERNAL;
    case PF_Cmd_EVENT:
        // TODO: the Information panel's event handler takes `extra`; it comes
        // with the panel. Until then events are accepted and ignored.
        static_cast<void>(extra);
        return PF_Err_NONE;
    case PF_Cmd_UNUSED_0:
    case PF_Cmd_GLOBAL_SETDOWN:
    case PF_Cmd_DO_DIALOG:
    case PF_Cmd_FRAME_SETUP:
    case PF_Cmd_FRAME_SETDOWN:
    case PF_Cmd_USER_CHANGED_PARAM:
    case PF_Cmd_UPDATE_PARAMS_UI:
    default:   // 16 and above, and negative values
        return PF_Err_NONE;
    }
}

}  // namespace

PF_Err dispatchCommand(const EffectDefinition& effect, PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                       PF_ParamDef* params[], PF_LayerDef* output, void* extra) {
    // Nothing may unwind into the host: a C++ exception that escapes an
    // operation becomes a status.
    try {
        return routeCommand(effect, cmd, in_data, out_data, params, output, extra);
    } catch (const std::bad_alloc&) {
        return PF_Err_OUT_OF_MEMORY;
    } catch (...) {
        return PF_Err_INTERNAL;
    }
}

}  // namespace tessaly::host
