// Shade stage: the visible surface becomes colour over the destination.
//
// All shading is in float, colours 0..1 whatever the buffers' depth; a
// channel is divided by its full scale (255 or 32768) on reading and
// multiplied and rounded on writing, so 8- and 16-bit frames agree within
// rounding.
//
// The water model, per pixel (n: unit normal turned towards the viewer,
// c = n.z the cosine to the view direction, which is +z):
//
//   F        = F0 + (1 - F0) (1 - c)^optical            edge weight (Schlick-like)
//   offset   = refraction * kRefraction * n.xy / max(c, kMinCos)    pixels
//   behind   = source sampled at the pixel + offset, the red and blue
//              offsets scaled by 1 +- aberration * kAberration
//   lit      = ambient * kAmbientLight + diffuse * max(selfIllum, sum of lights)
//   colour   = behind * tint * (1 - F) + lit * F + highlight          (glass)
//            = lit + highlight                                         (no glass)
//   colour   = mix(colour, reflection, amount * (kReflBase + (1 - kReflBase) F))
//   alpha    = 1 + transparency
//
// tint = 1 - kTintStrength (1 - diffuse) darkens and tints the picture seen
// through the water by the material's colour.
// GCC 12 flags the self-initialised placeholder behind its AVX-512
// intrinsics (_mm512_undefined_ps) wherever one is inlined; the warning is
// about the header's own idiom, and these pragmas cover the header's lines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "vitrane/internal.h"

// The per-pixel path is a chain of small functions; forcing them inline
// saves about a tenth of the shading time.
#define VITRANE_INLINE [[gnu::always_inline]] inline

// Eight lanes with AVX2, for CPUs that have it (see wideShading). Only functions marked VITRANE_AVX2 are compiled for it, so
// nothing shared with the rest of the library uses its instructions. Each
// lane does the same float operations in the same order as a lane of the
// four-lane path (no fused multiply-add: the build has none; no
// approximations), so both paths give the same bytes.
#define VITRANE_AVX2 __attribute__((target("avx2")))
#define VITRANE_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
#define VITRANE_AVX2_LAMBDA __attribute__((target("avx2"), always_inline))
// Sixteen lanes with AVX-512 at quality 0 (see sixteenShading), on the same
// terms.
#define VITRANE_AVX512_TARGET "avx2,avx512f"
#define VITRANE_AVX512 __attribute__((target(VITRANE_AVX512_TARGET)))
#define VITRANE_AVX512_INLINE __attribute__((target(VITRANE_AVX512_TARGET), always_inline)) inline
#define VITRANE_AVX512_LAMBDA __attribute__((target(VITRANE_AVX512_TARGET), always_inline))

namespace vitrane {
namespace {

constexpr float kF0 = 0.06f;            // reflectance facing the viewer
constexpr float kRefraction = 4.0f;     // pixels of offset per unit refraction at slope 1
constexpr float kMinCos = 0.25f;        // caps the slope at 4 near silhouettes
constexpr float kThickness = 0.01f;     // multiple refraction: extra bend per pixel of depth
constexpr float kMaxThickness = 2.0f;
constexpr float kAberration = 0.005f;   // 20 -> red and blue offsets 10% apart from green
constexpr float kAmbientLight = 0.2f;
constexpr float kTintStrength = 0.3f;
constexpr float kReflBase = 0.35f;      // share of the reflection at the centre of a blob
constexpr float kMergeDepth = 2.0f;     // pixels: faces closer than this at a pixel are one surface
constexpr float kShineScale = 0.4f;    // shine strength 5 -> a highlight core twice white
constexpr int kTable = 1024;
constexpr int kMaxLights = 8;

// Colours and directions four floats wide (x y z or red green blue, then an
// unused lane) for SSE2, in every x86-64 CPU. Each lane does the same float
// operations in the same order as the Vec3 helpers, so results match.
VITRANE_INLINE __m128 load3(Vec3 v) { return _mm_setr_ps(v.x, v.y, v.z, 0.0f); }
VITRANE_INLINE Vec3 toVec3(__m128 v) {
    alignas(16) float f[4];
    _mm_store_ps(f, v);
    return {f[0], f[1], f[2]};
}
template <int I>
VITRANE_INLINE float laneOf(__m128 v) { return _mm_cvtss_f32(_mm_shuffle_ps(v, v, I)); }
VITRANE_INLINE float dot3(__m128 a, __m128 b) {  // (x + y) + z, as dot()
    const __m128 p = _mm_mul_ps(a, b);
    return (_mm_cvtss_f32(p) + laneOf<1>(p)) + laneOf<2>(p);
}
VITRANE_INLINE __m128 lerp4(__m128 a, __m128 b, float t) { return _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), _mm_set1_ps(t))); }

float finiteIn(float v, float lo, float hi, float fallback) { return std::isfinite(v) ? std::clamp(v, lo, hi) : fallback; }
Vec3 colourIn(const float c[3]) { return {finiteIn(c[0], 0, 16, 0), finiteIn(c[1], 0, 16, 0), finiteIn(c[2], 0, 16, 0)}; }

// A map image in blue, green, red, alpha order.
struct Texture {
    const void* pixels = nullptr;
    int w = 0, h = 0;
    bool deep = false;
    // Pixel (x, y) as four floats in the image's order (blue, green, red,
    // alpha), each channel divided by its full scale (255, or 32768 with
    // larger 16-bit values counting as full).
    VITRANE_INLINE __m128 fetch4(int x, int y) const {
        const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4;
        const __m128i zero = _mm_setzero_si128();
        if (deep) {
            uint64_t v;
            std::memcpy(&v, static_cast<const uint16_t*>(pixels) + at, sizeof v);
            const __m128i words = _mm_unpacklo_epi16(_mm_cvtsi64_si128(static_cast<int64_t>(v)), zero);
            return _mm_min_ps(_mm_mul_ps(_mm_cvtepi32_ps(words), _mm_set1_ps(1.0f / 32768.0f)), _mm_set1_ps(1.0f));
        }
        uint32_t v;
        std::memcpy(&v, static_cast<const uint8_t*>(pixels) + at, sizeof v);
        const __m128i words = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int32_t>(v)), zero), zero);
        return _mm_mul_ps(_mm_cvtepi32_ps(words), _mm_set1_ps(1.0f / 255.0f));
    }
};

// A reflection image prefiltered once per draw: at most kEnvSize texels a
// side, each the mean of a 2 x 2 grid of the image's pixels in its
// footprint. The lookup by normal wanders over the whole image, so a small
// map keeps it in cache, and the filtering keeps it from sparkling.
constexpr int kEnvSize = 256;
struct EnvMap {
    int w = 0, h = 0;
    struct alignas(16) Texel {
        float c[4];
    };
    // red, green, blue, 0; w * h of them, each written by build (so not
    // cleared first: a megabyte a draw).
    std::unique_ptr<Texel[]> texels;
    void build(const Texture& t) {
        w = std::min(t.w, kEnvSize);
        h = std::min(t.h, kEnvSize);
        texels.reset(new Texel[static_cast<size_t>(w) * static_cast<size_t>(h)]);
        // The image column of texel column x's sample i: the pixel at
        // (x + (2i + 1) / 4) / w of the image's width; worked out once per
        // column rather than per texel (a 64-bit division each).
        int columns[kEnvSize][2];
        for (int x = 0; x < w; ++x)
            for (int i = 0; i < 2; ++i)
                columns[x][i] = static_cast<int>((int64_t{x} * 4 + 2 * i + 1) * t.w / (int64_t{w} * 4));
        auto rowOf = [&](int y, int j) { return static_cast<int>((int64_t{y} * 4 + 2 * j + 1) * t.h / (int64_t{h} * 4)); };
        const size_t pixelBytes = t.deep ? 8 : 4;
        const size_t rowBytes = static_cast<size_t>(t.w) * pixelBytes;
        const char* image = static_cast<const char*>(t.pixels);
        for (int y = 0; y < h; ++y) {
            int rows[2];
            for (int j = 0; j < 2; ++j) rows[j] = rowOf(y, j);
            // The next texel row's image rows are fetched while this one is
            // filtered: the samples are a few bytes of every line of two
            // rows, read in order, and otherwise each waits for memory.
            const char* next[2] = {nullptr, nullptr};
            if (y + 1 < h)
                for (int j = 0; j < 2; ++j) next[j] = image + static_cast<size_t>(rowOf(y + 1, j)) * rowBytes;
            // Four channels at a time in the image's order, then turned into
            // red, green, blue and 0.
            const __m128 keep = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
            Texel* out = texels.get() + static_cast<size_t>(y) * static_cast<size_t>(w);
            for (int x = 0; x < w; ++x) {
                if (next[0] != nullptr)
                    for (int j = 0; j < 2; ++j)
                        _mm_prefetch(next[j] + static_cast<size_t>(columns[x][0]) * pixelBytes, _MM_HINT_T0);
                __m128 sum = _mm_setzero_ps();
                for (int j = 0; j < 2; ++j)
                    for (int i = 0; i < 2; ++i) sum = _mm_add_ps(sum, t.fetch4(columns[x][i], rows[j]));
                const __m128 mean = _mm_mul_ps(sum, _mm_set1_ps(0.25f));
                _mm_store_ps(out[x].c, _mm_and_ps(_mm_shuffle_ps(mean, mean, _MM_SHUFFLE(3, 0, 1, 2)), keep));
            }
        }
    }
    VITRANE_INLINE __m128 at(int x, int y) const {
        return _mm_load_ps(texels[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)].c);
    }
    // u, v in map widths, repeating.
    VITRANE_INLINE __m128 sample(float u, float v, bool bilinear) const {
        u = std::isfinite(u) ? u - std::floor(u) : 0.0f;
        v = std::isfinite(v) ? v - std::floor(v) : 0.0f;
        const float fx = u * static_cast<float>(w), fy = v * static_cast<float>(h);
        if (!bilinear) return at(std::min(static_cast<int>(fx), w - 1), std::min(static_cast<int>(fy), h - 1));
        const float gx = fx - 0.5f, gy = fy - 0.5f;
        const float bx = std::floor(gx), by = std::floor(gy);
        const float tx = gx - bx, ty = gy - by;
        int x0 = static_cast<int>(bx), y0 = static_cast<int>(by);
        int x1 = x0 + 1, y1 = y0 + 1;
        x0 = x0 < 0 ? x0 + w : x0, y0 = y0 < 0 ? y0 + h : y0;  // bx >= -1, so one wrap suffices
        x1 = x1 >= w ? x1 - w : x1, y1 = y1 >= h ? y1 - h : y1;
        return lerp4(lerp4(at(x0, y0), at(x1, y0), tx), lerp4(at(x0, y1), at(x1, y1), tx), ty);
    }
};

struct MaterialPrep {
    Vec3 ambient, diffuse, specular, tint;
    __m128 ambientLit, diffuse4, specular4, tint4;  // ambient * kAmbientLight, and the others, four wide
    float selfIllum = 0, alpha = 1, strength = 0;
    float specThreshold = 1;
    std::array<float, kTable + 1> specTable{};     // x^exponent over [specThreshold, 1]
    std::array<float, kTable + 1> fresnelTable{};  // F over c in [0, 1]
    bool glass = false;
    float refraction = 0, aberration = 0;
    bool reflect = false;
    EnvMap reflection;
    float amount = 0, scaleU = 1, scaleV = 1, offsetU = 0, offsetV = 0;

    VITRANE_INLINE float highlight(float x) const {
        if (x <= specThreshold) return 0.0f;
        float t = (x - specThreshold) / (1.0f - specThreshold) * static_cast<float>(kTable);
        int i = std::min(static_cast<int>(t), kTable - 1);
        return specTable[static_cast<size_t>(i)] + (specTable[static_cast<size_t>(i) + 1] - specTable[static_cast<size_t>(i)]) * (t - static_cast<float>(i));
    }
    VITRANE_INLINE float fresnel(float c) const {
        float t = std::clamp(c, 0.0f, 1.0f) * static_cast<float>(kTable);
        int i = std::min(static_cast<int>(t), kTable - 1);
        return fresnelTable[static_cast<size_t>(i)] + (fresnelTable[static_cast<size_t>(i) + 1] - fresnelTable[static_cast<size_t>(i)]) * (t - static_cast<float>(i));
    }
};

// `full`: the mode draws glass and reflection (not the Rough draft).
MaterialPrep prepareMaterial(const SceneMaterial& m, const MapImage* maps, const GlassSettings& g, bool full) {
    MaterialPrep p;
    p.ambient = colourIn(m.ambient);
    p.diffuse = colourIn(m.diffuse);
    p.specular = colourIn(m.specular);
    p.selfIllum = finiteIn(m.selfIllumination, 0, 1, 0);
    p.alpha = 1.0f + finiteIn(m.transparency, -1, 0, 0);
    p.strength = finiteIn(m.shineStrength, 0, 100, 0) * kShineScale;
    p.tint = {1.0f - kTintStrength * (1.0f - std::min(p.diffuse.x, 1.0f)),
              1.0f - kTintStrength * (1.0f - std::min(p.diffuse.y, 1.0f)),
              1.0f - kTintStrength * (1.0f - std::min(p.diffuse.z, 1.0f))};
    // Shininess s gives the exponent 2 * 4^s: 3.5 -> 256, a highlight a few
    // degrees wide, as on water.
    const float exponent = std::exp2(2.0f * finiteIn(m.shininess, 0, 8, 0) + 1.0f);
    p.specThreshold = std::pow(1e-4f, 1.0f / exponent);
    if (!(p.specThreshold < 1.0f)) p.specThreshold = 0.9999f;
    for (int i = 0; i <= kTable; ++i) {
        float x = p.specThreshold + (1.0f - p.specThreshold) * static_cast<float>(i) / static_cast<float>(kTable);
        p.specTable[static_cast<size_t>(i)] = std::pow(x, exponent);
    }
    p.ambientLit = load3(p.ambient * kAmbientLight);
    p.diffuse4 = load3(p.diffuse);
    p.specular4 = load3(p.specular);
    p.tint4 = load3(p.tint);
    p.glass = g.glassOn != 0;
    const float optical = finiteIn(g.opticalCoefficient, 0, 64, 0);
    for (int i = 0; i <= kTable; ++i) {
        float c = static_cast<float>(i) / static_cast<float>(kTable);
        p.fresnelTable[static_cast<size_t>(i)] = kF0 + (1.0f - kF0) * std::pow(1.0f - c, optical);
    }
    p.refraction = finiteIn(g.refraction, -1e4f, 1e4f, 0);
    p.aberration = finiteIn(g.aberration, -1e3f, 1e3f, 0);

    // Slot 3 is the reflection; an image counts only when it is usable.
    const MapImage& r = maps[3];
    p.reflect = r.present != 0 && r.pixels != nullptr && r.width > 0 && r.height > 0 && r.width <= 65536 &&
                r.height <= 65536 && int64_t{r.width} * r.height <= (int64_t{1} << 28) && m.map3Name[0] != 0;
    if (p.reflect) {
        p.amount = finiteIn(m.map3Amount, 0, 1, 0);
        p.scaleU = finiteIn(m.map3Scale[0], -1e4f, 1e4f, 1);
        p.scaleV = finiteIn(m.map3Scale[1], -1e4f, 1e4f, 1);
        p.offsetU = finiteIn(m.map3Offset[0], -1e4f, 1e4f, 0);
        p.offsetV = finiteIn(m.map3Offset[1], -1e4f, 1e4f, 0);
        p.reflect = p.amount > 0.0f;
        p.reflect = p.reflect && full;
        if (p.reflect) p.reflection.build(Texture{r.pixels, r.width, r.height, r.deep != 0});
    }
    return p;
}

struct Layer {
    Vec3 colour;
    float alpha = 0;
};

struct LightPrep {
    Vec3 position;  // pixels about the view centre, as given
    Vec3 colour;    // colour * intensity
    __m128 colour4;
};

