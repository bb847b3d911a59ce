// The Lumbrey module TessalyLumbrey.AEX driven through the host library: the
// drops it keeps (read from the instance's record), the frames it writes,
// and the rasteriser settings it makes.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "app/host/host.h"
#include "common/host/sequence.h"
#include "effects/lumbrey/lumbrey.h"
#include "tests/app/test_layers.h"
#include "vitrane/vitrane.h"

// The module's calls of __SetDrawMode land here first (this program exports
// the name, and a loaded module's imports look in the program first); each
// is recorded and passed on to the rasteriser.
namespace {
std::vector<int> drawModeCalls;
}

extern "C" __attribute__((visibility("default"))) void __SetDrawMode(uint8_t mode) {
    drawModeCalls.push_back(mode);
    using SetDrawMode = void (*)(uint8_t);
    static const SetDrawMode next = [] {
        SetDrawMode f = nullptr;
        void* symbol = dlsym(RTLD_NEXT, "__SetDrawMode");
        std::memcpy(&f, &symbol, sizeof f);
        return f;
    }();
    if (next != nullptr) next(mode);
}

namespace tessaly::host {
namespace {

using namespace tessaly::lumbrey;

constexpr Pixel kGreen8{255, 0, 255, 0};          // alpha, red, green, blue
constexpr Pixel kGreen16{32768, 0, 32768, 0};
constexpr Pixel kRed8{255, 255, 0, 0};
constexpr Pixel kClear{0, 0, 0, 0};

class LumbreyModule : public ::testing::Test {
protected:
    void SetUp() override {
        auto loaded = registry.open(TESSALY_LUMBREY_MODULE);
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        module = *loaded;
        drawModeCalls.clear();
    }
    // An instance with a small lattice and the given rendering mode (1 Scheme .. 4).
    std::unique_ptr<EffectInstance> make(int mode = 3) {
        auto made = EffectInstance::create(module);
        EXPECT_TRUE(made.ok()) << made.error();
        if (!made.ok()) return nullptr;
        set(**made, kMeshSize, 20);
        set(**made, kRenderingMode, mode);
        return std::move(*made);
    }
    static void set(EffectInstance& instance, int index, double value) {
        auto done = instance.setParam(index, value);
        EXPECT_TRUE(done.ok()) << done.error();
    }
    static SequenceState record(const EffectInstance& instance) {
        std::vector<uint8_t> bytes = instance.sequenceBytes();
        SequenceState state{};
        EXPECT_GE(bytes.size(), sizeof state);
        if (bytes.size() >= sizeof state) std::memcpy(&state, bytes.data(), sizeof state);
        return state;
    }
    // The live drops, read from the module's buffer (same process).
    static std::vector<Drop> drops(const EffectInstance& instance) {
        SequenceState state = record(instance);
        if (state.drops == nullptr) return {};
        return std::vector<Drop>(state.drops, state.drops + state.count);
    }
    // Renders frames first..last in order (ticks of 1, 30 per second).
    static void renderFrames(EffectInstance& instance, const Layer& input, Layer& output, int first, int last,
                             RenderOptions options = {}) {
        for (int frame = first; frame <= last; ++frame) {
            options.currentTime = frame;
            ASSERT_EQ(instance.render(input, output, options), PF_Err_NONE) << "frame " << frame << " "
                                                                              << instance.lastError();
        }
    }
    ModuleRegistry registry;
    std::shared_ptr<LoadedModule> module;
};

// Where the default view puts each drop, pixel by pixel: (x, -y, z) turned
// about x, y and z, scaled by "Scale" / 100 and by s = 0.1 min(W, H) pixels
// per world unit, about the frame's centre. Drops off the frame are left out.
std::vector<std::pair<int32_t, int32_t>> defaultDotPixels(const std::vector<Drop>& drops, int32_t w, int32_t h) {
    const float ax = (-25.0f - 90.0f) * 3.141592f / 180.0f;
    const float ay = -203.0f * 3.141592f / 180.0f;
    const float az = (8.0f + 180.0f) * 3.141592f / 180.0f;
    const float k = 104.0f / 100.0f;
    const float s = std::min(0.1f * static_cast<float>(w), 0.1f * static_cast<float>(h));
    std::vector<std::pair<int32_t, int32_t>> pixels;
    for (const Drop& d : drops) {
        float x = d.pos.x, y = -d.pos.y, z = d.pos.z;
        float t = y * std::cos(ax) - z * std::sin(ax);
        z = y * std::sin(ax) + z * std::cos(ax);
        y = t;
        t = x * std::cos(ay) - z * std::sin(ay);
        z = x * std::sin(ay) + z * std::cos(ay);
        x = t;
        t = x * std::cos(az) - y * std::sin(az);
        y = x * std::sin(az) + y * std::cos(az);
        x = t;
        x *= k;
        y *= k;
        const float fx = s * x + static_cast<float>(w / 2), fy = s * y + static_cast<float>(h / 2);
        if (fx > -1.0f && fx < static_cast<float>(w) && fy > -1.0f && fy < static_cast<float>(h))
            pixels.emplace_back(static_cast<int32_t>(fx), static_cast<int32_t>(fy));
    }
    return pixels;
}

TEST_F(LumbreyModule, FirstRenderEmitsFifteenUnbornDropsAndTheNextIsOneStepLater) {
    auto instance = make();
    Layer input = pattern(96, 54, false, 0, 3);
    Layer output = *Layer::create(96, 54, false);
    ASSERT_EQ(instance->render(input, output, {.currentTime = 0}), PF_Err_NONE);

    SequenceState state = record(*instance);
    EXPECT_EQ(state.stepIndex, 1);
    EXPECT_EQ(state.capacity, 800);
    std::vector<Drop> first = drops(*instance);
    ASSERT_EQ(first.size(), 15u);
    // The first emitted is born latest, 14 x 0.75 x 0.105 / 15 after time 0; the last at 0.
    EXPECT_NEAR(first[0].birthTime, 0.0735f, 1e-6f);
    EXPECT_EQ(first[14].birthTime, 0.0f);
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_NEAR(first[i].birthTime, static_cast<float>(14 - i) * 0.75f * 0.105f / 15.0f, 1e-6f) << "drop " << i;
        // Head strength r x age / 1.75 with age = 0 - birthTime: never positive.
        const float age = 0.0f - first[i].birthTime;
        EXPECT_LE(first[i].radius * age / 1.75f, 0.0f) << "drop " << i;
    }

