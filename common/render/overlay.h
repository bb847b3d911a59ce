// Overlay pixels written straight into a frame buffer (transfer.h's
// PixelBuffer layout: packed rows of red, green, blue, alpha), only inside
// the frame.
//
//   overlay     8-bit channels      16-bit channels
//   drop dot    0, 255, 0, 255      0, 32768, 0, 32768    (opaque green)
//
// The vessel outline's red points are drawn by drawVolumeOutline
// (common/surface/mesh_arrays.h), at 8 bits only.
#pragma once

#include <cstdint>

namespace tessaly::render {

// Writes the drop dot at pixel (x, y) of a width x height frame buffer;
// returns false (writing nothing) outside the frame or without a buffer.
bool plotDropDot(void* buffer, int32_t width, int32_t height, int32_t x, int32_t y, bool deep);

}  // namespace tessaly::render
