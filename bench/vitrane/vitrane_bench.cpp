// A 1920 x 1080 frame of water (about 100 000 triangles over about a third
// of the frame) drawn in every mode at both qualities, single thread.
//
//   build/bin/vitrane_bench [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>

#include <vector>

#include "vitrane/tools/water_scene.h"
#include "vitrane/vitrane.h"

namespace {

// The frame is 1920 by 1080 pixels; the draw call reads rows of 4 * kW bytes, so every pixel takes
// four bytes.
constexpr int kW = 1920, kH = 1080;

// The scene is built once and shared by every run. Members are built in declaration order, so
// `texture` already exists when `records` is handed its data pointer; moving `records` above
// `texture` would hand it an empty buffer.
struct Frame {
    vitrane::scene::Mesh water = vitrane::scene::blobs(150.0f, 122, 0.45f);
    std::vector<uint8_t> picture = vitrane::scene::photo(kW, kH);
    std::vector<uint8_t> texture = vitrane::scene::toTexture(picture);
    vitrane::scene::Records records = vitrane::scene::lumbreyRecords(texture.data(), kW, kH, false);
};
const Frame& frame() {
    // A function-local static is built on the first call, before the first timing loop starts, so
    // building the scene is never timed.
    static const Frame f;
    return f;
}

void drawWater(benchmark::State& state) {
    const Frame& f = frame();
    const auto mode = static_cast<uint8_t>(state.range(0));
    const auto quality = static_cast<uint8_t>(state.range(1));
    const auto multi = static_cast<uint8_t>(state.range(2));
    std::vector<uint8_t> out = f.picture;
    __SetDrawMode(mode);
    __SetDeep(0);
    __SetQuality(quality);
    __SetUseMultyRefract(multi);
    __SetDubleSide(0);
    int32_t result = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The output is reset to the photo outside the timing, so each draw starts from the same
        // untouched picture.
        out = f.picture;
        state.ResumeTiming();
        result = __RasterScene(out.data(), f.picture.data(), kW, kH, 4 * kW,
                               static_cast<int32_t>(f.water.vertices.size()), static_cast<int32_t>(f.water.faces.size()),
                               f.water.faces.data(), f.water.vertices.data(), kW / 2, kH / 2, 1, &f.records.material,
                               f.records.maps, 1, &f.records.light, &f.records.glass);
        benchmark::DoNotOptimize(out.data());
    }
    // Only the status of the last draw is checked, after the loop.
    if (result != VITRANE_OK) state.SkipWithError("__RasterScene failed");
    size_t covered = 0;
    // A pixel counts as changed when its first or second byte differs from the photo. The share
    // divides by all 1920 * 1080 = 2 073 600 pixels.
    for (size_t i = 0; i < out.size(); i += 4) covered += out[i] != f.picture[i] || out[i + 1] != f.picture[i + 1];
    state.counters["triangles"] = static_cast<double>(f.water.faces.size());
    state.counters["changed_share"] = static_cast<double>(covered) / (kW * kH);
}

// Arguments: mode, quality, multiple refraction.
BENCHMARK(drawWater)
    ->ArgNames({"mode", "quality", "multi"})
    ->Args({6, 0, 0})->Args({6, 1, 0})->Args({6, 0, 1})->Args({6, 1, 1})
    ->Args({0, 0, 0})->Args({0, 1, 0})->Args({1, 0, 0})->Args({1, 1, 0})->Args({2, 0, 0})->Args({2, 1, 0})
    ->Args({3, 0, 0})->Args({3, 1, 0})->Args({8, 0, 0})->Args({8, 1, 0})->Args({9, 0, 0})->Args({9, 1, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
