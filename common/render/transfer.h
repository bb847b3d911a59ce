// Pixel transfer between host layers and the rasteriser's buffers, and the
// layer copy and clear of a render's background.
//
// Host layer (PF_LayerDef): channels alpha, red, green, blue; bytes (0..255)
// or, with PF_WorldFlag_DEEP, 16-bit words (0..32768). Rows `rowbytes` bytes
// apart; the bytes after a row's last pixel belong to the host.
//
//   layer  | A R G B | A R G B | ... | padding |      row y at y * stride channels
//   buffer | R G B A | R G B A | ... |                row y at y * 4 * width channels
//   texture| B G R A | B G R A | ... |                row y at y * 4 * width channels
//
// `PixelBuffer` is the rasteriser's frame buffer: packed rows, the channel of
// pixel (x, y) at 4 * width * y + 4 * x; bytes or 16-bit words 0..32768 as the
// rasteriser's depth (__GetDeep) says. A texture buffer has the same packing
// with blue and red swapped. Channel values are moved, never scaled.
//
// Strides given to these operations count channels: a host stride is
// `rowbytes` in an 8-bit frame and `rowbytes` / 2 (16-bit words) in a 16-bit
// one; a buffer's stride is always 4 * width.
//
// Every operation checks its sizes (non-negative, a stride that covers a
// row, sizes that fit in memory, pixels present, 16-bit pixels 2-byte
// aligned) and a buffer's allocated size before it touches a pixel; a
// refused call returns false and writes nothing. The caller vouches that a
// layer really holds `height` rows of `stride` channels: layerIsUsable checks
// that for a host layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/effect_api.h"

namespace tessaly::render {

struct PixelBuffer {
    void* pixels = nullptr;   // an OS block (platform/os.h), every byte written: pixels, then zeros; null while empty
    std::size_t bytes = 0;    // size of that block
};

// Releases the buffer's block and empties the slot.
void releaseBuffer(PixelBuffer& buffer);

// Whether a host layer can be read and written as width x height pixels:
// pixels present (or an empty layer), non-negative sizes, rowbytes covering
// a row (and even at 16 bits), 16-bit data aligned, and the extent fits.
bool layerIsUsable(const PF_LayerDef& layer);

// Copies width x height pixels (4 channels each) row by row; nothing outside
// the pixels is touched.
bool copyLayerPixels(void* destination, const void* source, int32_t width, int32_t height,
                     int32_t destinationStride, int32_t sourceStride, bool deep);

// Zeroes height x rowbytes bytes (transparent black, row padding included);
// rowbytes is in bytes at either depth.
bool clearLayer(void* pixels, int32_t height, int32_t rowbytes);

// Layer -> PixelBuffer at the rasteriser's depth. An empty slot gets a frame
// buffer of height x layerStride channels (at least the packed size); a
// filled slot must hold the packed size.
bool layerToBuffer(PixelBuffer& slot, const void* layer, int32_t width, int32_t height, int32_t layerStride);

// PixelBuffer -> layer at the rasteriser's depth. When the layer slot is
// null, height x layerStride channels are allocated for it (release with
// os::releaseMemory).
bool bufferToLayer(void*& layerSlot, const PixelBuffer& buffer, int32_t width, int32_t height, int32_t layerStride);

// Layer -> texture buffer at the rasteriser's depth; an empty slot gets
// exactly width x height x 4 channels.
bool textureToBuffer(PixelBuffer& slot, const void* layer, int32_t width, int32_t height, int32_t layerStride);

}  // namespace tessaly::render
