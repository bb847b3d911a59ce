// The per-instance record an effect keeps in the host's sequence handle, and
// its life cycle: setup, re-setup, teardown (flatten and setdown).
//
// One instance of an effect on one layer owns one record. It is never handed
// to the host as flat data: a flatten discards it, and the next render starts
// afresh. Some effects keep a longer record that begins with this one; the
// operations take the record's size for that reason.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/sim/drops.h"
#include "common/surface/lattice.h"
#include "platform/effect_api.h"

namespace tessaly::host {

// Fields in this order; the drop buffer with capacity, count, stepIndex and
// emitAccumulator is the instance's DropSystem, which the render driver
// copies in and out around each simulation step.
struct SequenceState {
    Drop* drops;             // capacity slots from os::allocateMemory; null before the first render and after teardown
    FieldLattice lattice;    // arrays built by the first render, rebuilt when the mesh size changes
    int32_t capacity;        // drop slots in the buffer
    int32_t count;           // live drops, slots 0 .. count-1
    int32_t stepIndex;       // renders since the last reset
    float emitAccumulator;   // fractional emission carried to the next render
};
static_assert(sizeof(SequenceState) == 64);
static_assert(offsetof(SequenceState, drops) == 0 && offsetof(SequenceState, lattice) == 8);
static_assert(offsetof(SequenceState, capacity) == 48 && offsetof(SequenceState, count) == 52);
static_assert(offsetof(SequenceState, stepIndex) == 56 && offsetof(SequenceState, emitAccumulator) == 60);

// Sequence setup: a new zero-filled record of recordSize bytes (at least
// sizeof(SequenceState)) in a new handle stored as out_data->sequence_data,
// and flat_sdata_size = recordSize. PF_Err_OUT_OF_MEMORY (-108) when the host
// gives no handle (or cannot lock it); nothing is kept then.
PF_Err setupSequence(PF_InData* in_data, PF_OutData* out_data, std::size_t recordSize);

// Re-setup: keeps the record of in_data->sequence_data (handing the same
// handle back in out_data) or, when there is none, performs setup.
PF_Err resetupSequence(PF_InData* in_data, PF_OutData* out_data, std::size_t recordSize);

// Teardown, for flatten and setdown alike: releases the drop buffer and the
// lattice arrays, zeroes the record, disposes of the handle and sets
// out_data->sequence_data to null. A missing handle is not an error.
PF_Err teardownSequence(PF_InData* in_data, PF_OutData* out_data);

// Releases what the record owns and leaves it empty (null buffer, all counts 0).
void releaseSequenceMemory(SequenceState& state);

// The handle a render works on: out_data's when the host put one there,
// otherwise in_data's; null when neither has one.
PF_Handle renderSequenceHandle(const PF_InData* in_data, const PF_OutData* out_data);

// Locks a sequence handle and returns its record; null when the handle or the
// host's lock callback is missing or the lock fails.
SequenceState* lockSequence(PF_InData* in_data, PF_Handle handle);
void unlockSequence(PF_InData* in_data, PF_Handle handle);

}  // namespace tessaly::host
