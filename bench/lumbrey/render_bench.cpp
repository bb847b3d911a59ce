// Lumbrey's render at 1920 x 1080, 8 bits, in the steady state (after 300
// steps of the default settings): the whole render through the host library
// in each drawing mode and quality, and each stage of it on the same scene.
//
// The whole render runs the effect's code linked into this program, driven
// by the host library through an entry point of its own, as the module's
// `main` would be. The stages call the operations the driver calls.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <algorithm>
#include <memory>
#include <vector>

#include "app/host/host.h"
#include "common/host/dispatch.h"
#include "common/host/params.h"
#include "common/render/transfer.h"
#include "common/surface/marching_cubes.h"
#include "effects/lumbrey/lumbrey.h"
#include "effects/lumbrey/water.h"
#include "platform/os.h"
#include "vitrane/vitrane.h"

namespace {

using namespace tessaly;
using namespace tessaly::lumbrey;

constexpr int32_t kWidth = 1920, kHeight = 1080;
constexpr int kWarmUpSteps = 300;

// A picture with detail everywhere, so refraction has something to bend.
host::Layer picture() {
    host::Layer layer = *host::Layer::create(kWidth, kHeight, false);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
            layer.setPixel(x, y, {255, static_cast<uint16_t>((x * 7) & 255), static_cast<uint16_t>((y * 5) & 255),
                                  static_cast<uint16_t>(((x ^ y) * 3) & 255)});
    return layer;
}

// --- The whole render ---------------------------------------------------------

PF_Err lumbreyInProcess(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                        PF_LayerDef* output, void* extra) {
    return host::dispatchCommand(kEffect, cmd, in_data, out_data, params, output, extra);
}

// An instance with the default parameters, stepped 300 times at the
// benchmark's size in the Scheme view (which steps without drawing water).
// Drops grow with simulated time, and with them the field's cost, so each
// benchmark warms its own instance and renders a fixed, small number of
// frames from there.
struct WarmInstance {
    std::shared_ptr<host::LoadedModule> module;
    std::unique_ptr<host::EffectInstance> instance;
    host::Layer input = picture();
    host::Layer output = *host::Layer::create(kWidth, kHeight, false);
    int32_t frame = 0;

    WarmInstance() {
        host::ModuleInfo info;
        info.path = "lumbrey (in process)";
        info.version = host::kEffectVersion;
        info.outFlags = static_cast<int32_t>(host::kEffectOutFlags);
        module = *host::LoadedModule::fromEntry(info, &lumbreyInProcess);
        instance = std::move(*host::EffectInstance::create(module));
        static_cast<void>(instance->setParam(kRenderingMode, 1));
        for (; frame < kWarmUpSteps; ++frame) instance->render(input, output, {.currentTime = frame});
    }
};

void wholeRender(benchmark::State& state) {
    WarmInstance warm;
    static_cast<void>(warm.instance->setParam(kRenderingMode, static_cast<double>(state.range(0))));
    const auto quality = static_cast<int32_t>(state.range(1));
    for (auto _ : state) {
        const PF_Err err = warm.instance->render(warm.input, warm.output, {.currentTime = warm.frame++, .quality = quality});
        if (err != PF_Err_NONE) state.SkipWithError("render failed");
    }
}

// --- Stages on one steady-state scene -----------------------------------------

// The scene a default render at this size works on after 300 steps: the
// settings, the drops, the lattice, the layers and buffers.
struct SteadyScene {
    std::array<PF_ParamDef, kParamCount> values{};
    std::array<PF_ParamDef*, kParamCount> params{};
    FrameValues frame{};
    DropSystem drops{};
    float simTime = 0.0f;   // of the last warm-up step: the field's time
    FieldLattice lattice{};
    host::Layer input = picture();
    host::Layer output = *host::Layer::create(kWidth, kHeight, false);
    render::PixelBuffer bufferA, bufferB;
    SceneLight light{};
    SceneMaterial material{};
    MapImage maps[4]{};
    GlassSettings glass{};
    render::PixelBuffer texture;

