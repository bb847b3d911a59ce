// The render's frame without water: background, buffers, and what it refuses.
#include <gtest/gtest.h>

#include <array>

#include "common/host/sequence.h"
#include "effects/lumbrey/lumbrey.h"
#include "platform/os.h"
#include "tests/host/fake_host.h"
#include "tests/render/test_layer.h"
#include "vitrane/vitrane.h"

namespace {

using tessaly::test::FakeHost;
using tessaly::test::TestLayer;

// A host with one Lumbrey instance set up, and the parameter values a
// render reads.
struct Instance {
    FakeHost host;
    // values owns the parameter definitions, and params points into it, which is the array form
    // dispatchCommand takes.
    std::array<PF_ParamDef, tessaly::lumbrey::kParamCount> values{};
    std::array<PF_ParamDef*, tessaly::lumbrey::kParamCount> params{};

    // Sequence setup has to come first. Copying out.sequence_data into in is what lets later
    // commands find the instance's record.
    Instance() {
        EXPECT_EQ(send(PF_Cmd_SEQUENCE_SETUP), PF_Err_NONE);
        host.in.sequence_data = host.out.sequence_data;
        for (std::size_t i = 0; i < values.size(); ++i) params[i] = &values[i];
        const auto rows = tessaly::lumbrey::parameterRows();
        // Row i - 1 of parameterRows fills parameter i. Slot 0 gets only its type, and render sets
        // its layer each time it is called.
        for (std::size_t i = 1; i < values.size(); ++i) values[i] = tessaly::host::makeParamDef(rows[i - 1]);
        values[0].param_type = PF_Param_LAYER;
        // No drops: these tests are about the frame around the water.
        values[tessaly::lumbrey::kMaximumDrops].u.sd.value = 0;
        // Cut alpha starts on; tests that need the input to show through turn it off.
        setCutAlpha(true);
    }
    void setCutAlpha(bool on) { values[tessaly::lumbrey::kCutAlpha].u.bd.value = on ? 1 : 0; }
    PF_Err send(PF_Cmd cmd, PF_LayerDef* output = nullptr) {
        return tessaly::host::dispatchCommand(tessaly::lumbrey::kEffect, cmd, &host.in, &host.out, params.data(),
                                              output, nullptr);
    }
    PF_Err render(TestLayer& input, TestLayer& output) {
        // The output width is also passed as the host's width for this render.
        values[0].u.ld.layer = input.def;
        host.in.width = output.def.width;
        return send(PF_Cmd_RENDER, &output.def);
    }
};

class LumbreyFrame : public ::testing::TestWithParam<bool> {
protected:
    bool deep = GetParam();
    // The two depths get different row padding, so that padding handling is exercised under each.
    int32_t pad() const { return deep ? 6 : 7; }
};

TEST_P(LumbreyFrame, CutAlphaClearsTheWholeOutput) {
    Instance instance;
    // Taken after setup, so the check after setdown shows that the render's allocations and the
    // lattice are all released.
    const std::size_t live = tessaly::os::liveMemoryBytes();
    TestLayer input(7, 5, deep, pad());
    input.fill(1);
    // Both padding and pixels start non-zero (0x77, then 2), so any zero byte afterwards was
    // written by the render.
    TestLayer output(7, 5, deep, pad(), 0x77);   // padding and pixels not zero
    output.fill(2);
    // The depth is set to the opposite value first, so the check below proves the render chose the
    // depth itself.
    __SetDeep(deep ? 0 : 1);                        // the render selects the depth itself

    EXPECT_EQ(instance.render(input, output), PF_Err_NONE);
    EXPECT_EQ(__GetDeep(), deep ? 1 : 0);
    for (std::size_t i = 0; i < output.bytes.size(); ++i) ASSERT_EQ(output.bytes[i], 0) << "byte " << i;
    EXPECT_EQ(instance.host.locksHeld(), 0);
    EXPECT_EQ(instance.host.lockCalls, instance.host.unlockCalls);
    // Locks must balance; one happens at sequence setup and at least one during the render.
    EXPECT_GE(instance.host.lockCalls, 2);   // setup, then the render
    // The lattice stays with the instance until its record is torn down.
    EXPECT_EQ(instance.send(PF_Cmd_SEQUENCE_SETDOWN), PF_Err_NONE);
    EXPECT_EQ(tessaly::os::liveMemoryBytes(), live);
}

TEST_P(LumbreyFrame, WithoutCutTheInputShowsAndPaddingStays) {
    Instance instance;
    instance.setCutAlpha(false);
    // Four extra bytes per input row mean the render must step through each layer by its own
    // rowbytes.
    TestLayer input(7, 5, deep, pad() + 4);   // the input's own row length
    input.fill(3);
    TestLayer output(7, 5, deep, pad(), 0x77);
    EXPECT_EQ(instance.render(input, output), PF_Err_NONE);
    for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 7; ++x)
            for (int c = 0; c < 4; ++c) ASSERT_EQ(output.get(x, y, c), input.get(x, y, c)) << x << "," << y;
    for (std::size_t i = 0; i < output.bytes.size(); ++i) {
        if (output.isPadding(i)) {
            ASSERT_EQ(output.bytes[i], 0x77) << "padding byte " << i;
        }
    }
}

