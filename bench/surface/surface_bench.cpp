// Field sum and marching cubes on a Lumbrey-like scene: drops piled on the
// vessel floor (radius 3.5, floor -3.6) plus a falling stream, charged as the
// render does (r = radius + simTime/1000, reach 6 sqrt(r), tail r/2, young
// drops faded in) over the box x, y in [-6, 6], z in [-5.5, 5.5].
//
//   build/bin/surface_bench   (figures and the exact command: docs/performance.md)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "common/surface/lattice_kernels.h"
#include "common/surface/marching_cubes.h"
#include "common/surface/mesh_arrays.h"
#include "platform/os.h"

namespace {

constexpr float kX0 = -6.0f, kY0 = -6.0f, kZ0 = -5.5f, kX1 = 6.0f, kY1 = 6.0f, kZ1 = 5.5f;

using Charge = DropCharge;

std::vector<Charge> makeScene(int drops) {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const float simTime = 1.0f;  // ten renders in: q is about 0.18, reach about 1.1
    // The pile rises with the number of drops it holds.
    const float pileHeight = 0.3f + 1.2f * static_cast<float>(drops) / 30000.0f;
    std::vector<Charge> out;
    out.reserve(static_cast<std::size_t>(drops));
    for (int d = 0; d < drops; ++d) {
        float radius = 0.0337f * (0.5f + u(rng));
        float r = radius + simTime / 1000.0f;
        float q = std::sqrt(r);
        Charge c{};
        c.sT = r / 2.0f;
        c.w = 6.0f * q;
        c.s = r;
        if (d % 7 != 0) {  // in the pile: a random point in the lower part of the vessel
            float a = 6.2831853f * u(rng), rho = 3.4f * std::sqrt(u(rng));
            c.head[0] = rho * std::cos(a);
            c.head[1] = rho * std::sin(a);
            c.head[2] = -3.6f + pileHeight * u(rng);
            c.tail[0] = c.head[0] + 0.02f * (u(rng) - 0.5f);
            c.tail[1] = c.head[1] + 0.02f * (u(rng) - 0.5f);
            c.tail[2] = c.head[2] + 0.05f;
        } else {  // the stream from the emitter, some still fading in
            c.head[0] = 0.4f * (u(rng) - 0.5f);
            c.head[1] = 0.4f * (u(rng) - 0.5f);
            c.head[2] = -3.0f + 9.0f * u(rng);
            c.tail[0] = c.head[0];
            c.tail[1] = c.head[1];
            c.tail[2] = c.head[2] + q;
            float age = 2.5f * u(rng);
            if (age < 1.75f) c.s = r * age / 1.75f;
        }
        out.push_back(c);
    }
    return out;
}

struct Scene {
    FieldLattice lattice{};
    std::vector<Charge> charges;
    int n;
    Scene(int cells, int drops) : charges(makeScene(drops)), n(cells) {
        if (!allocateLattice(lattice, n) || !buildLattice(lattice, n, kX0, kY0, kZ0, kX1, kY1, kZ1)) std::abort();
        lattice.cellsPerAxis = n;
    }
    ~Scene() { freeLattice(lattice); }
    // The whole list in one call (what a render does); dropByDrop: one call per drop.
    void fieldSum(bool dropByDrop = false) {
        clearLatticeField(lattice);
        if (dropByDrop) {
            for (const Charge& c : charges)
                addDropCharges(lattice, n, kX0, kY0, kZ0, kX1, kY1, kZ1, c.head, c.s, c.tail, c.sT, c.w);
        } else {
            addDropChargeList(lattice, n, kX0, kY0, kZ0, kX1, kY1, kZ1, charges.data(),
                              static_cast<int32_t>(charges.size()));
        }
    }
};

// Lattice points one field sum visits (each visit: two charges, four divisions).
double pointVisits(const Scene& scene) {
    const float lower[3] = {kX0, kY0, kZ0}, upper[3] = {kX1, kY1, kZ1};
    double visits = 0;
    for (const Charge& c : scene.charges) {
        double points = 1;
        for (int a = 0; a < 3; ++a) {
            float lo = std::min(c.head[a], c.tail[a]) - c.w, hi = std::max(c.head[a], c.tail[a]) + c.w;
            float n = static_cast<float>(scene.n);
            int from = std::max(static_cast<int>((lo - lower[a]) * n / (upper[a] - lower[a])), 0);
            int to = std::min(static_cast<int>((hi - lower[a]) * n / (upper[a] - lower[a])), a < 2 ? scene.n + 1 : scene.n);
            points *= std::max(to - from, 0);
        }
        visits += points;
    }
    return visits;
}

void BM_FieldSum(benchmark::State& state) {
    Scene scene(static_cast<int>(state.range(1)), static_cast<int>(state.range(0)));
    for (auto _ : state) {
        scene.fieldSum();
        benchmark::DoNotOptimize(scene.lattice.points);
    }
    state.counters["visits"] = pointVisits(scene);
    state.counters["ns/visit"] = benchmark::Counter(pointVisits(scene) * static_cast<double>(state.iterations()) * 1e-9,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Polygonise(benchmark::State& state) {
    Scene scene(static_cast<int>(state.range(1)), static_cast<int>(state.range(0)));
    scene.fieldSum();
    for (auto _ : state) {
        bool ok = false;
        TriangleNode* list = polygonise(scene.lattice, 1.0f, ok);
        if (!ok) state.SkipWithError("out of memory");
        freeTriangleList(list);
    }
    state.counters["triangles"] = scene.lattice.triangleCount;
}

// The same sum one addDropCharges call per drop, and the list sum with other
// blocks (rows along i and j), to choose the block.
void BM_FieldSumByDrop(benchmark::State& state) {
    Scene scene(static_cast<int>(state.range(1)), static_cast<int>(state.range(0)));
    for (auto _ : state) {
        scene.fieldSum(true);
        benchmark::DoNotOptimize(scene.lattice.points);
    }
}

void BM_FieldSumBlock(benchmark::State& state) {
    Scene scene(static_cast<int>(state.range(1)), static_cast<int>(state.range(0)));
    setChargeBlock(static_cast<int32_t>(state.range(2)), static_cast<int32_t>(state.range(3)));
    for (auto _ : state) {
        scene.fieldSum();
        benchmark::DoNotOptimize(scene.lattice.points);
    }
    setChargeBlock(0, 0);
}

// Clearing the field after a sum (the sum itself untimed).
void BM_Clear(benchmark::State& state) {
    Scene scene(static_cast<int>(state.range(1)), static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        scene.fieldSum();
        if (getenv("FULL")) editLatticeField(scene.lattice);
        state.ResumeTiming();
        clearLatticeField(scene.lattice);
    }
}

// The same sum with each instruction set (0 plain, 1 four lanes, 2 eight lanes,
// 3 eight lanes with AVX-512 masks).
void BM_FieldSumKernel(benchmark::State& state) {
    const ChargeKernel kernels[] = {ChargeKernel::scalar, ChargeKernel::sse, ChargeKernel::avx2, ChargeKernel::avx512};
    if (!selectChargeKernel(kernels[state.range(0)])) {
        state.SkipWithError("not on this processor");
        return;
    }
    Scene scene(static_cast<int>(state.range(1)), 800);
    for (auto _ : state) {
        scene.fieldSum();
        benchmark::DoNotOptimize(scene.lattice.points);
    }
    selectChargeKernel(ChargeKernel::best);
}

// What one render spends on the surface before the rasteriser: clear, charge,
// polygonise, release.
void BM_Frame(benchmark::State& state) {
    Scene scene(static_cast<int>(state.range(1)), static_cast<int>(state.range(0)));
    for (auto _ : state) {
        scene.fieldSum();
        bool ok = false;
        TriangleNode* list = polygonise(scene.lattice, 1.0f, ok);
        if (!ok) state.SkipWithError("out of memory");
        freeTriangleList(list);
    }
    state.counters["triangles"] = scene.lattice.triangleCount;
}

// A whole surface at the largest mesh size: field, triangles and the mesh
// arrays, with the OS memory held at the peak (lattice + nodes + arrays).
void BM_LargestSurface(benchmark::State& state) {
    Scene scene(static_cast<int>(state.range(0)), 800);
    double peak = 0;
    for (auto _ : state) {
        scene.fieldSum();
        bool ok = false;
        TriangleNode* list = polygonise(scene.lattice, 1.0f, ok);
        int32_t vertexCount = 0, faceCount = 0;
        SceneVertex* vertices = nullptr;
        SceneFace* faces = nullptr;
        if (!ok || !trianglesToMesh(vertexCount, faceCount, vertices, faces, list, scene.lattice.triangleCount))
            state.SkipWithError("out of memory");
        peak = static_cast<double>(tessaly::os::liveMemoryBytes());
        tessaly::os::releaseMemory(vertices);
        tessaly::os::releaseMemory(faces);
        freeTriangleList(list);
    }
    state.counters["triangles"] = scene.lattice.triangleCount;
    state.counters["peakMB"] = peak / 1e6;
}

// Building the lattice once for a mesh size, and the bytes it holds.
void BM_BuildLattice(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        FieldLattice lattice{};
        std::size_t before = tessaly::os::liveMemoryBytes();
        if (!allocateLattice(lattice, n) || !buildLattice(lattice, n, kX0, kY0, kZ0, kX1, kY1, kZ1))
            state.SkipWithError("lattice not allocated");
        bytes = tessaly::os::liveMemoryBytes() - before;
        freeLattice(lattice);
    }
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

}  // namespace

BENCHMARK(BM_FieldSum)
    ->ArgsProduct({{800, 3500, 30000}, {50, 90, 200}})
    ->ArgNames({"drops", "N"})
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
BENCHMARK(BM_FieldSumByDrop)
    ->ArgsProduct({{800, 30000}, {50, 90}})
    ->ArgNames({"drops", "N"})
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
BENCHMARK(BM_FieldSumBlock)
    ->ArgsProduct({{800, 30000}, {50, 90}, {4, 8, 16, 1000}, {16, 1000}})
    ->ArgNames({"drops", "N", "bi", "bj"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clear)->ArgsProduct({{800}, {50, 90}})->ArgNames({"drops", "N"})->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
BENCHMARK(BM_FieldSumKernel)
    ->ArgsProduct({{0, 1, 2, 3}, {50, 90}})
    ->ArgNames({"kernel", "N"})
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
BENCHMARK(BM_Polygonise)
    ->ArgsProduct({{800, 3500, 30000}, {50, 90, 200}})
    ->ArgNames({"drops", "N"})
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
BENCHMARK(BM_Frame)->ArgsProduct({{800}, {50, 90}})->ArgNames({"drops", "N"})->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
BENCHMARK(BM_LargestSurface)->Arg(200)->Arg(500)->ArgName("N")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BuildLattice)->Arg(50)->Arg(90)->Arg(200)->Arg(500)->ArgName("N")->Unit(benchmark::kMillisecond)->Iterations(1);