    // The same frame again is the next step, 0.105 simulated s later.
    ASSERT_EQ(instance->render(input, output, {.currentTime = 5}), PF_Err_NONE);
    ASSERT_EQ(instance->render(input, output, {.currentTime = 5}), PF_Err_NONE);
    EXPECT_EQ(record(*instance).stepIndex, 3);
    std::vector<Drop> later = drops(*instance);
    ASSERT_EQ(later.size(), 45u);
    EXPECT_EQ(later[29].birthTime, 1.0f * 0.1f * 1.05f);    // last of the second step: its simTime
    EXPECT_EQ(later[44].birthTime, 2.0f * 0.1f * 1.05f);    // last of the third
    for (int i = 0; i < 15; ++i) {
        EXPECT_NEAR(later[15 + i].birthTime - later[i].birthTime, 0.105f, 1e-6f) << "drop " << i;
        EXPECT_NEAR(later[30 + i].birthTime - later[15 + i].birthTime, 0.105f, 1e-6f) << "drop " << i;
    }
    EXPECT_TRUE(instance->report().faults.empty());
}

TEST_F(LumbreyModule, SchemeDrawsRimsAndOneDotPerDropWithoutSurfaceOrTexture) {
    auto instance = make(1);
    Layer input = pattern(160, 90, false, 0, 5);
    Layer output = *Layer::create(160, 90, false, 12);
    output.fillPadding(0x5A);
    renderFrames(*instance, input, output, 0, 12);   // "Cut alpha" is on: a clear background

    EXPECT_TRUE(drawModeCalls.empty());
    EXPECT_TRUE(instance->checkoutLog().empty());
    const std::vector<std::pair<int32_t, int32_t>> expected = defaultDotPixels(drops(*instance), 160, 90);
    ASSERT_GT(expected.size(), 30u);   // most of the 195 drops are in view
    const std::set<std::pair<int32_t, int32_t>> dots(expected.begin(), expected.end());
    int32_t red = 0;
    for (int32_t y = 0; y < 90; ++y)
        for (int32_t x = 0; x < 160; ++x) {
            const Pixel p = output.pixel(x, y);
            if (dots.count({x, y}) != 0) {
                EXPECT_EQ(p, kGreen8) << "dot at " << x << "," << y;
            } else if (p == kRed8) {
                ++red;
            } else {
                EXPECT_EQ(p, kClear) << "at " << x << "," << y;
            }
        }
    EXPECT_GT(red, 50);   // two dotted circles of 100 dots, some under drops or doubled
    EXPECT_TRUE(output.paddingIs(0));   // the clear covers whole rows

    // Over the picture: the background is the input wherever nothing is
    // drawn, and the rows' padding stays the host's.
    set(*instance, kCutAlpha, 0);
    output.fillPadding(0x5A);
    ASSERT_EQ(instance->render(input, output, {.currentTime = 13}), PF_Err_NONE);
    const std::vector<std::pair<int32_t, int32_t>> moved = defaultDotPixels(drops(*instance), 160, 90);
    const std::set<std::pair<int32_t, int32_t>> movedDots(moved.begin(), moved.end());
    for (int32_t y = 0; y < 90; ++y)
        for (int32_t x = 0; x < 160; ++x) {
            const Pixel p = output.pixel(x, y);
            if (movedDots.count({x, y}) != 0) {
                EXPECT_EQ(p, kGreen8) << x << "," << y;
            } else if (!(p == kRed8)) {
                EXPECT_EQ(p, input.pixel(x, y)) << x << "," << y;
            }
        }
    EXPECT_TRUE(output.paddingIs(0x5A));
}

TEST_F(LumbreyModule, SixteenBitFramesHaveWordDotsNoOutlineAndMatchEightBits) {
    Layer input8 = pattern(96, 54, false, 0, 9);
    Layer input16 = input8.converted(true);

    // Scheme: dots at 16-bit full scale, no red rims, halved strides with padding.
    auto scheme = make(1);
    Layer output16 = *Layer::create(96, 54, true, 10);
    output16.fillPadding(0xA5);
    renderFrames(*scheme, input16, output16, 0, 12);
    const std::vector<std::pair<int32_t, int32_t>> expected = defaultDotPixels(drops(*scheme), 96, 54);
    const std::set<std::pair<int32_t, int32_t>> dots(expected.begin(), expected.end());
    ASSERT_FALSE(dots.empty());
    for (int32_t y = 0; y < 54; ++y)
        for (int32_t x = 0; x < 96; ++x)
            EXPECT_EQ(output16.pixel(x, y), dots.count({x, y}) != 0 ? kGreen16 : kClear) << x << "," << y;
    EXPECT_TRUE(output16.paddingIs(0));   // "Cut alpha" clears whole rows

    // "Rough" and "Phong" over the picture, the same renders at both depths;
    // draft quality, so that a rim pixel is either red or under the surface
    // (anti-aliased edges would blend it in at 8 bits only).
    for (int mode : {2, 3}) {
        auto eight = make(mode), sixteen = make(mode);
        set(*eight, kCutAlpha, 0);
        set(*sixteen, kCutAlpha, 0);
        Layer out8 = *Layer::create(96, 54, false, 4);
        Layer out16 = *Layer::create(96, 54, true, 6);
        renderFrames(*eight, input8, out8, 0, 40, {.quality = PF_Quality_LO});
        renderFrames(*sixteen, input16, out16, 0, 40, {.quality = PF_Quality_LO});
        int32_t differing = 0, covered = 0, farOff = 0, rims = 0;
        for (int32_t y = 0; y < 54; ++y)
            for (int32_t x = 0; x < 96; ++x) {
                const Pixel a = out8.pixel(x, y), b = out16.pixel(x, y);
                if (!(a == input8.pixel(x, y))) ++covered;
                if (a == kRed8) {   // "Rough" draws its rims at 8 bits only
                    ++rims;
                    continue;
                }
                const int da = std::abs(int{a.alpha} - int{to8(b.alpha)}), dr = std::abs(int{a.red} - int{to8(b.red)});
                const int dg = std::abs(int{a.green} - int{to8(b.green)}), db = std::abs(int{a.blue} - int{to8(b.blue)});
                const int d = std::max(std::max(da, dr), std::max(dg, db));
                if (d > 0) ++differing;
                if (d > 2) ++farOff;

            }
        EXPECT_GT(covered, 200) << "mode " << mode << ": the water is in view";
        EXPECT_EQ(farOff, 0) << "mode " << mode << ": " << differing << " pixels differ at all";
        EXPECT_EQ(rims > 0, mode == 2) << "mode " << mode;
    }
}

TEST_F(LumbreyModule, HalfResolutionKeepsTheDropsAndTheFraming) {
    auto full = make(1), half = make(1);
    Layer input = pattern(160, 90, false, 0, 1);
    Layer outFull = *Layer::create(160, 90, false), outHalf = *Layer::create(80, 45, false);
    // One after the other: the generator is shared by every instance in the module.
    renderFrames(*full, input, outFull, 0, 15);
    renderFrames(*half, input, outHalf, 0, 15, {.layerWidth = 160, .layerHeight = 90});
    // The emitter's offset is a share of the frame: the world is the same, bit for bit.
    std::vector<Drop> a = drops(*full), b = drops(*half);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(Drop)), 0);

    // Each dot lands at half its full-resolution pixel, within a pixel (the
    // centre of an odd-sized frame moves by half a pixel).
    for (const Drop& d : a) {
        auto f = defaultDotPixels({d}, 160, 90), h = defaultDotPixels({d}, 80, 45);
        if (f.empty() || h.empty()) continue;
        EXPECT_LE(std::abs(2 * h[0].first - f[0].first), 2);
        EXPECT_LE(std::abs(2 * h[0].second - f[0].second), 2);
        EXPECT_EQ(outHalf.pixel(h[0].first, h[0].second), kGreen8);
    }
}