// Reading and writing a frame at its depth (a template parameter, so the
// per-pixel code has no branch on it). Holds copies of the frame's fields:
// the writes go through byte pointers, and the compiler must assume they
// may change anything reached through a reference.
template <bool Deep>
struct Pixels {
    using Channel = std::conditional_t<Deep, uint16_t, uint8_t>;
    static constexpr float kScale = Deep ? 1.0f / 32768.0f : 1.0f / 255.0f;
    static constexpr float kFull = Deep ? 32768.0f : 255.0f;
    Channel* pixels;
    size_t rowStride;
    int width, height;
    float maxX, maxY;
    explicit Pixels(const Frame& f)
        : pixels(static_cast<Channel*>(f.pixels)), rowStride(static_cast<size_t>(f.rowStride)), width(f.width),
          height(f.height), maxX(static_cast<float>(f.width)), maxY(static_cast<float>(f.height)) {}
    Channel* at(int x, int y) const { return pixels + static_cast<size_t>(y) * rowStride + static_cast<size_t>(x) * 4; }
    // A channel 0..1; 16-bit values above 32768 count as full.
    VITRANE_INLINE static float unit(Channel v) {
        return Deep ? std::min(static_cast<float>(v) * kScale, 1.0f) : static_cast<float>(v) * kScale;
    }
    Vec3 rgb(int x, int y) const {
        const Channel* p = at(x, y);
        return {unit(p[0]), unit(p[1]), unit(p[2])};
    }
    float alpha(int x, int y) const { return unit(at(x, y)[3]); }
    // Red, green, blue from the first three lanes of `c`; each clamped to
    // 0..1, scaled and rounded.
    VITRANE_INLINE void write(int x, int y, __m128 c, float a) const {
        const __m128 ba = _mm_unpacklo_ps(_mm_movehl_ps(c, c), _mm_set_ss(a));    // b a . .
        const __m128 v = _mm_shuffle_ps(c, ba, _MM_SHUFFLE(1, 0, 1, 0));           // r g b a
        const __m128 scaled = _mm_add_ps(_mm_mul_ps(_mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(1.0f)),
                                                    _mm_set1_ps(kFull)), _mm_set1_ps(0.5f));
        const __m128i q = _mm_cvttps_epi32(scaled);
        Channel* p = at(x, y);
        if constexpr (Deep) {
            alignas(16) int32_t w[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(w), q);
            for (int k = 0; k < 4; ++k) p[k] = static_cast<Channel>(w[k]);
        } else {
            const __m128i words = _mm_packs_epi32(q, q);  // 0..255 each, so no saturation
            const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
            std::memcpy(p, &bytes, 4);
        }
    }
    // Four opaque pixels from (x, y) rightwards, lane j of r, g, b being
    // pixel j's channels: what write() stores for each with alpha 1.
    VITRANE_INLINE void writeOpaque4(int x, int y, __m128 r, __m128 g, __m128 b) const {
        const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), full = _mm_set1_ps(kFull), half = _mm_set1_ps(0.5f);
        auto quantise = [&](__m128 v) {
            return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_min_ps(_mm_max_ps(v, zero), one), full), half));
        };
        const __m128i qr = quantise(r), qg = quantise(g), qb = quantise(b), qa = quantise(one);
        Channel* p = at(x, y);
        if constexpr (Deep) {  // 0..32768 each: two channels a 32-bit lane
            const __m128i rg = _mm_or_si128(qr, _mm_slli_epi32(qg, 16)), ba = _mm_or_si128(qb, _mm_slli_epi32(qa, 16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi32(rg, ba));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8), _mm_unpackhi_epi32(rg, ba));
        } else {  // 0..255 each: one pixel a 32-bit lane
            const __m128i v = _mm_or_si128(_mm_or_si128(qr, _mm_slli_epi32(qg, 8)),
                                           _mm_or_si128(_mm_slli_epi32(qb, 16), _mm_slli_epi32(qa, 24)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
        }
    }
    // writeOpaque4 for eight pixels.
    VITRANE_AVX2_INLINE void writeOpaque8(int x, int y, __m256 r, __m256 g, __m256 b) const {
        const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), full = _mm256_set1_ps(kFull), half = _mm256_set1_ps(0.5f);
        auto quantise = [&](__m256 v) VITRANE_AVX2_LAMBDA {
            return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(_mm256_min_ps(_mm256_max_ps(v, zero), one), full), half));
        };
        const __m256i qr = quantise(r), qg = quantise(g), qb = quantise(b), qa = quantise(one);
        Channel* p = at(x, y);
        if constexpr (Deep) {  // per 128-bit half: pixels 0 1 | 4 5 and 2 3 | 6 7
            const __m256i rg = _mm256_or_si256(qr, _mm256_slli_epi32(qg, 16)), ba = _mm256_or_si256(qb, _mm256_slli_epi32(qa, 16));
            const __m256i lo = _mm256_unpacklo_epi32(rg, ba), hi = _mm256_unpackhi_epi32(rg, ba);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permute2x128_si256(lo, hi, 0x20));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 16), _mm256_permute2x128_si256(lo, hi, 0x31));
        } else {
            const __m256i v = _mm256_or_si256(_mm256_or_si256(qr, _mm256_slli_epi32(qg, 8)),
                                              _mm256_or_si256(_mm256_slli_epi32(qb, 16), _mm256_slli_epi32(qa, 24)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
        }
    }
    // writeOpaque4 for sixteen pixels.
    VITRANE_AVX512_INLINE void writeOpaque16(int x, int y, __m512 r, __m512 g, __m512 b) const {
        const __m512 zero = _mm512_setzero_ps(), one = _mm512_set1_ps(1.0f), full = _mm512_set1_ps(kFull), half = _mm512_set1_ps(0.5f);
        auto quantise = [&](__m512 v) VITRANE_AVX512_LAMBDA {
            return _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(_mm512_min_ps(_mm512_max_ps(v, zero), one), full), half));
        };
        const __m512i qr = quantise(r), qg = quantise(g), qb = quantise(b), qa = quantise(one);
        Channel* p = at(x, y);
        if constexpr (Deep) {  // per 128-bit quarter: pixels 0 1 | 4 5 | 8 9 | 12 13 and 2 3 | 6 7 | ...
            const __m512i rg = _mm512_or_si512(qr, _mm512_slli_epi32(qg, 16)), ba = _mm512_or_si512(qb, _mm512_slli_epi32(qa, 16));
            const __m512i lo = _mm512_unpacklo_epi32(rg, ba), hi = _mm512_unpackhi_epi32(rg, ba);
            _mm512_storeu_si512(p, _mm512_permutex2var_epi64(lo, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), hi));
            _mm512_storeu_si512(p + 32, _mm512_permutex2var_epi64(lo, _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15), hi));
        } else {
            const __m512i v = _mm512_or_si512(_mm512_or_si512(qr, _mm512_slli_epi32(qg, 8)),
                                              _mm512_or_si512(_mm512_slli_epi32(qb, 16), _mm512_slli_epi32(qa, 24)));
            _mm512_storeu_si512(p, v);
        }
    }
    VITRANE_INLINE float read(int ix, int iy, int c) const { return unit(at(ix, iy)[c]); }
    // Channel c at (x, y) in pixel coordinates (centres at +0.5), clamped to
    // the frame.
    template <bool Bilinear>
    VITRANE_INLINE float channel(float x, float y, int c) const {
        if (!Bilinear) {
            // The pixel containing (x, y).
            const int ix = static_cast<int>(std::clamp(x, 0.0f, maxX - 0.5f));
            const int iy = static_cast<int>(std::clamp(y, 0.0f, maxY - 0.5f));
            return read(ix, iy, c);
        }
        const float gx = std::clamp(x, 0.5f, maxX - 0.5f) - 0.5f, gy = std::clamp(y, 0.5f, maxY - 0.5f) - 0.5f;
        const int x0 = static_cast<int>(gx), y0 = static_cast<int>(gy);
        const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
        const float tx = gx - static_cast<float>(x0), ty = gy - static_cast<float>(y0);
        const float a = read(x0, y0, c), b = read(x1, y0, c), d = read(x0, y1, c), e = read(x1, y1, c);
        const float top = a + (b - a) * tx;
        const float bottom = d + (e - d) * tx;
        return top + (bottom - top) * ty;
    }
};

// Per face and light: the direction to the light in the screen frame and
// the half vector between it (turned like the normals) and the view. A
// light is far from a triangle compared with the triangle's size, so these
// are taken once per face at its centroid rather than per pixel.
struct FaceLight {
    Vec3 toLight, half;
};
static_assert(sizeof(FaceLight) == 24 && offsetof(FaceLight, half) == 12, "four-lane loads read FaceLight at 0 and 8");

// The planes' fields the four-lane path loads 16 bytes at a time:
// ox oy z0 zdx | n0.x n0.y n0.z ndx.x | ndx.y ndx.z ndy.x ndy.y | ndy.z flatNormal
constexpr size_t kPlaneOrigin = offsetof(FacePlanes, ox), kPlaneNormal = offsetof(FacePlanes, n0);
static_assert(offsetof(FacePlanes, oy) == kPlaneOrigin + 4 && offsetof(FacePlanes, z0) == kPlaneOrigin + 8 &&
                  offsetof(FacePlanes, zdx) == kPlaneOrigin + 12,
              "origin and depth plane are consecutive floats");
static_assert(offsetof(FacePlanes, ndx) == kPlaneNormal + 12 && offsetof(FacePlanes, ndy) == kPlaneNormal + 24 &&
                  offsetof(FacePlanes, flatNormal) == kPlaneNormal + 36 && sizeof(Vec3) == 12 &&
                  kPlaneNormal + 48 <= sizeof(FacePlanes),
              "normal planes and flat normal are consecutive floats");

// Sixteen bytes of a record from byte `offset`, as four floats.
template <typename T>
VITRANE_INLINE __m128 loadAt(const T& record, size_t offset) {
    static_assert(std::is_trivially_copyable_v<T>);
    __m128 v;
    std::memcpy(&v, reinterpret_cast<const char*>(&record) + offset, sizeof v);
    return v;
}

// Sixteen bytes of record `lo` in lanes 0-3 and of `hi` in lanes 4-7.
template <typename T>
VITRANE_AVX2_INLINE __m256 loadPairAt(const T& lo, const T& hi, size_t offset) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(loadAt(lo, offset)), loadAt(hi, offset), 1);
}
// _MM_TRANSPOSE4_PS in each 128-bit half: row k's float i goes to row i's
// float k, so rows of four records' fields become one field of each.
VITRANE_AVX2_INLINE void transpose8(__m256& a, __m256& b, __m256& c, __m256& d) {
    const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpacklo_ps(c, d);
    const __m256 t2 = _mm256_unpackhi_ps(a, b), t3 = _mm256_unpackhi_ps(c, d);
    a = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
    b = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
    c = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
    d = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
}
// floor(c) for |c| < 2^31, as the four-lane floor4.
VITRANE_AVX2_INLINE __m256 floor8(__m256 c) {
    const __m256 down = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(c));
    return _mm256_sub_ps(down, _mm256_and_ps(_mm256_cmp_ps(down, c, _CMP_GT_OQ), _mm256_set1_ps(1.0f)));
}
VITRANE_AVX2_INLINE __m256 wrap8(__m256 c) { return _mm256_sub_ps(c, floor8(c)); }
// c + size where c < 0, c - size where c >= size; c in [-size, 2 size).
VITRANE_AVX2_INLINE __m256i wrapIndex8(__m256i c, __m256i size) {
    const __m256i below = _mm256_cmpgt_epi32(_mm256_setzero_si256(), c);
    const __m256i above = _mm256_cmpgt_epi32(c, _mm256_sub_epi32(size, _mm256_set1_epi32(1)));
    return _mm256_add_epi32(_mm256_sub_epi32(c, _mm256_and_si256(above, size)), _mm256_and_si256(below, size));
}
VITRANE_AVX2_INLINE __m256 lerp8(__m256 a, __m256 c, __m256 t) { return _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(c, a), t)); }

// The same for sixteen lanes: records j, j + 4, j + 8 and j + 12 in the
// four 128-bit quarters, transposed within each quarter.
template <typename T>
VITRANE_AVX512_INLINE __m512 loadQuadAt(const T& a, const T& b, const T& c, const T& d, size_t offset) {
    const __m512 v = _mm512_insertf32x4(_mm512_castps128_ps512(loadAt(a, offset)), loadAt(b, offset), 1);
    return _mm512_insertf32x4(_mm512_insertf32x4(v, loadAt(c, offset), 2), loadAt(d, offset), 3);
}
// The four floats at `offset` of records p[0..7][index]: the first four
// records' in lo, the next four's in hi.
template <typename T>
VITRANE_AVX512_INLINE void loadEightAt(const T* const* p, size_t index, size_t offset, __m512& lo, __m512& hi) {
    lo = loadQuadAt(p[0][index], p[1][index], p[2][index], p[3][index], offset);
    hi = loadQuadAt(p[4][index], p[5][index], p[6][index], p[7][index], offset);
}
VITRANE_AVX512_INLINE void transpose16(__m512& a, __m512& b, __m512& c, __m512& d) {
    const __m512 t0 = _mm512_unpacklo_ps(a, b), t1 = _mm512_unpacklo_ps(c, d);
    const __m512 t2 = _mm512_unpackhi_ps(a, b), t3 = _mm512_unpackhi_ps(c, d);
    a = _mm512_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
    b = _mm512_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
    c = _mm512_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
    d = _mm512_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
}
VITRANE_AVX512_INLINE __m512 floor16(__m512 c) {  // as floor4: down - 1 where down > c
    const __m512 down = _mm512_cvtepi32_ps(_mm512_cvttps_epi32(c));
    return _mm512_sub_ps(down, _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(down, c, _CMP_GT_OQ), _mm512_set1_ps(1.0f)));
}
VITRANE_AVX512_INLINE __m512 wrap16(__m512 c) { return _mm512_sub_ps(c, floor16(c)); }

bool cpuHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}
// Whether the shading takes eight pixels at a time: decided at load from
// the CPU, read once per draw; tests turn it off to compare the two paths.
std::atomic<bool> wideShading{cpuHasAvx2()};
bool cpuHasAvx512() {
    __builtin_cpu_init();
    return cpuHasAvx2() && __builtin_cpu_supports("avx512f") != 0;
}
// The same for sixteen at a time (where eight are taken too).
std::atomic<bool> sixteenShading{cpuHasAvx512()};

// Working memory kept per thread between draws (one Shader at a time).
WorkArray<FaceLight>& faceLightsScratch() {
    thread_local WorkArray<FaceLight> v;
    return v;
}
std::vector<uint8_t>& faceLitScratch() {
    thread_local std::vector<uint8_t> v;
    return v;
}
struct alignas(16) FlatColour {
    float c[4];
};
WorkArray<FlatColour>& flatColourScratch() {
    thread_local WorkArray<FlatColour> v;
    return v;
}

// Everything one draw needs, prepared once. `Bilinear`: quality 1 sampling.
template <bool Deep, bool Bilinear>
struct Shader {
    const Settings& settings;
    const NormalFrame frame;
    const SceneInput& scene;
    Pixels<Deep> source;
    std::vector<std::unique_ptr<MaterialPrep>> materials;  // by material index, made on first use
    std::vector<LightPrep> lights;
    const WorkArray<ScreenTriangle>& tris;  // read only by the Wire mode's edges
    const WorkArray<Vec3>& centres;  // per face, where its light directions are taken
    WorkArray<FaceLight>& faceLights;  // faceCount * lights.size(), filled on first use
    std::vector<uint8_t>& faceLit;     // per face: bit 0 faceLights filled, bit 1 flatColours
    WorkArray<FlatColour>& flatColours;  // the Rough draft: one colour per face, made on first use
    bool fullMaterial;  // glass and reflection are drawn (not the Rough draft)

    Shader(const Settings& s, const NormalFrame& f, const SceneInput& sc, const Frame& src,
           const WorkArray<ScreenTriangle>& t, size_t faceCount, const WorkArray<Vec3>& centre, bool full)
        : settings(s), frame(f), scene(sc), source(src), tris(t), centres(centre), faceLights(faceLightsScratch()),
          faceLit(faceLitScratch()), flatColours(flatColourScratch()), fullMaterial(full) {
        materials.resize(static_cast<size_t>(std::min(sc.materialCount, 65536)));
        for (int32_t i = 0; i < sc.lightCount && static_cast<int>(lights.size()) < kMaxLights; ++i) {
            const SceneLight& l = sc.lights[i];
            Vec3 pos{l.position[0], l.position[1], l.position[2]};
            float intensity = l.intensity;
            if (!isFinite(pos) || !std::isfinite(intensity)) continue;
            const Vec3 c = colourIn(l.color) * std::clamp(intensity, 0.0f, 100.0f);
            lights.push_back({pos, c, load3(c)});
        }
        faceLights.resize(faceCount * lights.size());
        faceLit.assign(faceCount, 0);
        if (!full) flatColours.resize(faceCount);
    }

    VITRANE_INLINE const MaterialPrep& material(uint16_t index) {
        if (const MaterialPrep* p = materials[index].get()) return *p;
        materials[index] = std::make_unique<MaterialPrep>(
            prepareMaterial(scene.materials[index], scene.mapImages + size_t{index} * 4, scene.glass[index], fullMaterial));
        return *materials[index];
    }

    VITRANE_INLINE const FaceLight* lightsOf(size_t face) {
        FaceLight* out = faceLights.data() + face * lights.size();
        if (!(faceLit[face] & 1)) {
            faceLit[face] |= 1;
            fillLights(out, face);
        }
        return out;
    }
    // The light directions of `face`, from its centre, into out.
    VITRANE_INLINE void fillLights(FaceLight* out, size_t face) {
        const Vec3 c = centres[face];
        const Vec3 at{c.x - scene.centerX, c.y - scene.centerY, c.z};  // the lights' space: pixels about the centre
        for (size_t i = 0; i < lights.size(); ++i) {
            out[i].toLight = frame.apply(normalizeOr(lights[i].position - at, {0, 0, 1}));
            out[i].half = normalizeOr(out[i].toLight * frame.sign + Vec3{0, 0, 1}, {0, 0, 1});
        }
    }

    // Diffuse light and highlight for the unit screen-frame normal ns on
    // `face`. The diffuse term uses the normal and the light as the caller
    // gave them (Q preserves dot products); the highlight uses both turned
    // towards the viewer.
    VITRANE_INLINE void light(const MaterialPrep& m, size_t face, Vec3 ns, Vec3& lit, Vec3& shine) {
        const FaceLight* fl = lightsOf(face);
        Vec3 sum{};
        shine = {};
        const Vec3 nt = ns * frame.sign;
        for (size_t i = 0; i < lights.size(); ++i) {
            sum = sum + lights[i].colour * std::max(0.0f, dot(ns, fl[i].toLight));
            if (m.strength > 0.0f) shine = shine + lights[i].colour * m.highlight(dot(nt, fl[i].half));
        }
        shine = shine * m.specular * m.strength;
        lit = m.ambient * kAmbientLight +
              m.diffuse * Vec3{std::max(m.selfIllum, sum.x), std::max(m.selfIllum, sum.y), std::max(m.selfIllum, sum.z)};
    }

