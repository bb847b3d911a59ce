/*
 * Stores a picture as rows of four interleaved channels, one byte each or, when deep, two bytes
 * each whose full scale is 32768, with optional padding after the packed pixels of every row.
 * create checks the sizes and allocates zeroed storage, and pixel and setPixel locate a pixel from
 * row(y) plus x times the pixel size, keeping channels in memory as alpha, red, green, blue. view
 * exposes the storage as a PF_LayerDef without copying, and converted rebuilds the layer at the
 * other depth through to16 and to8.
 */
#include <cstring>
#include <limits>

#include "app/host/host.h"

namespace tessaly::host {

uint16_t to16(uint8_t value) {
    // Maps 0..255 onto 0..32768 with rounding to nearest: 255 gives 8355967 / 255 = 32768 and 128
    // gives 16448.
    return static_cast<uint16_t>((uint32_t{value} * 32768u + 127u) / 255u);
}

uint8_t to8(uint16_t value) {
    // Deep values above full scale saturate instead of wrapping past 255.
    if (value >= 32768) return 255;
    // Adding half of 32768 rounds to nearest: 16384 gives (4177920 + 16384) / 32768 = 128.
    return static_cast<uint8_t>((uint32_t{value} * 255u + 16384u) / 32768u);
}

Result<Layer> Layer::create(int32_t width, int32_t height, bool deep, int32_t padding) {
    using R = Result<Layer>;
    if (width < 0 || height < 0 || padding < 0)
        return R::failure("layer size " + std::to_string(width) + " x " + std::to_string(height) + " with padding " +
                          std::to_string(padding) + ": sizes must not be negative");
    // An empty layer is 0 x 0; a zero side with a nonzero other side is refused.
    if ((width == 0) != (height == 0))
        return R::failure("layer size " + std::to_string(width) + " x " + std::to_string(height) +
                          ": either both sides are 0 or neither is");
    // Four channels of one or two bytes, so 1920 pixels deep pack into 15360 bytes.
    const int64_t packed = int64_t{width} * 4 * (deep ? 2 : 1);
    const int64_t rowbytes = packed + padding;
    const int64_t total = rowbytes * height;
    // rowbytes is an int32 in the interface; keep every layer well inside 2 GiB.
    if (rowbytes > std::numeric_limits<int32_t>::max() || total > (int64_t{1} << 31))
        return R::failure("layer size " + std::to_string(width) + " x " + std::to_string(height) + " is too large");
    Layer layer;
    layer.width_ = width;
    layer.height_ = height;
    layer.deep_ = deep;
    // An empty layer has no rows, so it gets rowbytes 0 and no storage whatever padding was asked
    // for.
    layer.rowbytes_ = width == 0 ? 0 : static_cast<int32_t>(rowbytes);
    layer.storage_.assign(static_cast<std::size_t>(width == 0 ? 0 : total), 0);
    return layer;
}

Pixel Layer::pixel(int32_t x, int32_t y) const {
    // No bounds check is made here; x and y must lie inside the layer.
    const uint8_t* p = row(y) + static_cast<std::size_t>(x) * 4 * static_cast<std::size_t>(bytesPerChannel());
    if (!deep_) return {p[0], p[1], p[2], p[3]};
    uint16_t c[4];
    // memcpy reads native-order 16-bit channels without needing the row bytes to be 2-byte
    // aligned.
    std::memcpy(c, p, sizeof c);
    return {c[0], c[1], c[2], c[3]};
}

void Layer::setPixel(int32_t x, int32_t y, Pixel v) {
    uint8_t* p = row(y) + static_cast<std::size_t>(x) * 4 * static_cast<std::size_t>(bytesPerChannel());
    if (!deep_) {
        p[0] = static_cast<uint8_t>(v.alpha);
        p[1] = static_cast<uint8_t>(v.red);
        p[2] = static_cast<uint8_t>(v.green);
        p[3] = static_cast<uint8_t>(v.blue);
        return;
    }
    const uint16_t c[4] = {v.alpha, v.red, v.green, v.blue};
    std::memcpy(p, c, sizeof c);
}

void Layer::fill(Pixel v) {
    for (int32_t y = 0; y < height_; ++y)
        for (int32_t x = 0; x < width_; ++x) setPixel(x, y, v);
}

void Layer::fillPadding(uint8_t byte) {
    const std::size_t pad = static_cast<std::size_t>(rowbytes_ - packedRowBytes());
    for (int32_t y = 0; y < height_; ++y) std::memset(row(y) + packedRowBytes(), byte, pad);
}

bool Layer::paddingIs(uint8_t byte) const {
    for (int32_t y = 0; y < height_; ++y)
        for (int32_t i = packedRowBytes(); i < rowbytes_; ++i)
            if (row(y)[i] != byte) return false;
    return true;
}

PF_LayerDef Layer::view() const {
    PF_LayerDef def{};
    // An empty layer is handed out with null data.
    def.data = storage_.empty() ? nullptr : const_cast<uint8_t*>(storage_.data());
    def.rowbytes = rowbytes_;
    def.width = width_;
    def.height = height_;
    def.world_flags = deep_ ? PF_WorldFlag_DEEP : 0;
    return def;
}

Layer Layer::converted(bool deep) const {
    // The padding of this layer is kept in the converted copy.
    auto made = create(width_, height_, deep, rowbytes_ - packedRowBytes());
    Layer out = std::move(*made);   // same size as this one, which exists: cannot fail
    for (int32_t y = 0; y < height_; ++y)
        for (int32_t x = 0; x < width_; ++x) {
            Pixel p = pixel(x, y);
            // When both depths are the same the pixels are copied unchanged.
            if (deep && !deep_)
                p = {to16(static_cast<uint8_t>(p.alpha)), to16(static_cast<uint8_t>(p.red)),
                     to16(static_cast<uint8_t>(p.green)), to16(static_cast<uint8_t>(p.blue))};
            else if (!deep && deep_)
                p = {to8(p.alpha), to8(p.red), to8(p.green), to8(p.blue)};
            out.setPixel(x, y, p);
        }
    return out;
}

}  // namespace tessaly::host