TEST_F(LumbreyModule, ModesSetTheirDrawingModeAndRimsShowOnlyOutsidePhong) {
    struct Case {
        int mode;
        std::vector<int> drawModes;
        bool rims;
    };
    const Case cases[] = {{1, {}, true}, {2, {0}, true}, {3, {6}, false}, {4, {6}, true}};
    Layer input = pattern(96, 54, false, 0, 2);
    for (const Case& c : cases) {
        auto instance = make(c.mode);
        Layer output = *Layer::create(96, 54, false);
        drawModeCalls.clear();
        ASSERT_EQ(instance->render(input, output, {.currentTime = 0}), PF_Err_NONE) << "mode " << c.mode;
        EXPECT_EQ(drawModeCalls, c.drawModes) << "mode " << c.mode;
        int32_t red = 0;
        for (int32_t y = 0; y < 54; ++y)
            for (int32_t x = 0; x < 96; ++x) red += output.pixel(x, y) == kRed8 ? 1 : 0;
        EXPECT_EQ(red > 0, c.rims) << "mode " << c.mode << ": " << red << " red pixels";
        // The surface modes check the reflection texture out once, at the render's time.
        EXPECT_EQ(instance->checkoutLog().size(), c.mode == 1 ? 0u : 1u) << "mode " << c.mode;
        if (c.mode != 1 && !instance->checkoutLog().empty()) {
            EXPECT_EQ(instance->checkoutLog()[0].index, kReflectionTexture);
            EXPECT_EQ(instance->report().checkins, 1);
        }
        EXPECT_TRUE(instance->report().faults.empty()) << "mode " << c.mode;
    }
}