    // Sphere map of the reflected view direction r = 2 (n.v) n - v. With the
    // orthographic view v = +z, r / (2 |r + v|) reduces to n.xy / 2.
    VITRANE_INLINE __m128 reflection(const MaterialPrep& m, Vec3 nt) const {
        const float u = nt.x * 0.5f + 0.5f, v = nt.y * 0.5f + 0.5f;
        return m.reflection.sample(u * m.scaleU + m.offsetU, v * m.scaleV + m.offsetV, Bilinear);
    }

    // The picture seen through the surface at (x, y), displaced by `offset`.
    VITRANE_INLINE Vec3 refracted(const MaterialPrep& m, float x, float y, float ox, float oy) const {
        const float spread = m.aberration * kAberration;
        const float sr = 1.0f + spread, sb = 1.0f - spread;
        return {source.template channel<Bilinear>(x + ox * sr, y + oy * sr, 0),
                source.template channel<Bilinear>(x + ox, y + oy, 1),
                source.template channel<Bilinear>(x + ox * sb, y + oy * sb, 2)};
    }

    // One surface layer. ns: unit screen-frame normal; behind: what the
    // glass shows through itself.
    VITRANE_INLINE Layer surface(const MaterialPrep& m, size_t face, Vec3 ns, Vec3 behind, bool full) {
        Vec3 lit, shine;
        light(m, face, ns, lit, shine);
        Layer out;
        out.alpha = m.alpha;
        if (!full) {  // the draft: ambient and diffuse only
            out.colour = lit;
            return out;
        }
        const Vec3 nt = ns * frame.sign;
        const float f = m.fresnel(nt.z);
        out.colour = m.glass ? behind * m.tint * (1.0f - f) + lit * f : lit;
        out.colour = out.colour + shine;
        if (m.reflect) {
            const float w = m.amount * (kReflBase + (1.0f - kReflBase) * f);
            out.colour = lerp(out.colour, toVec3(reflection(m, nt)), w);
        }
        return out;
    }