TEST_P(LumbreyFrame, MissingInputPixelsAreTransparentBlack) {
    struct Case {
        const char* what;
        int32_t width, height, rowbytesCut;   // input size; rowbytesCut shortens its rows below the pixels
        bool noData;
    };
    const Case cases[] = {
        {"smaller input", 4, 2, 0, false},
        {"rows shorter than the pixels", 7, 5, 8, false},
        {"input without pixels", 7, 5, 0, true},
    };
    for (const Case& c : cases) {
        Instance instance;
        instance.setCutAlpha(false);
        TestLayer input(c.width, c.height, deep, 0);
        input.fill(4);
        // A cut of 8 bytes leaves each row shorter than its 7 pixels, so the input counts as
        // unreadable.
        input.def.rowbytes -= c.rowbytesCut;
        if (c.noData) input.def.data = nullptr;
        TestLayer output(7, 5, deep, pad(), 0x77);
        output.fill(9);
        // An unreadable input (no data, or short rows) turns the whole output transparent black. A
        // readable but smaller input is copied where it exists and zero elsewhere.
        const bool readable = !c.noData && c.rowbytesCut == 0;
        ASSERT_EQ(instance.render(input, output), PF_Err_NONE) << c.what;
        for (int32_t y = 0; y < 5; ++y)
            for (int32_t x = 0; x < 7; ++x)
                for (int ch = 0; ch < 4; ++ch) {
                    // For the 4x2 input, pixel (3,1) comes from the input, while (5,1) and (0,2)
                    // must be 0.
                    uint32_t want = readable && x < c.width && y < c.height ? input.get(x, y, ch) : 0;
                    ASSERT_EQ(output.get(x, y, ch), want) << c.what << " at " << x << "," << y;
                }
    }
}

TEST_P(LumbreyFrame, RefusesUnusableOutputsAndLeavesThemAlone) {
    struct Case {
        const char* what;
        void (*edit)(PF_LayerDef&);
    };
    // Four bytes cannot hold a row of 7 pixels. The absurd case pairs INT32_MAX rows with an
    // almost INT32_MAX rowbytes, whose product cannot fit in 32 bits.
    const Case cases[] = {
        {"no pixels", [](PF_LayerDef& l) { l.data = nullptr; }},
        {"negative width", [](PF_LayerDef& l) { l.width = -7; }},
        {"negative height", [](PF_LayerDef& l) { l.height = -1; }},
        {"rowbytes short of a row", [](PF_LayerDef& l) { l.rowbytes = 4; }},
        {"absurd height", [](PF_LayerDef& l) { l.height = INT32_MAX; l.rowbytes = INT32_MAX - 1; }},
    };
    for (const Case& c : cases) {
        Instance instance;
        TestLayer input(7, 5, deep, 0);
        TestLayer output(7, 5, deep, pad(), 0x77);
        output.fill(5);
        const std::vector<unsigned char> before = output.bytes;
        c.edit(output.def);
        EXPECT_EQ(instance.render(input, output), PF_Err_BAD_PARAM) << c.what;
        // A refused render must not touch the output, padding included, and must leave no lock
        // held.
        EXPECT_EQ(output.bytes, before) << c.what;
        EXPECT_EQ(instance.host.locksHeld(), 0) << c.what;
    }

    // An input of the other depth, or a render without the instance's record.
    Instance instance;
    TestLayer other(7, 5, !deep, 0);
    TestLayer output(7, 5, deep, pad(), 0x77);
    // An input whose depth differs from the output's is refused.
    EXPECT_EQ(instance.render(other, output), PF_Err_BAD_PARAM);
    TestLayer input(7, 5, deep, 0);
    // With both sequence pointers cleared, the render has no instance record to use and must
    // refuse.
    instance.host.in.sequence_data = nullptr;
    instance.host.out.sequence_data = nullptr;
    EXPECT_EQ(instance.render(input, output), PF_Err_BAD_PARAM);
    // Neither refusal may write to the output: every byte still holds the 0x77 it was created
    // with.
    for (unsigned char b : output.bytes) ASSERT_EQ(b, 0x77);
}

// Each frame test runs once at 8 bits and once deep, named Bits8 and Deep16.
INSTANTIATE_TEST_SUITE_P(Depths, LumbreyFrame, ::testing::Values(false, true),
                         [](const auto& depth) { return depth.param ? std::string("Deep16") : std::string("Bits8"); });

}  // namespace
