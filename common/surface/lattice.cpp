#include "common/surface/lattice.h"
#include "common/surface/lattice_kernels.h"
#include "common/surface/polygonise_scratch.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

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

// Where the parts of a points block lie, in floats from the block's start
// (see Storage in lattice.h). Each part starts on a 64-byte boundary and
// keeps at least 8 spare floats after its last entry.
struct BlockLayout {
    std::size_t axis;        // first axis array (after kAxisLead spare floats)
    std::size_t axisStride;  // floats from one axis array to the next
    std::size_t plane;       // value plane; normal planes follow
    std::size_t planeStride;
    std::size_t handWritten; // one word: nonzero when any point may have been written outside the
                             // row spans (editLatticeField, or a sum with another N) since the last clear
    std::size_t keptNodes;   // two floats: polygonise's kept node block (see polygonise_scratch.h)
    std::size_t spans;       // per row (i, j): the k range the field sum wrote (see LatticeField)
    std::size_t bits;        // polygonise's column bits, two slabs
    std::size_t floats;      // whole block
};

// A row span's low half holds kSpanFirst - first (so that 0 means none and
// merging two spans takes the larger of each half), its high half the end.
constexpr uint32_t kSpanFirst = 0x7FFF;

// Spare floats before each axis array: an eight-lane load may start up to
// seven entries before index 0.
constexpr std::size_t kAxisLead = 16;

constexpr std::size_t roundUp16(std::size_t n) { return (n + 15) / 16 * 16; }

BlockLayout blockLayout(int64_t side) {
    const auto points = static_cast<std::size_t>(side * side * side);
    BlockLayout b{};
    b.axis = roundUp16(points * 3) + kAxisLead;
    b.axisStride = roundUp16(kAxisLead + static_cast<std::size_t>(side) + 8);
    b.plane = b.axis + 3 * b.axisStride;
    b.planeStride = roundUp16(points + 8);
    b.handWritten = b.plane + 4 * b.planeStride;
    b.keptNodes = b.handWritten + 8;
    b.spans = b.handWritten + 16;
    b.bits = b.spans + roundUp16(static_cast<std::size_t>(side * side));
    // 64-bit words, two floats each: per slab (N+1) columns of ceil((N+1)/64).
    b.floats = b.bits + roundUp16(4 * static_cast<std::size_t>(side * ((side + 63) / 64)));
    return b;
}

// N + 1 of a block of `pointCount` points, or 0 when it is not a cube.
int32_t blockSide(int32_t pointCount) {
    if (pointCount <= 0) return 0;
    auto side = static_cast<int64_t>(std::lround(std::cbrt(static_cast<double>(pointCount))));
    return side * side * side == pointCount ? static_cast<int32_t>(side) : 0;
}

// One drop's two charges and the index box they reach, on a lattice whose
// caller passed the N it was built for.
struct ChargeBox {
    LatticeField field;
    int32_t from[3], to[3];  // index ranges, upper bounds exclusive
    const float* head;
    float s;
    const float* tail;
    float sT;
};

// Per row r of a box (j = from[1] + r), head and tail: dy, and for the x
// index being summed dx*dx + dy*dy. Entry `rows` repeats the last row, for a
// step that joins the last row to no next one. Scalar, shared by the
// vector kernels so they take the same bits.
struct RowTerms {
    float hy[kMaxCellsPerAxis + 2], ty[kMaxCellsPerAxis + 2];
    float hy2[kMaxCellsPerAxis + 2], ty2[kMaxCellsPerAxis + 2];
    float hxy[kMaxCellsPerAxis + 2], txy[kMaxCellsPerAxis + 2];
    int32_t rows;

    explicit RowTerms(const ChargeBox& box) : rows(box.to[1] - box.from[1]) {
        const int32_t j0 = box.from[1];
        for (int32_t r = 0; r < rows; ++r) {
            hy[r] = box.field.axis[1][j0 + r] - box.head[1];
            ty[r] = box.field.axis[1][j0 + r] - box.tail[1];
            hy2[r] = hy[r] * hy[r];
            ty2[r] = ty[r] * ty[r];
        }
        hy[rows] = hy[rows - 1];
        ty[rows] = ty[rows - 1];
    }

    // hxs, txs: dx of the head and of the tail at this x index.
    void setX(float hxs, float txs) {
        const float hx2 = hxs * hxs, tx2 = txs * txs;
        for (int32_t r = 0; r < rows; ++r) {
            hxy[r] = hx2 + hy2[r];
            txy[r] = tx2 + ty2[r];
        }
        hxy[rows] = hxy[rows - 1];
        txy[rows] = txy[rows - 1];
    }
};