    // The common case: one surface with only the picture behind it. The
    // arithmetic of light() and surface(), four channels at a time.
    VITRANE_INLINE __m128 single(const FacePlanes& fp, size_t face, float x, float y, bool full, float& alpha) {
        const MaterialPrep& m = material(fp.material);
        alpha = m.alpha;
        const __m128 n = _mm_add_ps(_mm_add_ps(load3(fp.n0), _mm_mul_ps(load3(fp.ndx), _mm_set1_ps(x - fp.ox))),
                                    _mm_mul_ps(load3(fp.ndy), _mm_set1_ps(y - fp.oy)));
        const float len2 = dot3(n, n);
        const __m128 ns = len2 > 1e-20f && std::isfinite(len2) ? _mm_mul_ps(n, _mm_set1_ps(1.0f / std::sqrt(len2)))
                                                               : load3(fp.flatNormal);
        const __m128 nt = _mm_mul_ps(ns, _mm_set1_ps(frame.sign));
        const FaceLight* fl = lightsOf(face);
        __m128 sum = _mm_setzero_ps(), shine = _mm_setzero_ps();
        for (size_t i = 0; i < lights.size(); ++i) {
            const __m128 c = lights[i].colour4;
            sum = _mm_add_ps(sum, _mm_mul_ps(c, _mm_set1_ps(std::max(0.0f, dot3(ns, load3(fl[i].toLight))))));
            if (m.strength > 0.0f) shine = _mm_add_ps(shine, _mm_mul_ps(c, _mm_set1_ps(m.highlight(dot3(nt, load3(fl[i].half))))));
        }
        shine = _mm_mul_ps(_mm_mul_ps(shine, m.specular4), _mm_set1_ps(m.strength));
        const __m128 lit = _mm_add_ps(m.ambientLit, _mm_mul_ps(m.diffuse4, _mm_max_ps(_mm_set1_ps(m.selfIllum), sum)));
        if (!full) return lit;
        const float ntx = _mm_cvtss_f32(nt), nty = laneOf<1>(nt), ntz = laneOf<2>(nt);
        const float f = m.fresnel(ntz);
        __m128 colour = lit;
        if (m.glass) {
            const float k = m.refraction * kRefraction / std::max(ntz, kMinCos);
            const __m128 behind = load3(refracted(m, x, y, ntx * k, nty * k));
            colour = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(behind, m.tint4), _mm_set1_ps(1.0f - f)), _mm_mul_ps(lit, _mm_set1_ps(f)));
        }
        colour = _mm_add_ps(colour, shine);
        if (m.reflect) {
            const float w = m.amount * (kReflBase + (1.0f - kReflBase) * f);
            const float u = ntx * 0.5f + 0.5f, v = nty * 0.5f + 0.5f;
            colour = lerp4(colour, m.reflection.sample(u * m.scaleU + m.offsetU, v * m.scaleV + m.offsetV, Bilinear), w);
        }
        return colour;
    }

    // The Rough draft draws flat faces without glass: single() gives every
    // pixel of a face the colour it gives at the face's origin (the normal's
    // plane is constant there; only the sign of a zero component could
    // differ, and no result depends on it), so that is worked out once.
    VITRANE_INLINE __m128 flatColour(const WorkArray<FacePlanes>& planes, size_t face) {
        FlatColour& fc = flatColours[face];
        if (!(faceLit[face] & 2)) {
            const FacePlanes& fp = planes[face];
            float alpha;
            _mm_store_ps(fc.c, single(fp, face, fp.ox, fp.oy, false, alpha));
            faceLit[face] |= 2;
        }
        return _mm_load_ps(fc.c);
    }

    // single() for four pixels at once: lane j shades face face[j] at
    // (x[j], y[j]); all four faces have material `m`. Each lane does the
    // operations of single() in the same order, so the results agree with
    // it bit for bit. out[j]: lane j's colour (red, green, blue, 0).
    VITRANE_INLINE void single4(const WorkArray<FacePlanes>& planes, const int32_t face[4], const MaterialPrep& m,
                                __m128 x, __m128 y, bool full, __m128 out[4]) {
        __m128 r, g, b, a = _mm_setzero_ps();
        single4(planes, face, m, x, y, full, r, g, b);
        _MM_TRANSPOSE4_PS(r, g, b, a);
        out[0] = r, out[1] = g, out[2] = b, out[3] = a;
    }
    // The same with the colours as they are computed: lane j of r, g, b is
    // pixel j's red, green, blue.
    VITRANE_INLINE void single4(const WorkArray<FacePlanes>& planes, const int32_t face[4], const MaterialPrep& m,
                                __m128 x, __m128 y, bool full, __m128& r, __m128& g, __m128& b) {
        const FacePlanes* f[4];
        const FaceLight* fl[4];
        for (int j = 0; j < 4; ++j) {
            f[j] = &planes[static_cast<size_t>(face[j])];
            fl[j] = lightsOf(static_cast<size_t>(face[j]));
        }
        // The faces' planes, four floats from each face and transposed.
        __m128 ox = loadAt(*f[0], kPlaneOrigin), oy = loadAt(*f[1], kPlaneOrigin), z0 = loadAt(*f[2], kPlaneOrigin),
               zdx = loadAt(*f[3], kPlaneOrigin);
        _MM_TRANSPOSE4_PS(ox, oy, z0, zdx);
        __m128 n0x = loadAt(*f[0], kPlaneNormal), n0y = loadAt(*f[1], kPlaneNormal), n0z = loadAt(*f[2], kPlaneNormal),
               dxx = loadAt(*f[3], kPlaneNormal);
        _MM_TRANSPOSE4_PS(n0x, n0y, n0z, dxx);
        __m128 dxy = loadAt(*f[0], kPlaneNormal + 16), dxz = loadAt(*f[1], kPlaneNormal + 16),
               dyx = loadAt(*f[2], kPlaneNormal + 16), dyy = loadAt(*f[3], kPlaneNormal + 16);
        _MM_TRANSPOSE4_PS(dxy, dxz, dyx, dyy);
        __m128 dyz = loadAt(*f[0], kPlaneNormal + 32), flx = loadAt(*f[1], kPlaneNormal + 32),
               fly = loadAt(*f[2], kPlaneNormal + 32), flz = loadAt(*f[3], kPlaneNormal + 32);
        _MM_TRANSPOSE4_PS(dyz, flx, fly, flz);
        const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f);
        const __m128 dx = _mm_sub_ps(x, ox);
        const __m128 dy = _mm_sub_ps(y, oy);
        __m128 nx = _mm_add_ps(_mm_add_ps(n0x, _mm_mul_ps(dxx, dx)), _mm_mul_ps(dyx, dy));
        __m128 ny = _mm_add_ps(_mm_add_ps(n0y, _mm_mul_ps(dxy, dx)), _mm_mul_ps(dyy, dy));
        __m128 nz = _mm_add_ps(_mm_add_ps(n0z, _mm_mul_ps(dxz, dx)), _mm_mul_ps(dyz, dy));
        const __m128 len2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(nx, nx), _mm_mul_ps(ny, ny)), _mm_mul_ps(nz, nz));
        const __m128 usable = _mm_and_ps(_mm_cmpgt_ps(len2, _mm_set1_ps(1e-20f)),
                                         _mm_cmplt_ps(len2, _mm_set1_ps(std::numeric_limits<float>::infinity())));
        const __m128 inv = _mm_div_ps(one, _mm_sqrt_ps(len2));
        auto pick = [](__m128 mask, __m128 yes, __m128 no) { return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no)); };
        nx = pick(usable, _mm_mul_ps(nx, inv), flx);
        ny = pick(usable, _mm_mul_ps(ny, inv), fly);
        nz = pick(usable, _mm_mul_ps(nz, inv), flz);
        const __m128 sign = _mm_set1_ps(frame.sign);
        const __m128 tx = _mm_mul_ps(nx, sign), ty = _mm_mul_ps(ny, sign), tz = _mm_mul_ps(nz, sign);

        __m128 sumR = zero, sumG = zero, sumB = zero, shR = zero, shG = zero, shB = zero;
        for (size_t i = 0; i < lights.size(); ++i) {
            // toLight x y z, half x from the first 16 bytes; half y z from
            // the last 8.
            __m128 lx = loadAt(fl[0][i], 0), ly = loadAt(fl[1][i], 0), lz = loadAt(fl[2][i], 0), hx = loadAt(fl[3][i], 0);
            _MM_TRANSPOSE4_PS(lx, ly, lz, hx);
            __m128 hy = loadAt(fl[0][i], 8), hz = loadAt(fl[1][i], 8), h2 = loadAt(fl[2][i], 8), h3 = loadAt(fl[3][i], 8);
            _MM_TRANSPOSE4_PS(hy, hz, h2, h3);  // rows: toLight.z, half.x, half.y, half.z
            hy = h2;
            hz = h3;
            const __m128 d = _mm_max_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(nx, lx), _mm_mul_ps(ny, ly)), _mm_mul_ps(nz, lz)), zero);
            const Vec3 c = lights[i].colour;
            sumR = _mm_add_ps(sumR, _mm_mul_ps(_mm_set1_ps(c.x), d));
            sumG = _mm_add_ps(sumG, _mm_mul_ps(_mm_set1_ps(c.y), d));
            sumB = _mm_add_ps(sumB, _mm_mul_ps(_mm_set1_ps(c.z), d));
            if (m.strength > 0.0f) {
                const __m128 h = _mm_add_ps(_mm_add_ps(_mm_mul_ps(tx, hx), _mm_mul_ps(ty, hy)), _mm_mul_ps(tz, hz));
                // Most pixels are outside the highlight: the table only where needed.
                if (_mm_movemask_ps(_mm_cmpgt_ps(h, _mm_set1_ps(m.specThreshold))) != 0) {
                    alignas(16) float hv[4];
                    _mm_store_ps(hv, h);
                    const __m128 hl = _mm_setr_ps(m.highlight(hv[0]), m.highlight(hv[1]), m.highlight(hv[2]), m.highlight(hv[3]));
                    shR = _mm_add_ps(shR, _mm_mul_ps(_mm_set1_ps(c.x), hl));
                    shG = _mm_add_ps(shG, _mm_mul_ps(_mm_set1_ps(c.y), hl));
                    shB = _mm_add_ps(shB, _mm_mul_ps(_mm_set1_ps(c.z), hl));
                }
            }
        }
        const __m128 strength = _mm_set1_ps(m.strength), self = _mm_set1_ps(m.selfIllum);
        shR = _mm_mul_ps(_mm_mul_ps(shR, _mm_set1_ps(m.specular.x)), strength);
        shG = _mm_mul_ps(_mm_mul_ps(shG, _mm_set1_ps(m.specular.y)), strength);
        shB = _mm_mul_ps(_mm_mul_ps(shB, _mm_set1_ps(m.specular.z)), strength);
        const Vec3 ambientLit = m.ambient * kAmbientLight;
        const __m128 litR = _mm_add_ps(_mm_set1_ps(ambientLit.x), _mm_mul_ps(_mm_set1_ps(m.diffuse.x), _mm_max_ps(self, sumR)));
        const __m128 litG = _mm_add_ps(_mm_set1_ps(ambientLit.y), _mm_mul_ps(_mm_set1_ps(m.diffuse.y), _mm_max_ps(self, sumG)));
        const __m128 litB = _mm_add_ps(_mm_set1_ps(ambientLit.z), _mm_mul_ps(_mm_set1_ps(m.diffuse.z), _mm_max_ps(self, sumB)));
        r = litR, g = litG, b = litB;
        if (full) {
            // Edge weight from the table, lane by lane.
            const __m128 t = _mm_mul_ps(_mm_min_ps(_mm_max_ps(tz, zero), one), _mm_set1_ps(static_cast<float>(kTable)));
            const __m128i ti = _mm_cvttps_epi32(_mm_min_ps(t, _mm_set1_ps(static_cast<float>(kTable - 1))));
            const __m128 frac = _mm_sub_ps(t, _mm_cvtepi32_ps(ti));
            alignas(16) int32_t ix[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(ix), ti);
            const float* ft = m.fresnelTable.data();
            const __m128 lo = _mm_setr_ps(ft[ix[0]], ft[ix[1]], ft[ix[2]], ft[ix[3]]);
            const __m128 hi = _mm_setr_ps(ft[ix[0] + 1], ft[ix[1] + 1], ft[ix[2] + 1], ft[ix[3] + 1]);
            const __m128 fw = _mm_add_ps(lo, _mm_mul_ps(_mm_sub_ps(hi, lo), frac));
            if (m.glass) {
                const __m128 k = _mm_div_ps(_mm_set1_ps(m.refraction * kRefraction), _mm_max_ps(tz, _mm_set1_ps(kMinCos)));
                const __m128 offX = _mm_mul_ps(tx, k), offY = _mm_mul_ps(ty, k);
                const float spread = m.aberration * kAberration;
                const __m128 sr = _mm_set1_ps(1.0f + spread), sb = _mm_set1_ps(1.0f - spread);
                const __m128 yv = y;
                const __m128 br = fetch4(_mm_add_ps(x, _mm_mul_ps(offX, sr)), _mm_add_ps(yv, _mm_mul_ps(offY, sr)), 0);
                const __m128 bg = fetch4(_mm_add_ps(x, offX), _mm_add_ps(yv, offY), 1);
                const __m128 bb = fetch4(_mm_add_ps(x, _mm_mul_ps(offX, sb)), _mm_add_ps(yv, _mm_mul_ps(offY, sb)), 2);
                const __m128 through = _mm_sub_ps(one, fw);
                r = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(br, _mm_set1_ps(m.tint.x)), through), _mm_mul_ps(litR, fw));
                g = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(bg, _mm_set1_ps(m.tint.y)), through), _mm_mul_ps(litG, fw));
                b = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(bb, _mm_set1_ps(m.tint.z)), through), _mm_mul_ps(litB, fw));
            }
            r = _mm_add_ps(r, shR);
            g = _mm_add_ps(g, shG);
            b = _mm_add_ps(b, shB);
            if (m.reflect) {
                const __m128 w = _mm_mul_ps(_mm_set1_ps(m.amount),
                                            _mm_add_ps(_mm_set1_ps(kReflBase), _mm_mul_ps(_mm_set1_ps(1.0f - kReflBase), fw)));
                const __m128 u = _mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(tx, half), half), _mm_set1_ps(m.scaleU)), _mm_set1_ps(m.offsetU));
                const __m128 v = _mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(ty, half), half), _mm_set1_ps(m.scaleV)), _mm_set1_ps(m.offsetV));
                // Repeat: u - floor(u); |u| stays far below 2^31 (scales
                // and offsets are clamped, n is a unit vector).
                __m128 t0, t1, t2;
                envLookup4(m.reflection, wrap4(u), wrap4(v), t0, t1, t2);
                r = _mm_add_ps(r, _mm_mul_ps(_mm_sub_ps(t0, r), w));
                g = _mm_add_ps(g, _mm_mul_ps(_mm_sub_ps(t1, g), w));
                b = _mm_add_ps(b, _mm_mul_ps(_mm_sub_ps(t2, b), w));
            }
        }
    }

    // floor(c) for |c| < 2^31, four at once.
    VITRANE_INLINE static __m128 floor4(__m128 c) {
        const __m128 down = _mm_cvtepi32_ps(_mm_cvttps_epi32(c));
        return _mm_sub_ps(down, _mm_and_ps(_mm_cmpgt_ps(down, c), _mm_set1_ps(1.0f)));
    }
    // Repeat: c - floor(c); |c| stays far below 2^31 (scales and offsets are
    // clamped, n is a unit vector).
    VITRANE_INLINE static __m128 wrap4(__m128 c) { return _mm_sub_ps(c, floor4(c)); }

    // EnvMap::sample for four (u, v) in [0, 1), lanes of red, green, blue.
    VITRANE_INLINE void envLookup4(const EnvMap& e, __m128 u, __m128 v, __m128& r, __m128& g, __m128& b) const {
        const __m128 fx = _mm_mul_ps(u, _mm_set1_ps(static_cast<float>(e.w)));
        const __m128 fy = _mm_mul_ps(v, _mm_set1_ps(static_cast<float>(e.h)));
        alignas(16) int32_t xs[4], ys[4];
        __m128 t3;
        if (!Bilinear) {
            _mm_store_si128(reinterpret_cast<__m128i*>(xs), _mm_cvttps_epi32(fx));
            _mm_store_si128(reinterpret_cast<__m128i*>(ys), _mm_cvttps_epi32(fy));
            r = e.at(std::min(xs[0], e.w - 1), std::min(ys[0], e.h - 1));
            g = e.at(std::min(xs[1], e.w - 1), std::min(ys[1], e.h - 1));
            b = e.at(std::min(xs[2], e.w - 1), std::min(ys[2], e.h - 1));
            t3 = e.at(std::min(xs[3], e.w - 1), std::min(ys[3], e.h - 1));
            _MM_TRANSPOSE4_PS(r, g, b, t3);
            return;
        }
        const __m128 half = _mm_set1_ps(0.5f);
        const __m128 gx = _mm_sub_ps(fx, half), gy = _mm_sub_ps(fy, half);
        const __m128 bx = floor4(gx), by = floor4(gy);
        const __m128 tx = _mm_sub_ps(gx, bx), ty = _mm_sub_ps(gy, by);
        _mm_store_si128(reinterpret_cast<__m128i*>(xs), _mm_cvttps_epi32(bx));
        _mm_store_si128(reinterpret_cast<__m128i*>(ys), _mm_cvttps_epi32(by));
        // Corner (i, j) of each lane's 2 x 2 texels, as three lanes of colour.
        auto corner = [&](int i, int j, __m128& cr, __m128& cg, __m128& cb) {
            __m128 t[4];
            for (int l = 0; l < 4; ++l) {
                int x = xs[l] + i, y = ys[l] + j;
                x = x < 0 ? x + e.w : (x >= e.w ? x - e.w : x);  // bx >= -1, so one wrap suffices
                y = y < 0 ? y + e.h : (y >= e.h ? y - e.h : y);
                t[l] = e.at(x, y);
            }
            _MM_TRANSPOSE4_PS(t[0], t[1], t[2], t[3]);
            cr = t[0], cg = t[1], cb = t[2];
        };
        __m128 r00, g00, b00, r10, g10, b10, r01, g01, b01, r11, g11, b11;
        corner(0, 0, r00, g00, b00);
        corner(1, 0, r10, g10, b10);
        corner(0, 1, r01, g01, b01);
        corner(1, 1, r11, g11, b11);
        auto lerpV = [](__m128 a, __m128 c, __m128 t) { return _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(c, a), t)); };
        r = lerpV(lerpV(r00, r10, tx), lerpV(r01, r11, tx), ty);
        g = lerpV(lerpV(g00, g10, tx), lerpV(g01, g11, tx), ty);
        b = lerpV(lerpV(b00, b10, tx), lerpV(b01, b11, tx), ty);
    }

    // Channel c of the source at four positions, clamped to the frame, as
    // Pixels::channel.
    VITRANE_INLINE __m128 fetch4(__m128 x, __m128 y, int c) const {
        if (Bilinear) {
            const __m128 half = _mm_set1_ps(0.5f);
            const __m128 gx = _mm_sub_ps(_mm_min_ps(_mm_max_ps(x, half), _mm_set1_ps(source.maxX - 0.5f)), half);
            const __m128 gy = _mm_sub_ps(_mm_min_ps(_mm_max_ps(y, half), _mm_set1_ps(source.maxY - 0.5f)), half);
            const __m128i ix = _mm_cvttps_epi32(gx), iy = _mm_cvttps_epi32(gy);
            const __m128 tx = _mm_sub_ps(gx, _mm_cvtepi32_ps(ix)), ty = _mm_sub_ps(gy, _mm_cvtepi32_ps(iy));
            alignas(16) int32_t xs[4], ys[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(xs), ix);
            _mm_store_si128(reinterpret_cast<__m128i*>(ys), iy);
            alignas(16) int32_t a[4], b[4], d[4], e[4];
            const typename Pixels<Deep>::Channel* base = source.pixels + c;
            for (int l = 0; l < 4; ++l) {
                const size_t x0 = static_cast<size_t>(xs[l]) * 4, x1 = static_cast<size_t>(std::min(xs[l] + 1, source.width - 1)) * 4;
                const typename Pixels<Deep>::Channel* row0 = base + static_cast<size_t>(ys[l]) * source.rowStride;
                const typename Pixels<Deep>::Channel* row1 =
                    base + static_cast<size_t>(std::min(ys[l] + 1, source.height - 1)) * source.rowStride;
                a[l] = row0[x0], b[l] = row0[x1], d[l] = row1[x0], e[l] = row1[x1];
            }
            const __m128 va = unit4(a), vb = unit4(b), vd = unit4(d), ve = unit4(e);
            const __m128 top = _mm_add_ps(va, _mm_mul_ps(_mm_sub_ps(vb, va), tx));
            const __m128 bottom = _mm_add_ps(vd, _mm_mul_ps(_mm_sub_ps(ve, vd), tx));
            return _mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(bottom, top), ty));
        }
        const __m128 lo = _mm_setzero_ps();
        const __m128i ix = _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(x, lo), _mm_set1_ps(source.maxX - 0.5f)));
        const __m128i iy = _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(y, lo), _mm_set1_ps(source.maxY - 0.5f)));
        alignas(16) int32_t xs[4], ys[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(xs), ix);
        _mm_store_si128(reinterpret_cast<__m128i*>(ys), iy);
        const typename Pixels<Deep>::Channel* base = source.pixels + c;
        alignas(16) int32_t v[4];
        for (int l = 0; l < 4; ++l) v[l] = base[static_cast<size_t>(ys[l]) * source.rowStride + static_cast<size_t>(xs[l]) * 4];
        return unit4(v);
    }
    // Pixels::unit of four channel values at once: the same conversion and
    // product per lane, so the same floats.
    VITRANE_INLINE static __m128 unit4(const int32_t v[4]) {
        const __m128 f = _mm_mul_ps(_mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(v))),
                                    _mm_set1_ps(Pixels<Deep>::kScale));
        return Deep ? _mm_min_ps(f, _mm_set1_ps(1.0f)) : f;
    }

    // single4 for eight pixels: lane j shades face face[j] at (x[j], y[j]);
    // all eight faces have material `m`; glass and reflection drawn. Lane j
    // of r, g, b is pixel j's red, green, blue.
    VITRANE_AVX2_INLINE void single8(const WorkArray<FacePlanes>& planes, const int32_t face[8], const MaterialPrep& m,
                                     __m256 x, __m256 y, __m256& r, __m256& g, __m256& b) {
        const FacePlanes* f[8];
        const FaceLight* fl[8];
        for (int j = 0; j < 8; ++j) {
            f[j] = &planes[static_cast<size_t>(face[j])];
            fl[j] = lightsOf(static_cast<size_t>(face[j]));
        }
        __m256 ox = loadPairAt(*f[0], *f[4], kPlaneOrigin), oy = loadPairAt(*f[1], *f[5], kPlaneOrigin),
               z0 = loadPairAt(*f[2], *f[6], kPlaneOrigin), zdx = loadPairAt(*f[3], *f[7], kPlaneOrigin);
        transpose8(ox, oy, z0, zdx);
        __m256 n0x = loadPairAt(*f[0], *f[4], kPlaneNormal), n0y = loadPairAt(*f[1], *f[5], kPlaneNormal),
               n0z = loadPairAt(*f[2], *f[6], kPlaneNormal), dxx = loadPairAt(*f[3], *f[7], kPlaneNormal);
        transpose8(n0x, n0y, n0z, dxx);
        __m256 dxy = loadPairAt(*f[0], *f[4], kPlaneNormal + 16), dxz = loadPairAt(*f[1], *f[5], kPlaneNormal + 16),
               dyx = loadPairAt(*f[2], *f[6], kPlaneNormal + 16), dyy = loadPairAt(*f[3], *f[7], kPlaneNormal + 16);
        transpose8(dxy, dxz, dyx, dyy);
        __m256 dyz = loadPairAt(*f[0], *f[4], kPlaneNormal + 32), flx = loadPairAt(*f[1], *f[5], kPlaneNormal + 32),
               fly = loadPairAt(*f[2], *f[6], kPlaneNormal + 32), flz = loadPairAt(*f[3], *f[7], kPlaneNormal + 32);
        transpose8(dyz, flx, fly, flz);
        const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
        const __m256 dx = _mm256_sub_ps(x, ox);
        const __m256 dy = _mm256_sub_ps(y, oy);
        __m256 nx = _mm256_add_ps(_mm256_add_ps(n0x, _mm256_mul_ps(dxx, dx)), _mm256_mul_ps(dyx, dy));
        __m256 ny = _mm256_add_ps(_mm256_add_ps(n0y, _mm256_mul_ps(dxy, dx)), _mm256_mul_ps(dyy, dy));
        __m256 nz = _mm256_add_ps(_mm256_add_ps(n0z, _mm256_mul_ps(dxz, dx)), _mm256_mul_ps(dyz, dy));
        const __m256 len2 = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(nx, nx), _mm256_mul_ps(ny, ny)), _mm256_mul_ps(nz, nz));
        const __m256 usable = _mm256_and_ps(_mm256_cmp_ps(len2, _mm256_set1_ps(1e-20f), _CMP_GT_OQ),
                                            _mm256_cmp_ps(len2, _mm256_set1_ps(std::numeric_limits<float>::infinity()), _CMP_LT_OQ));
        const __m256 inv = _mm256_div_ps(one, _mm256_sqrt_ps(len2));
        nx = _mm256_blendv_ps(flx, _mm256_mul_ps(nx, inv), usable);
        ny = _mm256_blendv_ps(fly, _mm256_mul_ps(ny, inv), usable);
        nz = _mm256_blendv_ps(flz, _mm256_mul_ps(nz, inv), usable);
        const __m256 sign = _mm256_set1_ps(frame.sign);
        const __m256 tx = _mm256_mul_ps(nx, sign), ty = _mm256_mul_ps(ny, sign), tz = _mm256_mul_ps(nz, sign);

        __m256 sumR = zero, sumG = zero, sumB = zero, shR = zero, shG = zero, shB = zero;
        for (size_t i = 0; i < lights.size(); ++i) {
            __m256 lx = loadPairAt(fl[0][i], fl[4][i], 0), ly = loadPairAt(fl[1][i], fl[5][i], 0),
                   lz = loadPairAt(fl[2][i], fl[6][i], 0), hx = loadPairAt(fl[3][i], fl[7][i], 0);
            transpose8(lx, ly, lz, hx);
            __m256 h0 = loadPairAt(fl[0][i], fl[4][i], 8), h1 = loadPairAt(fl[1][i], fl[5][i], 8),
                   hy = loadPairAt(fl[2][i], fl[6][i], 8), hz = loadPairAt(fl[3][i], fl[7][i], 8);
            transpose8(h0, h1, hy, hz);  // rows: toLight.z, half.x, half.y, half.z
            const __m256 d = _mm256_max_ps(
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(nx, lx), _mm256_mul_ps(ny, ly)), _mm256_mul_ps(nz, lz)), zero);
            const Vec3 c = lights[i].colour;
            sumR = _mm256_add_ps(sumR, _mm256_mul_ps(_mm256_set1_ps(c.x), d));
            sumG = _mm256_add_ps(sumG, _mm256_mul_ps(_mm256_set1_ps(c.y), d));
            sumB = _mm256_add_ps(sumB, _mm256_mul_ps(_mm256_set1_ps(c.z), d));
            if (m.strength > 0.0f) {
                const __m256 h = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(tx, hx), _mm256_mul_ps(ty, hy)), _mm256_mul_ps(tz, hz));
                // A lane under the threshold adds c * 0, which changes no sum.
                const __m256 over = _mm256_cmp_ps(h, _mm256_set1_ps(m.specThreshold), _CMP_GT_OQ);
                if (_mm256_movemask_ps(over) != 0) {
                    const __m256 hl = highlight8(m, h, over);
                    shR = _mm256_add_ps(shR, _mm256_mul_ps(_mm256_set1_ps(c.x), hl));
                    shG = _mm256_add_ps(shG, _mm256_mul_ps(_mm256_set1_ps(c.y), hl));
                    shB = _mm256_add_ps(shB, _mm256_mul_ps(_mm256_set1_ps(c.z), hl));
                }
            }
        }
        const __m256 strength = _mm256_set1_ps(m.strength), self = _mm256_set1_ps(m.selfIllum);
        shR = _mm256_mul_ps(_mm256_mul_ps(shR, _mm256_set1_ps(m.specular.x)), strength);
        shG = _mm256_mul_ps(_mm256_mul_ps(shG, _mm256_set1_ps(m.specular.y)), strength);
        shB = _mm256_mul_ps(_mm256_mul_ps(shB, _mm256_set1_ps(m.specular.z)), strength);
        const Vec3 ambientLit = m.ambient * kAmbientLight;
        const __m256 litR = _mm256_add_ps(_mm256_set1_ps(ambientLit.x), _mm256_mul_ps(_mm256_set1_ps(m.diffuse.x), _mm256_max_ps(self, sumR)));
        const __m256 litG = _mm256_add_ps(_mm256_set1_ps(ambientLit.y), _mm256_mul_ps(_mm256_set1_ps(m.diffuse.y), _mm256_max_ps(self, sumG)));
        const __m256 litB = _mm256_add_ps(_mm256_set1_ps(ambientLit.z), _mm256_mul_ps(_mm256_set1_ps(m.diffuse.z), _mm256_max_ps(self, sumB)));
        r = litR, g = litG, b = litB;
        // Edge weight from the table, lane by lane.
        const __m256 t = _mm256_mul_ps(_mm256_min_ps(_mm256_max_ps(tz, zero), one), _mm256_set1_ps(static_cast<float>(kTable)));
        const __m256i ti = _mm256_cvttps_epi32(_mm256_min_ps(t, _mm256_set1_ps(static_cast<float>(kTable - 1))));
        const __m256 frac = _mm256_sub_ps(t, _mm256_cvtepi32_ps(ti));
        const float* ft = m.fresnelTable.data();
        const __m256 lo = _mm256_i32gather_ps(ft, ti, 4), hi = _mm256_i32gather_ps(ft + 1, ti, 4);
        const __m256 fw = _mm256_add_ps(lo, _mm256_mul_ps(_mm256_sub_ps(hi, lo), frac));
        if (m.glass) {
            const __m256 k = _mm256_div_ps(_mm256_set1_ps(m.refraction * kRefraction), _mm256_max_ps(tz, _mm256_set1_ps(kMinCos)));
            const __m256 offX = _mm256_mul_ps(tx, k), offY = _mm256_mul_ps(ty, k);
            const float spread = m.aberration * kAberration;
            const __m256 sr = _mm256_set1_ps(1.0f + spread), sb = _mm256_set1_ps(1.0f - spread);
            const __m256 br = fetch8(_mm256_add_ps(x, _mm256_mul_ps(offX, sr)), _mm256_add_ps(y, _mm256_mul_ps(offY, sr)), 0);
            const __m256 bg = fetch8(_mm256_add_ps(x, offX), _mm256_add_ps(y, offY), 1);
            const __m256 bb = fetch8(_mm256_add_ps(x, _mm256_mul_ps(offX, sb)), _mm256_add_ps(y, _mm256_mul_ps(offY, sb)), 2);
            const __m256 through = _mm256_sub_ps(one, fw);
            r = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(br, _mm256_set1_ps(m.tint.x)), through), _mm256_mul_ps(litR, fw));
            g = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(bg, _mm256_set1_ps(m.tint.y)), through), _mm256_mul_ps(litG, fw));
            b = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(bb, _mm256_set1_ps(m.tint.z)), through), _mm256_mul_ps(litB, fw));
        }
        r = _mm256_add_ps(r, shR);
        g = _mm256_add_ps(g, shG);
        b = _mm256_add_ps(b, shB);
        if (m.reflect) {
            const __m256 w = _mm256_mul_ps(_mm256_set1_ps(m.amount),
                                           _mm256_add_ps(_mm256_set1_ps(kReflBase), _mm256_mul_ps(_mm256_set1_ps(1.0f - kReflBase), fw)));
            const __m256 u = _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(tx, half), half), _mm256_set1_ps(m.scaleU)),
                                           _mm256_set1_ps(m.offsetU));
            const __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(ty, half), half), _mm256_set1_ps(m.scaleV)),
                                           _mm256_set1_ps(m.offsetV));
            __m256 t0, t1, t2;
            envLookup8(m.reflection, wrap8(u), wrap8(v), t0, t1, t2);
            r = _mm256_add_ps(r, _mm256_mul_ps(_mm256_sub_ps(t0, r), w));
            g = _mm256_add_ps(g, _mm256_mul_ps(_mm256_sub_ps(t1, g), w));
            b = _mm256_add_ps(b, _mm256_mul_ps(_mm256_sub_ps(t2, b), w));
        }
    }

    // MaterialPrep::highlight for eight values, `over` the lanes above the
    // threshold (the others give 0): the same operations lane by lane, the
    // table's entries gathered. A lane's index is kept inside the table
    // whatever its value.
    static VITRANE_AVX2_INLINE __m256 highlight8(const MaterialPrep& m, __m256 h, __m256 over) {
        const __m256 t = _mm256_mul_ps(_mm256_div_ps(_mm256_sub_ps(h, _mm256_set1_ps(m.specThreshold)), _mm256_set1_ps(1.0f - m.specThreshold)),
                                       _mm256_set1_ps(static_cast<float>(kTable)));
        const __m256i i = _mm256_max_epi32(_mm256_min_epi32(_mm256_cvttps_epi32(t), _mm256_set1_epi32(kTable - 1)), _mm256_setzero_si256());
        const float* st = m.specTable.data();
        const __m256 lo = _mm256_i32gather_ps(st, i, 4), hi = _mm256_i32gather_ps(st + 1, i, 4);
        const __m256 v = _mm256_add_ps(lo, _mm256_mul_ps(_mm256_sub_ps(hi, lo), _mm256_sub_ps(t, _mm256_cvtepi32_ps(i))));
        return _mm256_and_ps(over, v);
    }

    // envLookup4 for eight (u, v) in [0, 1).
    VITRANE_AVX2_INLINE void envLookup8(const EnvMap& e, __m256 u, __m256 v, __m256& r, __m256& g, __m256& b) const {
        const __m256 fx = _mm256_mul_ps(u, _mm256_set1_ps(static_cast<float>(e.w)));
        const __m256 fy = _mm256_mul_ps(v, _mm256_set1_ps(static_cast<float>(e.h)));
        const __m256i w = _mm256_set1_epi32(e.w), h = _mm256_set1_epi32(e.h);
        // Eight texels by index, as red, green, blue lanes.
        auto texels = [&e](__m256i index, __m256& cr, __m256& cg, __m256& cb) VITRANE_AVX2_LAMBDA {
            alignas(32) int32_t at[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(at), index);
            const EnvMap::Texel* base = e.texels.get();
            auto pair = [&](int j) VITRANE_AVX2_LAMBDA {
                return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(base[at[j]].c)), _mm_load_ps(base[at[j + 4]].c), 1);
            };
            __m256 t0 = pair(0), t1 = pair(1), t2 = pair(2), t3 = pair(3);
            transpose8(t0, t1, t2, t3);
            cr = t0, cg = t1, cb = t2;
        };
        if (!Bilinear) {
            const __m256i xs = _mm256_min_epi32(_mm256_cvttps_epi32(fx), _mm256_sub_epi32(w, _mm256_set1_epi32(1)));
            const __m256i ys = _mm256_min_epi32(_mm256_cvttps_epi32(fy), _mm256_sub_epi32(h, _mm256_set1_epi32(1)));
            texels(_mm256_add_epi32(_mm256_mullo_epi32(ys, w), xs), r, g, b);
            return;
        }
        const __m256 half = _mm256_set1_ps(0.5f);
        const __m256 gx = _mm256_sub_ps(fx, half), gy = _mm256_sub_ps(fy, half);
        const __m256 bx = floor8(gx), by = floor8(gy);
        const __m256 tx = _mm256_sub_ps(gx, bx), ty = _mm256_sub_ps(gy, by);
        const __m256i xs = _mm256_cvttps_epi32(bx), ys = _mm256_cvttps_epi32(by);
        // One wrap suffices: bx >= -1 and bx + 1 <= w.
        const __m256i one = _mm256_set1_epi32(1);
        const __m256i x0 = wrapIndex8(xs, w), x1 = wrapIndex8(_mm256_add_epi32(xs, one), w);
        const __m256i row0 = _mm256_mullo_epi32(wrapIndex8(ys, h), w), row1 = _mm256_mullo_epi32(wrapIndex8(_mm256_add_epi32(ys, one), h), w);
        __m256 r00, g00, b00, r10, g10, b10, r01, g01, b01, r11, g11, b11;
        texels(_mm256_add_epi32(row0, x0), r00, g00, b00);
        texels(_mm256_add_epi32(row0, x1), r10, g10, b10);
        texels(_mm256_add_epi32(row1, x0), r01, g01, b01);
        texels(_mm256_add_epi32(row1, x1), r11, g11, b11);
        r = lerp8(lerp8(r00, r10, tx), lerp8(r01, r11, tx), ty);
        g = lerp8(lerp8(g00, g10, tx), lerp8(g01, g11, tx), ty);
        b = lerp8(lerp8(b00, b10, tx), lerp8(b01, b11, tx), ty);
    }

    // fetch4 for eight positions: channel c of the source, clamped to the
    // frame. Needs sourceFits8().
    VITRANE_AVX2_INLINE __m256 fetch8(__m256 x, __m256 y, int c) const {
        const __m256i stride = _mm256_set1_epi32(static_cast<int32_t>(source.rowStride));
        // Channel c of the pixels at these channel offsets: the pixel's
        // 32 bits (two channels of a 16-bit pixel) gathered, then the
        // channel shifted out; nothing past the pixel is read.
        auto channel = [this, c](__m256i at) VITRANE_AVX2_LAMBDA {
            __m256i v;
            if constexpr (Deep) {
                v = _mm256_i32gather_epi32(reinterpret_cast<const int*>(source.pixels + (c & 2)), at, 2);
                v = _mm256_and_si256(_mm256_srli_epi32(v, 16 * (c & 1)), _mm256_set1_epi32(0xFFFF));
            } else {
                v = _mm256_i32gather_epi32(reinterpret_cast<const int*>(source.pixels), at, 1);
                v = _mm256_and_si256(_mm256_srli_epi32(v, 8 * c), _mm256_set1_epi32(0xFF));
            }
            const __m256 f = _mm256_mul_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(Pixels<Deep>::kScale));
            return Deep ? _mm256_min_ps(f, _mm256_set1_ps(1.0f)) : f;
        };
        if (Bilinear) {
            const __m256 half = _mm256_set1_ps(0.5f);
            const __m256 gx = _mm256_sub_ps(_mm256_min_ps(_mm256_max_ps(x, half), _mm256_set1_ps(source.maxX - 0.5f)), half);
            const __m256 gy = _mm256_sub_ps(_mm256_min_ps(_mm256_max_ps(y, half), _mm256_set1_ps(source.maxY - 0.5f)), half);
            const __m256i ix = _mm256_cvttps_epi32(gx), iy = _mm256_cvttps_epi32(gy);
            const __m256 tx = _mm256_sub_ps(gx, _mm256_cvtepi32_ps(ix)), ty = _mm256_sub_ps(gy, _mm256_cvtepi32_ps(iy));
            const __m256i one = _mm256_set1_epi32(1);
            const __m256i x0 = _mm256_slli_epi32(ix, 2);
            const __m256i x1 = _mm256_slli_epi32(_mm256_min_epi32(_mm256_add_epi32(ix, one), _mm256_set1_epi32(source.width - 1)), 2);
            const __m256i row0 = _mm256_mullo_epi32(iy, stride);
            const __m256i row1 = _mm256_mullo_epi32(_mm256_min_epi32(_mm256_add_epi32(iy, one), _mm256_set1_epi32(source.height - 1)), stride);
            const __m256 va = channel(_mm256_add_epi32(row0, x0)), vb = channel(_mm256_add_epi32(row0, x1));
            const __m256 vd = channel(_mm256_add_epi32(row1, x0)), ve = channel(_mm256_add_epi32(row1, x1));
            const __m256 top = _mm256_add_ps(va, _mm256_mul_ps(_mm256_sub_ps(vb, va), tx));
            const __m256 bottom = _mm256_add_ps(vd, _mm256_mul_ps(_mm256_sub_ps(ve, vd), tx));
            return _mm256_add_ps(top, _mm256_mul_ps(_mm256_sub_ps(bottom, top), ty));
        }
        const __m256 lo = _mm256_setzero_ps();
        const __m256i ix = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(x, lo), _mm256_set1_ps(source.maxX - 0.5f)));
        const __m256i iy = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(y, lo), _mm256_set1_ps(source.maxY - 0.5f)));
        return channel(_mm256_add_epi32(_mm256_mullo_epi32(iy, stride), _mm256_slli_epi32(ix, 2)));
    }
    // Whether fetch8 can address the source: its channel offsets are 32-bit
    // lane values, scaled by the channel's size (under 2^30 channels keeps
    // every byte offset under 2^31).
    bool sourceFits8() const {
        const uint64_t channels = static_cast<uint64_t>(source.height) * source.rowStride;
        return channels < (uint64_t{1} << 30);
    }

    // Eight pixels each showing one surface, lane j shading face face[j] at
    // (x[j], y[j]), all of material `m`, glass and reflection drawn:
    // out[0..2][j] is lane j's red, green, blue.
    VITRANE_AVX2 void shadeAt8(const WorkArray<FacePlanes>& planes, const int32_t face[8], const MaterialPrep& m,
                               const float x[8], const float y[8], float out[3][8]) {
        __m256 r, g, b;
        single8(planes, face, m, _mm256_loadu_ps(x), _mm256_loadu_ps(y), r, g, b);
        _mm256_storeu_ps(out[0], r);
        _mm256_storeu_ps(out[1], g);
        _mm256_storeu_ps(out[2], b);
    }

    // Eight wholly covered pixels from (px, py) rightwards, lane j showing
    // face face[j] (bit j of `covered` set; an uncovered pixel's lane repeats
    // a covered one), all of material `m`, glass and reflection drawn. When
    // all eight are covered and opaque they are written to `dst` and true is
    // returned; otherwise out[0..2][j] is pixel j's red, green, blue.
    VITRANE_AVX2 bool shade8(const WorkArray<FacePlanes>& planes, const int32_t face[8], const MaterialPrep& m, int covered,
                             int px, int py, const Pixels<Deep>& dst, float out[3][8]) {
        alignas(32) float xs[8];
        const int first = __builtin_ctz(static_cast<unsigned>(covered));
        for (int j = 0; j < 8; ++j) xs[j] = static_cast<float>(px + (covered >> j & 1 ? j : first)) + 0.5f;
        __m256 r, g, b;
        single8(planes, face, m, _mm256_load_ps(xs), _mm256_set1_ps(static_cast<float>(py) + 0.5f), r, g, b);
        if (covered == 0xFF && m.alpha >= 1.0f) {
            dst.writeOpaque8(px, py, r, g, b);
            return true;
        }
        _mm256_storeu_ps(out[0], r);
        _mm256_storeu_ps(out[1], g);
        _mm256_storeu_ps(out[2], b);
        return false;
    }

    // Faces a run of sixteen may cross and still take its records by
    // permutes: four floats of eight faces fill the two registers one
    // permute selects from.
    static constexpr int kFewFaces = 8;
    // single8 for sixteen pixels with AVX-512: the same operations lane by
    // lane, so the same bits. N runs of sixteen at once (the same material):
    // each run is one long chain of dependent steps (records, square root,
    // division, gathers), so each step is taken for every run in turn, and
    // the core overlaps the runs' chains.
    template <int N>
    VITRANE_AVX512_INLINE void single16(const WorkArray<FacePlanes>& planes, const int32_t (*face)[16], const MaterialPrep& m,
                                        const __m512* x, __m512 y, __m512* r, __m512* g, __m512* b) {
        // A run crossing few faces (most at one sample a pixel cross four to
        // six) loads each face's records once and hands them to its lanes
        // with a permute; a run crossing more loads a record per lane. A
        // face's lanes are a segment: lanes showing the face of the lane
        // before belong to its segment. Both give the same values.
        bool few[N];
        __m512i seg4[N];                     // few: each lane's segment number times 4
        const FacePlanes* sp[N][kFewFaces];  // few: each segment's records, then lane 0's again
        const FaceLight* sl[N][kFewFaces];
        const FacePlanes* f[N][16];          // otherwise: each lane's records
        const FaceLight* fl[N][16];
        {
            // The faces not yet lit are listed first (a face shown by the
            // lane before is listed once) and filled after: their flags
            // and centres are first touches, mostly cache misses, and
            // filling each as it is found would wait for each miss in turn
            // behind a mispredicted branch.
            const FacePlanes* const plane = planes.data();
            FaceLight* const lit = faceLights.data();
            const uint8_t* const flags = faceLit.data();
            const size_t perFace = lights.size();
            int32_t fresh[N * 16];
            int count = 0;
            int32_t before = -1;
            auto list = [&](int32_t id) {
                fresh[count] = id;
                count += static_cast<int>(!(flags[static_cast<size_t>(id)] & 1) & (id != before));
                before = id;
            };
            const __m512i zero = _mm512_setzero_si512();
            for (int s = 0; s < N; ++s) {
                const __m512i ids = _mm512_loadu_si512(face[s]);
                const __m512i left = _mm512_alignr_epi32(ids, _mm512_set1_epi32(-1), 15);  // lane 0: none
                const __mmask16 starts = _mm512_cmpneq_epi32_mask(ids, left);
                const int segments = __builtin_popcount(starts);
                few[s] = segments <= kFewFaces;
                if (few[s]) {
                    alignas(64) int32_t first[16];  // the segments' faces in order, then lane 0's again
                    _mm512_store_si512(first, _mm512_mask_compress_epi32(_mm512_set1_epi32(face[s][0]), starts, ids));
                    // Each segment's number at its first lane, carried to the
                    // lanes after it.
                    __m512i n = _mm512_maskz_expand_epi32(
                        starts, _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
                    n = _mm512_max_epi32(n, _mm512_alignr_epi32(n, zero, 15));
                    n = _mm512_max_epi32(n, _mm512_alignr_epi32(n, zero, 14));
                    n = _mm512_max_epi32(n, _mm512_alignr_epi32(n, zero, 12));
                    n = _mm512_max_epi32(n, _mm512_alignr_epi32(n, zero, 8));
                    seg4[s] = _mm512_slli_epi32(n, 2);
                    for (int t = 0; t < kFewFaces; ++t) {
                        const size_t at = static_cast<size_t>(first[t]);
                        sp[s][t] = plane + at;
                        sl[s][t] = lit + at * perFace;
                    }
                    for (int t = 0; t < segments; ++t) list(first[t]);
                } else {
                    for (int j = 0; j < 16; ++j) {
                        const size_t at = static_cast<size_t>(face[s][j]);
                        list(face[s][j]);
                        f[s][j] = plane + at;
                        fl[s][j] = lit + at * perFace;
                    }
                }
            }
            // A face may be listed again after a gap: lightsOf fills it once.
            for (int k = 0; k < count; ++k) lightsOf(static_cast<size_t>(fresh[k]));
        }
        // Field `i` of each lane's segment from four floats per segment: the
        // first four segments' in `lo`, the next four's in `hi`.
        auto field = [&seg4](int s, __m512 lo, __m512 hi, int i) VITRANE_AVX512_LAMBDA {
            return _mm512_permutex2var_ps(lo, _mm512_add_epi32(seg4[s], _mm512_set1_epi32(i)), hi);
        };
        const __m512 zero = _mm512_setzero_ps(), one = _mm512_set1_ps(1.0f), half = _mm512_set1_ps(0.5f);
        const __m512 sign = _mm512_set1_ps(frame.sign);
        __m512 nx[N], ny[N], nz[N], tx[N], ty[N], tz[N], flx[N], fly[N], flz[N];
#pragma GCC unroll 4
        for (int s = 0; s < N; ++s) {
            __m512 ox, oy, n0x, n0y, n0z, dxx, dxy, dxz, dyx, dyy, dyz;
            if (few[s]) {
                __m512 lo, hi;
                loadEightAt(sp[s], 0, kPlaneOrigin, lo, hi);  // ox oy z0 zdx
                ox = field(s, lo, hi, 0), oy = field(s, lo, hi, 1);
                loadEightAt(sp[s], 0, kPlaneNormal, lo, hi);  // n0.x n0.y n0.z ndx.x
                n0x = field(s, lo, hi, 0), n0y = field(s, lo, hi, 1), n0z = field(s, lo, hi, 2), dxx = field(s, lo, hi, 3);
                loadEightAt(sp[s], 0, kPlaneNormal + 16, lo, hi);  // ndx.y ndx.z ndy.x ndy.y
                dxy = field(s, lo, hi, 0), dxz = field(s, lo, hi, 1), dyx = field(s, lo, hi, 2), dyy = field(s, lo, hi, 3);
                loadEightAt(sp[s], 0, kPlaneNormal + 32, lo, hi);  // ndy.z flatNormal
                dyz = field(s, lo, hi, 0), flx[s] = field(s, lo, hi, 1), fly[s] = field(s, lo, hi, 2), flz[s] = field(s, lo, hi, 3);
            } else {
                const FacePlanes* const* fs = f[s];
                auto quad = [fs](int j, size_t offset) VITRANE_AVX512_LAMBDA {
                    return loadQuadAt(*fs[j], *fs[j + 4], *fs[j + 8], *fs[j + 12], offset);
                };
                ox = quad(0, kPlaneOrigin), oy = quad(1, kPlaneOrigin);
                __m512 z0 = quad(2, kPlaneOrigin), zdx = quad(3, kPlaneOrigin);
                transpose16(ox, oy, z0, zdx);
                n0x = quad(0, kPlaneNormal), n0y = quad(1, kPlaneNormal), n0z = quad(2, kPlaneNormal), dxx = quad(3, kPlaneNormal);
                transpose16(n0x, n0y, n0z, dxx);
                dxy = quad(0, kPlaneNormal + 16), dxz = quad(1, kPlaneNormal + 16), dyx = quad(2, kPlaneNormal + 16),
                dyy = quad(3, kPlaneNormal + 16);
                transpose16(dxy, dxz, dyx, dyy);
                dyz = quad(0, kPlaneNormal + 32);
                flx[s] = quad(1, kPlaneNormal + 32), fly[s] = quad(2, kPlaneNormal + 32), flz[s] = quad(3, kPlaneNormal + 32);
                transpose16(dyz, flx[s], fly[s], flz[s]);
            }
            const __m512 dx = _mm512_sub_ps(x[s], ox);
            const __m512 dy = _mm512_sub_ps(y, oy);
            nx[s] = _mm512_add_ps(_mm512_add_ps(n0x, _mm512_mul_ps(dxx, dx)), _mm512_mul_ps(dyx, dy));
            ny[s] = _mm512_add_ps(_mm512_add_ps(n0y, _mm512_mul_ps(dxy, dx)), _mm512_mul_ps(dyy, dy));
            nz[s] = _mm512_add_ps(_mm512_add_ps(n0z, _mm512_mul_ps(dxz, dx)), _mm512_mul_ps(dyz, dy));
        }
#pragma GCC unroll 4
        for (int s = 0; s < N; ++s) {
            const __m512 len2 =
                _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(nx[s], nx[s]), _mm512_mul_ps(ny[s], ny[s])), _mm512_mul_ps(nz[s], nz[s]));
            const __mmask16 usable = _mm512_cmp_ps_mask(len2, _mm512_set1_ps(1e-20f), _CMP_GT_OQ) &
                                     _mm512_cmp_ps_mask(len2, _mm512_set1_ps(std::numeric_limits<float>::infinity()), _CMP_LT_OQ);
            const __m512 inv = _mm512_div_ps(one, _mm512_sqrt_ps(len2));
            nx[s] = _mm512_mask_blend_ps(usable, flx[s], _mm512_mul_ps(nx[s], inv));
            ny[s] = _mm512_mask_blend_ps(usable, fly[s], _mm512_mul_ps(ny[s], inv));
            nz[s] = _mm512_mask_blend_ps(usable, flz[s], _mm512_mul_ps(nz[s], inv));
            tx[s] = _mm512_mul_ps(nx[s], sign), ty[s] = _mm512_mul_ps(ny[s], sign), tz[s] = _mm512_mul_ps(nz[s], sign);
        }

        __m512 sumR[N], sumG[N], sumB[N], shR[N], shG[N], shB[N];
        for (int s = 0; s < N; ++s) sumR[s] = sumG[s] = sumB[s] = shR[s] = shG[s] = shB[s] = zero;
        for (size_t i = 0; i < lights.size(); ++i) {
            const Vec3 c = lights[i].colour;
#pragma GCC unroll 4
            for (int s = 0; s < N; ++s) {
                __m512 lx, ly, lz, hx, hy, hz;
                if (few[s]) {
                    __m512 lo, hi;
                    loadEightAt(sl[s], i, 0, lo, hi);  // toLight.x, .y, .z, half.x
                    lx = field(s, lo, hi, 0), ly = field(s, lo, hi, 1), lz = field(s, lo, hi, 2), hx = field(s, lo, hi, 3);
                    loadEightAt(sl[s], i, 8, lo, hi);  // toLight.z, half.x, .y, .z
                    hy = field(s, lo, hi, 2), hz = field(s, lo, hi, 3);
                } else {
                    const FaceLight* const* ls = fl[s];
                    auto light = [ls, i](int j, size_t offset) VITRANE_AVX512_LAMBDA {
                        return loadQuadAt(ls[j][i], ls[j + 4][i], ls[j + 8][i], ls[j + 12][i], offset);
                    };
                    lx = light(0, 0), ly = light(1, 0), lz = light(2, 0), hx = light(3, 0);
                    transpose16(lx, ly, lz, hx);
                    __m512 h0 = light(0, 8), h1 = light(1, 8);
                    hy = light(2, 8), hz = light(3, 8);
                    transpose16(h0, h1, hy, hz);  // rows: toLight.z, half.x, half.y, half.z
                }
                const __m512 d = _mm512_max_ps(
                    _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(nx[s], lx), _mm512_mul_ps(ny[s], ly)), _mm512_mul_ps(nz[s], lz)), zero);
                sumR[s] = _mm512_add_ps(sumR[s], _mm512_mul_ps(_mm512_set1_ps(c.x), d));
                sumG[s] = _mm512_add_ps(sumG[s], _mm512_mul_ps(_mm512_set1_ps(c.y), d));
                sumB[s] = _mm512_add_ps(sumB[s], _mm512_mul_ps(_mm512_set1_ps(c.z), d));
                if (m.strength > 0.0f) {
                    const __m512 h =
                        _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(tx[s], hx), _mm512_mul_ps(ty[s], hy)), _mm512_mul_ps(tz[s], hz));
                    const __mmask16 over = _mm512_cmp_ps_mask(h, _mm512_set1_ps(m.specThreshold), _CMP_GT_OQ);
                    if (over != 0) {
                        const __m512 hl = highlight16(m, h, over);
                        shR[s] = _mm512_add_ps(shR[s], _mm512_mul_ps(_mm512_set1_ps(c.x), hl));
                        shG[s] = _mm512_add_ps(shG[s], _mm512_mul_ps(_mm512_set1_ps(c.y), hl));
                        shB[s] = _mm512_add_ps(shB[s], _mm512_mul_ps(_mm512_set1_ps(c.z), hl));
                    }
                }
            }
        }
        const __m512 strength = _mm512_set1_ps(m.strength), self = _mm512_set1_ps(m.selfIllum);
        const Vec3 ambientLit = m.ambient * kAmbientLight;
        const float* ft = m.fresnelTable.data();
        __m512 fw[N];
