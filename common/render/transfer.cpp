#include "common/render/transfer.h"

#include <cstring>

#include "platform/os.h"
#include "vitrane/vitrane.h"

namespace tessaly::render {
namespace {

// Largest block any of these operations will address (keeps every offset
// far from overflow in both size_t and ptrdiff_t arithmetic).
constexpr std::size_t kMaxBytes = std::size_t{1} << 46;

// Byte sizes of width x height pixels in rows `stride` channels apart.
struct Extent {
    std::size_t rowChannels = 0;   // 4 * width
    std::size_t strided = 0;       // height * stride * channel bytes
    std::size_t packed = 0;        // height * 4 * width * channel bytes
};

bool measure(int32_t width, int32_t height, int32_t stride, std::size_t channelBytes, Extent& e) {
    if (width < 0 || height < 0 || stride < 0) return false;
    if (int64_t{stride} < 4 * int64_t{width}) return false;
    e.rowChannels = 4 * static_cast<std::size_t>(width);
    std::size_t h = static_cast<std::size_t>(height);
    if (__builtin_mul_overflow(h, static_cast<std::size_t>(stride) * channelBytes, &e.strided)) return false;
    if (__builtin_mul_overflow(h, e.rowChannels * channelBytes, &e.packed)) return false;
    return e.strided <= kMaxBytes;
}

bool aligned(const void* p, std::size_t channelBytes) {
    return reinterpret_cast<std::uintptr_t>(p) % channelBytes == 0;
}

// Where each of a layer pixel's channels (alpha, red, green, blue) goes.
constexpr int kToBuffer[4] = {3, 0, 1, 2};    // R G B A
constexpr int kToTexture[4] = {3, 2, 1, 0};   // B G R A

template <typename T>
void layerToPacked(T* buffer, const T* layer, std::size_t width, std::size_t height, std::size_t stride,
                   const int (&map)[4]) {
    for (std::size_t y = 0; y < height; ++y) {
        const T* in = layer + y * stride;
        T* out = buffer + y * 4 * width;
        for (std::size_t x = 0; x < width; ++x, in += 4, out += 4) {
            out[map[0]] = in[0];
            out[map[1]] = in[1];
            out[map[2]] = in[2];
            out[map[3]] = in[3];
        }
    }
}

template <typename T>
void packedToLayer(T* layer, const T* buffer, std::size_t width, std::size_t height, std::size_t stride) {
    for (std::size_t y = 0; y < height; ++y) {
        const T* in = buffer + y * 4 * width;
        T* out = layer + y * stride;
        for (std::size_t x = 0; x < width; ++x, in += 4, out += 4) {
            out[0] = in[kToBuffer[0]];
            out[1] = in[kToBuffer[1]];
            out[2] = in[kToBuffer[2]];
            out[3] = in[kToBuffer[3]];
        }
    }
}

// Shared by layerToBuffer and textureToBuffer: `allocation` is what an
// empty slot receives.
bool toPacked(PixelBuffer& slot, const void* layer, int32_t width, int32_t height, int32_t stride,
              const int (&map)[4], bool strideSizedAllocation) {
    const std::size_t channelBytes = __GetDeep() ? 2 : 1;
    Extent e;
    if (!measure(width, height, stride, channelBytes, e)) return false;
    if (e.packed == 0) return true;   // no pixels: nothing to convert
    if (layer == nullptr || !aligned(layer, channelBytes)) return false;
    if (slot.pixels == nullptr) {
        std::size_t bytes = strideSizedAllocation ? e.strided : e.packed;
        slot.pixels = os::allocateMemory(bytes);
        if (slot.pixels == nullptr) return false;
        slot.bytes = bytes;
    } else if (slot.bytes < e.packed || !aligned(slot.pixels, channelBytes)) {
        return false;
    }
    if (channelBytes == 2)
        layerToPacked(static_cast<uint16_t*>(slot.pixels), static_cast<const uint16_t*>(layer), e.rowChannels / 4,
                      static_cast<std::size_t>(height), static_cast<std::size_t>(stride), map);
    else
        layerToPacked(static_cast<uint8_t*>(slot.pixels), static_cast<const uint8_t*>(layer), e.rowChannels / 4,
                      static_cast<std::size_t>(height), static_cast<std::size_t>(stride), map);
    return true;
}

}  // namespace

void releaseBuffer(PixelBuffer& buffer) {
    os::releaseMemory(buffer.pixels);
    buffer = PixelBuffer{};
}

bool layerIsUsable(const PF_LayerDef& layer) {
    const bool deep = (layer.world_flags & PF_WorldFlag_DEEP) != 0;
    const std::size_t channelBytes = deep ? 2 : 1;
    if (deep && layer.rowbytes % 2 != 0) return false;
    Extent e;
    if (!measure(layer.width, layer.height, layer.rowbytes / static_cast<int32_t>(channelBytes), channelBytes, e))
        return false;
    if (e.packed == 0) return true;
    return layer.data != nullptr && aligned(layer.data, channelBytes);
}

bool copyLayerPixels(void* destination, const void* source, int32_t width, int32_t height,
                     int32_t destinationStride, int32_t sourceStride, bool deep) {
    const std::size_t channelBytes = deep ? 2 : 1;
    Extent to, from;
    if (!measure(width, height, destinationStride, channelBytes, to) ||
        !measure(width, height, sourceStride, channelBytes, from))
        return false;
    if (to.packed == 0) return true;
    if (destination == nullptr || source == nullptr) return false;
    const std::size_t rowBytes = to.rowChannels * channelBytes;
    for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
        std::memmove(static_cast<unsigned char*>(destination) + y * static_cast<std::size_t>(destinationStride) * channelBytes,
                     static_cast<const unsigned char*>(source) + y * static_cast<std::size_t>(sourceStride) * channelBytes,
                     rowBytes);
    }
    return true;
}