// The float operations and their order are part of the result: d^2 is
// (dx*dx + dy*dy) + dz*dz, value += s/d^2, normal += (X - C) * (s/(d^2*d^2)),
// the head's charge before the tail's. dx*dx + dy*dy is the same for a whole
// run along k, so the kernels take it once per run.
inline void chargeScalar(float dxy2, float dx, float dy, float dz, float s, float& value, float& nx, float& ny,
                         float& nz) {
    float d2 = dxy2 + dz * dz;
    if (d2 == 0.0f) d2 = 0.0001f;
    value += s / d2;
    float f = s / (d2 * d2);
    nx += dx * f;
    ny += dy * f;
    nz += dz * f;
}

// Per run (i, j): the head's and tail's dx, dy and dx^2 + dy^2.
struct RunOffsets {
    float hx, hy, hxy, tx, ty, txy;
};

// Calls run(offsets, first point index of the run) for every row of the box.
template <typename Run>
inline void forEachRun(const ChargeBox& box, Run&& run) {
    const float* x = box.field.axis[0];
    const float* y = box.field.axis[1];
    const int64_t side = box.field.side;
    for (int32_t i = box.from[0]; i < box.to[0]; ++i) {
        const float hx = x[i] - box.head[0], tx = x[i] - box.tail[0];
        const float hx2 = hx * hx, tx2 = tx * tx;
        for (int32_t j = box.from[1]; j < box.to[1]; ++j) {
            const float hy = y[j] - box.head[1], ty = y[j] - box.tail[1];
            run(RunOffsets{hx, hy, hx2 + hy * hy, tx, ty, tx2 + ty * ty}, (i * side + j) * side);
        }
    }
}

void chargeBoxScalar(const ChargeBox& box) {
    const LatticeField& f = box.field;
    forEachRun(box, [&](const RunOffsets& o, int64_t base) {
        for (int32_t k = box.from[2]; k < box.to[2]; ++k) {
            const int64_t n = base + k;
            const float hz = f.axis[2][k] - box.head[2], tz = f.axis[2][k] - box.tail[2];
            chargeScalar(o.hxy, o.hx, o.hy, hz, box.s, f.value[n], f.normal[0][n], f.normal[1][n], f.normal[2][n]);
            chargeScalar(o.txy, o.tx, o.ty, tz, box.sT, f.value[n], f.normal[0][n], f.normal[1][n], f.normal[2][n]);
        }
    });
}

#if defined(__SSE2__)
// The same on four consecutive points of a run: the divisions dominate and
// four lanes divide at the cost of one. Each lane does exactly the scalar
// operations.
__attribute__((always_inline)) inline void chargeLanes(__m128 dxy2, __m128 dx, __m128 dy, __m128 dz, __m128 s,
                                                       __m128& value, __m128& nx, __m128& ny, __m128& nz) {
    const __m128 zero = _mm_setzero_ps(), tiny = _mm_set1_ps(0.0001f);
    __m128 d2 = _mm_add_ps(dxy2, _mm_mul_ps(dz, dz));
    const __m128 isZero = _mm_cmpeq_ps(d2, zero);
    d2 = _mm_or_ps(_mm_andnot_ps(isZero, d2), _mm_and_ps(isZero, tiny));
    value = _mm_add_ps(value, _mm_div_ps(s, d2));
    const __m128 f = _mm_div_ps(s, _mm_mul_ps(d2, d2));
    nx = _mm_add_ps(nx, _mm_mul_ps(dx, f));
    ny = _mm_add_ps(ny, _mm_mul_ps(dy, f));
    nz = _mm_add_ps(nz, _mm_mul_ps(dz, f));
}

void chargeBoxSse(const ChargeBox& box) {
    const LatticeField& f = box.field;
    const __m128 hz = _mm_set1_ps(box.head[2]), tz = _mm_set1_ps(box.tail[2]);
    const __m128 s = _mm_set1_ps(box.s), sT = _mm_set1_ps(box.sT);
    const __m128 lane = _mm_set_ps(3.0f, 2.0f, 1.0f, 0.0f);
    forEachRun(box, [&](const RunOffsets& o, int64_t base) {
        const __m128 hxy = _mm_set1_ps(o.hxy), hx = _mm_set1_ps(o.hx), hy = _mm_set1_ps(o.hy);
        const __m128 txy = _mm_set1_ps(o.txy), tx = _mm_set1_ps(o.tx), ty = _mm_set1_ps(o.ty);
        for (int32_t k = box.from[2]; k < box.to[2]; k += 4) {
            const int64_t n = base + k;
            const __m128 z = _mm_loadu_ps(f.axis[2] + k);
            const __m128 v0 = _mm_loadu_ps(f.value + n), x0 = _mm_loadu_ps(f.normal[0] + n);
            const __m128 y0 = _mm_loadu_ps(f.normal[1] + n), z0 = _mm_loadu_ps(f.normal[2] + n);
            __m128 v = v0, nx = x0, ny = y0, nz = z0;
            chargeLanes(hxy, hx, hy, _mm_sub_ps(z, hz), s, v, nx, ny, nz);
            chargeLanes(txy, tx, ty, _mm_sub_ps(z, tz), sT, v, nx, ny, nz);
            if (box.to[2] - k < 4) {  // the run's last points: lanes past its end keep their bits
                const __m128 live = _mm_cmplt_ps(lane, _mm_set1_ps(static_cast<float>(box.to[2] - k)));
                v = _mm_or_ps(_mm_and_ps(live, v), _mm_andnot_ps(live, v0));
                nx = _mm_or_ps(_mm_and_ps(live, nx), _mm_andnot_ps(live, x0));
                ny = _mm_or_ps(_mm_and_ps(live, ny), _mm_andnot_ps(live, y0));
                nz = _mm_or_ps(_mm_and_ps(live, nz), _mm_andnot_ps(live, z0));
            }
            _mm_storeu_ps(f.value + n, v);
            _mm_storeu_ps(f.normal[0] + n, nx);
            _mm_storeu_ps(f.normal[1] + n, ny);
            _mm_storeu_ps(f.normal[2] + n, nz);
        }
    });
}

