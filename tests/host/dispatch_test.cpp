/*
 * Checks how dispatchCommand routes each host command for an effect definition, using FakeHost to
 * record every host callback and to refuse handles or locks on demand. Global setup must answer
 * fixed version and flag words. Unhandled commands must leave out_data unchanged byte for byte.
 * The statuses from the params and render callbacks must pass through untouched. The sequence
 * tests follow one record through its life: setup allocates and zeroes it at the effect's size,
 * resetup keeps or recreates it, flatten and setdown free its heap arrays and dispose of the
 * handle, and a later resetup starts empty.
 */
#include "common/host/dispatch.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "common/host/module.h"
#include "common/host/sequence.h"
#include "platform/os.h"
#include "tests/host/fake_host.h"

namespace {

using tessaly::host::dispatchCommand;
using tessaly::host::EffectDefinition;
using tessaly::host::SequenceState;
using tessaly::test::FakeHost;

// An effect whose own parts only count their calls and answer a marker status.
int paramsCalls = 0, renderCalls = 0;
// The record size comes first, then the params and render callbacks. The markers 41 and 42 differ
// from PF_Err_NONE and from each other, so a test can tell which callback produced a status. The
// counters are globals, so each test that reads them resets them first.
const EffectDefinition kProbe{
    sizeof(SequenceState),
    [](PF_InData*, PF_OutData*) { ++paramsCalls; return PF_Err{41}; },
    [](PF_InData*, PF_OutData*, PF_ParamDef**, PF_LayerDef*) { ++renderCalls; return PF_Err{42}; },
};
// An effect with a record 16 bytes longer than the shared one.
const EffectDefinition kLongProbe{sizeof(SequenceState) + 16, kProbe.setupParams, kProbe.render};

// Null params, output and extra are enough here because kProbe's callbacks ignore their arguments.
// Results are read back from host.in and host.out.
PF_Err send(FakeHost& host, PF_Cmd cmd, const EffectDefinition& effect = kProbe) {
    return dispatchCommand(effect, cmd, &host.in, &host.out, nullptr, nullptr, nullptr);
}

TEST(Dispatch, GlobalSetupAnswersVersionAndFlags) {
    FakeHost host;
    EXPECT_EQ(send(host, PF_Cmd_GLOBAL_SETUP), PF_Err_NONE);
    // These exact words are also the version and out flags in the PIPL test's description, so a
    // change to one belongs in both.
    EXPECT_EQ(host.out.my_version, 0x00080600u);
    EXPECT_EQ(static_cast<uint32_t>(host.out.out_flags), 0x06008454u);
}

TEST(Dispatch, CommandsWithoutActionChangeNothing) {
    // 0 (About) and 15 (event) belong here until the Information panel exists.
    for (PF_Cmd cmd : {0, 2, 3, 9, 10, 12, 13, 14, 15, 16, 17, 255, INT_MAX, -1, INT_MIN}) {
        FakeHost host;
        // Filling out_data with 0xAB first means any field the dispatcher writes, even to zero,
        // shows up in the memcmp below.
        std::memset(&host.out, 0xAB, sizeof host.out);
        PF_OutData before = host.out;
        paramsCalls = renderCalls = 0;
        // Values outside the command range, such as -1, INT_MIN and INT_MAX, must take the same
        // silent path as unhandled commands.
        EXPECT_EQ(send(host, cmd), PF_Err_NONE) << "command " << cmd;
        EXPECT_EQ(std::memcmp(&before, &host.out, sizeof before), 0) << "command " << cmd;
        // No definition offered, no handle made and no lock taken: an unhandled command calls no
        // host callback.
        EXPECT_TRUE(host.added.empty() && host.handles.empty() && host.lockCalls == 0) << "command " << cmd;
        EXPECT_EQ(paramsCalls + renderCalls, 0) << "command " << cmd;
    }
}

TEST(Dispatch, EffectStatusesPassUnchanged) {
    FakeHost host;
    paramsCalls = renderCalls = 0;
    // The marker statuses come back unchanged, so the dispatcher does not remap an effect's own
    // error codes, and each callback runs exactly once.
    EXPECT_EQ(send(host, PF_Cmd_PARAMS_SETUP), 41);
    EXPECT_EQ(send(host, PF_Cmd_RENDER), 42);
    EXPECT_EQ(paramsCalls, 1);
    EXPECT_EQ(renderCalls, 1);
}

TEST(Sequence, SetupWithoutHandleIsOutOfMemory) {
    FakeHost host;
    // refuseHandles makes host_new_handle return null, so setup must report out of memory, leave
    // sequence_data null and never try a lock.
    host.refuseHandles = true;
    EXPECT_EQ(send(host, PF_Cmd_SEQUENCE_SETUP), PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(host.out.sequence_data, nullptr);
    EXPECT_EQ(host.lockCalls, 0);

    FakeHost unlockable;   // a handle that cannot be locked is given back
    unlockable.refuseLocks = true;
    EXPECT_EQ(send(unlockable, PF_Cmd_SEQUENCE_SETUP), PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(unlockable.out.sequence_data, nullptr);
    EXPECT_EQ(unlockable.disposed, 1);
}

TEST(Sequence, SetupGivesAnEmptyRecordOfTheEffectsSize) {
    // kLongProbe shows that the record size comes from the effect definition, not from
    // sizeof(SequenceState).
    for (const EffectDefinition* effect : {&kProbe, &kLongProbe}) {
        FakeHost host;
        ASSERT_EQ(send(host, PF_Cmd_SEQUENCE_SETUP, *effect), PF_Err_NONE);
        PF_Handle handle = host.out.sequence_data;
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(host.out.flat_sdata_size, effect->sequenceRecordSize);
        ASSERT_EQ(host.blockSize(handle), effect->sequenceRecordSize);
        const auto* bytes = &host.record<unsigned char>(handle);
        // FakeHost fills new blocks with 0xCD, so every zero byte here was written by setup,
        // including kLongProbe's 16 extra bytes.
        for (std::size_t i = 0; i < effect->sequenceRecordSize; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
        // locksHeld sums the lock counts of all blocks, so 0 means setup matched each lock with an
        // unlock.
        EXPECT_EQ(host.locksHeld(), 0);
    }
}

TEST(Sequence, ResetupKeepsARecordOrMakesOne) {
    FakeHost host;
    ASSERT_EQ(send(host, PF_Cmd_SEQUENCE_SETUP), PF_Err_NONE);
    PF_Handle handle = host.out.sequence_data;
    // A non-zero stepIndex marks the record, so a kept record can be told apart from a freshly
    // zeroed one.
    host.record<SequenceState>(handle).stepIndex = 7;

    host.in.sequence_data = handle;
    // Clearing out.sequence_data first means the check below passes only if resetup writes the
    // incoming handle back.
    host.out.sequence_data = nullptr;
    EXPECT_EQ(send(host, PF_Cmd_SEQUENCE_RESETUP), PF_Err_NONE);
    EXPECT_EQ(host.out.sequence_data, handle);
    EXPECT_EQ(host.record<SequenceState>(handle).stepIndex, 7);
    // Still one handle: resetup reused the record instead of allocating a new one.
    EXPECT_EQ(host.handles.size(), 1u);

    FakeHost fresh;
    // With no incoming handle, resetup acts like setup and returns a new zeroed record of the
    // shared size.
    EXPECT_EQ(send(fresh, PF_Cmd_SEQUENCE_RESETUP), PF_Err_NONE);
    ASSERT_NE(fresh.out.sequence_data, nullptr);
    EXPECT_EQ(fresh.record<SequenceState>(fresh.out.sequence_data).stepIndex, 0);
    EXPECT_EQ(fresh.out.flat_sdata_size, sizeof(SequenceState));
}

TEST(Sequence, TeardownReleasesEverythingAndNextSetupIsEmpty) {
    for (PF_Cmd cmd : {PF_Cmd_SEQUENCE_FLATTEN, PF_Cmd_SEQUENCE_SETDOWN}) {
        // Memory is sampled before setup, so the equality after teardown shows that both the drop
        // buffer and the lattice arrays were released.
        const std::size_t live = tessaly::os::liveMemoryBytes();
        FakeHost host;
        ASSERT_EQ(send(host, PF_Cmd_SEQUENCE_SETUP), PF_Err_NONE);
        PF_Handle handle = host.out.sequence_data;
        // What a render leaves behind: a drop buffer and the lattice arrays.
        auto& state = host.record<SequenceState>(handle);
        // The arrays come from tessaly::os::allocateMemory so that liveMemoryBytes counts them.
        state.drops = static_cast<Drop*>(tessaly::os::allocateMemory(10 * sizeof(Drop)));
        state.capacity = 10;
        state.count = 4;
        state.stepIndex = 9;
        state.emitAccumulator = 0.5f;
        state.lattice.points = static_cast<LatticePoint*>(tessaly::os::allocateMemory(27 * sizeof(LatticePoint)));
        state.lattice.pointCount = 27;
        state.lattice.cells = static_cast<LatticeCell*>(tessaly::os::allocateMemory(8 * sizeof(LatticeCell)));
        state.lattice.cellCount = 8;
        state.lattice.cellsPerAxis = 2;
        ASSERT_GT(tessaly::os::liveMemoryBytes(), live);

        // Teardown finds the record through in_data, so the handle is passed there.
        host.in.sequence_data = handle;
        EXPECT_EQ(send(host, cmd), PF_Err_NONE) << "command " << cmd;
        EXPECT_EQ(tessaly::os::liveMemoryBytes(), live) << "command " << cmd;
        EXPECT_EQ(host.disposed, 1) << "command " << cmd;
        EXPECT_EQ(host.out.sequence_data, nullptr) << "command " << cmd;
        EXPECT_EQ(host.locksHeld(), 0) << "command " << cmd;

        // The host comes back without the record: the next setup is empty.
        host.in.sequence_data = nullptr;
        // After teardown the freed pointers must not come back: resetup without a handle gives an
        // all-zero record.
        ASSERT_EQ(send(host, PF_Cmd_SEQUENCE_RESETUP), PF_Err_NONE);
        const auto& again = host.record<SequenceState>(host.out.sequence_data);
        EXPECT_EQ(again.drops, nullptr);
        EXPECT_EQ(again.capacity + again.count + again.stepIndex, 0);
        EXPECT_EQ(again.emitAccumulator, 0.0f);
        EXPECT_EQ(again.lattice.points, nullptr);
        EXPECT_EQ(again.lattice.cells, nullptr);
        EXPECT_EQ(again.lattice.pointCount + again.lattice.cellCount, 0);
    }
}

TEST(Sequence, TeardownWithoutHandleIsFine) {
    FakeHost host;
    EXPECT_EQ(send(host, PF_Cmd_SEQUENCE_FLATTEN), PF_Err_NONE);
    EXPECT_EQ(send(host, PF_Cmd_SEQUENCE_SETDOWN), PF_Err_NONE);
    // With no sequence_data, teardown neither locks nor disposes of anything and still answers no
    // error.
    EXPECT_EQ(host.lockCalls + host.disposed, 0);
}

TEST(Module, StartupHookStoresTheInstance) {
    EXPECT_NE(tessaly::host::moduleInstance(), nullptr);
    // The path check depends on the test program's file name containing host_tests.
    EXPECT_NE(tessaly::host::moduleFile().find("host_tests"), std::string::npos) << tessaly::host::moduleFile();
}

}  // namespace
