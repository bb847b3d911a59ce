// The host driving the real module TessalyLumbrey.AEX from the plugins folder.
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>

#include "app/host/elf.h"
#include "app/host/host.h"
#include "tests/app/test_layers.h"

namespace tessaly::host {
namespace {

// Build-time paths: the plugins folder and the module inside it.
const std::filesystem::path kPlugins = TESSALY_PLUGIN_DIR;
const std::filesystem::path kLumbrey = TESSALY_LUMBREY_MODULE;

// The version word that both the property list and global setup must give. The version-mismatch
// test flips its low bit.
constexpr uint32_t kVersion = 0x00080600;
// The out flags that both the property list and global setup must give.
constexpr int32_t kOutFlags = 0x06008454;
// Host indices of the parameters the tests reach by number; the name is kept as spelled.
constexpr int32_t kMeshSize = 3, kTransparancy = 33, kRenderingMode = 2, kCutAlpha = 48;

// The module is loaded once per test. make() returns nullptr after a non-fatal failure, so callers
// ASSERT on the result.
class Lumbrey : public ::testing::Test {
protected:
    void SetUp() override {
        auto loaded = registry.open(kLumbrey);
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        module = *loaded;
    }
    // Creating an instance also runs parameter and sequence setup; later tests rely on the
    // sequence handle already existing.
    std::unique_ptr<EffectInstance> make() {
        auto made = EffectInstance::create(module);
        EXPECT_TRUE(made.ok()) << made.error();
        return made.ok() ? std::move(*made) : nullptr;
    }
    ModuleRegistry registry;
    std::shared_ptr<LoadedModule> module;
};

// The same module is checked two ways: as the folder scan reads it from disk, and as the fixture's
// registry loaded it.
TEST_F(Lumbrey, PropertyListInThePluginsFolderMatchesGlobalSetup) {
    auto scan = findModules(kPlugins);
    ASSERT_TRUE(scan.ok()) << scan.error();
    auto found = std::find_if(scan->modules.begin(), scan->modules.end(),
                              [](const ModuleInfo& m) { return m.path.filename() == kLumbrey.filename(); });
    ASSERT_NE(found, scan->modules.end());
    const ModuleInfo& info = *found;
    // Exactly these eleven keys, in this order.
    EXPECT_EQ(info.propertyKeys, (std::vector<std::string>{"kind", "name", "catg", "wx86", "ePVR", "eSVR", "eVER",
                                                           "eINF", "eGLO", "eMNA", "aeFL"}));
    EXPECT_EQ(info.displayName, "Tessaly Lumbrey");
    EXPECT_EQ(info.matchName, "Tessaly Lumbrey");
    EXPECT_EQ(info.category, "Quorvant");
    EXPECT_EQ(info.entryName, "main");
    EXPECT_EQ(info.version, kVersion);
    EXPECT_EQ(info.outFlags, kOutFlags);
    // Global setup answered the same words, or the registry would have refused the module.
    EXPECT_EQ(module->version(), info.version);
    EXPECT_EQ(module->outFlags(), info.outFlags);

    // The rasteriser beside it carries no property list and is skipped, with the reason.
    auto rasteriser = std::find_if(scan->skipped.begin(), scan->skipped.end(),
                                   [](const SkippedFile& s) { return s.path.filename() == "libVitrane021206.so"; });
    ASSERT_NE(rasteriser, scan->skipped.end());
    EXPECT_NE(rasteriser->reason.find("no section .pipl"), std::string::npos) << rasteriser->reason;
}

TEST_F(Lumbrey, ModuleExportsOnlyMain) {
    auto bytes = readFileBytes(kLumbrey);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    auto symbols = elfExportedSymbols(*bytes);
    ASSERT_TRUE(symbols.ok()) << symbols.error();
    // The only dynamic export is the entry point.
    EXPECT_EQ(*symbols, std::vector<std::string>{"main"});
}

// Damaged copies of the module: each must be refused with a message naming the file.
TEST_F(Lumbrey, DamagedModuleFilesAreRefusedWithAMessage) {
    // The .pipl section's contents are found in the raw file by a byte search. The first match is
    // taken as the section's file offset, which the single-byte damage cases below use.
    auto original = readFileBytes(kLumbrey);
    ASSERT_TRUE(original.ok()) << original.error();
    auto pipl = elfSection(*original, ".pipl");
    ASSERT_TRUE(pipl.ok()) << pipl.error();
    const auto at = std::search(original->begin(), original->end(), pipl->begin(), pipl->end());
    ASSERT_NE(at, original->end());
    const std::size_t piplOffset = static_cast<std::size_t>(at - original->begin());

    using Image = std::vector<uint8_t>;
    // The headers are copied in and out with memcpy, so no Elf64_Ehdr is read in place from a byte
    // buffer that may not be aligned for it.
    auto header = [](Image& image) {
        Elf64_Ehdr h;
        std::memcpy(&h, image.data(), sizeof h);
        return h;
    };
    // Forty bytes is shorter than the 64-byte Elf64_Ehdr.
    auto setHeader = [](Image& image, const Elf64_Ehdr& h) { std::memcpy(image.data(), &h, sizeof h); };
    struct Case {
        const char* what;
        std::function<void(Image&)> damage;
    } cases[] = {
        {"empty", [](Image& i) { i.clear(); }},
        {"cut inside the ELF header", [](Image& i) { i.resize(40); }},
        {"cut in half", [](Image& i) { i.resize(i.size() / 2); }},
        {"cut by one byte", [](Image& i) { i.pop_back(); }},
        {"no ELF magic", [](Image& i) { i[1] = 'X'; }},
        {"section table far past the end", [&](Image& i) { auto h = header(i); h.e_shoff = ~uint64_t{0} - 8; setHeader(i, h); }},
        {"too many sections", [&](Image& i) { auto h = header(i); h.e_shnum = 0xFEFF; setHeader(i, h); }},
        {"name table index out of range", [&](Image& i) { auto h = header(i); h.e_shstrndx = static_cast<uint16_t>(h.e_shnum + 3); setHeader(i, h); }},
        {".pipl section size past the end", [&](Image& i) {
             // Walks the section headers and finds the one whose file offset equals the .pipl
             // offset. Its size is set to the whole file length, so offset plus size passes the
             // end.
             const auto h = header(i);
             for (uint16_t s = 0; s < h.e_shnum; ++s) {
                 Elf64_Shdr sh;
                 uint8_t* where = i.data() + h.e_shoff + s * sizeof sh;
                 std::memcpy(&sh, where, sizeof sh);
                 if (sh.sh_offset != piplOffset) continue;
                 sh.sh_size = i.size();
                 std::memcpy(where, &sh, sizeof sh);
             }
         }},
        {"property count too large", [&](Image& i) { i[piplOffset + 6] = 200; }},
        {"vendor code damaged", [&](Image& i) { i[piplOffset + 10] = 'X'; }},
    };
    const auto dir = std::filesystem::path(::testing::TempDir()) / "tessaly_damaged";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Each damaged image overwrites the same file. Reading it must fail with the file name in the
    // message, the registry must refuse it, and the folder scan must still succeed with the file
    // listed only as skipped.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image image = *original;
        c.damage(image);
        const auto file = dir / "Damaged.AEX";
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        auto info = readModuleInfo(file);
        ASSERT_FALSE(info.ok());
        EXPECT_NE(info.error().find("Damaged.AEX"), std::string::npos) << info.error();
        EXPECT_FALSE(registry.open(file).ok());
        auto scan = findModules(dir);
        ASSERT_TRUE(scan.ok());
        EXPECT_TRUE(scan->modules.empty());
        EXPECT_EQ(scan->skipped.size(), 1u);
    }
    std::filesystem::remove_all(dir);
}

// A copy whose property list promises another version than the code answers
// is read, but not loaded.
TEST_F(Lumbrey, ModuleWhoseGlobalSetupDisagreesWithItsPropertyListIsRefused) {
    auto image = readFileBytes(kLumbrey);
    ASSERT_TRUE(image.ok()) << image.error();
    // Only the first match of this key is changed.
    const std::string key = "REVe";   // "eVER" as stored, bytes reversed
    auto at = std::search(image->begin(), image->end(), key.begin(), key.end());
    ASSERT_NE(at, image->end());
    // Flipping bit 0 turns 0x00080600 into 0x00080601.
    at[12] ^= 0x01;   // the version's low byte: vendor, key, id, length, then data

    const auto dir = std::filesystem::path(::testing::TempDir()) / "tessaly_version";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The rasteriser library is copied beside the altered module, as it sits in the plugins
    // folder.
    std::filesystem::copy_file(kPlugins / "libVitrane021206.so", dir / "libVitrane021206.so");
    std::ofstream(dir / "Other.AEX", std::ios::binary)
        .write(reinterpret_cast<const char*>(image->data()), static_cast<std::streamsize>(image->size()));
    auto info = readModuleInfo(dir / "Other.AEX");
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->version, kVersion ^ 0x01);
    // Loading directly, without the registry, still compares global setup's answer with the
    // property list. The message gives both versions as eight hex digits.
    auto loaded = LoadedModule::load(*info);
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().find("global setup answers version 0x00080600 but the property list says 0x00080601"),
              std::string::npos)
        << loaded.error();
    std::filesystem::remove_all(dir);
}

