/*
 * Holds 16-bit RGBA images with four channels per pixel in row order, and resizes them with a
 * separable tent filter. makeTaps precomputes, once per axis, which source pixels feed each output
 * pixel and with what normalised weights. resizeImage applies the horizontal taps and then the
 * vertical ones to a premultiplied float copy of the pixels.
 */
#include "app/cli/image.h"

#include <algorithm>
#include <cmath>

namespace tessaly::cli {

Image makeImage(int width, int height) {
    Image image;
    image.width = width;
    image.height = height;
    // Every channel, alpha included, starts at zero.
    image.pixels.assign(static_cast<size_t>(width) * height * 4, 0);
    return image;
}

namespace {

// One output sample's taps along one axis: a tent filter as wide as the
// scale step (at least one source pixel), centred on the output pixel's
// centre mapped into the source.
struct Taps {
    int first = 0;
    std::vector<float> weights;
};

std::vector<Taps> makeTaps(int srcSize, int dstSize) {
    std::vector<Taps> all(dstSize);
    float scale = static_cast<float>(srcSize) / static_cast<float>(dstSize);
    // Upscaling keeps a radius of one source pixel so that neighbouring pixels are blended;
    // downscaling widens the radius to cover every source pixel the output spans.
    float radius = std::max(1.0f, scale);
    for (int i = 0; i < dstSize; ++i) {
        float centre = (static_cast<float>(i) + 0.5f) * scale - 0.5f;
        // The +1 and -1 leave out taps at exactly the radius, whose weight would be zero. Example,
        // 4 pixels down to 2: output 0 has centre 0.5 and radius 2, giving taps 0..2 with weights
        // 0.75, 0.75 and 0.25, normalised to about 0.43, 0.43 and 0.14.
        int lo = std::max(0, static_cast<int>(std::floor(centre - radius)) + 1);
        int hi = std::min(srcSize - 1, static_cast<int>(std::ceil(centre + radius)) - 1);
        // Falls back to the single nearest source pixel when the clamped span is empty.
        if (hi < lo) lo = hi = std::clamp(static_cast<int>(std::lround(centre)), 0, srcSize - 1);
        Taps& t = all[i];
        t.first = lo;
        float sum = 0.0f;
        for (int s = lo; s <= hi; ++s) {
            float w = std::max(0.0f, 1.0f - std::fabs(static_cast<float>(s) - centre) / radius);
            t.weights.push_back(w);
            sum += w;
        }
        // If every weight is zero, the first tap takes the whole weight, so the division below
        // never divides by zero.
        if (sum <= 0.0f) {
            t.weights.assign(t.weights.size(), 0.0f);
            t.weights[0] = 1.0f;
            sum = 1.0f;
        }
        for (float& w : t.weights) w /= sum;
    }
    return all;
}

}  // namespace

Image resizeImage(const Image& src, int width, int height) {
    if (src.width == width && src.height == height) return src;
    // Filter premultiplied colour so that transparent pixels do not bleed
    // their (invisible) colour into the edges of opaque ones.
    const size_t srcCount = static_cast<size_t>(src.width) * src.height;
    std::vector<float> pre(srcCount * 4);
    for (size_t p = 0; p < srcCount; ++p) {
        float a = static_cast<float>(src.pixels[p * 4 + 3]) / 65535.0f;
        for (int c = 0; c < 3; ++c) pre[p * 4 + c] = static_cast<float>(src.pixels[p * 4 + c]) * a;
        pre[p * 4 + 3] = static_cast<float>(src.pixels[p * 4 + 3]);
    }
    // Horizontal pass into width x src.height, then vertical into the result.
    std::vector<Taps> tx = makeTaps(src.width, width), ty = makeTaps(src.height, height);
    std::vector<float> mid(static_cast<size_t>(width) * src.height * 4, 0.0f);
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < width; ++x)
            for (size_t k = 0; k < tx[x].weights.size(); ++k) {
                const float* s = &pre[(static_cast<size_t>(y) * src.width + tx[x].first + k) * 4];
                float* d = &mid[(static_cast<size_t>(y) * width + x) * 4];
                for (int c = 0; c < 4; ++c) d[c] += s[c] * tx[x].weights[k];
            }
    Image out = makeImage(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            for (size_t k = 0; k < ty[y].weights.size(); ++k) {
                const float* s = &mid[((ty[y].first + k) * width + x) * 4];
                for (int c = 0; c < 4; ++c) acc[c] += s[c] * ty[y].weights[k];
            }
            uint16_t* d = &out.pixels[(static_cast<size_t>(y) * width + x) * 4];
            float a = std::clamp(acc[3], 0.0f, 65535.0f);
            // Example: red at alpha 32768 averaged equally with a transparent pixel gives 16384
            // for both premultiplied red and alpha; dividing restores red 65535 at alpha 16384
            // instead of darkening it. Zero alpha gives black.
            float unpremultiply = a > 0.0f ? 65535.0f / a : 0.0f;
            for (int c = 0; c < 3; ++c)
                d[c] = static_cast<uint16_t>(std::clamp(acc[c] * unpremultiply, 0.0f, 65535.0f) + 0.5f);
            d[3] = static_cast<uint16_t>(a + 0.5f);
        }
    return out;
}

}  // namespace tessaly::cli