    SteadyScene() {
        const auto rows = parameterRows();
        for (std::size_t i = 1; i < values.size(); ++i) values[i] = host::makeParamDef(rows[i - 1]);
        values[0].param_type = PF_Param_LAYER;
        for (std::size_t i = 0; i < values.size(); ++i) params[i] = &values[i];
        frame = readFrameValues(params.data(), kWidth, kHeight, kWidth);
        fillWaterSettings(params.data(), frame.view);
        fillSceneLight(params.data(), light);
        resetDrops(drops);
        resizeDrops(drops, dropSettings.maxDrops);
        for (int f = 0; f < kWarmUpSteps; ++f) step();
        simTime = dropSettings.simTime;
        allocateLattice(lattice, frame.meshSize);
        buildLattice(lattice, frame.meshSize, kBoxLow[0], kBoxLow[1], kBoxLow[2], kBoxHigh[0], kBoxHigh[1],
                     kBoxHigh[2]);
        __SetDeep(0);
        render::layerToBuffer(bufferA, input.row(0), kWidth, kHeight, input.rowbytes());
        render::layerToBuffer(bufferB, input.row(0), kWidth, kHeight, input.rowbytes());
        render::textureToBuffer(texture, input.row(0), kWidth, kHeight, input.rowbytes());
        render::ReflectionTexture reflection;   // present, the input as its texture
        reflection.present = true;
        reflection.buffer = texture;
        reflection.width = kWidth;
        reflection.height = kHeight;
        fillSceneMaterial(params.data(), reflection, false, frame.rho, material, maps, glass);
        charge();
    }
    ~SteadyScene() {
        render::releaseBuffer(bufferA);
        render::releaseBuffer(bufferB);
        render::releaseBuffer(texture);
        freeLattice(lattice);
        releaseDrops(drops);
    }
    void step() {
        dropSettings.simTime = static_cast<float>(drops.stepIndex) * 0.1f * dropSettings.timeScale;
        ++drops.stepIndex;
        stepDrops(drops);
    }
    void charge() {
        clearLatticeField(lattice);
        chargeDrops(lattice, frame.meshSize, drops.drops, drops.count, simTime, nullptr, nullptr);
    }
    static SteadyScene& get() {
        static SteadyScene scene;
        return scene;
    }
};

// Step 301 again and again: the drops are put back after each step (a
// 51 KB copy, outside the timing) so that the scene stays the same.
void stageStep(benchmark::State& state) {
    SteadyScene& scene = SteadyScene::get();
    const DropSystem kept = scene.drops;
    std::vector<Drop> copy(scene.drops.drops, scene.drops.drops + scene.drops.count);
    for (auto _ : state) {
        scene.step();
        state.PauseTiming();
        std::copy(copy.begin(), copy.end(), scene.drops.drops);
        scene.drops = kept;
        state.ResumeTiming();
    }
    state.counters["drops"] = scene.drops.count;
}

void stageField(benchmark::State& state) {
    SteadyScene& scene = SteadyScene::get();
    for (auto _ : state) scene.charge();
}

void stageMarchingCubes(benchmark::State& state) {
    SteadyScene& scene = SteadyScene::get();
    for (auto _ : state) {
        bool ok = true;
        TriangleNode* list = polygonise(scene.lattice, kIsoLevel, ok);
        freeTriangleList(list);
    }
    state.counters["triangles"] = scene.lattice.triangleCount;
}

// Clamp, mesh arrays, view turns and scale; polygonise once outside the loop
// (the clamp is idempotent, so every pass does the same work).
void stageMeshAndView(benchmark::State& state) {
    SteadyScene& scene = SteadyScene::get();
    bool ok = true;
    TriangleNode* list = polygonise(scene.lattice, kIsoLevel, ok);
    const VesselShape vessel = vesselShape(volumeCylinder);
    for (auto _ : state) {
        for (TriangleNode* node = list; node != nullptr; node = node->next)
            for (int m = 0; m < 3; ++m) clampToVolume(vessel, node->pos[m], node->normal[m]);
        render::MeshArrays mesh;
        trianglesToMesh(mesh.vertexCount, mesh.faceCount, mesh.vertices, mesh.faces, list,
                        scene.lattice.triangleCount);
        turnIntoView(mesh, scene.frame.view);
        render::releaseMesh(mesh);
    }
    freeTriangleList(list);
}

// __RasterScene alone: drawing mode (0 Rough, 6 Phong) and quality.
void stageRasteriser(benchmark::State& state) {
    SteadyScene& scene = SteadyScene::get();
    render::MeshArrays mesh;
    if (!extractSurface(scene.lattice, volumeCylinder, mesh)) state.SkipWithError("no memory");
    turnIntoView(mesh, scene.frame.view);
    __SetDeep(0);
    __SetDrawMode(static_cast<uint8_t>(state.range(0)));
    __SetQuality(static_cast<uint8_t>(state.range(1)));
    __SetUseMultyRefract(0);
    __SetDubleSide(0);
    for (auto _ : state) {
        const int32_t drawn = __RasterScene(scene.bufferA.pixels, scene.bufferB.pixels, kWidth, kHeight, 4 * kWidth,
                                            mesh.vertexCount, mesh.faceCount, mesh.faces, mesh.vertices, kWidth / 2,
                                            kHeight / 2, 1, &scene.material, scene.maps, 1, &scene.light, &scene.glass);
        benchmark::DoNotOptimize(drawn);
    }
    state.counters["faces"] = mesh.faceCount;
    render::releaseMesh(mesh);
}

// The pixel traffic of one default render ("Cut alpha" on), as the driver
// does it: A obtained zero-filled (the cleared background), B converted from
// the input, the texture buffer converted from the reflection layer, A back
// into the output; buffers obtained and released each time (as in a render,
// the allocator keeps the released blocks for the next one).
void stagePixelTransfer(benchmark::State& state) {
    SteadyScene& scene = SteadyScene::get();
    __SetDeep(0);
    const int32_t stride = scene.output.rowbytes();
    const std::size_t frameBytes = static_cast<std::size_t>(kHeight) * static_cast<std::size_t>(stride);
    for (auto _ : state) {
        render::PixelBuffer a{os::allocateMemory(frameBytes), frameBytes}, b, t;
        render::layerToBuffer(b, scene.input.row(0), kWidth, kHeight, scene.input.rowbytes());
        render::textureToBuffer(t, scene.input.row(0), kWidth, kHeight, scene.input.rowbytes());
        void* out = scene.output.row(0);
        render::bufferToLayer(out, a, kWidth, kHeight, stride);
        render::releaseBuffer(a);
        render::releaseBuffer(b);
        render::releaseBuffer(t);
    }
}

}  // namespace

// Modes: 1 Scheme, 2 Rough, 3 Phong, 4 the unnamed; quality 0 draft, 1 high.
BENCHMARK(wholeRender)->Name("render")->ArgNames({"mode", "quality"})
    ->ArgsProduct({{1, 2, 3, 4}, {0, 1}})->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(stageStep)->Name("stage/step")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(stageField)->Name("stage/field")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(stageMarchingCubes)->Name("stage/marchingCubes")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(stageMeshAndView)->Name("stage/meshAndView")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(stageRasteriser)->Name("stage/rasteriser")->ArgNames({"drawMode", "quality"})
    ->ArgsProduct({{0, 6}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(stagePixelTransfer)->Name("stage/pixelTransfer")->Unit(benchmark::kMillisecond)->UseRealTime();