TEST_F(LumbreyModule, ProgressIsReportedOncePerDropWhileTheFieldIsSummed) {
    Layer input = pattern(96, 54, false, 0, 4);
    Layer output = *Layer::create(96, 54, false);
    for (int mode : {1, 3}) {
        auto instance = make(mode);
        std::vector<std::pair<int32_t, int32_t>> calls;
        renderFrames(*instance, input, output, 0, 2);
        instance->setProgressObserver([&](int32_t current, int32_t total) { calls.emplace_back(current, total); });
        ASSERT_EQ(instance->render(input, output, {.currentTime = 3}), PF_Err_NONE);
        if (mode == 1) {
            EXPECT_TRUE(calls.empty()) << "the Scheme view sums no field";
            continue;
        }
        ASSERT_EQ(calls.size(), 60u);   // the drops of four steps
        for (int32_t i = 0; i < 60; ++i) EXPECT_EQ(calls[static_cast<std::size_t>(i)], std::make_pair(i, 60));
    }
}

TEST_F(LumbreyModule, FailedTextureCheckoutStillChecksInAndRenders) {
    auto instance = make(3);
    FaultPlan faults;
    faults.failCheckout = true;
    instance->setFaults(faults);
    Layer input = pattern(96, 54, false, 0, 4);
    Layer output = *Layer::create(96, 54, false);
    renderFrames(*instance, input, output, 0, 20);
    EXPECT_EQ(instance->checkoutLog().size(), 21u);
    EXPECT_EQ(instance->report().checkouts, 0);   // every one failed
    EXPECT_EQ(instance->report().checkins, 21);
    EXPECT_TRUE(instance->report().faults.empty());
}