// Eight points at once where the processor has AVX2 (no FMA: every product
// is rounded before its sum, as in the scalar code).
__attribute__((target("avx2"), always_inline)) inline void chargeLanes8(__m256 dxy2, __m256 dx, __m256 dy, __m256 dz,
                                                                       __m256 s, __m256& value, __m256& nx,
                                                                       __m256& ny, __m256& nz) {
    const __m256 zero = _mm256_setzero_ps(), tiny = _mm256_set1_ps(0.0001f);
    __m256 d2 = _mm256_add_ps(dxy2, _mm256_mul_ps(dz, dz));
    // d2 is a sum of squares, so never -0: where it is 0 its bits are all
    // clear and an OR puts 0.0001 in.
    d2 = _mm256_or_ps(d2, _mm256_and_ps(_mm256_cmp_ps(d2, zero, _CMP_EQ_OQ), tiny));
    value = _mm256_add_ps(value, _mm256_div_ps(s, d2));
    const __m256 f = _mm256_div_ps(s, _mm256_mul_ps(d2, d2));
    nx = _mm256_add_ps(nx, _mm256_mul_ps(dx, f));
    ny = _mm256_add_ps(ny, _mm256_mul_ps(dy, f));
    nz = _mm256_add_ps(nz, _mm256_mul_ps(dz, f));
}