#pragma GCC unroll 4
        for (int s = 0; s < N; ++s) {
            shR[s] = _mm512_mul_ps(_mm512_mul_ps(shR[s], _mm512_set1_ps(m.specular.x)), strength);
            shG[s] = _mm512_mul_ps(_mm512_mul_ps(shG[s], _mm512_set1_ps(m.specular.y)), strength);
            shB[s] = _mm512_mul_ps(_mm512_mul_ps(shB[s], _mm512_set1_ps(m.specular.z)), strength);
            r[s] = _mm512_add_ps(_mm512_set1_ps(ambientLit.x), _mm512_mul_ps(_mm512_set1_ps(m.diffuse.x), _mm512_max_ps(self, sumR[s])));
            g[s] = _mm512_add_ps(_mm512_set1_ps(ambientLit.y), _mm512_mul_ps(_mm512_set1_ps(m.diffuse.y), _mm512_max_ps(self, sumG[s])));
            b[s] = _mm512_add_ps(_mm512_set1_ps(ambientLit.z), _mm512_mul_ps(_mm512_set1_ps(m.diffuse.z), _mm512_max_ps(self, sumB[s])));
            const __m512 t = _mm512_mul_ps(_mm512_min_ps(_mm512_max_ps(tz[s], zero), one), _mm512_set1_ps(static_cast<float>(kTable)));
            const __m512i ti = _mm512_cvttps_epi32(_mm512_min_ps(t, _mm512_set1_ps(static_cast<float>(kTable - 1))));
            const __m512 frac = _mm512_sub_ps(t, _mm512_cvtepi32_ps(ti));
            const __m512 lo = _mm512_i32gather_ps(ti, ft, 4), hi = _mm512_i32gather_ps(ti, ft + 1, 4);
            fw[s] = _mm512_add_ps(lo, _mm512_mul_ps(_mm512_sub_ps(hi, lo), frac));
        }
        if (m.glass) {
            const __m512 refract = _mm512_set1_ps(m.refraction * kRefraction), minCos = _mm512_set1_ps(kMinCos);
            const float spread = m.aberration * kAberration;
            const __m512 sr = _mm512_set1_ps(1.0f + spread), sb = _mm512_set1_ps(1.0f - spread);
#pragma GCC unroll 4
            for (int s = 0; s < N; ++s) {
                const __m512 k = _mm512_div_ps(refract, _mm512_max_ps(tz[s], minCos));
                const __m512 offX = _mm512_mul_ps(tx[s], k), offY = _mm512_mul_ps(ty[s], k);
                const __m512 br = fetch16(_mm512_add_ps(x[s], _mm512_mul_ps(offX, sr)), _mm512_add_ps(y, _mm512_mul_ps(offY, sr)), 0);
                const __m512 bg = fetch16(_mm512_add_ps(x[s], offX), _mm512_add_ps(y, offY), 1);
                const __m512 bb = fetch16(_mm512_add_ps(x[s], _mm512_mul_ps(offX, sb)), _mm512_add_ps(y, _mm512_mul_ps(offY, sb)), 2);
                const __m512 through = _mm512_sub_ps(one, fw[s]);
                r[s] = _mm512_add_ps(_mm512_mul_ps(_mm512_mul_ps(br, _mm512_set1_ps(m.tint.x)), through), _mm512_mul_ps(r[s], fw[s]));
                g[s] = _mm512_add_ps(_mm512_mul_ps(_mm512_mul_ps(bg, _mm512_set1_ps(m.tint.y)), through), _mm512_mul_ps(g[s], fw[s]));
                b[s] = _mm512_add_ps(_mm512_mul_ps(_mm512_mul_ps(bb, _mm512_set1_ps(m.tint.z)), through), _mm512_mul_ps(b[s], fw[s]));
            }
        }