// 49 counts the input layer; the 48 definitions carry indices 1 to 48 in order.
TEST_F(Lumbrey, ParameterSetupKeepsEveryDefinition) {
    auto fx = make();
    ASSERT_TRUE(fx);
    EXPECT_EQ(fx->numParams(), 49);
    ASSERT_EQ(fx->params().size(), 48u);
    for (std::size_t i = 0; i < fx->params().size(); ++i) EXPECT_EQ(fx->params()[i].index, static_cast<int32_t>(i + 1));
    ASSERT_TRUE(fx->registeredUi().has_value());
    EXPECT_EQ(fx->registeredUi()->events, 7);

    const Param& mode = *fx->param(kRenderingMode);
    EXPECT_EQ(mode.name, "Rendering mode");
    // The popup declares four choices but names only three, so choice 4 has no entry text.
    EXPECT_EQ(mode.definition.u.pd.num_choices, 4);
    EXPECT_EQ(mode.popupEntries, (std::vector<std::string>{"Scheme", "Rough", "Phong"}));
    EXPECT_EQ(fx->paramValueText(kRenderingMode), "Phong");
    EXPECT_EQ(fx->param(kCutAlpha)->name, "Cut alpha");
    EXPECT_EQ(fx->paramValueText(kCutAlpha), "on");
    EXPECT_EQ(fx->param(39)->kind, PF_Param_LAYER);
    EXPECT_EQ(fx->paramValueText(39), "self");
    // A lookup by name returns the host index.
    EXPECT_EQ(fx->findParam("Mesh size"), kMeshSize);
}