// The box's points of one x index i are taken row after row (j, then k) as
// one sequence, eight at a time, so that the end of a short run shares a
// step with the start of the next instead of leaving lanes idle. A step that
// crosses from row r to row r+1 loads both pieces (row r's into lanes 0..a-1,
// row r+1's into a..7), blends them, and writes each piece back under its own
// mask; each lane still does exactly its own point's operations.
__attribute__((target("avx2"))) void chargeBoxAvx2(const ChargeBox& box) {
    const float* const zAxis = box.field.axis[2];
    float* const value = box.field.value;
    float* const normalX = box.field.normal[0];
    float* const normalY = box.field.normal[1];
    float* const normalZ = box.field.normal[2];
    const int64_t side = box.field.side;
    const int32_t k0 = box.from[2], run = box.to[2] - box.from[2];
    const int32_t j0 = box.from[1], rows = box.to[1] - box.from[1];
    const __m256 hz = _mm256_set1_ps(box.head[2]), tz = _mm256_set1_ps(box.tail[2]);
    const __m256 s = _mm256_set1_ps(box.s), sT = _mm256_set1_ps(box.sT);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);

    RowTerms terms(box);
    const float *const hy = terms.hy, *const ty = terms.ty, *const hxy = terms.hxy, *const txy = terms.txy;

    for (int32_t i = box.from[0]; i < box.to[0]; ++i) {
        const float hxs = box.field.axis[0][i] - box.head[0], txs = box.field.axis[0][i] - box.tail[0];
        terms.setX(hxs, txs);
        const __m256 hx = _mm256_set1_ps(hxs), tx = _mm256_set1_ps(txs);
        const int64_t first = (i * side + j0) * side + k0;  // point (i, j0, k0)

        int32_t r = 0, p = 0;  // the step starts at point p of row r
        while (r < rows) {
            const int64_t n = first + r * side + p;
            const int32_t left = run - p;  // points of row r from here on
            if (left >= 8) {
                const __m256 z = _mm256_loadu_ps(zAxis + k0 + p);
                __m256 v = _mm256_loadu_ps(value + n), nx = _mm256_loadu_ps(normalX + n);
                __m256 ny = _mm256_loadu_ps(normalY + n), nz = _mm256_loadu_ps(normalZ + n);
                chargeLanes8(_mm256_set1_ps(hxy[r]), hx, _mm256_set1_ps(hy[r]), _mm256_sub_ps(z, hz), s, v, nx, ny,
                             nz);
                chargeLanes8(_mm256_set1_ps(txy[r]), tx, _mm256_set1_ps(ty[r]), _mm256_sub_ps(z, tz), sT, v, nx, ny,
                             nz);
                _mm256_storeu_ps(value + n, v);
                _mm256_storeu_ps(normalX + n, nx);
                _mm256_storeu_ps(normalY + n, ny);
                _mm256_storeu_ps(normalZ + n, nz);
                p += 8;
                if (p == run) {
                    p = 0;
                    ++r;
                }
                continue;
            }
            // Lanes 0..left-1: the end of row r; lanes left..left+next-1: the
            // start of row r+1 (read from `m`, shifted so lane `left` is k0).
            const int32_t next = r + 1 < rows ? std::min(8 - left, run) : 0;
            const int64_t m = next > 0 ? first + (r + 1) * side - left : n;
            const __m256i low = _mm256_cmpgt_epi32(_mm256_set1_epi32(left), lane);
            const __m256i high = _mm256_andnot_si256(low, _mm256_cmpgt_epi32(_mm256_set1_epi32(left + next), lane));
            const __m256 lowPs = _mm256_castsi256_ps(low);
            auto join = [lowPs](const float* upper, const float* lower) __attribute__((target("avx2"), always_inline)) {
                return _mm256_blendv_ps(_mm256_loadu_ps(upper), _mm256_loadu_ps(lower), lowPs);
            };
            const __m256 z = join(zAxis + k0 - left, zAxis + k0 + p);
            __m256 v = join(value + m, value + n), nx = join(normalX + m, normalX + n);
            __m256 ny = join(normalY + m, normalY + n), nz = join(normalZ + m, normalZ + n);
            const __m256 rowHxy = _mm256_blendv_ps(_mm256_set1_ps(hxy[r + 1]), _mm256_set1_ps(hxy[r]), lowPs);
            const __m256 rowHy = _mm256_blendv_ps(_mm256_set1_ps(hy[r + 1]), _mm256_set1_ps(hy[r]), lowPs);
            const __m256 rowTxy = _mm256_blendv_ps(_mm256_set1_ps(txy[r + 1]), _mm256_set1_ps(txy[r]), lowPs);
            const __m256 rowTy = _mm256_blendv_ps(_mm256_set1_ps(ty[r + 1]), _mm256_set1_ps(ty[r]), lowPs);
            chargeLanes8(rowHxy, hx, rowHy, _mm256_sub_ps(z, hz), s, v, nx, ny, nz);
            chargeLanes8(rowTxy, tx, rowTy, _mm256_sub_ps(z, tz), sT, v, nx, ny, nz);
            _mm256_maskstore_ps(value + n, low, v);
            _mm256_maskstore_ps(normalX + n, low, nx);
            _mm256_maskstore_ps(normalY + n, low, ny);
            _mm256_maskstore_ps(normalZ + n, low, nz);
            _mm256_maskstore_ps(value + m, high, v);
            _mm256_maskstore_ps(normalX + m, high, nx);
            _mm256_maskstore_ps(normalY + m, high, ny);
            _mm256_maskstore_ps(normalZ + m, high, nz);
            ++r;
            p = next;
            if (p == run) {
                p = 0;
                ++r;
            }
        }
    }
}

