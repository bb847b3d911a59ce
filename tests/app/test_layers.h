// Layers for the host tests: a picture with no two equal channels, so a
// swapped channel, a shifted row or a wrong stride shows.
#pragma once

#include "app/host/host.h"

namespace tessaly::host {

inline Layer pattern(int32_t w, int32_t h, bool deep, int32_t padding, uint16_t seed) {
    Layer layer = *Layer::create(w, h, deep, padding);
    const uint16_t scale = deep ? 97 : 1;   // 250 * 97 stays below 32768
    auto channel = [&](int32_t i) { return static_cast<uint16_t>(((seed + i) % 251) * scale); };
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t i = 4 * (y * w + x);
            layer.setPixel(x, y, {channel(i), channel(i + 1), channel(i + 2), channel(i + 3)});
        }
    return layer;
}

inline bool samePixels(const Layer& a, const Layer& b) {
    if (a.width() != b.width() || a.height() != b.height() || a.deep() != b.deep()) return false;
    for (int32_t y = 0; y < a.height(); ++y)
        for (int32_t x = 0; x < a.width(); ++x)
            if (!(a.pixel(x, y) == b.pixel(x, y))) return false;
    return true;
}

}  // namespace tessaly::host
