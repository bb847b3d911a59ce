#include "common/surface/lattice.h"
#include "common/surface/lattice_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "platform/os.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

// Bytes of `count` records of `size` bytes; false when the product overflows.
bool arrayBytes(int64_t count, std::size_t size, std::size_t& bytes) {
    if (count <= 0) return false;
    return !__builtin_mul_overflow(static_cast<std::size_t>(count), size, &bytes);
}

// trunc((bound - lower) * N / extent) as an index, clamped to [-1, N+2] before
// the conversion (a float outside int range or NaN must not be converted).
// Every caller clamps the result to [0, N+1], so the pre-clamp changes nothing.
int32_t boundIndex(float bound, float lower, float extent, int32_t cellsPerAxis) {
    float t = (bound - lower) * static_cast<float>(cellsPerAxis) / extent;
    float hi = static_cast<float>(cellsPerAxis + 2);
    if (!(t > -1.0f)) return -1;  // also NaN
    if (t > hi) return cellsPerAxis + 2;
    return static_cast<int32_t>(t);
}

// One drop's two charges and the index box they reach.
struct ChargeBox {
    LatticePoint* points;
    int64_t pointCount;
    int64_t side;          // N + 1
    int32_t from[3], to[3];  // index ranges, upper bounds exclusive
    const float* head;
    float s;
    const float* tail;
    float sT;

    // The run of points (i, j, from..to) along k: its start and length. A run
    // stops at the end of the array (only reached when the caller's N is not
    // the lattice's).
    int32_t run(int32_t i, int32_t j, LatticePoint*& start) const {
        int64_t base = (i * side + j) * side;
        int64_t end = std::min<int64_t>(base + to[2], pointCount);
        int64_t first = base + from[2];
        start = points + first;
        return first < end ? static_cast<int32_t>(end - first) : 0;
    }
};

// Both charges added to one point. The float operations and their order are
// part of the result: d^2 is dx*dx + dy*dy + dz*dz, value += s/d^2, normal +=
// (X - C) * (s/(d^2*d^2)), the head's charge before the tail's.
inline void chargePoint(LatticePoint& p, const float head[3], float s, const float tail[3], float sT) {
    float dx = p.pos[0] - head[0];
    float dy = p.pos[1] - head[1];
    float dz = p.pos[2] - head[2];
    float d2 = dx * dx + dy * dy + dz * dz;
    if (d2 == 0.0f) d2 = 0.0001f;
    p.value += s / d2;
    float f = s / (d2 * d2);
    p.normal[0] += dx * f;
    p.normal[1] += dy * f;
    p.normal[2] += dz * f;

    dx = p.pos[0] - tail[0];
    dy = p.pos[1] - tail[1];
    dz = p.pos[2] - tail[2];
    d2 = dx * dx + dy * dy + dz * dz;
    if (d2 == 0.0f) d2 = 0.0001f;
    p.value += sT / d2;
    f = sT / (d2 * d2);
    p.normal[0] += dx * f;
    p.normal[1] += dy * f;
    p.normal[2] += dz * f;
}

#if defined(__SSE2__)
// The same on four points at once: the divisions dominate and four lanes
// divide at the cost of one. Each lane does exactly the scalar operations.
struct Lanes {
    __m128 x, y, z;
};

__attribute__((always_inline)) inline void chargeLanes(const Lanes& d0, __m128& value, __m128 normal[3], __m128 s) {
    const __m128 zero = _mm_setzero_ps(), tiny = _mm_set1_ps(0.0001f);
    __m128 d2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(d0.x, d0.x), _mm_mul_ps(d0.y, d0.y)), _mm_mul_ps(d0.z, d0.z));
    __m128 isZero = _mm_cmpeq_ps(d2, zero);
    d2 = _mm_or_ps(_mm_andnot_ps(isZero, d2), _mm_and_ps(isZero, tiny));
    value = _mm_add_ps(value, _mm_div_ps(s, d2));
    __m128 f = _mm_div_ps(s, _mm_mul_ps(d2, d2));
    normal[0] = _mm_add_ps(normal[0], _mm_mul_ps(d0.x, f));
    normal[1] = _mm_add_ps(normal[1], _mm_mul_ps(d0.y, f));
    normal[2] = _mm_add_ps(normal[2], _mm_mul_ps(d0.z, f));
}