#pragma GCC unroll 4
        for (int s = 0; s < N; ++s) {
            r[s] = _mm512_add_ps(r[s], shR[s]);
            g[s] = _mm512_add_ps(g[s], shG[s]);
            b[s] = _mm512_add_ps(b[s], shB[s]);
        }
        if (m.reflect) {
#pragma GCC unroll 4
            for (int s = 0; s < N; ++s) {
                const __m512 w = _mm512_mul_ps(_mm512_set1_ps(m.amount),
                                               _mm512_add_ps(_mm512_set1_ps(kReflBase), _mm512_mul_ps(_mm512_set1_ps(1.0f - kReflBase), fw[s])));
                const __m512 u = _mm512_add_ps(_mm512_mul_ps(_mm512_add_ps(_mm512_mul_ps(tx[s], half), half), _mm512_set1_ps(m.scaleU)),
                                               _mm512_set1_ps(m.offsetU));
                const __m512 v = _mm512_add_ps(_mm512_mul_ps(_mm512_add_ps(_mm512_mul_ps(ty[s], half), half), _mm512_set1_ps(m.scaleV)),
                                               _mm512_set1_ps(m.offsetV));
                __m512 t0, t1, t2;
                envLookup16(m.reflection, wrap16(u), wrap16(v), t0, t1, t2);
                r[s] = _mm512_add_ps(r[s], _mm512_mul_ps(_mm512_sub_ps(t0, r[s]), w));
                g[s] = _mm512_add_ps(g[s], _mm512_mul_ps(_mm512_sub_ps(t1, g[s]), w));
                b[s] = _mm512_add_ps(b[s], _mm512_mul_ps(_mm512_sub_ps(t2, b[s]), w));
            }
        }
    }
    // highlight8 for sixteen values.
    static VITRANE_AVX512_INLINE __m512 highlight16(const MaterialPrep& m, __m512 h, __mmask16 over) {
        const __m512 t = _mm512_mul_ps(_mm512_div_ps(_mm512_sub_ps(h, _mm512_set1_ps(m.specThreshold)), _mm512_set1_ps(1.0f - m.specThreshold)),
                                       _mm512_set1_ps(static_cast<float>(kTable)));
        const __m512i i = _mm512_max_epi32(_mm512_min_epi32(_mm512_cvttps_epi32(t), _mm512_set1_epi32(kTable - 1)), _mm512_setzero_si512());
        const float* st = m.specTable.data();
        const __m512 lo = _mm512_i32gather_ps(i, st, 4), hi = _mm512_i32gather_ps(i, st + 1, 4);
        const __m512 v = _mm512_add_ps(lo, _mm512_mul_ps(_mm512_sub_ps(hi, lo), _mm512_sub_ps(t, _mm512_cvtepi32_ps(i))));
        return _mm512_maskz_mov_ps(over, v);
    }
    // envLookup8 for sixteen (u, v) in [0, 1), nearest texel (the sixteen-lane
    // path serves quality 0 only).
    VITRANE_AVX512_INLINE void envLookup16(const EnvMap& e, __m512 u, __m512 v, __m512& r, __m512& g, __m512& b) const {
        const __m512 fx = _mm512_mul_ps(u, _mm512_set1_ps(static_cast<float>(e.w)));
        const __m512 fy = _mm512_mul_ps(v, _mm512_set1_ps(static_cast<float>(e.h)));
        const __m512i w = _mm512_set1_epi32(e.w), h = _mm512_set1_epi32(e.h);
        auto texels = [&e](__m512i index, __m512& cr, __m512& cg, __m512& cb) VITRANE_AVX512_LAMBDA {
            alignas(64) int32_t at[16];
            _mm512_store_si512(at, index);
            const EnvMap::Texel* base = e.texels.get();
            auto quad = [&](int j) VITRANE_AVX512_LAMBDA {
                return loadQuadAt(base[at[j]], base[at[j + 4]], base[at[j + 8]], base[at[j + 12]], 0);
            };
            __m512 t0 = quad(0), t1 = quad(1), t2 = quad(2), t3 = quad(3);
            transpose16(t0, t1, t2, t3);
            cr = t0, cg = t1, cb = t2;
        };
        const __m512i xs = _mm512_min_epi32(_mm512_cvttps_epi32(fx), _mm512_sub_epi32(w, _mm512_set1_epi32(1)));
        const __m512i ys = _mm512_min_epi32(_mm512_cvttps_epi32(fy), _mm512_sub_epi32(h, _mm512_set1_epi32(1)));
        texels(_mm512_add_epi32(_mm512_mullo_epi32(ys, w), xs), r, g, b);
    }

    // fetch8 for sixteen positions, nearest pixel. Needs sourceFits8().
    VITRANE_AVX512_INLINE __m512 fetch16(__m512 x, __m512 y, int c) const {
        const __m512i stride = _mm512_set1_epi32(static_cast<int32_t>(source.rowStride));
        auto channel = [this, c](__m512i at) VITRANE_AVX512_LAMBDA {
            __m512i v;
            if constexpr (Deep) {
                v = _mm512_i32gather_epi32(at, reinterpret_cast<const int*>(source.pixels + (c & 2)), 2);
                v = _mm512_and_si512(_mm512_srli_epi32(v, static_cast<unsigned>(16 * (c & 1))), _mm512_set1_epi32(0xFFFF));
            } else {
                v = _mm512_i32gather_epi32(at, reinterpret_cast<const int*>(source.pixels), 1);
                v = _mm512_and_si512(_mm512_srli_epi32(v, static_cast<unsigned>(8 * c)), _mm512_set1_epi32(0xFF));
            }
            const __m512 f = _mm512_mul_ps(_mm512_cvtepi32_ps(v), _mm512_set1_ps(Pixels<Deep>::kScale));
            return Deep ? _mm512_min_ps(f, _mm512_set1_ps(1.0f)) : f;
        };
        const __m512 lo = _mm512_setzero_ps();
        const __m512i ix = _mm512_cvttps_epi32(_mm512_min_ps(_mm512_max_ps(x, lo), _mm512_set1_ps(source.maxX - 0.5f)));
        const __m512i iy = _mm512_cvttps_epi32(_mm512_min_ps(_mm512_max_ps(y, lo), _mm512_set1_ps(source.maxY - 0.5f)));
        return channel(_mm512_add_epi32(_mm512_mullo_epi32(iy, stride), _mm512_slli_epi32(ix, 2)));
    }
    // shade8 for N runs of sixteen wholly covered pixels of row py, run s
    // at column px[s] (bit j of covered[s]: its pixel j is covered; an
    // uncovered pixel's lane repeats a covered one). A run whose sixteen
    // pixels are all covered and opaque is written to `dst` and its bit in
    // the result set; otherwise out[s][0..2][j] is its pixel j's red, green,
    // blue.
    template <int N>
    VITRANE_AVX512 int shade16(const WorkArray<FacePlanes>& planes, const int32_t (*face)[16], const MaterialPrep& m,
                               const int* covered, const int* px, int py, const Pixels<Deep>& dst, float (*out)[3][16]) {
        static_assert(!Bilinear, "nearest sampling only");
        const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        __m512 x[N], r[N], g[N], b[N];
        for (int s = 0; s < N; ++s) {
            const int first = __builtin_ctz(static_cast<unsigned>(covered[s]));
            const __m512i column = _mm512_mask_blend_epi32(static_cast<__mmask16>(covered[s]), _mm512_set1_epi32(first), lane);
            x[s] = _mm512_add_ps(_mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_set1_epi32(px[s]), column)), _mm512_set1_ps(0.5f));
        }
        single16<N>(planes, face, m, x, _mm512_set1_ps(static_cast<float>(py) + 0.5f), r, g, b);
        int written = 0;
        for (int s = 0; s < N; ++s) {
            if (covered[s] == 0xFFFF && m.alpha >= 1.0f) {
                dst.writeOpaque16(px[s], py, r[s], g[s], b[s]);
                written |= 1 << s;
                continue;
            }
            _mm512_storeu_ps(out[s][0], r[s]);
            _mm512_storeu_ps(out[s][1], g[s]);
            _mm512_storeu_ps(out[s][2], b[s]);
        }
        return written;
    }

    VITRANE_INLINE Vec3 displacement(const MaterialPrep& m, Vec3 nt) const {
        const float k = m.refraction * kRefraction / std::max(nt.z, kMinCos);
        return {nt.x * k, nt.y * k, 0.0f};
    }
};

