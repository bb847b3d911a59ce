// Lumbrey's parameter setup, checked against a table written from the
// parameter list as users see it (numbers as shown, not as stored).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/host/sequence.h"
#include "effects/lumbrey/lumbrey.h"
#include "tests/host/fake_host.h"

namespace {

using tessaly::test::FakeHost;

// A shown number as the host stores it: 16.16, rounded to the nearest step.
int32_t fixed(double v) { return static_cast<int32_t>(std::lround(v * 65536.0)); }

enum Kind { Panel, Popup, Slider, Fixed, Angle, Check, Color, Layer, Start, End };

struct Expected {
    int index;
    const char* name;
    Kind kind;
    double validMin = 0, validMax = 0, sliderMin = 0, sliderMax = 0, dflt = 0;   // sliders; dflt also angle, popup, checkbox
    int red = 0, green = 0, blue = 0;                                            // colours
};

// clang-format off
const Expected kTable[] = {
    {1,  "Information", Panel},
    {2,  "Rendering mode", Popup, 1, 4, 0, 0, 3},
    {3,  "Mesh size", Slider, 10, 500, 20, 90, 50},
    {4,  "Emitter", Start},
    {5,  "Emitter X offset ", Fixed, -1000, 1000, -100, 100, 14},
    {6,  "Emitter size", Fixed, 0, 1000, 0, 100, 0.5},
    {7,  "Intensity", Fixed, 0, 10000, 0.2, 30, 15},
    {8,  "Maximum number of drops", Slider, 0, 30000, 10, 3000, 800},
    {9,  "Velocity direction initial", Angle, 0, 0, 0, 0, 88},
    {10, "Velocity initial", Fixed, -1000, 1000, 0, 100, 41},
    {11, "Velocity dispersion", Fixed, 0, 1000, 1, 100, 10},
    {12, "Velocity chaos", Fixed, -1000, 1000, 0, 100, 3.5},
    {13, "", End},
    {14, "Water motion", Start},
    {15, "Drops size", Fixed, 0, 1000, 1, 100, 3.37},
    {16, "Volume depth", Fixed, -1000, 1000, -1000, 0, -720},
    {17, "Volume radius", Fixed, 0, 1000, 1, 4.9, 3.5},
    {18, "Drops bounce", Fixed, 0, 100, 0, 100, 70},
    {19, "Water viscosity", Fixed, 0, 100, 0, 100, 2},
    {20, "Filling speed", Fixed, 0, 1000, 0, 100, 30},
    {21, "", End},
    {22, "Time scale", Fixed, -1000, 1000, 0.1, 300, 105},
    {23, "Scale", Fixed, -1000, 1000, 10, 200, 104},
    {24, "Rotation X", Fixed, -1000, 1000, -25, 25, -25},
    {25, "Rotation Y", Angle, 0, 0, 0, 0, -203},
    {26, "Rotation Z", Fixed, -1000, 1000, -25, 25, 8},
    {27, "Material", Start},
    {28, "Diffuse", Color, 0, 0, 0, 0, 0, 128, 128, 128},
    {29, "Specular", Color, 0, 0, 0, 0, 0, 255, 255, 255},
    {30, "Shininess", Fixed, -1000, 1000, 0, 100, 35},
    {31, "Shine strength", Fixed, -1000, 1000, 0, 500, 50},
    {32, "Self illumination", Fixed, -1000, 1000, 0, 100, 65},
    {33, "Transparancy", Fixed, 0, 100, 0, 100, 0},
    {34, "Glass", Check, 0, 0, 0, 0, 1},
    {35, "Multi refract", Check, 0, 0, 0, 0, 0},
    {36, "Refraction", Fixed, -1000, 1000, -100, 100, -50},
    {37, "Optical coefficient", Fixed, -1000, 1000, -100, 100, 50},
    {38, "Aberration", Fixed, 0, 1000, 0, 100, 20},
    {39, "Texture of reflection", Layer},
    {40, "Reflection percent", Fixed, -1000, 1000, 0, 100, 25},
    {41, "", End},
    {42, "Light", Start},
    {43, "Multiply", Fixed, -1000, 1000, 0, 150, 100},
    {44, "Light color", Color, 0, 0, 0, 0, 0, 255, 255, 255},
    {45, "Rotate UV", Angle, 0, 0, 0, 0, -44},
    {46, "Rotate WV", Fixed, -10000, 10000, -180, 180, -55},
    {47, "", End},
    {48, "Cut alpha", Check, 0, 0, 0, 0, 1},
};
// clang-format on

PF_ParamType typeOf(Kind k) {
    switch (k) {
    case Panel: return PF_Param_NO_DATA;
    case Popup: return PF_Param_POPUP;
    case Slider: return PF_Param_SLIDER;
    case Fixed: return PF_Param_FIX_SLIDER;
    case Angle: return PF_Param_ANGLE;
    case Check: return PF_Param_CHECKBOX;
    case Color: return PF_Param_COLOR;
    case Layer: return PF_Param_LAYER;
    case Start: return PF_Param_GROUP_START;
    case End: return PF_Param_GROUP_END;
    }
    return -1;
}

// A fresh setup must add one definition per row of kTable, in table order, and then register the
// custom user interface exactly once.
TEST(LumbreyParams, FreshInstanceRegistersTheTable) {
    FakeHost host;
    // A non-zero registration status is chosen so that a setup passing it through can be told
    // apart from one that returns PF_Err_NONE on its own.
    host.registerStatus = -5;   // register_ui's status is the setup's result
    EXPECT_EQ(tessaly::lumbrey::setupParams(&host.in, &host.out), -5);
    // 49 counts the 48 definitions in kTable plus parameter 0, the input layer.
    EXPECT_EQ(host.out.num_params, 49);
    // ASSERT rather than EXPECT, so the indexing into host.added below never goes past its end.
    ASSERT_EQ(host.added.size(), std::size(kTable));

    for (const Expected& e : kTable) {
        // Table indices start at 1 and host.added starts at 0, so "Information" (index 1) is
        // host.added[0].
        const PF_ParamDef& d = host.added[static_cast<std::size_t>(e.index - 1)];
        // Each failure below then names the row it came from, for example `index 7 "Intensity"`.
        SCOPED_TRACE("index " + std::to_string(e.index) + " \"" + e.name + "\"");
        EXPECT_EQ(std::string(d.name), e.name);
        EXPECT_EQ(d.param_type, typeOf(e.kind));
        // Only the Information panel has user-interface flags and a size.
        EXPECT_EQ(d.ui_flags, e.kind == Panel ? PF_PUI_CONTROL : 0);
        // The expected size of the Information panel is 385 by 88.
        EXPECT_EQ(d.ui_width, e.kind == Panel ? 385 : 0);
        EXPECT_EQ(d.ui_height, e.kind == Panel ? 88 : 0);
        // Only these kinds carry a payload to check; Panel, Start and End rows fall through to
        // default.
        switch (e.kind) {
        case Slider:
            EXPECT_EQ(d.u.sd.valid_min, e.validMin);
            EXPECT_EQ(d.u.sd.valid_max, e.validMax);
            EXPECT_EQ(d.u.sd.slider_min, e.sliderMin);
            EXPECT_EQ(d.u.sd.slider_max, e.sliderMax);
            EXPECT_EQ(d.u.sd.dflt, e.dflt);
            break;
        case Fixed:
            // Fixed sliders are compared in stored 16.16 form, so a shown 0.5 is expected as
            // 32768.
            EXPECT_EQ(d.u.fs.valid_min, fixed(e.validMin));
            EXPECT_EQ(d.u.fs.valid_max, fixed(e.validMax));
            EXPECT_EQ(d.u.fs.slider_min, fixed(e.sliderMin));
            EXPECT_EQ(d.u.fs.slider_max, fixed(e.sliderMax));
            EXPECT_EQ(d.u.fs.dflt, fixed(e.dflt));
            // Every fixed slider must show two decimals and use no display flags.
            EXPECT_EQ(d.u.fs.precision, 2);
            EXPECT_EQ(d.u.fs.display_flags, 0);
            break;
        case Angle:
            // Angles are stored in 16.16 too: a shown 88 becomes 5767168.
            EXPECT_EQ(d.u.ad.dflt, fixed(e.dflt));
            break;
        case Popup:
            // For the popup row, validMax carries the number of choices (4) and dflt the chosen
            // entry (3).
            EXPECT_EQ(d.u.pd.num_choices, e.validMax);
            EXPECT_EQ(d.u.pd.dflt, e.dflt);
            EXPECT_STREQ(d.u.pd.names, "Scheme|Rough|Phong");
            break;
        case Check:
            EXPECT_EQ(d.u.bd.dflt, e.dflt);
            EXPECT_STREQ(d.u.bd.label, "");
            break;
        case Color:
            // Colour defaults must have alpha 0, whatever their channels.
            EXPECT_EQ(d.u.cd.dflt.alpha, 0);
            EXPECT_EQ(d.u.cd.dflt.red, e.red);
            EXPECT_EQ(d.u.cd.dflt.green, e.green);
            EXPECT_EQ(d.u.cd.dflt.blue, e.blue);
            break;
        case Layer:
            // The reflection texture layer must default to the effect's own layer.
            EXPECT_EQ(d.u.ld.dflt, PF_LayerDefault_MYSELF);
            break;
        default:
            break;
        }
    }

    // Registration happens once, and only after all the definitions have been added.
    EXPECT_EQ(host.registerCalls, 1);
    EXPECT_EQ(host.registered.events, 7);
    const PF_CustomUIInfo& ui = host.registered;
    // Every comp, layer and preview size and alignment in the registered record must be zero.
    for (int32_t size : {ui.comp_ui_width, ui.comp_ui_height, ui.comp_ui_alignment, ui.layer_ui_width,
                         ui.layer_ui_height, ui.layer_ui_alignment, ui.preview_ui_width, ui.preview_ui_height,
                         ui.preview_ui_alignment})
        EXPECT_EQ(size, 0);
}

// Values the list states in stored form.
TEST(LumbreyParams, RoundingOfStoredNumbers) {
    FakeHost host;
    ASSERT_EQ(tessaly::lumbrey::setupParams(&host.in, &host.out), PF_Err_NONE);
    // lround rounds to the nearest step, not toward zero: 0.2 * 65536 = 13107.2 gives 13107, and
    // 0.1 * 65536 = 6553.6 gives 6554 rather than 6553.
    EXPECT_EQ(host.added[7 - 1].u.fs.slider_min, 13107);    // "Intensity" 0.2
    EXPECT_EQ(host.added[15 - 1].u.fs.dflt, 220856);        // "Drops size" 3.37
    EXPECT_EQ(host.added[17 - 1].u.fs.slider_max, 321126);  // "Volume radius" 4.9
    EXPECT_EQ(host.added[22 - 1].u.fs.slider_min, 6554);    // "Time scale" 0.1
}

// The host rejects the definition at position k (0 is "Information", 47 is "Cut alpha"). Setup
// must stop at once, return the host's status, skip registration and leave num_params alone.
TEST(LumbreyParams, RejectedDefinitionEndsSetup) {
    for (int k : {0, 1, 24, 47}) {
        FakeHost host;
        host.rejectDefinition = k;
        // A distinct status for each k proves that the returned value is the rejection's own
        // status.
        host.rejectStatus = -30 - k;
        // The -1 sentinel shows whether a failed setup writes num_params anyway.
        host.out.num_params = -1;
        EXPECT_EQ(tessaly::lumbrey::setupParams(&host.in, &host.out), -30 - k) << "definition " << k;
        // The rejected definition is still recorded, but nothing after it is added: k + 1 entries
        // in all.
        EXPECT_EQ(host.added.size(), static_cast<std::size_t>(k + 1)) << "definition " << k;
        EXPECT_EQ(host.registerCalls, 0) << "definition " << k;
        EXPECT_EQ(host.out.num_params, -1) << "definition " << k;
    }
}

// The same setup has to work when it is reached through the effect's command dispatch. No
// parameters, output or extra pointer are passed, because setup reads none of them.
TEST(LumbreyParams, DispatchedThroughTheEntryTable) {
    FakeHost host;
    EXPECT_EQ(tessaly::host::dispatchCommand(tessaly::lumbrey::kEffect, PF_Cmd_PARAMS_SETUP, &host.in, &host.out,
                                             nullptr, nullptr, nullptr),
              PF_Err_NONE);
    EXPECT_EQ(host.out.num_params, 49);
    // The sequence record the effect asks for is exactly one SequenceState.
    EXPECT_EQ(tessaly::lumbrey::kEffect.sequenceRecordSize, sizeof(tessaly::host::SequenceState));
}

}  // namespace
