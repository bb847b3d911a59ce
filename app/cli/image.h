// Pictures as the command holds them between files and effect layers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessaly::cli {

// Four channels per pixel in the order red, green, blue, alpha, 16 bits each
// over the full range 0..65535, straight (not premultiplied) alpha. An 8-bit
// value v is held as v * 257, so 8-bit pictures come back out unchanged.
// Rows run top to bottom with no padding:
//
//   pixels[(y * width + x) * 4 + c]    c: 0 red, 1 green, 2 blue, 3 alpha
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint16_t> pixels;
};

constexpr int kMaxPictureSide = 16384;   // pixels; keeps every layer's rowbytes within 32 bits

Image makeImage(int width, int height);                  // transparent black
Image resizeImage(const Image& src, int width, int height);   // tent filter, premultiplied; same size copies

// Channel scaling with rounding between the file's range and a layer's.
inline uint16_t from8(uint8_t v) { return static_cast<uint16_t>(v * 257); }
inline uint8_t to8(uint16_t v) { return static_cast<uint8_t>((v * 255u + 32767u) / 65535u); }
inline uint16_t toDeep(uint16_t v) { return static_cast<uint16_t>((v * 32768u + 32767u) / 65535u); }   // 0..32768
inline uint16_t fromDeep(uint16_t c) {   // 0..32768 in, clamped
    uint32_t x = c > 32768 ? 32768u : c;
    return static_cast<uint16_t>((x * 65535u + 16384u) / 32768u);
}

}  // namespace tessaly::cli