// A surface's colour (red, green, blue, unused) and alpha.
struct Shade {
    __m128 colour = _mm_setzero_ps();
    float alpha = 0;
    Shade() = default;
    Shade(const Layer& l) : colour(load3(l.colour)), alpha(l.alpha) {}  // NOLINT: implicit on purpose
};

// Coverage and colour of one pixel, accumulated premultiplied.
struct PixelSum {
    __m128 colour = _mm_setzero_ps();
    float alpha = 0;
    VITRANE_INLINE void add(__m128 c, float a, float coverage) {
        colour = _mm_add_ps(colour, _mm_mul_ps(c, _mm_set1_ps(a * coverage)));
        alpha += a * coverage;
    }
    VITRANE_INLINE void add(const Shade& l, float coverage) { add(l.colour, l.alpha, coverage); }
};

// `front` over `back`, straight alpha.
Layer over(const Layer& front, const Layer& back) {
    Layer out;
    out.alpha = front.alpha + back.alpha * (1.0f - front.alpha);
    if (out.alpha > 0.0f)
        out.colour = (front.colour * front.alpha + back.colour * (back.alpha * (1.0f - front.alpha))) * (1.0f / out.alpha);
    return out;
}

template <bool Deep>
VITRANE_INLINE void composite(const Pixels<Deep>& dst, int x, int y, const PixelSum& sum) {
    if (!(sum.alpha > 0.0f)) return;  // not covered: the destination keeps its pixel exactly
    if (sum.alpha >= 1.0f) {          // opaque: nothing of the destination shows
        dst.write(x, y, _mm_mul_ps(sum.colour, _mm_set1_ps(1.0f / sum.alpha)), 1.0f);
        return;
    }
    const float a = sum.alpha;
    const Vec3 d = dst.rgb(x, y);
    const float da = dst.alpha(x, y);
    const float outA = a + da * (1.0f - a);
    const Vec3 c = (toVec3(sum.colour) + d * (da * (1.0f - a))) * (1.0f / outA);
    dst.write(x, y, load3(c), outA);
}

// Distance in pixels from (x, y) to the nearest edge of a triangle.
float edgeDistance(const ScreenTriangle& t, float x, float y) {
    float best = 1e30f;
    for (int k = 0; k < 3; ++k) {
        const Vec3 a = t.p[k], b = t.p[(k + 1) % 3];
        const float ex = b.x - a.x, ey = b.y - a.y;
        const float len = std::sqrt(ex * ex + ey * ey);
        if (len > 0.0f) best = std::min(best, std::fabs(ex * (y - a.y) - ey * (x - a.x)) / len);
    }
    return best;
}

}  // namespace

namespace {

// Shades face `fi` at (x, y) inside it, for the pixel whose centre is
// (cx, cy) and whose farthest surface is `farId` (-1: none or not tracked).
template <bool Deep, bool Bilinear>
VITRANE_INLINE Shade shadeFace(Shader<Deep, Bilinear>& shader, DrawMode mode, const WorkArray<FacePlanes>& planes, size_t fi, float x, float y,
                float cx, float cy, int32_t farId, bool multi, bool doubleSided) {
    const FacePlanes& fp = planes[fi];
    const bool full = mode != DrawMode::Rough;
    if (mode != DrawMode::Wire && !((multi || doubleSided) && farId >= 0 && static_cast<size_t>(farId) != fi)) {
        Shade out;
        out.colour = shader.single(fp, fi, x, y, full, out.alpha);
        return out;
    }
    const MaterialPrep& m = shader.material(fp.material);
    const Vec3 ns = normalizeOr(fp.normalAt(x, y), fp.flatNormal);
    if (mode == DrawMode::Wire) {
        const float d = edgeDistance(shader.tris[fi], x, y);
        const float ink = shader.settings.quality == 0 ? (d < 0.5f ? 1.0f : 0.0f) : std::clamp(1.25f - d, 0.0f, 1.0f);
        if (ink <= 0.0f) return {};
        Vec3 lit, shine;
        shader.light(m, fi, ns, lit, shine);
        return Layer{lit + shine, ink};
    }
    // The back surface under this pixel, when asked for.
    const float z = fp.depthAt(x, y);
    const FacePlanes* back = nullptr;
    if ((multi || doubleSided) && farId >= 0 && static_cast<size_t>(farId) != fi) {
        const FacePlanes& bp = planes[static_cast<size_t>(farId)];
        if (z - bp.depthAt(cx, cy) > 0.5f) back = &bp;
    }
    Vec3 behind;
    const Vec3 nt = ns * shader.frame.sign;
    if (full && m.glass) {
        Vec3 off = shader.displacement(m, nt);
        if (multi && back) {
            // Through the water and out of its back surface: the thicker the
            // water, the further the first bend carries; the back bends again.
            const Vec3 nb = normalizeOr(back->normalAt(cx, cy), back->flatNormal) * shader.frame.sign;
            const float thick = std::min((z - back->depthAt(cx, cy)) * kThickness, kMaxThickness);
            const float k2 = m.refraction * kRefraction / std::max(std::fabs(nb.z), kMinCos);
            off = off * (1.0f + thick) + Vec3{nb.x * k2, nb.y * k2, 0.0f};
        }
        behind = shader.refracted(m, x, y, off.x, off.y);
    }
    if (!(doubleSided && back)) return shader.surface(m, fi, ns, behind, full);
    // The back seen from inside: its normal turned towards the viewer.
    const size_t bi = static_cast<size_t>(farId);
    const MaterialPrep& bm = shader.material(back->material);
    const Vec3 nb = normalizeOr(back->normalAt(cx, cy), back->flatNormal) * -1.0f;
    const Layer b = shader.surface(bm, bi, nb, behind, full);
    if (full && m.glass) return shader.surface(m, fi, ns, b.colour, full);
    return over(shader.surface(m, fi, ns, behind, full), b);
}

}  // namespace

