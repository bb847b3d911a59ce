#include "common/render/transfer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Channel maps. A pixel read from memory as one little-endian word (32 bits
// at 8 bits per channel, 64 bits at 16) holds its first channel in the
// lowest byte or 16-bit word. A host pixel A R G B is then the word
// B:G:R:A (highest to lowest), and every map is a fixed permutation of the
// word's channels:
//
//   layer -> buffer   A R G B -> R G B A   rotate right by one channel
//   layer -> texture  A R G B -> B G R A   reverse the channels
//   buffer -> layer   R G B A -> A R G B   rotate left by one channel
//
// Each map moves whole pixels one word at a time, and 16 bytes (four 8-bit
// or two 16-bit pixels) at a time with SSE2; both give the same bits.
static_assert(std::endian::native == std::endian::little, "pixel words are read little-endian");

struct ToBuffer {
    static uint32_t word(uint32_t p) { return std::rotr(p, 8); }
    static uint64_t word(uint64_t p) { return std::rotr(p, 16); }
#if defined(__SSE2__)
    static __m128i block8(__m128i p) { return _mm_or_si128(_mm_srli_epi32(p, 8), _mm_slli_epi32(p, 24)); }
    static __m128i block16(__m128i p) {
        return _mm_shufflehi_epi16(_mm_shufflelo_epi16(p, _MM_SHUFFLE(0, 3, 2, 1)), _MM_SHUFFLE(0, 3, 2, 1));
    }
#endif
};

struct ToTexture {
    static uint32_t word(uint32_t p) { return __builtin_bswap32(p); }
    static uint64_t word(uint64_t p) {
        p = std::rotr(p, 32);   // the two channel pairs swapped, then each pair
        return ((p >> 16) & 0x0000FFFF0000FFFFu) | ((p & 0x0000FFFF0000FFFFu) << 16);
    }
#if defined(__SSE2__)
    static __m128i block8(__m128i p) {
        p = _mm_or_si128(_mm_srli_epi32(p, 16), _mm_slli_epi32(p, 16));   // channel pairs swapped
        return _mm_or_si128(_mm_srli_epi16(p, 8), _mm_slli_epi16(p, 8));  // then each pair
    }
    static __m128i block16(__m128i p) {
        return _mm_shufflehi_epi16(_mm_shufflelo_epi16(p, _MM_SHUFFLE(0, 1, 2, 3)), _MM_SHUFFLE(0, 1, 2, 3));
    }
#endif
};

struct ToLayer {
    static uint32_t word(uint32_t p) { return std::rotl(p, 8); }
    static uint64_t word(uint64_t p) { return std::rotl(p, 16); }
#if defined(__SSE2__)
    static __m128i block8(__m128i p) { return _mm_or_si128(_mm_slli_epi32(p, 8), _mm_srli_epi32(p, 24)); }
    static __m128i block16(__m128i p) {
        return _mm_shufflehi_epi16(_mm_shufflelo_epi16(p, _MM_SHUFFLE(2, 1, 0, 3)), _MM_SHUFFLE(2, 1, 0, 3));
    }
#endif
};

// Moves the whole words in bytes [begin, end) of a row with one of the maps.
template <typename Map, typename Word>
void moveWords(unsigned char* out, const unsigned char* in, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; i += sizeof(Word)) {
        Word p;
        std::memcpy(&p, in + i, sizeof p);
        p = Map::word(p);
        std::memcpy(out + i, &p, sizeof p);
    }
}