TEST_F(LumbreyModule, TwoInstancesRenderedAlternatelyKeepTheirOwnDrops) {
    auto a = make(1), b = make(1);
    set(*b, kIntensity, 4);
    Layer input = pattern(96, 54, false, 0, 6);
    Layer outA = *Layer::create(96, 54, false), outB = *Layer::create(96, 54, false);
    ASSERT_EQ(a->render(input, outA, {.currentTime = 0}), PF_Err_NONE);
    const std::vector<Drop> aFirst = drops(*a);
    for (int frame = 0; frame < 4; ++frame) {
        ASSERT_EQ(b->render(input, outB, {.currentTime = frame}), PF_Err_NONE);   // frame 0 resets b only
        ASSERT_EQ(a->render(input, outA, {.currentTime = frame + 1}), PF_Err_NONE);
    }
    const SequenceState ra = record(*a), rb = record(*b);
    EXPECT_NE(ra.drops, rb.drops);
    EXPECT_EQ(ra.stepIndex, 5);
    EXPECT_EQ(ra.count, 75);
    EXPECT_EQ(rb.stepIndex, 4);
    EXPECT_EQ(rb.count, 16);
    // a's first drops are still the ones it emitted, born at the same times.
    const std::vector<Drop> aNow = drops(*a);
    for (std::size_t i = 0; i < aFirst.size(); ++i) EXPECT_EQ(aNow[i].birthTime, aFirst[i].birthTime) << i;
}

TEST_F(LumbreyModule, FlattenRestartsTheSimulationAtTheNextRender) {
    auto fresh = make(1), flattened = make(1);
    Layer input = pattern(96, 54, false, 0, 7);
    Layer output = *Layer::create(96, 54, false);
    renderFrames(*flattened, input, output, 0, 6);
    ASSERT_EQ(flattened->sequenceFlatten(), PF_Err_NONE);
    ASSERT_EQ(flattened->sequenceResetup(), PF_Err_NONE);
    EXPECT_EQ(record(*flattened).drops, nullptr);

    // Frame 7, not 0: no reset, yet the simulation starts afresh (the first
    // buffer seeds the generator) and equals a fresh instance's frame 0.
    ASSERT_EQ(flattened->render(input, output, {.currentTime = 7}), PF_Err_NONE);
    ASSERT_EQ(fresh->render(input, output, {.currentTime = 0}), PF_Err_NONE);
    EXPECT_EQ(record(*flattened).stepIndex, 1);
    std::vector<Drop> a = drops(*flattened), b = drops(*fresh);
    ASSERT_EQ(a.size(), 15u);
    ASSERT_EQ(b.size(), 15u);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(Drop)), 0);
    EXPECT_TRUE(flattened->report().faults.empty());
}

TEST_F(LumbreyModule, LoweringTheDropLimitKeepsOrTrimsTheLiveDrops) {
    Layer input = pattern(96, 54, false, 0, 8);
    Layer output = *Layer::create(96, 54, false);
    struct Case {
        int newLimit;
        int32_t count, capacity;
        bool sameBuffer;
    };
    for (const Case& c : {Case{0, 500, 800, true}, Case{300, 300, 300, false}}) {
        auto instance = make(1);
        set(*instance, kIntensity, 20);
        renderFrames(*instance, input, output, 0, 24);   // 25 steps of 20 drops
        const SequenceState before = record(*instance);
        const std::vector<Drop> old = drops(*instance);
        ASSERT_EQ(before.count, 500);

        set(*instance, kMaximumDrops, c.newLimit);
        renderFrames(*instance, input, output, 25, 26);
        const SequenceState after = record(*instance);
        const std::vector<Drop> now = drops(*instance);
        EXPECT_EQ(after.count, c.count) << "limit " << c.newLimit;
        EXPECT_EQ(after.capacity, c.capacity) << "limit " << c.newLimit;
        EXPECT_EQ(after.drops == before.drops, c.sameBuffer) << "limit " << c.newLimit;
        int32_t moved = 0;
        for (int32_t i = 0; i < after.count; ++i) {
            EXPECT_EQ(now[i].birthTime, old[i].birthTime) << "limit " << c.newLimit << ", drop " << i;
            moved += std::memcmp(&now[i].pos, &old[i].pos, sizeof(Vec3f)) != 0 ? 1 : 0;
        }
        EXPECT_GT(moved, after.count / 2) << "limit " << c.newLimit << ": the drops go on moving";
    }
}

TEST_F(LumbreyModule, ZeroTimeScaleKeepsEveryStepAtTimeZero) {
    auto instance = make(1);
    set(*instance, kTimeScale, 0);
    Layer input = pattern(96, 54, false, 0, 1);
    Layer output = *Layer::create(96, 54, false);
    renderFrames(*instance, input, output, 0, 3);
    const std::vector<Drop> all = drops(*instance);
    ASSERT_EQ(all.size(), 60u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].birthTime, 0.0f) << i;
        EXPECT_EQ(all[i].launchTime, 0.0f) << i;
    }
}

}  // namespace
}  // namespace tessaly::host
