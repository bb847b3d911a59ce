// The host library against the probe module (probe_module.cpp), which
// reaches the callbacks a real effect does not use in every render.
#include <gtest/gtest.h>

#include <fstream>

#include "app/host/elf.h"
#include "app/host/host.h"
#include "tests/app/test_layers.h"

namespace tessaly::host {
namespace {

const std::filesystem::path kProbe = TESSALY_PROBE_MODULE;

std::shared_ptr<LoadedModule> loadProbe(ModuleRegistry& registry) {
    auto module = registry.open(kProbe);
    EXPECT_TRUE(module.ok()) << module.error();
    return module.ok() ? *module : nullptr;
}

// to16 maps 255 to 32768 rather than 65535, so the 16-bit scale here tops out at 32768 and
// anything above it clamps back to 255. The loop checks that all 256 8-bit values survive the
// round trip and that to16 rises strictly, so no two 8-bit values share a 16-bit code.
TEST(Layer, EightBitValuesSurviveARoundTripThroughSixteenBits) {
    EXPECT_EQ(to16(0), 0);
    EXPECT_EQ(to16(255), 32768);
    EXPECT_EQ(to8(32768), 255);
    EXPECT_EQ(to8(65535), 255);   // out of range clamps
    for (int v = 0; v < 256; ++v) {
        EXPECT_EQ(to8(to16(static_cast<uint8_t>(v))), v) << "value " << v;
        if (v > 0) {
            EXPECT_GT(to16(static_cast<uint8_t>(v)), to16(static_cast<uint8_t>(v - 1))) << "value " << v;
        }
    }
    // The fourth argument is row padding in bytes, and the conversion keeps it.
    const Layer eight = pattern(5, 3, false, 12, 1);
    const Layer deep = eight.converted(true);
    // Five 16-bit pixels of 8 bytes each, plus the 12 padding bytes carried over from the 8-bit
    // layer, give 52 bytes a row.
    EXPECT_EQ(deep.rowbytes(), 5 * 8 + 12);
    EXPECT_EQ(deep.pixel(4, 2).red, to16(static_cast<uint8_t>(eight.pixel(4, 2).red)));
    // Converting back to 8 bits only gives the original pixels because of the round-trip property
    // checked above.
    EXPECT_TRUE(samePixels(deep.converted(false), eight));
}

// Each case has a negative width, height or padding, exactly one zero side, or 2^28 by 2^10 pixels
// (2^41 bytes at 8 bytes a pixel). Each must fail with a non-empty message.
TEST(Layer, RefusesImpossibleSizes) {
    struct Case {
        int32_t w, h, padding;
    } cases[] = {{-1, 4, 0}, {4, -1, 0}, {4, 4, -2}, {0, 4, 0}, {4, 0, 0}, {1 << 28, 1 << 10, 0}};
    for (const Case& c : cases) {
        auto layer = Layer::create(c.w, c.h, true, c.padding);
        EXPECT_FALSE(layer.ok()) << c.w << " x " << c.h << " padding " << c.padding;
        EXPECT_FALSE(layer.error().empty());
    }
    // Both sides zero is accepted as an empty layer with no data pointer, unlike a single zero
    // side, which the cases above refuse.
    auto none = Layer::create(0, 0, false);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->view().data, nullptr);
}

// The folder holds the probe under a module name, a text file, an empty module-named file and a
// subfolder. Only the probe is listed. The two other files are skipped as not ELF, and the folder
// is not mentioned at all.
TEST(ModuleFiles, FolderScanListsModulesAndSaysWhyOtherFilesAreSkipped) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "tessaly_scan";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "sub");
    std::filesystem::copy_file(kProbe, dir / "Probe.AEX");
    std::ofstream(dir / "notes.txt") << "not a module";
    std::ofstream(dir / "empty.AEX");

    auto scan = findModules(dir);
    ASSERT_TRUE(scan.ok()) << scan.error();
    ASSERT_EQ(scan->modules.size(), 1u);
    const ModuleInfo& info = scan->modules[0];
    EXPECT_EQ(info.displayName, "Host Probe");
    EXPECT_EQ(info.category, "Tests");
    EXPECT_EQ(info.entryName, "main");
    // This is the version the probe's own property list declares in probe_module.cpp.
    EXPECT_EQ(info.version, PF_VERSION(2, 1, 0, PF_Stage_BETA, 7));
    ASSERT_EQ(scan->skipped.size(), 2u);   // the folder "sub" is not a file
    for (const SkippedFile& s : scan->skipped) EXPECT_NE(s.reason.find("not an ELF"), std::string::npos) << s.reason;

    // A missing folder fails the whole scan, while a missing single file fails with a message that
    // names the file.
    EXPECT_FALSE(findModules(dir / "missing").ok());
    auto missing = readModuleInfo(dir / "missing.AEX");
    EXPECT_NE(missing.error().find("missing.AEX"), std::string::npos) << missing.error();
    std::filesystem::remove_all(dir);
}

