/*
 * Plots a single opaque green pixel into a packed RGBA buffer at 8 or 16 bits, after checking
 * bounds.
 */
#include "common/render/overlay.h"

#include <cstddef>

namespace tessaly::render {

bool plotDropDot(void* buffer, int32_t width, int32_t height, int32_t x, int32_t y, bool deep) {
    if (buffer == nullptr || x < 0 || y < 0 || x >= width || y >= height) return false;
    // Rows are packed with no padding. At x = 3, y = 2 and width 10, the first channel is (2 * 10
    // + 3) * 4 = 92.
    const std::size_t channel = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
    if (deep) {
        uint16_t* pixel = static_cast<uint16_t*>(buffer) + channel;
        pixel[0] = 0;
        pixel[1] = 32768;
        pixel[2] = 0;
        pixel[3] = 32768;
    } else {
        uint8_t* pixel = static_cast<uint8_t*>(buffer) + channel;
        pixel[0] = 0;
        pixel[1] = 255;
        pixel[2] = 0;
        pixel[3] = 255;
    }
    return true;
}

}  // namespace tessaly::render