// The same steps where the processor has AVX-512 (with 256-bit forms): a
// step joining two rows loads each piece under its lane mask into one
// register, picks each lane's row offsets by mask and stores each piece
// under its mask, where AVX2 needs two loads and a blend per plane and
// slower masked stores. Half the sum's time went to those joining steps.
// The arithmetic is chargeLanes8's, so the bits are the AVX2 kernel's.
__attribute__((target("avx2,avx512f,avx512vl"))) void chargeBoxAvx512(const ChargeBox& box) {
    const float* const zAxis = box.field.axis[2];
    float* const value = box.field.value;
    float* const normalX = box.field.normal[0];
    float* const normalY = box.field.normal[1];
    float* const normalZ = box.field.normal[2];
    const int64_t side = box.field.side;
    const int32_t k0 = box.from[2], run = box.to[2] - box.from[2];
    const int32_t j0 = box.from[1], rows = box.to[1] - box.from[1];
    const __m256 hz = _mm256_set1_ps(box.head[2]), tz = _mm256_set1_ps(box.tail[2]);
    const __m256 s = _mm256_set1_ps(box.s), sT = _mm256_set1_ps(box.sT);

    RowTerms terms(box);
    const float *const hy = terms.hy, *const ty = terms.ty, *const hxy = terms.hxy, *const txy = terms.txy;

    for (int32_t i = box.from[0]; i < box.to[0]; ++i) {
        const float hxs = box.field.axis[0][i] - box.head[0], txs = box.field.axis[0][i] - box.tail[0];
        terms.setX(hxs, txs);
        const __m256 hx = _mm256_set1_ps(hxs), tx = _mm256_set1_ps(txs);
        const int64_t first = (i * side + j0) * side + k0;  // point (i, j0, k0)
        const int64_t gap = side - run;                     // from a row's end to the next row's start

        // n: the step's first point, at p of row r; full steps along the row,
        // then one step joining its end to the next row's start.
        int64_t n = first;
        int32_t p = 0;
        for (int32_t r = 0; r < rows;) {
            const __m256 rowHxy = _mm256_set1_ps(hxy[r]), rowHy = _mm256_set1_ps(hy[r]);
            const __m256 rowTxy = _mm256_set1_ps(txy[r]), rowTy = _mm256_set1_ps(ty[r]);
            for (; p + 8 <= run; p += 8, n += 8) {
                const __m256 z = _mm256_loadu_ps(zAxis + k0 + p);
                __m256 v = _mm256_loadu_ps(value + n), nx = _mm256_loadu_ps(normalX + n);
                __m256 ny = _mm256_loadu_ps(normalY + n), nz = _mm256_loadu_ps(normalZ + n);
                chargeLanes8(rowHxy, hx, rowHy, _mm256_sub_ps(z, hz), s, v, nx, ny, nz);
                chargeLanes8(rowTxy, tx, rowTy, _mm256_sub_ps(z, tz), sT, v, nx, ny, nz);
                _mm256_storeu_ps(value + n, v);
                _mm256_storeu_ps(normalX + n, nx);
                _mm256_storeu_ps(normalY + n, ny);
                _mm256_storeu_ps(normalZ + n, nz);
            }
            const int32_t left = run - p;  // points of row r not yet charged, 0..7
            if (left == 0) {
                p = 0;
                n += gap;
                ++r;
                continue;
            }
            // Lanes 0..left-1: the end of row r (from n); lanes
            // left..left+next-1: the start of row r+1 (from m, shifted so
            // lane `left` is k0). Other lanes load 0 and store nothing.
            const int32_t next = r + 1 < rows ? std::min(8 - left, run) : 0;
            const int64_t m = next > 0 ? n + gap : n;  // no next row: no lane reads or writes there
            const auto low = static_cast<__mmask8>((1u << left) - 1u);
            const auto high = static_cast<__mmask8>(((1u << (left + next)) - 1u) & ~((1u << left) - 1u));
            auto join = [low, high](const float* upper, const float* lower)
                            __attribute__((target("avx2,avx512f,avx512vl"), always_inline)) {
                                return _mm256_mask_loadu_ps(_mm256_maskz_loadu_ps(low, lower), high, upper);
                            };
            const __m256 z = join(zAxis + k0 - left, zAxis + k0 + p);
            __m256 v = join(value + m, value + n), nx = join(normalX + m, normalX + n);
            __m256 ny = join(normalY + m, normalY + n), nz = join(normalZ + m, normalZ + n);
            chargeLanes8(_mm256_mask_blend_ps(low, _mm256_set1_ps(hxy[r + 1]), rowHxy), hx,
                         _mm256_mask_blend_ps(low, _mm256_set1_ps(hy[r + 1]), rowHy), _mm256_sub_ps(z, hz), s, v, nx,
                         ny, nz);
            chargeLanes8(_mm256_mask_blend_ps(low, _mm256_set1_ps(txy[r + 1]), rowTxy), tx,
                         _mm256_mask_blend_ps(low, _mm256_set1_ps(ty[r + 1]), rowTy), _mm256_sub_ps(z, tz), sT, v, nx,
                         ny, nz);
            _mm256_mask_storeu_ps(value + n, low, v);
            _mm256_mask_storeu_ps(normalX + n, low, nx);
            _mm256_mask_storeu_ps(normalY + n, low, ny);
            _mm256_mask_storeu_ps(normalZ + n, low, nz);
            _mm256_mask_storeu_ps(value + m, high, v);
            _mm256_mask_storeu_ps(normalX + m, high, nx);
            _mm256_mask_storeu_ps(normalY + m, high, ny);
            _mm256_mask_storeu_ps(normalZ + m, high, nz);
            // Row r+1 goes on after the points the join took (all of a short row).
            ++r;
            p = next;
            n = m + left + next;
            if (p == run) {
                p = 0;
                n += gap;
                ++r;
            }
        }
    }
}
#endif

using ChargeBoxKernel = void (*)(const ChargeBox&);