namespace {

// The shading loop for one depth and quality. Pixels are shaded a tile row
// at a time into a local buffer and then written out, so the byte stores do
// not force every loop-invariant value to be reloaded per pixel.
// One surface a pixel shows: shade `face` at (x, y), weighted by `coverage`.
struct Group {
    int32_t face;
    float x, y, coverage;
};

// The four samples' offsets in pixels (sampleOffsetX and Y), as floats.
constexpr float kOffsetFour[4][2] = {
    {static_cast<float>(kSampleFour[0][0]) / 256.0f, static_cast<float>(kSampleFour[0][1]) / 256.0f},
    {static_cast<float>(kSampleFour[1][0]) / 256.0f, static_cast<float>(kSampleFour[1][1]) / 256.0f},
    {static_cast<float>(kSampleFour[2][0]) / 256.0f, static_cast<float>(kSampleFour[2][1]) / 256.0f},
    {static_cast<float>(kSampleFour[3][0]) / 256.0f, static_cast<float>(kSampleFour[3][1]) / 256.0f}};
static_assert(kOffsetFour[0][0] + kOffsetFour[1][0] + kOffsetFour[2][0] + kOffsetFour[3][0] == 2.0f &&
                  kOffsetFour[0][1] + kOffsetFour[1][1] + kOffsetFour[2][1] + kOffsetFour[3][1] == 2.0f,
              "a wholly covered pixel is shaded at its centre");

// The surfaces under pixel (px, py) from the face ids of its S samples, in
// the order they are composited; returns how many (0: not covered). With
// one sample, the face at the pixel centre. With four, faces of one
// continuous surface (close in depth, same material) are shaded once, by
// the face with most samples, at the centroid of its own samples (inside
// the triangle, so its planes never extrapolate far); a face of another
// surface (a silhouette over water behind) on its own.
VITRANE_INLINE int resolve(const int32_t* ids, int S, const WorkArray<FacePlanes>& planes, int px, int py,
                           Group out[4]) {
    const float cx = static_cast<float>(px) + 0.5f, cy = static_cast<float>(py) + 0.5f;
    if (S == 1) {
        if (ids[0] < 0) return 0;
        out[0] = {ids[0], cx, cy, 1.0f};
        return 1;
    }
    // One face on every sample: what the general case below gives (its
    // samples' offsets sum to 2 in x and y, exactly, so their centroid is
    // the pixel centre).
    if (ids[0] >= 0 && ids[1] == ids[0] && ids[2] == ids[0] && ids[3] == ids[0]) {
        out[0] = {ids[0], cx, cy, 1.0f};
        return 1;
    }
    // Distinct faces among the samples, with their sample counts.
    int32_t face[4];
    int count[4];
    int distinct = 0;
    for (int s = 0; s < S; ++s) {
        if (ids[s] < 0) continue;
        int k = 0;
        while (k < distinct && face[k] != ids[s]) ++k;
        if (k == distinct) {
            face[distinct] = ids[s];
            count[distinct++] = 0;
        }
        ++count[k];
    }
    if (distinct == 0) return 0;
    int primary = 0;
    for (int k = 1; k < distinct; ++k)
        if (count[k] > count[primary] || (count[k] == count[primary] && face[k] < face[primary])) primary = k;
    int groupCount[4] = {0, 0, 0, 0};
    const FacePlanes& pp = planes[static_cast<size_t>(face[primary])];
    for (int k = 0; k < distinct; ++k) {
        const FacePlanes& a = planes[static_cast<size_t>(face[k])];
        const bool same = k == primary ||
                          (a.material == pp.material && std::fabs(a.depthAt(cx, cy) - pp.depthAt(cx, cy)) < kMergeDepth);
        groupCount[same ? primary : k] += count[k];
    }
    int n = 0;
    for (int k = 0; k < distinct; ++k) {
        if (groupCount[k] == 0) continue;
        float sx = 0, sy = 0;
        for (int s = 0; s < S; ++s)
            if (ids[s] == face[k]) {
                sx += kOffsetFour[s][0];
                sy += kOffsetFour[s][1];
            }
        out[n++] = {face[k], static_cast<float>(px) + sx / static_cast<float>(count[k]),
                    static_cast<float>(py) + sy / static_cast<float>(count[k]),
                    static_cast<float>(groupCount[k]) / static_cast<float>(S)};
    }
    return n;
}

// The shading loop for one depth and quality. Pixels are shaded a tile row
// at a time into a local buffer and then written out, so the byte stores do
// not force every loop-invariant value to be reloaded per pixel.
template <bool Deep, bool Bilinear>
void shadeTiles(const Settings& settings, DrawMode mode, const Frame& destination, const Frame& source,
                const WorkArray<ScreenTriangle>& tris, const WorkArray<FacePlanes>& planes,
                const WorkArray<Vec3>& centres, const Visibility& vis, const NormalFrame& frame,
                const SceneInput& scene) {
    // The faces are counted by their planes: the triangles are read only
    // for the Wire mode's edges, and need not be there for the other modes.
    Shader<Deep, Bilinear> shader(settings, frame, scene, source, tris, planes.size(), centres, mode != DrawMode::Rough);
    const Pixels<Deep> dst(destination);
    const int S = vis.samples;
    const bool multi = settings.multiRefract != 0 && vis.trackFar;
    const bool doubleSided = settings.doubleSided != 0 && vis.trackFar;
    const bool full = mode != DrawMode::Rough;
    // Where nothing lies behind the surface, four pixels that each show one
    // surface of one material are shaded together.
    const bool four = mode != DrawMode::Wire && !multi && !doubleSided;
    // Faces naming other materials were dropped: with one material every
    // face has material 0, which saves reading a face's record (often its
    // first touch) just to find it.
    const bool oneMaterial = scene.materialCount == 1;
    // ... and eight at a time where the CPU allows (same bytes), for the
    // full modes (the Rough draft's colour is one per face).
    const bool wide = four && full && wideShading.load(std::memory_order_relaxed) && shader.sourceFits8();
    // ... and sixteen at quality 0, up to a tile row's four runs of sixteen
    // in one call.
    constexpr int kRuns = 4;
    const bool sixteen = !Bilinear && wide && S == 1 && sixteenShading.load(std::memory_order_relaxed);

    // In 64-pixel tiles, as the faces were sorted: the faces a tile shows
    // stay in cache while it is shaded.
    constexpr int kTile = Visibility::kTile;
    PixelSum sums[kTile];
    static_assert(kTile <= 64, "one bit a pixel of a tile row");
    for (int tileRow = 0; tileRow < vis.h; tileRow += kTile)
      for (int tileCol = 0; tileCol < vis.w; tileCol += kTile)
        if (vis.reached(tileCol, tileRow))  // an empty tile keeps the destination as it is
        for (int row = tileRow; row < std::min(tileRow + kTile, vis.h); ++row) {
        const int py = vis.y0 + row;
        const float cy = static_cast<float>(py) + 0.5f;
        const int colEnd = std::min(tileCol + kTile, vis.w);
        // Pixels of a tile row are consecutive slots.
        const int32_t* rowIds = &vis.id[vis.pixel(tileCol, row) * static_cast<size_t>(S)];
        const int32_t* rowFar = vis.trackFar ? &vis.farId[vis.pixel(tileCol, row)] : nullptr;
        // The next row of ids in memory (the tile's next row, or the next
        // tile's first) is fetched while this one is shaded: the raster
        // wrote them long before, and a tile row takes far longer to shade
        // than the fetch.
        if (const size_t next = vis.pixel(tileCol, row) + kTile; next + kTile <= vis.tileUsed.size() * (kTile * kTile)) {
            const char* ids = reinterpret_cast<const char*>(&vis.id[next * static_cast<size_t>(S)]);
            for (size_t at = 0; at < size_t{kTile} * sizeof(int32_t) * static_cast<size_t>(S); at += 64) _mm_prefetch(ids + at, _MM_HINT_T0);
        }
        // The destination's next row of the tile, too: its lines were
        // evicted by the passes before, and each opaque run's store (a
        // 64-byte store across two lines where the caller's rows are not
        // aligned) otherwise waits for its lines one run after another.
        if (row + 1 < std::min(tileRow + kTile, vis.h)) {
            const uintptr_t first = reinterpret_cast<uintptr_t>(dst.at(vis.x0 + tileCol, py + 1));
            const uintptr_t end = reinterpret_cast<uintptr_t>(dst.at(vis.x0 + colEnd, py + 1));
            for (uintptr_t line = first & ~uintptr_t{63}; line < end; line += 64)
                _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T0);
        }
        // Bit j: sums[j] holds a colour to composite. The other pixels were
        // not covered or were written opaque already.
        uint64_t blend = 0;
        for (int col = tileCol; col < colEnd;) {
            if constexpr (!Bilinear) {
                // Sixteen pixels at once when both halves show the surface
                // (else eight at a time, below, which skip an empty half):
                // the eight-lane case with the same colours. Up to kRuns
                // such runs in a row, of one material, are shaded in one
                // call, their chains of dependent steps interleaved.
                // run(at, f16, covered, mat): whether the sixteen pixels
                // from tile column `at` can go this way, with their faces
                // (an uncovered pixel repeating the first covered one).
                auto run = [&](int at, int32_t* f16, int& covered, uint16_t& mat) {
                    const __m128i* ids = reinterpret_cast<const __m128i*>(rowIds + at);
                    __m128i quarter[4];
                    int gaps = 0;
                    for (int k = 0; k < 4; ++k) {
                        quarter[k] = _mm_loadu_si128(ids + k);
                        gaps |= _mm_movemask_ps(_mm_castsi128_ps(quarter[k])) << 4 * k;
                    }
                    covered = ~gaps & 0xFFFF;
                    if ((covered & 0xFF) == 0 || (covered >> 8) == 0) return false;
                    const int32_t firstFace = rowIds[at + __builtin_ctz(static_cast<unsigned>(covered))];
                    const __m128i firstId = _mm_set1_epi32(firstFace), zero = _mm_setzero_si128();
                    for (int k = 0; k < 4; ++k) {
                        const __m128i gap = _mm_cmplt_epi32(quarter[k], zero);
                        _mm_store_si128(reinterpret_cast<__m128i*>(f16) + k,
                                        _mm_or_si128(_mm_andnot_si128(gap, quarter[k]), _mm_and_si128(gap, firstId)));
                    }
                    if (oneMaterial) {
                        mat = 0;
                        return true;
                    }
                    mat = planes[static_cast<size_t>(firstFace)].material;
                    for (int j = 0; j < 16; ++j)
                        if (planes[static_cast<size_t>(f16[j])].material != mat) return false;
                    return true;
                };
                // The colours of a run not written opaque, to composite.
                auto keep = [&](int at, int covered, const float (&c)[3][16], float alpha) {
                    blend |= static_cast<uint64_t>(covered) << at;
                    for (int j = 0; j < 16; ++j) {
                        sums[at + j] = PixelSum{};
                        if (covered >> j & 1) sums[at + j].add(_mm_setr_ps(c[0][j], c[1][j], c[2][j], 0.0f), alpha, 1.0f);
                    }
                };
                const int at = col - tileCol;
                if (sixteen && at % 16 == 0 && colEnd - col >= 16) {
                    alignas(16) int32_t f16[kRuns][16];
                    int covered[kRuns], px[kRuns];
                    uint16_t mat[kRuns];
                    int n = 0;
                    while (n < kRuns && colEnd - col - 16 * n >= 16 && run(at + 16 * n, f16[n], covered[n], mat[n]) &&
                           mat[n] == mat[0]) {
                        px[n] = vis.x0 + col + 16 * n;
                        ++n;
                    }
                    if (n > 0) {
                        const MaterialPrep& m = shader.material(mat[0]);
                        alignas(64) float c[kRuns][3][16];
                        int written;
                        switch (n) {
                            case 1: written = shader.template shade16<1>(planes, f16, m, covered, px, py, dst, c); break;
                            case 2: written = shader.template shade16<2>(planes, f16, m, covered, px, py, dst, c); break;
                            case 3: written = shader.template shade16<3>(planes, f16, m, covered, px, py, dst, c); break;
                            default: written = shader.template shade16<4>(planes, f16, m, covered, px, py, dst, c); break;
                        }
                        for (int k = 0; k < n; ++k)
                            if (!(written >> k & 1)) keep(at + 16 * k, covered[k], c[k], m.alpha);
                        col += 16 * n;
                        continue;
                    }
                }
            }
            if (wide && (col - tileCol) % 8 == 0 && colEnd - col >= 8) {
                // Eight pixels at once when each is wholly covered by one
                // face or not at all, all of one material: the four-lane
                // case below, eight lanes wide, with the same colours.
                int32_t f8[8];
                int covered = 0;
                bool whole = true;
                const int32_t* ids = rowIds + static_cast<size_t>(col - tileCol) * static_cast<size_t>(S);
                if (S == 1) {
                    std::memcpy(f8, ids, sizeof f8);
                } else {  // four samples a pixel: whole when all equal the first
                    int equal = 0xFFFF;
                    for (int j = 0; j < 8; ++j) {
                        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ids) + j);
                        f8[j] = _mm_cvtsi128_si32(v);
                        equal &= _mm_movemask_epi8(_mm_cmpeq_epi32(v, _mm_shuffle_epi32(v, 0)));
                    }
                    whole = equal == 0xFFFF;
                }
                for (int j = 0; j < 8; ++j) covered |= (f8[j] >= 0) << j;
                if (whole && covered == 0) {
                    col += 8;
                    continue;
                }
                if (whole) {
                    const int first = __builtin_ctz(static_cast<unsigned>(covered));
                    const uint16_t mat = oneMaterial ? 0 : planes[static_cast<size_t>(f8[first])].material;
                    bool sameMaterial = true;
                    for (int j = 0; j < 8; ++j) {
                        if (!(covered >> j & 1)) f8[j] = f8[first];
                        if (!oneMaterial) sameMaterial = sameMaterial && planes[static_cast<size_t>(f8[j])].material == mat;
                    }
                    if (sameMaterial) {
                        const MaterialPrep& m = shader.material(mat);
                        alignas(32) float c[3][8];
                        if (!shader.shade8(planes, f8, m, covered, vis.x0 + col, py, dst, c)) {
                            blend |= static_cast<uint64_t>(covered) << (col - tileCol);
                            for (int j = 0; j < 8; ++j) {
                                sums[col - tileCol + j] = PixelSum{};
                                if (covered >> j & 1)
                                    sums[col - tileCol + j].add(_mm_setr_ps(c[0][j], c[1][j], c[2][j], 0.0f), m.alpha, 1.0f);
                            }
                        }
                        col += 8;
                        continue;
                    }
                } else {
                    // Some pixel is partly covered, or by several faces:
                    // resolved as below; eight lanes when each pixel shows
                    // at most one surface, all of one material.
                    Group groups[8][4];
                    int count[8];
                    int first = -1;
                    bool simple = true;
                    for (int j = 0; j < 8 && simple; ++j) {
                        count[j] = resolve(rowIds + static_cast<size_t>(col - tileCol + j) * static_cast<size_t>(S), S, planes,
                                           vis.x0 + col + j, py, groups[j]);
                        simple = count[j] <= 1;
                        if (first < 0 && count[j] > 0) first = j;
                    }
                    if (simple && first >= 0) {
                        alignas(32) float xs[8], ys[8];
                        const uint16_t mat = planes[static_cast<size_t>(groups[first][0].face)].material;
                        for (int j = 0; j < 8; ++j) {
                            const Group& g = groups[count[j] > 0 ? j : first][0];
                            f8[j] = g.face, xs[j] = g.x, ys[j] = g.y;
                            simple = simple && planes[static_cast<size_t>(g.face)].material == mat;
                        }
                        if (simple) {
                            const MaterialPrep& m = shader.material(mat);
                            alignas(32) float c[3][8];
                            shader.shadeAt8(planes, f8, m, xs, ys, c);
                            for (int j = 0; j < 8; ++j) {
                                sums[col - tileCol + j] = PixelSum{};
                                blend |= static_cast<uint64_t>(count[j] > 0) << (col - tileCol + j);
                                if (count[j] > 0)
                                    sums[col - tileCol + j].add(_mm_setr_ps(c[0][j], c[1][j], c[2][j], 0.0f), m.alpha,
                                                                groups[j][0].coverage);
                            }
                            col += 8;
                            continue;
                        }
                    }
                }
            }
            const int n = four ? std::min(4, colEnd - col) : 1;
            if (n == 4) {  // most of the region is empty: skip four uncovered pixels at once
                const __m128i* v = reinterpret_cast<const __m128i*>(rowIds + static_cast<size_t>(col - tileCol) * static_cast<size_t>(S));
                __m128i all = _mm_loadu_si128(v);
                for (int k = 1; k < S; ++k) all = _mm_and_si128(all, _mm_loadu_si128(v + k));
                if (_mm_movemask_ps(_mm_castsi128_ps(all)) == 0xF) {  // every id negative
                    col += 4;
                    continue;
                }
                // The common case without the general resolve below: each
                // pixel wholly covered by one face or not at all, all of one
                // material. Gives what the general path gives: a wholly
                // covered pixel is shaded at its centre with coverage 1, and
                // an uncovered pixel's lane repeats the first covered one.
                int32_t f4[4];
                int covered = 0;  // bit j: pixel j is covered
                bool whole = true;
                for (int j = 0; j < 4 && whole; ++j) {
                    const int32_t* ids = rowIds + static_cast<size_t>(col - tileCol + j) * static_cast<size_t>(S);
                    f4[j] = ids[0];
                    for (int k = 1; k < S; ++k) whole = whole && ids[k] == ids[0];
                    covered |= (ids[0] >= 0) << j;
                }
                if (whole) {
                    const int first = __builtin_ctz(static_cast<unsigned>(covered));
                    const uint16_t mat = oneMaterial ? 0 : planes[static_cast<size_t>(f4[first])].material;
                    bool sameMaterial = true;
                    for (int j = 0; j < 4; ++j) {
                        if (!(covered >> j & 1)) f4[j] = f4[first];
                        if (!oneMaterial) sameMaterial = sameMaterial && planes[static_cast<size_t>(f4[j])].material == mat;
                    }
                    if (sameMaterial) {
                        const MaterialPrep& m = shader.material(mat);
                        const float x0 = static_cast<float>(vis.x0 + col) + 0.5f;
                        const float xs[4] = {x0, x0 + 1.0f, x0 + 2.0f, x0 + 3.0f};
                        const float xf = xs[first];
                        const __m128 x4 = _mm_setr_ps(covered & 1 ? xs[0] : xf, covered & 2 ? xs[1] : xf,
                                                      covered & 4 ? xs[2] : xf, covered & 8 ? xs[3] : xf);
                        if (!full) {  // the draft: one colour a face
                            __m128 r = shader.flatColour(planes, static_cast<size_t>(f4[0]));
                            __m128 g = shader.flatColour(planes, static_cast<size_t>(f4[1]));
                            __m128 b = shader.flatColour(planes, static_cast<size_t>(f4[2]));
                            __m128 a = shader.flatColour(planes, static_cast<size_t>(f4[3]));
                            if (covered == 0xF && m.alpha >= 1.0f) {
                                _MM_TRANSPOSE4_PS(r, g, b, a);
                                dst.writeOpaque4(vis.x0 + col, py, r, g, b);
                            } else {
                                const __m128 c[4] = {r, g, b, a};
                                blend |= static_cast<uint64_t>(covered) << (col - tileCol);
                                for (int j = 0; j < 4; ++j) {
                                    sums[col - tileCol + j] = PixelSum{};
                                    if (covered >> j & 1) sums[col - tileCol + j].add(c[j], m.alpha, 1.0f);
                                }
                            }
                            col += 4;
                            continue;
                        }
                        if (covered == 0xF && m.alpha >= 1.0f) {
                            // Opaque: straight to the destination (the
                            // source is never the destination's memory).
                            __m128 r, g, b;
                            shader.single4(planes, f4, m, x4, _mm_set1_ps(cy), full, r, g, b);
                            dst.writeOpaque4(vis.x0 + col, py, r, g, b);
                            col += 4;
                            continue;
                        }
                        __m128 c[4];
                        shader.single4(planes, f4, m, x4, _mm_set1_ps(cy), full, c);
                        blend |= static_cast<uint64_t>(covered) << (col - tileCol);
                        for (int j = 0; j < 4; ++j) {
                            sums[col - tileCol + j] = PixelSum{};
                            if (covered >> j & 1) sums[col - tileCol + j].add(c[j], m.alpha, 1.0f);
                        }
                        col += 4;
                        continue;
                    }
                }
            }
            Group groups[4][4];
            int count[4];
            bool simple = n == 4;
            int first = -1;
            for (int j = 0; j < n; ++j) {
                count[j] = resolve(rowIds + static_cast<size_t>(col - tileCol + j) * static_cast<size_t>(S), S, planes,
                                   vis.x0 + col + j, py, groups[j]);
                simple = simple && count[j] <= 1;
                if (first < 0 && count[j] > 0) first = j;
            }
            for (int j = 0; j < n; ++j) {
                sums[col - tileCol + j] = PixelSum{};
                blend |= static_cast<uint64_t>(count[j] > 0) << (col - tileCol + j);
            }
            if (first < 0) {  // none covered
                col += n;
                continue;
            }
            if (simple) {
                // One lane per pixel; an uncovered pixel's lane repeats a
                // covered one and is dropped.
                int32_t f4[4];
                const Group* g4[4];
                const uint16_t mat = planes[static_cast<size_t>(groups[first][0].face)].material;
                for (int j = 0; j < 4; ++j) {
                    const Group& g = groups[count[j] > 0 ? j : first][0];
                    g4[j] = &g;
                    f4[j] = g.face;
                    simple = simple && planes[static_cast<size_t>(g.face)].material == mat;
                }
                if (simple) {
                    const MaterialPrep& m = shader.material(mat);
                    __m128 c[4];
                    // Built in registers: four scalar stores read back as one
                    // vector would stall on store forwarding.
                    const __m128 x4 = _mm_setr_ps(g4[0]->x, g4[1]->x, g4[2]->x, g4[3]->x);
                    const __m128 y4 = _mm_setr_ps(g4[0]->y, g4[1]->y, g4[2]->y, g4[3]->y);
                    shader.single4(planes, f4, m, x4, y4, full, c);
                    for (int j = 0; j < 4; ++j)
                        if (count[j] > 0) sums[col - tileCol + j].add(c[j], m.alpha, groups[j][0].coverage);
                    col += 4;
                    continue;
                }
            }
            for (int j = 0; j < n; ++j) {
                const int px = vis.x0 + col + j;
                const float cx = static_cast<float>(px) + 0.5f;
                const int32_t farId = rowFar ? rowFar[col - tileCol + j] : -1;
                for (int k = 0; k < count[j]; ++k) {
                    const Group& g = groups[j][k];
                    sums[col - tileCol + j].add(shadeFace(shader, mode, planes, static_cast<size_t>(g.face), g.x, g.y,
                                                          cx, cy, farId, multi, doubleSided),
                                                g.coverage);
                }
            }
            col += n;
        }
        for (; blend != 0; blend &= blend - 1) {
            const int j = __builtin_ctzll(blend);
            composite(dst, vis.x0 + tileCol + j, py, sums[j]);
        }
    }
}

}  // namespace

bool useWideShading(bool on) {
    const bool wide = on && cpuHasAvx2();
    wideShading.store(wide, std::memory_order_relaxed);
    return wide;
}

bool useSixteenLaneShading(bool on) {
    const bool sixteen = on && cpuHasAvx512();
    sixteenShading.store(sixteen, std::memory_order_relaxed);
    return sixteen;
}

void shadeScene(const Settings& settings, DrawMode mode, const Frame& destination, const Frame& source,
                const WorkArray<ScreenTriangle>& tris, const WorkArray<FacePlanes>& planes,
                const WorkArray<Vec3>& centres, const Visibility& vis, const NormalFrame& frame,
                const SceneInput& scene) {
    const bool bilinear = settings.quality != 0;
    if (destination.deep) {
        if (bilinear) shadeTiles<true, true>(settings, mode, destination, source, tris, planes, centres, vis, frame, scene);
        else shadeTiles<true, false>(settings, mode, destination, source, tris, planes, centres, vis, frame, scene);
    } else {
        if (bilinear) shadeTiles<false, true>(settings, mode, destination, source, tris, planes, centres, vis, frame, scene);
        else shadeTiles<false, false>(settings, mode, destination, source, tris, planes, centres, vis, frame, scene);
    }
}

// Line mode: every edge, clipped to the frame; quality 1 spreads each step
// over the two nearest pixels (anti-aliased), quality 0 sets one.
void drawAllEdges(const Settings& settings, const Frame& destination, const WorkArray<ScreenTriangle>& tris,
                  const WorkArray<Vec3>& centres, const NormalFrame& frame, const SceneInput& scene) {
    Shader<false, false> shader(settings, frame, scene, destination, tris, tris.size(), centres, true);  // for its lighting only
    const float W = static_cast<float>(destination.width), H = static_cast<float>(destination.height);
    // Edges are layered over each other in float and each pixel is written
    // once at the end, so the result rounds once whatever the depth.
    // Kept per thread between draws, like the other working memory; 16
    // bytes a pixel, a frame's worth.
    thread_local WorkArray<Layer> ink;
    ink.assign(static_cast<size_t>(destination.width) * static_cast<size_t>(destination.height), Layer{});
    auto plot = [&](float fx, float fy, Vec3 c, float a) {
        if (!(fx >= 0.0f && fy >= 0.0f && fx < W && fy < H) || a <= 0.0f) return;
        Layer& s = ink[static_cast<size_t>(fy) * static_cast<size_t>(destination.width) + static_cast<size_t>(fx)];
        s.colour = c * a + s.colour * (1.0f - a);
        s.alpha = a + s.alpha * (1.0f - a);
    };
    for (size_t fi = 0; fi < tris.size(); ++fi) {
        const ScreenTriangle& t = tris[fi];
        const MaterialPrep& m = shader.material(t.material);
        const Vec3 n = normalizeOr(t.n[0] + t.n[1] + t.n[2], t.n[0]);
        Vec3 lit, shine;
        shader.light(m, fi, n, lit, shine);
        const Vec3 colour = lit + shine;
        for (int k = 0; k < 3; ++k) {
            float ax = t.p[k].x, ay = t.p[k].y, bx = t.p[(k + 1) % 3].x, by = t.p[(k + 1) % 3].y;
            // Clip to the frame with a margin (Liang-Barsky).
            float t0 = 0.0f, t1 = 1.0f;
            const float dx = bx - ax, dy = by - ay;
            bool visible = true;
            auto clip = [&](float p, float q) {
                if (p == 0.0f) {
                    if (q < 0.0f) visible = false;
                    return;
                }
                const float r = q / p;
                if (p < 0.0f) t0 = std::max(t0, r);
                else t1 = std::min(t1, r);
            };
            clip(-dx, ax + 1.0f);
            clip(dx, W + 1.0f - ax);
            clip(-dy, ay + 1.0f);
            clip(dy, H + 1.0f - ay);
            if (!visible || t0 > t1) continue;
            const float sx = ax + dx * t0, sy = ay + dy * t0, ex = ax + dx * t1, ey = ay + dy * t1;
            const float len = std::max(std::fabs(ex - sx), std::fabs(ey - sy));
            const int steps = static_cast<int>(std::ceil(len));
            const bool steep = std::fabs(ey - sy) > std::fabs(ex - sx);
            for (int i = 0; i <= steps; ++i) {
                const float u = steps > 0 ? static_cast<float>(i) / static_cast<float>(steps) : 0.0f;
                const float x = sx + (ex - sx) * u, y = sy + (ey - sy) * u;
                if (settings.quality == 0) {
                    plot(x, y, colour, 1.0f);
                    continue;
                }
                // Split across the two pixels straddling the line.
                if (steep) {
                    const float g = x - 0.5f, f0 = std::floor(g), w = g - f0;
                    plot(f0, y, colour, 1.0f - w);
                    plot(f0 + 1.0f, y, colour, w);
                } else {
                    const float g = y - 0.5f, f0 = std::floor(g), w = g - f0;
                    plot(x, f0, colour, 1.0f - w);
                    plot(x, f0 + 1.0f, colour, w);
                }
            }
        }
    }
    auto writeOut = [&](const auto& dst) {
        for (int y = 0; y < destination.height; ++y)
            for (int x = 0; x < destination.width; ++x) {
                const Layer& l = ink[static_cast<size_t>(y) * static_cast<size_t>(destination.width) + static_cast<size_t>(x)];
                if (!(l.alpha > 0.0f)) continue;  // no edge: the destination keeps its pixel
                PixelSum sum;
                sum.colour = load3(l.colour);
                sum.alpha = l.alpha;
                composite(dst, x, y, sum);
            }
    };
    if (destination.deep) writeOut(Pixels<true>(destination));
    else writeOut(Pixels<false>(destination));
}

}  // namespace vitrane