// Opening the same path twice hands back one LoadedModule, so all instances share one load. The
// version that global setup answered equals the property-list version.
TEST(ModuleFiles, RegistryLoadsEachPathOnce) {
    ModuleRegistry registry;
    auto a = loadProbe(registry);
    auto b = loadProbe(registry);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->version(), a->info().version);
}

// Each test gets a fresh registry and one probe instance. Members are destroyed in reverse order,
// so the instance goes first, then the module, then the registry.
class ProbeInstance : public ::testing::Test {
protected:
    void SetUp() override {
        module = loadProbe(registry);
        ASSERT_TRUE(module);
        auto made = EffectInstance::create(module);
        ASSERT_TRUE(made.ok()) << made.error();
        instance = std::move(*made);
    }
    ModuleRegistry registry;
    std::shared_ptr<LoadedModule> module;
    std::unique_ptr<EffectInstance> instance;
};

// numParams counts the effect's own input layer as parameter 0, so it is one more than the three
// kept definitions. Host index n is params()[n-1]. The long name keeps 31 bytes, leaving room for
// the terminating zero.
TEST_F(ProbeInstance, DefinitionsAreKeptAndLongNamesCutToTheNameField) {
    ASSERT_EQ(instance->numParams(), 4);
    ASSERT_EQ(instance->params().size(), 3u);
    EXPECT_EQ(instance->params()[0].kind, PF_Param_LAYER);
    const Param& box = instance->params()[1];
    EXPECT_EQ(box.name, std::string("A checkbox name that runs well past thirty-two bytes").substr(0, 31));
    // The kept definition's label points at the instance's copy, wherever the list has moved it.
    EXPECT_EQ(box.definition.u.bd.label, box.checkboxLabel.c_str());
    EXPECT_STREQ(box.value.u.bd.label, "Label");
    // The checkbox shows its default, on.
    EXPECT_EQ(instance->paramValueText(2), "on");
    EXPECT_EQ(instance->params()[2].popupEntries.size(), 5u);
    // The popup's default choice, 1, shows the first of the five '|'-separated entries.
    EXPECT_EQ(instance->paramValueText(3), "None");
    // The probe seeds its window pointer with a non-null value, so it returns no error only if the
    // host writes nullptr for the main window.
    EXPECT_EQ(instance->command(PF_Cmd_ABOUT), PF_Err_NONE);   // the probe checks for a null main window
}

// Input, picture and output have different row padding (6, 10, 14), so copying by rowbytes is
// exercised. Output padding is set to 0xAB to show that nothing writes past a row's pixels.
TEST_F(ProbeInstance, LayerCheckoutGivesOwnInputOrTheGivenPicture) {
    for (bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "16-bit" : "8-bit");
        const Layer input = pattern(7, 5, deep, 6, 3);
        auto picture = std::make_shared<Layer>(pattern(7, 5, deep, 10, 101));
        Layer output = *Layer::create(7, 5, deep, 14);
        output.fillPadding(0xAB);
        // Time 12, step 2, scale 24; the checkout log must echo these.
        const RenderOptions options{12, 2, 24, PF_Quality_LO, 0, 0};

        // With the layer parameter at -1 and no picture given, checkout hands back the render's
        // own input.
        ASSERT_TRUE(instance->setParam(1, -1).ok());
        ASSERT_TRUE(instance->setLayerPicture(1, nullptr).ok());
        ASSERT_EQ(instance->render(input, output, options), PF_Err_NONE) << instance->lastError();
        EXPECT_TRUE(samePixels(output, input));

        ASSERT_TRUE(instance->setLayerPicture(1, picture).ok());
        ASSERT_EQ(instance->render(input, output, options), PF_Err_NONE);
        EXPECT_TRUE(samePixels(output, *picture));
        EXPECT_EQ(instance->paramValueText(1), "picture");

        ASSERT_TRUE(instance->setLayerPicture(1, nullptr).ok());
        // With "none" and no picture, checkout gives no pixels. The probe then zeroes each row's
        // pixels but never its padding.
        ASSERT_TRUE(instance->setParamText(1, "none").ok());
        ASSERT_EQ(instance->render(input, output, options), PF_Err_NONE);
        EXPECT_EQ(output.pixel(6, 4), Pixel{});   // no pixels checked out: the probe writes zero
        EXPECT_TRUE(output.paddingIs(0xAB));

        const CheckoutCall& last = instance->checkoutLog().back();
        EXPECT_EQ(last.index, 1);
        EXPECT_EQ(last.time, 12);
        EXPECT_EQ(last.timeStep, 2);
        EXPECT_EQ(last.timeScale, 24u);
    }
    // Three renders at each of two depths make 6 checkouts. Misuse stays at None, so each one is
    // checked back in.
    const HostReport report = instance->report();
    EXPECT_EQ(report.checkouts, 6);
    EXPECT_EQ(report.checkins, 6);
    EXPECT_TRUE(report.faults.empty());
}