// Four points to lanes and back. (x, y, z, value) and (value, normal) are
// each 16 contiguous bytes of a point, so two 4x4 transposes do it. Lanes
// from `live` on repeat the last point and are not stored: a run's tail is
// one partial group rather than several single points.
__attribute__((always_inline)) inline void chargeFour(LatticePoint* run, int live, const __m128 head[3], __m128 s, const __m128 tail[3],
                       __m128 sT) {
    LatticePoint* p[4];
    for (int q = 0; q < 4; ++q) p[q] = run + (q < live ? q : live - 1);
    __m128 a0 = _mm_loadu_ps(p[0]->pos), a1 = _mm_loadu_ps(p[1]->pos);
    __m128 a2 = _mm_loadu_ps(p[2]->pos), a3 = _mm_loadu_ps(p[3]->pos);
    __m128 t0 = _mm_unpacklo_ps(a0, a1), t1 = _mm_unpacklo_ps(a2, a3);
    __m128 t2 = _mm_unpackhi_ps(a0, a1), t3 = _mm_unpackhi_ps(a2, a3);
    const __m128 x = _mm_movelh_ps(t0, t1), y = _mm_movehl_ps(t1, t0), z = _mm_movelh_ps(t2, t3);
    __m128 value = _mm_loadu_ps(&p[0]->value), n1 = _mm_loadu_ps(&p[1]->value);
    __m128 n2 = _mm_loadu_ps(&p[2]->value), n3 = _mm_loadu_ps(&p[3]->value);
    _MM_TRANSPOSE4_PS(value, n1, n2, n3);
    __m128 normal[3] = {n1, n2, n3};

    chargeLanes({_mm_sub_ps(x, head[0]), _mm_sub_ps(y, head[1]), _mm_sub_ps(z, head[2])}, value, normal, s);
    chargeLanes({_mm_sub_ps(x, tail[0]), _mm_sub_ps(y, tail[1]), _mm_sub_ps(z, tail[2])}, value, normal, sT);

    _MM_TRANSPOSE4_PS(value, normal[0], normal[1], normal[2]);
    const __m128 out[4] = {value, normal[0], normal[1], normal[2]};
    for (int q = 0; q < live; ++q) _mm_storeu_ps(&p[q]->value, out[q]);
}

void chargeBoxSse(const ChargeBox& box) {
    const __m128 h[3] = {_mm_set1_ps(box.head[0]), _mm_set1_ps(box.head[1]), _mm_set1_ps(box.head[2])};
    const __m128 t[3] = {_mm_set1_ps(box.tail[0]), _mm_set1_ps(box.tail[1]), _mm_set1_ps(box.tail[2])};
    const __m128 vs = _mm_set1_ps(box.s), vsT = _mm_set1_ps(box.sT);
    for (int32_t i = box.from[0]; i < box.to[0]; ++i)
        for (int32_t j = box.from[1]; j < box.to[1]; ++j) {
            LatticePoint* run;
            int32_t count = box.run(i, j, run);
            for (int32_t n = 0; n < count; n += 4) chargeFour(run + n, std::min(count - n, 4), h, vs, t, vsT);
        }
}

// Eight points at once where the processor has AVX2: each 128-bit half of
// a register does what the four-lane version does, points 0-3 in the low
// half and 4-7 in the high half.
__attribute__((target("avx2"))) inline void transpose4(__m256& r0, __m256& r1, __m256& r2, __m256& r3) {
    __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpacklo_ps(r2, r3);
    __m256 t2 = _mm256_unpackhi_ps(r0, r1), t3 = _mm256_unpackhi_ps(r2, r3);
    r0 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
    r1 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
    r2 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
    r3 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

__attribute__((target("avx2"))) inline void chargeLanes8(__m256 dx, __m256 dy, __m256 dz, __m256& value,
                                                          __m256 normal[3], __m256 s) {
    const __m256 zero = _mm256_setzero_ps(), tiny = _mm256_set1_ps(0.0001f);
    __m256 d2 = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)), _mm256_mul_ps(dz, dz));
    __m256 isZero = _mm256_cmp_ps(d2, zero, _CMP_EQ_OQ);
    d2 = _mm256_blendv_ps(d2, tiny, isZero);
    value = _mm256_add_ps(value, _mm256_div_ps(s, d2));
    __m256 f = _mm256_div_ps(s, _mm256_mul_ps(d2, d2));
    normal[0] = _mm256_add_ps(normal[0], _mm256_mul_ps(dx, f));
    normal[1] = _mm256_add_ps(normal[1], _mm256_mul_ps(dy, f));
    normal[2] = _mm256_add_ps(normal[2], _mm256_mul_ps(dz, f));
}

// Four floats from `low` in the low half, four from `high` in the high half.
__attribute__((target("avx2"))) inline __m256 pair(const float* low, const float* high) {
    return _mm256_set_m128(_mm_loadu_ps(high), _mm_loadu_ps(low));
}