// Each case keeps its earlier values, so the final checks see the last accepted value per
// parameter.
TEST_F(Lumbrey, UserValuesAreCheckedAgainstKindAndValidRange) {
    auto fx = make();
    ASSERT_TRUE(fx);
    struct Case {
        int32_t index;
        const char* text;
        const char* error;   // a part of the message; null: accepted
    } cases[] = {
        {kMeshSize, "500", nullptr},
        {kMeshSize, "501", "\"Mesh size\" (parameter 3) takes whole numbers from 10 to 500"},
        {kMeshSize, "9", "from 10 to 500"},
        {kMeshSize, "20.5", "whole numbers"},
        {kMeshSize, "many", "needs a number"},
        {kTransparancy, "100", nullptr},
        {kTransparancy, "100.5", "\"Transparancy\" (parameter 33) takes numbers from 0 to 100"},
        {kTransparancy, "-0.01", "from 0 to 100"},
        {kRenderingMode, "4", nullptr},   // the declared fourth choice has no entry text
        {kRenderingMode, "rough", nullptr},
        {kRenderingMode, "5", "from 1 to 4"},
        {kCutAlpha, "off", nullptr},
        {kCutAlpha, "2", "on or off"},
        {28, "#102030", nullptr},
        {28, "1,2,300", "each 0..255"},
        {39, "none", nullptr},
        {0, "1", "no parameter 0; parameters run from 1 to 48"},
        {49, "1", "no parameter 49"},
    };
    // A refused value must leave the displayed value exactly as it was.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + " = " + c.text);
        const std::string before = fx->paramValueText(c.index);
        auto result = fx->setParamText(c.index, c.text);
        if (c.error == nullptr) {
            EXPECT_TRUE(result.ok()) << result.error();
        } else {
            EXPECT_FALSE(result.ok());
            EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
            EXPECT_EQ(fx->paramValueText(c.index), before);
        }
    }
    // "4" was accepted first. Then lowercase "rough" matched the entry "Rough", and the refused
    // "5" changed nothing.
    EXPECT_EQ(fx->paramValueText(kRenderingMode), "Rough");
    // 100 is stored as 16.16 fixed point, 100 × 65536. The refused 100.5 and -0.01 leave it there.
    EXPECT_EQ(fx->param(kTransparancy)->value.u.fs.value, 100 * 65536);
    // "#102030" gives green 0x20, and the refused "1,2,300" leaves it.
    EXPECT_EQ(fx->param(28)->value.u.cd.value.green, 0x20);
}