ChargeBoxKernel bestChargeKernel() {
#if defined(__SSE2__)
    __builtin_cpu_init();  // this may run among the static constructors
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return chargeBoxAvx512;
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

namespace {

// The block's parts; `spans` and `handWritten` are the writable bookkeeping.
struct FieldParts {
    LatticeField field;
    uint32_t* spans;
    uint32_t* handWritten;
    std::size_t planeFloats;  // all four planes, spare floats included
};

FieldParts fieldParts(const FieldLattice& lattice) {
    const int32_t side = lattice.points == nullptr ? 0 : blockSide(lattice.pointCount);
    if (side == 0) return FieldParts{};
    const BlockLayout b = blockLayout(side);
    float* block = reinterpret_cast<float*>(lattice.points);
    FieldParts parts{};
    LatticeField& f = parts.field;
    f.side = side;
    for (int a = 0; a < 3; ++a) {
        f.axis[a] = block + b.axis + static_cast<std::size_t>(a) * b.axisStride;
        f.normal[a] = block + b.plane + static_cast<std::size_t>(a + 1) * b.planeStride;
    }
    f.value = block + b.plane;
    parts.spans = reinterpret_cast<uint32_t*>(block + b.spans);
    parts.handWritten = reinterpret_cast<uint32_t*>(block + b.handWritten);
    f.rowSpan = *parts.handWritten != 0 ? nullptr : parts.spans;
    parts.planeFloats = 4 * b.planeStride;
    return parts;
}

}  // namespace

LatticeField latticeField(const FieldLattice& lattice) { return fieldParts(lattice).field; }

PolygoniseScratch polygoniseScratch(const FieldLattice& lattice) {
    const int32_t side = lattice.points == nullptr ? 0 : blockSide(lattice.pointCount);
    if (side == 0) return PolygoniseScratch{};
    const BlockLayout b = blockLayout(side);
    float* block = reinterpret_cast<float*>(lattice.points);
    return PolygoniseScratch{reinterpret_cast<uint64_t*>(block + b.bits), reinterpret_cast<void**>(block + b.keptNodes)};
}

LatticeField editLatticeField(FieldLattice& lattice) {
    FieldParts parts = fieldParts(lattice);
    if (parts.handWritten != nullptr) *parts.handWritten = 1;
    parts.field.rowSpan = nullptr;
    return parts.field;
}

float latticeValue(const FieldLattice& lattice, int32_t index) { return fieldParts(lattice).field.value[index]; }

void latticeNormal(const FieldLattice& lattice, int32_t index, float normal[3]) {
    const LatticeField f = latticeField(lattice);
    for (int a = 0; a < 3; ++a) normal[a] = f.normal[a][index];
}

bool allocateLattice(FieldLattice& lattice, int32_t cellsPerAxis) {
    freeLattice(lattice);
    if (cellsPerAxis < 1 || cellsPerAxis > kMaxCellsPerAxis) return false;
    int64_t side = int64_t{cellsPerAxis} + 1;
    int64_t points = side * side * side;
    int64_t cells = int64_t{cellsPerAxis} * cellsPerAxis * cellsPerAxis;
    std::size_t pointBytes = 0, cellBytes = 0;
    if (points > INT32_MAX || !arrayBytes(static_cast<int64_t>(blockLayout(side).floats), sizeof(float), pointBytes) ||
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

    // Coordinate of index m along each axis: (m * extent) / N + lower bound.
    const LatticeField f = fieldParts(lattice).field;
    const float n = static_cast<float>(cellsPerAxis);
    const float lower[3] = {x0, y0, z0}, extent[3] = {x1 - x0, y1 - y0, z1 - z0};
    for (int a = 0; a < 3; ++a) {
        auto* axis = const_cast<float*>(f.axis[a]);
        for (int32_t m = 0; m < side; ++m) axis[m] = static_cast<float>(m) * extent[a] / n + lower[a];
    }
    LatticePoint* p = lattice.points;
    for (int32_t i = 0; i < side; ++i)
        for (int32_t j = 0; j < side; ++j)
            for (int32_t k = 0; k < side; ++k, ++p) {
                p->pos[0] = f.axis[0][i];
                p->pos[1] = f.axis[1][j];
                p->pos[2] = f.axis[2][k];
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
    const FieldParts parts = fieldParts(lattice);
    const LatticeField& f = parts.field;
    if (f.side == 0) return;
    const auto rows = static_cast<std::size_t>(f.side) * static_cast<std::size_t>(f.side);
    if (f.rowSpan == nullptr) {
        // Written by hand: every point may be nonzero. The four planes are
        // consecutive, so one fill from the value plane's start.
        std::memset(f.value, 0, parts.planeFloats * sizeof(float));
        *parts.handWritten = 0;
    } else {
        // Only the runs the field sum wrote.
        float* const planes[4] = {f.value, f.normal[0], f.normal[1], f.normal[2]};
        for (std::size_t row = 0; row < rows; ++row) {
            const uint32_t span = parts.spans[row];
            if (span == 0) continue;
            const uint32_t k = kSpanFirst - (span & 0xFFFFu);
            const std::size_t first = row * static_cast<std::size_t>(f.side) + k;
            const std::size_t count = (span >> 16) - k;
            for (float* plane : planes) std::fill_n(plane + first, count, 0.0f);
        }
    }
    std::fill_n(parts.spans, rows, 0u);
}

namespace {

// The index box of one drop: per axis from trunc((min(P, Q) - w - lower) N /
// extent) to trunc((max(P, Q) + w - lower) N / extent), exclusive, cut at 0
// and at N+1 (x, y) or N (z). False when it holds no point.
bool dropBox(int32_t cellsPerAxis, const float lower[3], const float extent[3], const float head[3],
             const float tail[3], float w, int32_t from[3], int32_t to[3]) {
    for (int a = 0; a < 3; ++a) {
        float lo = std::min(head[a], tail[a]) - w;
        float hi = std::max(head[a], tail[a]) + w;
        from[a] = std::max(boundIndex(lo, lower[a], extent[a], cellsPerAxis), 0);
        // x and y stop at N+1, z at N: the top layer of points never takes charge.
        int32_t cap = a < 2 ? cellsPerAxis + 1 : cellsPerAxis;
        to[a] = std::min(boundIndex(hi, lower[a], extent[a], cellsPerAxis), cap);
        if (from[a] >= to[a]) return false;
    }
    return true;
}

// A caller whose N is not the lattice's own: the strides are the caller's,
// the positions those stored at each point index, and a run stops at the end
// of the points. Any point may change: the next clear takes all.
void chargeForeignStrides(const FieldParts& parts, const FieldLattice& lattice, int32_t cellsPerAxis,
                          const int32_t from[3], const int32_t to[3], const float head[3], float s, const float tail[3],
                          float sT) {
    const LatticeField& field = parts.field;
    *parts.handWritten = 1;
    const int64_t side = int64_t{cellsPerAxis} + 1;
    for (int32_t i = from[0]; i < to[0]; ++i)
        for (int32_t j = from[1]; j < to[1]; ++j)
            for (int64_t n = (i * side + j) * side + from[2], end = n - from[2] + to[2];
                 n < end && n < lattice.pointCount; ++n) {
                const float* x = lattice.points[n].pos;
                const float hx = x[0] - head[0], hy = x[1] - head[1], tx = x[0] - tail[0], ty = x[1] - tail[1];
                float& v = field.value[n];
                float &nx = field.normal[0][n], &ny = field.normal[1][n], &nz = field.normal[2][n];
                chargeScalar(hx * hx + hy * hy, hx, hy, x[2] - head[2], s, v, nx, ny, nz);
                chargeScalar(tx * tx + ty * ty, tx, ty, x[2] - tail[2], sT, v, nx, ny, nz);
            }
}

// Widens each row's written k range to take in the box's. Both halves merge
// by taking the larger (the low half holds kSpanFirst - first).
// Both halves are at most 0x7FFF, so a signed 16-bit maximum merges four rows
// at once.
void widenSpans(const FieldParts& parts, const int32_t from[3], const int32_t to[3]) {
    const uint32_t flipped = kSpanFirst - static_cast<uint32_t>(from[2]), end = static_cast<uint32_t>(to[2]);
#if defined(__SSE2__)
    const __m128i box = _mm_set1_epi32(static_cast<int32_t>(flipped | end << 16));
#endif
    for (int32_t i = from[0]; i < to[0]; ++i) {
        uint32_t* row = parts.spans + i * parts.field.side;
        int32_t j = from[1];
#if defined(__SSE2__)
        for (; j + 4 <= to[1]; j += 4) {
            auto* four = reinterpret_cast<__m128i*>(row + j);
            _mm_storeu_si128(four, _mm_max_epi16(_mm_loadu_si128(four), box));
        }
#endif
        for (; j < to[1]; ++j) row[j] = std::max(row[j] & 0xFFFFu, flipped) | std::max(row[j] >> 16, end) << 16;
    }
}

}  // namespace

void addDropCharges(FieldLattice& lattice, int32_t cellsPerAxis, float x0, float y0, float z0, float x1, float y1,
                    float z1, const float head[3], float s, const float tail[3], float sT, float w) {
    if (lattice.points == nullptr || cellsPerAxis < 1 || cellsPerAxis > kMaxCellsPerAxis) return;
    const FieldParts parts = fieldParts(lattice);
    if (parts.field.side == 0) return;
    const float lower[3] = {x0, y0, z0};
    const float extent[3] = {x1 - x0, y1 - y0, z1 - z0};
    int32_t from[3], to[3];
    if (!dropBox(cellsPerAxis, lower, extent, head, tail, w, from, to)) return;
    if (cellsPerAxis + 1 != parts.field.side) {
        chargeForeignStrides(parts, lattice, cellsPerAxis, from, to, head, s, tail, sT);
        return;
    }
    widenSpans(parts, from, to);
    chargeBox(ChargeBox{parts.field, {from[0], from[1], from[2]}, {to[0], to[1], to[2]}, head, s, tail, sT});
}

namespace {

// Rows per block of the list sum along i and along j. A block of 8 x indices
// and every j holds 8 (N+1) rows; at N = 90 the rows drops reach in such a
// block (about 25 of each row's 91 points) take about 250 KB of the four
// planes, which stays in the level-2 cache while every drop of the block adds
// its charges.
constexpr int32_t kBlockRowsI = 8, kBlockRowsJ = kMaxCellsPerAxis + 1;
int32_t blockRowsI = kBlockRowsI, blockRowsJ = kBlockRowsJ;

// Drops taken per pass of the list sum; their boxes live on the stack.
constexpr int32_t kListChunk = 1024;

struct ListBox {
    int16_t from[3], to[3];  // index box, upper bounds exclusive; from[0] == to[0] when empty
};

}  // namespace

void setChargeBlock(int32_t rowsI, int32_t rowsJ) {
    blockRowsI = rowsI < 1 ? kBlockRowsI : std::min(rowsI, kMaxCellsPerAxis + 1);
    blockRowsJ = rowsJ < 1 ? kBlockRowsJ : std::min(rowsJ, kMaxCellsPerAxis + 1);
}

void addDropChargeList(FieldLattice& lattice, int32_t cellsPerAxis, float x0, float y0, float z0, float x1, float y1,
                       float z1, const DropCharge* charges, int32_t count) {
    if (lattice.points == nullptr || charges == nullptr || count <= 0 || cellsPerAxis < 1 ||
        cellsPerAxis > kMaxCellsPerAxis)
        return;
    const FieldParts parts = fieldParts(lattice);
    if (parts.field.side == 0) return;
    if (cellsPerAxis + 1 != parts.field.side) {
        for (int32_t d = 0; d < count; ++d) {
            const DropCharge& c = charges[d];
            addDropCharges(lattice, cellsPerAxis, x0, y0, z0, x1, y1, z1, c.head, c.s, c.tail, c.sT, c.w);
        }
        return;
    }
    const float lower[3] = {x0, y0, z0};
    const float extent[3] = {x1 - x0, y1 - y0, z1 - z0};
    ListBox boxes[kListChunk];
    for (int32_t first = 0; first < count; first += kListChunk) {
        // One chunk of the list: its boxes, and the rows they reach.
        const int32_t chunk = std::min(count - first, kListChunk);
        int32_t lo[2] = {INT32_MAX, INT32_MAX}, hi[2] = {0, 0};
        for (int32_t d = 0; d < chunk; ++d) {
            const DropCharge& c = charges[first + d];
            int32_t from[3], to[3];
            ListBox& b = boxes[d];
            if (!dropBox(cellsPerAxis, lower, extent, c.head, c.tail, c.w, from, to)) {
                b = ListBox{};
                continue;
            }
            widenSpans(parts, from, to);
            for (int a = 0; a < 3; ++a) {
                b.from[a] = static_cast<int16_t>(from[a]);
                b.to[a] = static_cast<int16_t>(to[a]);
            }
            for (int a = 0; a < 2; ++a) {
                lo[a] = std::min(lo[a], from[a]);
                hi[a] = std::max(hi[a], to[a]);
            }
        }
        // Block by block, every drop of the chunk that reaches the block, in
        // list order, cut to the block.
        for (int32_t bi = lo[0]; bi < hi[0]; bi += blockRowsI) {
            const int32_t ei = std::min(bi + blockRowsI, hi[0]);
            for (int32_t bj = lo[1]; bj < hi[1]; bj += blockRowsJ) {
                const int32_t ej = std::min(bj + blockRowsJ, hi[1]);
                for (int32_t d = 0; d < chunk; ++d) {
                    const ListBox& b = boxes[d];
                    if (b.from[0] >= ei || b.to[0] <= bi || b.from[1] >= ej || b.to[1] <= bj) continue;
                    const DropCharge& c = charges[first + d];
                    chargeBox(ChargeBox{parts.field,
                                        {std::max<int32_t>(b.from[0], bi), std::max<int32_t>(b.from[1], bj), b.from[2]},
                                        {std::min<int32_t>(b.to[0], ei), std::min<int32_t>(b.to[1], ej), b.to[2]},
                                        c.head, c.s, c.tail, c.sT});
                }
            }
        }
    }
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
        case ChargeKernel::avx512:
            if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512vl")) return false;
            chargeBox = chargeBoxAvx512;
            return true;
#endif
        default: return false;
    }
}

void freeLattice(FieldLattice& lattice) {
    const PolygoniseScratch scratch = polygoniseScratch(lattice);
    if (scratch.keptNodes != nullptr && *scratch.keptNodes != nullptr) releaseKeptNodes(*scratch.keptNodes);
    tessaly::os::releaseMemory(lattice.points);
    tessaly::os::releaseMemory(lattice.cells);
    lattice.points = nullptr;
    lattice.cells = nullptr;
    lattice.pointCount = 0;
    lattice.cellCount = 0;
}