__attribute__((target("avx2"))) void chargeBoxAvx2(const ChargeBox& box) {
    const __m256 hx = _mm256_set1_ps(box.head[0]), hy = _mm256_set1_ps(box.head[1]), hz = _mm256_set1_ps(box.head[2]);
    const __m256 tx = _mm256_set1_ps(box.tail[0]), ty = _mm256_set1_ps(box.tail[1]), tz = _mm256_set1_ps(box.tail[2]);
    const __m256 vs = _mm256_set1_ps(box.s), vsT = _mm256_set1_ps(box.sT);
    const __m128 h4[3] = {_mm256_castps256_ps128(hx), _mm256_castps256_ps128(hy), _mm256_castps256_ps128(hz)};
    const __m128 t4[3] = {_mm256_castps256_ps128(tx), _mm256_castps256_ps128(ty), _mm256_castps256_ps128(tz)};
    for (int32_t i = box.from[0]; i < box.to[0]; ++i)
        for (int32_t j = box.from[1]; j < box.to[1]; ++j) {
            LatticePoint* run;
            const int32_t count = box.run(i, j, run);
            int32_t n = 0;
            for (; count - n > 4; n += 8) {
                const int live = std::min(count - n, 8);
                LatticePoint* p[8];
                for (int q = 0; q < 8; ++q) p[q] = run + n + (q < live ? q : live - 1);
                __m256 x = pair(p[0]->pos, p[4]->pos), y = pair(p[1]->pos, p[5]->pos);
                __m256 z = pair(p[2]->pos, p[6]->pos), unused = pair(p[3]->pos, p[7]->pos);
                transpose4(x, y, z, unused);
                __m256 value = pair(&p[0]->value, &p[4]->value), n1 = pair(&p[1]->value, &p[5]->value);
                __m256 n2 = pair(&p[2]->value, &p[6]->value), n3 = pair(&p[3]->value, &p[7]->value);
                transpose4(value, n1, n2, n3);
                __m256 normal[3] = {n1, n2, n3};

                chargeLanes8(_mm256_sub_ps(x, hx), _mm256_sub_ps(y, hy), _mm256_sub_ps(z, hz), value, normal, vs);
                chargeLanes8(_mm256_sub_ps(x, tx), _mm256_sub_ps(y, ty), _mm256_sub_ps(z, tz), value, normal, vsT);

                transpose4(value, normal[0], normal[1], normal[2]);
                const __m256 out[4] = {value, normal[0], normal[1], normal[2]};
                for (int q = 0; q < 4; ++q) _mm_storeu_ps(&p[q]->value, _mm256_castps256_ps128(out[q]));
                for (int q = 4; q < live; ++q) _mm_storeu_ps(&p[q]->value, _mm256_extractf128_ps(out[q - 4], 1));
            }
            // A tail of up to four points goes through four lanes.
            if (n < count) chargeFour(run + n, count - n, h4, _mm256_castps256_ps128(vs), t4,
                                      _mm256_castps256_ps128(vsT));
        }
}
#endif

void chargeBoxScalar(const ChargeBox& box) {
    for (int32_t i = box.from[0]; i < box.to[0]; ++i)
        for (int32_t j = box.from[1]; j < box.to[1]; ++j) {
            LatticePoint* run;
            int32_t count = box.run(i, j, run);
            for (int32_t n = 0; n < count; ++n) chargePoint(run[n], box.head, box.s, box.tail, box.sT);
        }
}

using ChargeBoxKernel = void (*)(const ChargeBox&);

ChargeBoxKernel bestChargeKernel() {
#if defined(__SSE2__)
    __builtin_cpu_init();  // this may run among the static constructors
    if (__builtin_cpu_supports("avx2")) return chargeBoxAvx2;
    return chargeBoxSse;
#else
    return chargeBoxScalar;
#endif
}

ChargeBoxKernel chargeBox = bestChargeKernel();

}  // namespace

uint32_t latticeCornerOffset(int32_t cellsPerAxis, int corner) {
    uint32_t row = static_cast<uint32_t>(cellsPerAxis) + 1;  // stride along j
    uint32_t slab = row * row;                                // stride along i
    switch (corner & 7) {
        case 0: return 0;
        case 1: return 1;
        case 2: return row + 1;
        case 3: return row;
        case 4: return slab;
        case 5: return slab + 1;
        case 6: return slab + row + 1;
        default: return slab + row;
    }
}

bool allocateLattice(FieldLattice& lattice, int32_t cellsPerAxis) {
    freeLattice(lattice);
    if (cellsPerAxis < 1 || cellsPerAxis > kMaxCellsPerAxis) return false;
    int64_t side = int64_t{cellsPerAxis} + 1;
    int64_t points = side * side * side;
    int64_t cells = int64_t{cellsPerAxis} * cellsPerAxis * cellsPerAxis;
    std::size_t pointBytes = 0, cellBytes = 0;
    if (points > INT32_MAX || !arrayBytes(points, sizeof(LatticePoint), pointBytes) ||
        !arrayBytes(cells, sizeof(LatticeCell), cellBytes))
        return false;

    lattice.points = static_cast<LatticePoint*>(tessaly::os::allocateMemory(pointBytes));
    if (lattice.points == nullptr) return false;
    lattice.cells = static_cast<LatticeCell*>(tessaly::os::allocateMemory(cellBytes));
    if (lattice.cells == nullptr) {
        freeLattice(lattice);
        return false;
    }
    lattice.pointCount = static_cast<int32_t>(points);
    lattice.cellCount = static_cast<int32_t>(cells);
    return true;
}