// The fault makes the k-th definition the module adds come back with the given status. The cases
// cover the first, a middle and the last definition. The codes -1 and 7 are not named errors, yet
// are passed back unchanged.
TEST_F(Lumbrey, RefusedDefinitionEndsParameterSetupWithItsStatus) {
    struct Case {
        int32_t k;
        PF_Err status;
    } cases[] = {{1, PF_Err_OUT_OF_MEMORY}, {2, -1}, {26, PF_Err_BAD_PARAM}, {48, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE("refused definition " + std::to_string(c.k));
        EffectInstance fx(module);
        fx.setFaults({c.k, c.status, false, false});
        EXPECT_EQ(fx.paramsSetup(), c.status);
        // Definitions before the refused one are kept; the refused one and all after it are
        // missing.
        EXPECT_EQ(fx.params().size(), static_cast<std::size_t>(c.k - 1));   // nothing after the refusal
        EXPECT_FALSE(fx.registeredUi().has_value());
        Layer layer = *Layer::create(2, 2, false);
        EXPECT_EQ(fx.render(layer, layer), PF_Err_BAD_PARAM);   // the host will not render it
    }
}

// In the inner scope, handle creation is made to fail, so sequence setup reports out of memory and
// no handle is ever counted. The instance is destroyed at the end of that scope.
TEST_F(Lumbrey, SequenceRecordLifeCycle) {
    {
        EffectInstance fx(module);
        ASSERT_EQ(fx.paramsSetup(), PF_Err_NONE);
        fx.setFaults({0, PF_Err_NONE, true, false});
        EXPECT_EQ(fx.sequenceSetup(), PF_Err_OUT_OF_MEMORY);
        EXPECT_EQ(fx.sequenceHandle(), nullptr);
        EXPECT_EQ(fx.report().handlesCreated, 0);
    }
    auto fx = make();
    ASSERT_TRUE(fx);
    // make() already ran sequence setup, so a handle exists here.
    const PF_Handle first = fx->sequenceHandle();
    ASSERT_NE(first, nullptr);
    EXPECT_GT(fx->flatSequenceSize(), 0u);
    // An empty record counts as not all zero, so a missing record cannot pass the checks.
    auto allZero = [](const std::vector<uint8_t>& bytes) {
        return !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
    };
    EXPECT_TRUE(allZero(fx->sequenceBytes()));

    EXPECT_EQ(fx->sequenceResetup(), PF_Err_NONE);
    EXPECT_EQ(fx->sequenceHandle(), first);   // kept

    const Layer input = pattern(5, 3, false, 0, 9);
    Layer output = *Layer::create(5, 3, false);
    ASSERT_EQ(fx->render(input, output), PF_Err_NONE);
    EXPECT_EQ(fx->sequenceFlatten(), PF_Err_NONE);
    EXPECT_EQ(fx->sequenceHandle(), nullptr);
    EXPECT_EQ(fx->report().handlesLive, 0);
    EXPECT_EQ(fx->sequenceResetup(), PF_Err_NONE);   // none left: a fresh, empty record
    ASSERT_NE(fx->sequenceHandle(), nullptr);
    EXPECT_TRUE(allZero(fx->sequenceBytes()));

    EXPECT_EQ(fx->sequenceSetdown(), PF_Err_NONE);
    EXPECT_EQ(fx->sequenceSetdown(), PF_Err_NONE);   // no handle: nothing to do
    const HostReport report = fx->report();
    // Two handles were created: one by setup inside make(), and the fresh record after flatten.
    EXPECT_EQ(report.handlesCreated, 2);
    EXPECT_EQ(report.handlesLive, 0);
    EXPECT_TRUE(report.faults.empty()) << report.faults.front();
}

// Commands 16 and up, including the largest int32, must return no error and leave the sequence
// handle and its bytes untouched.
TEST_F(Lumbrey, CommandsFromSixteenOnAreIgnored) {
    auto fx = make();
    ASSERT_TRUE(fx);
    const PF_Handle handle = fx->sequenceHandle();
    const auto bytes = fx->sequenceBytes();
    for (PF_Cmd cmd : {16, 17, 255, 1 << 20, std::numeric_limits<int32_t>::max()}) {
        EXPECT_EQ(fx->command(cmd), PF_Err_NONE) << "command " << cmd;
        EXPECT_EQ(fx->sequenceHandle(), handle) << "command " << cmd;
        EXPECT_EQ(fx->sequenceBytes(), bytes) << "command " << cmd;
    }
    EXPECT_TRUE(fx->report().faults.empty());
}

// A fresh instance is made for each depth and Cut alpha setting. The output is pre-filled with
// non-zero pixels and 0xAB padding, so any byte the module leaves alone shows up in the checks.
TEST_F(Lumbrey, RenderDrawsTheBackgroundAtBothDepthsWithPaddedRows) {
    for (bool deep : {false, true}) {
        for (bool cut : {true, false}) {
            SCOPED_TRACE(std::string(deep ? "16-bit" : "8-bit") + (cut ? ", Cut alpha on" : ", Cut alpha off"));
            auto fx = make();
            ASSERT_TRUE(fx);
            ASSERT_TRUE(fx->setParam(kCutAlpha, cut ? 1 : 0).ok());
            const Layer input = pattern(7, 5, deep, 6, 11);
            const auto inputBytes = input.bytes();
            Layer output = *Layer::create(7, 5, deep, 10);
            output.fill({1, 2, 3, 4});
            output.fillPadding(0xAB);
            const RenderOptions options{0, 1, 30, PF_Quality_HI, 0, 0};
            ASSERT_EQ(fx->render(input, output, options), PF_Err_NONE) << fx->lastError();
            if (cut) {
                // Transparent black, the row padding included.
                EXPECT_TRUE(std::all_of(output.bytes().begin(), output.bytes().end(), [](uint8_t b) { return b == 0; }));
            } else {
                EXPECT_TRUE(samePixels(output, input));
                EXPECT_TRUE(output.paddingIs(0xAB));
            }
            EXPECT_EQ(input.bytes(), inputBytes);   // the input is only read
            ASSERT_EQ(fx->sequenceSetdown(), PF_Err_NONE);
            const HostReport report = fx->report();
            // Setdown disposed the handle, so none stay live.
            EXPECT_EQ(report.handlesLive, 0);
            EXPECT_TRUE(report.faults.empty()) << report.faults.front();
        }
    }
}

// Both instances share one loaded module but get separate sequence handles and parameter values.
TEST_F(Lumbrey, TwoInstancesOfOneModuleAreIndependent) {
    auto a = make();
    auto b = make();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(&a->module(), &b->module());   // one load, shared
    EXPECT_NE(a->sequenceHandle(), b->sequenceHandle());
    ASSERT_TRUE(a->setParam(kCutAlpha, 0).ok());
    EXPECT_EQ(b->paramValueText(kCutAlpha), "on");

    const Layer input = pattern(4, 3, true, 8, 5);
    Layer outA = *Layer::create(4, 3, true, 8), outB = *Layer::create(4, 3, true, 8);
    ASSERT_EQ(a->render(input, outA), PF_Err_NONE);
    ASSERT_EQ(b->render(input, outB), PF_Err_NONE);
    EXPECT_TRUE(samePixels(outA, input));
    // b keeps Cut alpha on, so its pixel is transparent black.
    EXPECT_EQ(outB.pixel(3, 2), Pixel{});

    // Destroying a runs its setdown; b must keep its own record and keep rendering.
    a.reset();   // setdown of a; b keeps its record and renders on
    const auto bRecord = b->sequenceBytes();
    EXPECT_FALSE(bRecord.empty());
    // Filling with 9s first shows that the zero pixel comes from this render.
    outB.fill({9, 9, 9, 9});
    ASSERT_EQ(b->render(input, outB), PF_Err_NONE);
    EXPECT_EQ(outB.pixel(0, 0), Pixel{});
    EXPECT_TRUE(b->report().faults.empty());
}

}  // namespace
}  // namespace tessaly::host
