/*
 * Manages the per-instance SequenceState kept in a host handle, using the host's new, lock, unlock
 * and dispose callbacks. Setup allocates and zero-fills the record, re-setup keeps an existing
 * handle, and teardown frees what the record owns before disposing of the handle. Lock and unlock
 * must bracket every access to the record.
 */
#include "common/host/sequence.h"

#include <cstring>


namespace tessaly::host {
namespace {

// All four callbacks are required, so no operation here starts using a handle it could not finish
// with.
bool hasHandleCallbacks(const PF_InData* in_data) {
    const PF_UtilCallbacks* u = in_data != nullptr ? in_data->utils : nullptr;
    return u != nullptr && u->host_new_handle != nullptr && u->host_lock_handle != nullptr &&
           u->host_unlock_handle != nullptr && u->host_dispose_handle != nullptr;
}

}  // namespace

void releaseSequenceMemory(SequenceState& state) {
    // Wraps the record's drop fields in a DropSystem in field order so releaseDrops can free the
    // buffer. The record's own fields are zeroed afterwards.
    DropSystem drops{state.drops, state.capacity, state.count, state.stepIndex, state.emitAccumulator};
    releaseDrops(drops);
    state.drops = nullptr;
    state.capacity = 0;
    state.count = 0;
    state.stepIndex = 0;
    state.emitAccumulator = 0.0f;
    freeLattice(state.lattice);
    state.lattice = FieldLattice{};
}

SequenceState* lockSequence(PF_InData* in_data, PF_Handle handle) {
    if (handle == nullptr || !hasHandleCallbacks(in_data)) return nullptr;
    return static_cast<SequenceState*>(in_data->utils->host_lock_handle(in_data->effect_ref, handle));
}

void unlockSequence(PF_InData* in_data, PF_Handle handle) {
    if (handle == nullptr || !hasHandleCallbacks(in_data)) return;
    in_data->utils->host_unlock_handle(in_data->effect_ref, handle);
}

PF_Handle renderSequenceHandle(const PF_InData* in_data, const PF_OutData* out_data) {
    // out_data's handle takes precedence over in_data's.
    if (out_data != nullptr && out_data->sequence_data != nullptr) return out_data->sequence_data;
    return in_data != nullptr ? in_data->sequence_data : nullptr;
}

PF_Err setupSequence(PF_InData* in_data, PF_OutData* out_data, std::size_t recordSize) {
    // The upper bound exists because flat_sdata_size is 32-bit. The lower bound ensures the
    // SequenceState written below lies inside the block.
    if (out_data == nullptr || recordSize < sizeof(SequenceState) || recordSize > UINT32_MAX) return PF_Err_BAD_PARAM;
    if (!hasHandleCallbacks(in_data)) return PF_Err_INVALID_CALLBACK;
    PF_UtilCallbacks& u = *in_data->utils;
    PF_Handle handle = u.host_new_handle(in_data->effect_ref, recordSize);
    if (handle == nullptr) return PF_Err_OUT_OF_MEMORY;
    void* block = u.host_lock_handle(in_data->effect_ref, handle);
    if (block == nullptr) {
        // Disposes of the new handle on a lock failure, so a failed setup leaves nothing
        // allocated.
        u.host_dispose_handle(in_data->effect_ref, handle);
        return PF_Err_OUT_OF_MEMORY;
    }
    // No drop buffer, all counts 0, an empty lattice; a longer record's own
    // fields start zeroed too.
    std::memset(block, 0, recordSize);
    *static_cast<SequenceState*>(block) = SequenceState{};
    // The record is unlocked before the handle is handed to the host.
    u.host_unlock_handle(in_data->effect_ref, handle);
    out_data->sequence_data = handle;
    out_data->flat_sdata_size = static_cast<uint32_t>(recordSize);
    return PF_Err_NONE;
}

PF_Err resetupSequence(PF_InData* in_data, PF_OutData* out_data, std::size_t recordSize) {
    // With no existing handle this performs a full setup. When reusing a handle, out_data may be
    // null.
    if (in_data == nullptr || in_data->sequence_data == nullptr) return setupSequence(in_data, out_data, recordSize);
    if (out_data != nullptr) out_data->sequence_data = in_data->sequence_data;
    return PF_Err_NONE;
}

PF_Err teardownSequence(PF_InData* in_data, PF_OutData* out_data) {
    if (in_data == nullptr || in_data->sequence_data == nullptr) return PF_Err_NONE;
    if (!hasHandleCallbacks(in_data)) return PF_Err_INVALID_CALLBACK;
    PF_Handle handle = in_data->sequence_data;
    PF_Err err = PF_Err_NONE;
    if (SequenceState* state = lockSequence(in_data, handle)) {
        releaseSequenceMemory(*state);
        unlockSequence(in_data, handle);
    } else {
        // Releasing its blocks would require locking the record, which failed.
        err = PF_Err_INTERNAL;   // the record is unreachable: its blocks cannot be released
    }
    // The handle is disposed of and out_data cleared even when the lock failed. In that case the
    // error is still returned.
    in_data->utils->host_dispose_handle(in_data->effect_ref, handle);
    if (out_data != nullptr) out_data->sequence_data = nullptr;
    return err;
}

}  // namespace tessaly::host