bool buildLattice(FieldLattice& lattice, int32_t cellsPerAxis, float x0, float y0, float z0, float x1, float y1,
                  float z1) {
    if (cellsPerAxis < 1 || cellsPerAxis > kMaxCellsPerAxis || lattice.points == nullptr ||
        lattice.cells == nullptr)
        return false;
    int32_t side = cellsPerAxis + 1;
    if (lattice.pointCount != side * side * side ||
        lattice.cellCount != cellsPerAxis * cellsPerAxis * cellsPerAxis)
        return false;

    float n = static_cast<float>(cellsPerAxis);
    float ex = x1 - x0, ey = y1 - y0, ez = z1 - z0;
    LatticePoint* p = lattice.points;
    for (int32_t i = 0; i < side; ++i) {
        float x = static_cast<float>(i) * ex / n + x0;
        for (int32_t j = 0; j < side; ++j) {
            float y = static_cast<float>(j) * ey / n + y0;
            for (int32_t k = 0; k < side; ++k, ++p) {
                p->pos[0] = x;
                p->pos[1] = y;
                p->pos[2] = static_cast<float>(k) * ez / n + z0;
            }
        }
    }
    LatticeCell* c = lattice.cells;
    for (int32_t i = 0; i < cellsPerAxis; ++i)
        for (int32_t j = 0; j < cellsPerAxis; ++j) {
            uint32_t origin = static_cast<uint32_t>((i * side + j) * side);
            for (int32_t k = 0; k < cellsPerAxis; ++k) (c++)->origin = origin + static_cast<uint32_t>(k);
        }
    return true;
}

void clearLatticeField(FieldLattice& lattice) {
    if (lattice.points == nullptr) return;
    for (int32_t n = 0; n < lattice.pointCount; ++n) {
        LatticePoint& p = lattice.points[n];
        p.value = 0.0f;
        p.normal[0] = 0.0f;
        p.normal[1] = 0.0f;
        p.normal[2] = 0.0f;
    }
}

void addDropCharges(FieldLattice& lattice, int32_t cellsPerAxis, float x0, float y0, float z0, float x1, float y1,
                    float z1, const float head[3], float s, const float tail[3], float sT, float w) {
    if (lattice.points == nullptr || cellsPerAxis < 1 || cellsPerAxis > kMaxCellsPerAxis) return;
    const float lower[3] = {x0, y0, z0};
    const float extent[3] = {x1 - x0, y1 - y0, z1 - z0};
    int32_t from[3], to[3];
    for (int a = 0; a < 3; ++a) {
        float lo = std::min(head[a], tail[a]) - w;
        float hi = std::max(head[a], tail[a]) + w;
        from[a] = std::max(boundIndex(lo, lower[a], extent[a], cellsPerAxis), 0);
        // x and y stop at N+1, z at N: the top layer of points never takes charge.
        int32_t cap = a < 2 ? cellsPerAxis + 1 : cellsPerAxis;
        to[a] = std::min(boundIndex(hi, lower[a], extent[a], cellsPerAxis), cap);
    }

    ChargeBox box{lattice.points, lattice.pointCount, int64_t{cellsPerAxis} + 1, {from[0], from[1], from[2]},
                  {to[0], to[1], to[2]}, head, s, tail, sT};
    chargeBox(box);
}

bool selectChargeKernel(ChargeKernel kernel) {
    switch (kernel) {
        case ChargeKernel::best: chargeBox = bestChargeKernel(); return true;
        case ChargeKernel::scalar: chargeBox = chargeBoxScalar; return true;
#if defined(__SSE2__)
        case ChargeKernel::sse: chargeBox = chargeBoxSse; return true;
        case ChargeKernel::avx2:
            if (!__builtin_cpu_supports("avx2")) return false;
            chargeBox = chargeBoxAvx2;
            return true;
#endif
        default: return false;
    }
}

void freeLattice(FieldLattice& lattice) {
    tessaly::os::releaseMemory(lattice.points);
    tessaly::os::releaseMemory(lattice.cells);
    lattice.points = nullptr;
    lattice.cells = nullptr;
    lattice.pointCount = 0;
    lattice.cellCount = 0;
}