bool clearLayer(void* pixels, int32_t height, int32_t rowbytes) {
    Extent e;
    if (!measure(0, height, rowbytes, 1, e)) return false;
    if (e.strided == 0) return true;
    if (pixels == nullptr) return false;
    std::memset(pixels, 0, e.strided);
    return true;
}

bool layerToBuffer(PixelBuffer& slot, const void* layer, int32_t width, int32_t height, int32_t layerStride) {
    return toPacked(slot, layer, width, height, layerStride, kToBuffer, true);
}

bool textureToBuffer(PixelBuffer& slot, const void* layer, int32_t width, int32_t height, int32_t layerStride) {
    return toPacked(slot, layer, width, height, layerStride, kToTexture, false);
}

bool bufferToLayer(void*& layerSlot, const PixelBuffer& buffer, int32_t width, int32_t height, int32_t layerStride) {
    const std::size_t channelBytes = __GetDeep() ? 2 : 1;
    Extent e;
    if (!measure(width, height, layerStride, channelBytes, e)) return false;
    if (e.packed == 0) return true;
    if (buffer.pixels == nullptr || buffer.bytes < e.packed || !aligned(buffer.pixels, channelBytes)) return false;
    if (layerSlot == nullptr) {
        layerSlot = os::allocateMemory(e.strided);
        if (layerSlot == nullptr) return false;
    } else if (!aligned(layerSlot, channelBytes)) {
        return false;
    }
    if (channelBytes == 2)
        packedToLayer(static_cast<uint16_t*>(layerSlot), static_cast<const uint16_t*>(buffer.pixels),
                      e.rowChannels / 4, static_cast<std::size_t>(height), static_cast<std::size_t>(layerStride));
    else
        packedToLayer(static_cast<uint8_t*>(layerSlot), static_cast<const uint8_t*>(buffer.pixels),
                      e.rowChannels / 4, static_cast<std::size_t>(height), static_cast<std::size_t>(layerStride));
    return true;
}

}  // namespace tessaly::render