TEST_F(ProbeInstance, ProgressReachesTheObserverAndRefusedRendersSayWhy) {
    std::vector<std::pair<int32_t, int32_t>> steps;
    instance->setProgressObserver([&](int32_t current, int32_t total) { steps.emplace_back(current, total); });
    const Layer input = pattern(3, 3, false, 0, 0);
    Layer output = *Layer::create(3, 3, false);
    ASSERT_EQ(instance->render(input, output), PF_Err_NONE);
    // The probe reports one step per output row: 3 rows give 1/3, 2/3 and 3/3.
    EXPECT_EQ(steps, (std::vector<std::pair<int32_t, int32_t>>{{1, 3}, {2, 3}, {3, 3}}));

    // An observer that throws must not unwind through the module.
    instance->setProgressObserver([](int32_t, int32_t) { throw std::runtime_error("observer"); });
    // The host swallows the observer's exception, and the render still succeeds.
    EXPECT_EQ(instance->render(input, output), PF_Err_NONE);

    Layer deepOutput = *Layer::create(3, 3, true);
    // A 16-bit output for an 8-bit input is refused before the module runs, and so is an empty
    // input layer.
    EXPECT_EQ(instance->render(input, deepOutput), PF_Err_BAD_PARAM);
    EXPECT_NE(instance->lastError().find("same depth"), std::string::npos) << instance->lastError();
    EXPECT_EQ(instance->render(Layer{}, output), PF_Err_BAD_PARAM);
}

// Each case uses a new instance. The Misuse popup is selected by its entry text. The probe keeps
// that choice in a module-wide variable that render sets and setdown reads, so the render must
// come before the setdown.
TEST_F(ProbeInstance, HandleAndCheckoutMisuseIsReported) {
    struct Case {
        const char* misuse;
        const char* fault;   // empty: none expected
        int32_t liveAfterSetdown;
    } cases[] = {
        {"None", "", 0},
        {"Dispose twice", "second dispose", 0},
        {"Leak", "left 1 handle(s) undisposed", 1},
        {"Open checkout", "still checked out", 0},
        {"Bad unlock", "not locked", 0},
    };
    const Layer input = pattern(2, 2, false, 0, 0);
    Layer output = *Layer::create(2, 2, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.misuse);
        auto made = EffectInstance::create(module);
        ASSERT_TRUE(made.ok()) << made.error();
        EffectInstance& probe = **made;
        ASSERT_TRUE(probe.setParamText(3, c.misuse).ok());
        ASSERT_EQ(probe.render(input, output), PF_Err_NONE);
        ASSERT_EQ(probe.sequenceSetdown(), PF_Err_NONE);
        const HostReport report = probe.report();
        EXPECT_EQ(report.handlesLive, c.liveAfterSetdown);
        // An empty fault string means no fault is expected.
        if (*c.fault == '\0') {
            EXPECT_TRUE(report.faults.empty()) << report.faults.front();
        } else {
            ASSERT_EQ(report.faults.size(), 1u);
            EXPECT_NE(report.faults[0].find(c.fault), std::string::npos) << report.faults[0];
        }
        // A leaked handle is released by the instance's destructor (the sanitizer build checks).
    }
}

}  // namespace
}  // namespace tessaly::host