// Converts `rows` rows of `width` pixels with one of the maps above. Strides
// are in bytes; Word is uint32_t (8-bit channels) or uint64_t (16-bit). The
// source and destination do not overlap.
//
// A frame is several times the size of the caches and is read back only
// after other work, so the 16-byte blocks are written with streaming stores,
// which skip fetching each destination line first (a render at 1920 x 1080
// measured about 1 ms faster). They need 16-byte aligned destinations: each
// row starts with whole words up to its first aligned byte, and a row whose
// words are not even word-aligned uses ordinary stores.
template <typename Map, typename Word>
void convertRows(unsigned char* to, std::size_t toStride, const unsigned char* from, std::size_t fromStride,
                 std::size_t width, std::size_t rows) {
    const std::size_t rowBytes = width * sizeof(Word);
    for (std::size_t y = 0; y < rows; ++y) {
        unsigned char* out = to + y * toStride;
        const unsigned char* in = from + y * fromStride;
        std::size_t i = 0;
#if defined(__SSE2__)
        const auto address = reinterpret_cast<std::uintptr_t>(out);
        if (address % sizeof(Word) == 0) {
            i = std::min<std::size_t>(rowBytes, (16 - address % 16) % 16);
            moveWords<Map, Word>(out, in, 0, i);
            for (; i + 16 <= rowBytes; i += 16) {
                const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
                _mm_stream_si128(reinterpret_cast<__m128i*>(out + i), sizeof(Word) == 4 ? Map::block8(p) : Map::block16(p));
            }
        } else {
            for (; i + 16 <= rowBytes; i += 16) {
                const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), sizeof(Word) == 4 ? Map::block8(p) : Map::block16(p));
            }
        }
#endif
        moveWords<Map, Word>(out, in, i, rowBytes);
    }
#if defined(__SSE2__)
    _mm_sfence();   // the streamed blocks are in memory before anyone reads the frame
#endif
}

// The same with strides in channels, at either depth.
template <typename Map>
void convert(bool deep, void* to, std::size_t toStride, const void* from, std::size_t fromStride, std::size_t width,
             std::size_t rows) {
    auto* out = static_cast<unsigned char*>(to);
    const auto* in = static_cast<const unsigned char*>(from);
    if (deep)
        convertRows<Map, uint64_t>(out, toStride * 2, in, fromStride * 2, width, rows);
    else
        convertRows<Map, uint32_t>(out, toStride, in, fromStride, width, rows);
}

// Shared by layerToBuffer and textureToBuffer: strideSizedAllocation says
// what an empty slot receives (height x stride channels, or the packed size).
template <typename Map>
bool toPacked(PixelBuffer& slot, const void* layer, int32_t width, int32_t height, int32_t stride,
              bool strideSizedAllocation) {
    const std::size_t channelBytes = __GetDeep() ? 2 : 1;
    Extent e;
    if (!measure(width, height, stride, channelBytes, e)) return false;
    if (e.packed == 0) return true;   // no pixels: nothing to convert
    if (layer == nullptr || !aligned(layer, channelBytes)) return false;
    // A new buffer is written whole: the conversion fills its packed rows
    // and the rest is cleared, as a zero-filled block would have it.
    const bool fresh = slot.pixels == nullptr;
    if (fresh) {
        std::size_t bytes = strideSizedAllocation ? e.strided : e.packed;
        slot.pixels = os::allocateMemoryForOverwrite(bytes);
        if (slot.pixels == nullptr) return false;
        slot.bytes = bytes;
    } else if (slot.bytes < e.packed || !aligned(slot.pixels, channelBytes)) {
        return false;
    }
    convert<Map>(channelBytes == 2, slot.pixels, e.rowChannels, layer, static_cast<std::size_t>(stride),
                 e.rowChannels / 4, static_cast<std::size_t>(height));
    if (fresh) std::memset(static_cast<unsigned char*>(slot.pixels) + e.packed, 0, slot.bytes - e.packed);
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
    return toPacked<ToBuffer>(slot, layer, width, height, layerStride, true);
}

bool textureToBuffer(PixelBuffer& slot, const void* layer, int32_t width, int32_t height, int32_t layerStride) {
    return toPacked<ToTexture>(slot, layer, width, height, layerStride, false);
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
    convert<ToLayer>(channelBytes == 2, layerSlot, static_cast<std::size_t>(layerStride), buffer.pixels, e.rowChannels,
                     e.rowChannels / 4, static_cast<std::size_t>(height));
    return true;
}

}  // namespace tessaly::render
