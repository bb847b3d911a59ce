/*
 * Tests the routines that move pixels between host layers and packed frame buffers, each run once
 * at 8 bits and once at 16 bits per channel. A test builds TestLayer hosts with padded rows, moves
 * pixels with layerToBuffer, textureToBuffer, bufferToLayer, copyLayerPixels, clearLayer or
 * prepareFrameInput, and checks the channel order, that row padding is left untouched, and that
 * bad sizes are refused without writing anything. The fixture's live-byte count spans each test,
 * so any buffer or block the test does not release fails it.
 */
#include "common/render/transfer.h"

#include <gtest/gtest.h>

#include <climits>

#include "common/render/frame.h"
#include "platform/os.h"
#include "tests/render/test_layer.h"
#include "vitrane/vitrane.h"

namespace {

using namespace tessaly::render;
using tessaly::test::TestLayer;

// Odd sizes, rows padded by an amount that is not a whole pixel.
constexpr int32_t kWidth = 5, kHeight = 3;
// Seven padding bytes at 8 bits is not a whole 4-byte pixel; six at 16 bits is even, as TestLayer
// requires, but not a whole 8-byte pixel.
constexpr int32_t kPad8 = 7, kPad16 = 6;

// The transfer calls take stride in channels, not bytes. For example, width 5 at 8 bits gives 20 +
// 7 = 27, and at 16 bits 46 bytes give 23.
int32_t strideOf(const TestLayer& layer) { return layer.def.rowbytes / (layer.deep ? 2 : 1); }

// Indexes by channel, not byte; at 16 bits each element is two bytes.
uint32_t bufferChannel(const PixelBuffer& b, bool deep, std::size_t channel) {
    return deep ? static_cast<const uint16_t*>(b.pixels)[channel] : static_cast<const uint8_t*>(b.pixels)[channel];
}

class Transfer : public ::testing::TestWithParam<bool> {
protected:
    // SetUp passes the parameter to __SetDeep and records the live byte count that TearDown
    // compares against.
    void SetUp() override {
        deep = GetParam();
        __SetDeep(deep ? 1 : 0);
        live = tessaly::os::liveMemoryBytes();
    }
    void TearDown() override { EXPECT_EQ(tessaly::os::liveMemoryBytes(), live) << "leaked blocks"; }
    bool deep = false;
    std::size_t live = 0;
    int32_t pad() const { return deep ? kPad16 : kPad8; }
};

// The layer stores alpha, red, green, blue, but the frame buffer stores red, green, blue, alpha,
// so buffer channel 0 must equal layer channel 1. The trip back must restore every pixel byte and
// leave the target's 0x5A padding alone.
TEST_P(Transfer, RoundTripMovesOnlyPixels) {
    TestLayer source(kWidth, kHeight, deep, pad());
    source.fill();
    TestLayer target(kWidth, kHeight, deep, pad(), 0x5A);

    PixelBuffer buffer;
    ASSERT_TRUE(layerToBuffer(buffer, source.def.data, kWidth, kHeight, strideOf(source)));
    // A frame buffer is height x rowbytes bytes of the layer it comes from.
    EXPECT_GE(buffer.bytes, static_cast<std::size_t>(kHeight * source.def.rowbytes));
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            // Buffer rows are packed without padding. Pixel (2, 1) starts at 20 + 8 = 28.
            std::size_t at = static_cast<std::size_t>(4 * kWidth * y + 4 * x);
            // red, green, blue, alpha
            EXPECT_EQ(bufferChannel(buffer, deep, at + 0), source.get(x, y, 1)) << x << "," << y;
            EXPECT_EQ(bufferChannel(buffer, deep, at + 1), source.get(x, y, 2)) << x << "," << y;
            EXPECT_EQ(bufferChannel(buffer, deep, at + 2), source.get(x, y, 3)) << x << "," << y;
            EXPECT_EQ(bufferChannel(buffer, deep, at + 3), source.get(x, y, 0)) << x << "," << y;
        }

    ASSERT_TRUE(bufferToLayer(target.def.data, buffer, kWidth, kHeight, strideOf(target)));
    for (std::size_t i = 0; i < target.bytes.size(); ++i) {
        if (target.isPadding(i))
            ASSERT_EQ(target.bytes[i], 0x5A) << "padding byte " << i;
        else
            ASSERT_EQ(target.bytes[i], source.bytes[i]) << "byte " << i;
    }
    // fill puts 32768 here at 16 bits; it must come back unclamped.
    if (deep) {
        EXPECT_EQ(target.get(0, 0, 1), 32768u);
    }
    releaseBuffer(buffer);
}

// A null target makes bufferToLayer allocate the layer from the os allocator, so live bytes rise
// and the caller frees it with os::releaseMemory.
TEST_P(Transfer, BufferToEmptyLayerSlotAllocatesStrideRows) {
    TestLayer source(kWidth, kHeight, deep, pad());
    source.fill(3);
    PixelBuffer buffer;
    ASSERT_TRUE(layerToBuffer(buffer, source.def.data, kWidth, kHeight, strideOf(source)));
    void* made = nullptr;
    const std::size_t before = tessaly::os::liveMemoryBytes();
    ASSERT_TRUE(bufferToLayer(made, buffer, kWidth, kHeight, strideOf(source)));
    ASSERT_NE(made, nullptr);
    EXPECT_GT(tessaly::os::liveMemoryBytes(), before);
    // rowbytes minus the padding is the pixel bytes of the first row.
    EXPECT_EQ(std::memcmp(made, source.def.data, static_cast<std::size_t>(source.def.rowbytes) - static_cast<std::size_t>(pad())), 0);
    tessaly::os::releaseMemory(made);
    releaseBuffer(buffer);
}

// Frame buffers come from blocks the allocator may have kept from an earlier
// frame: a new buffer must still hold exactly the pixels, then zeros.
TEST_P(Transfer, ReusedBlockHoldsOnlyTheNewFrame) {
    const int32_t width = 151, height = 119;   // over the allocator's 64 KB keeping threshold
    TestLayer source(width, height, deep, pad() + 40);
    source.fill(5);
    // The layer buffer is sized by the host's padded rows, but its pixels are packed. At 8 bits,
    // rowbytes is 151 * 4 + 47 = 651, so bytes is 77469 against 71876 packed, which leaves 5593
    // trailing bytes that must read as zero.
    const std::size_t bytes = static_cast<std::size_t>(height) * static_cast<std::size_t>(source.def.rowbytes);
    const std::size_t packed = static_cast<std::size_t>(width * height * 4 * (deep ? 2 : 1));
    for (bool texture : {false, true}) {
        tessaly::os::releaseCachedMemory();
        // Dirties and frees a block of exactly the size the transfer will request, so the
        // allocator keeps it and hands it to the new buffer.
        void* dirty = tessaly::os::allocateMemory(texture ? packed : bytes);
        ASSERT_NE(dirty, nullptr);
        std::memset(dirty, 0xC3, texture ? packed : bytes);
        tessaly::os::releaseMemory(dirty);
        ASSERT_GT(tessaly::os::cachedMemoryBytes(), 0u);

        PixelBuffer buffer;
        ASSERT_TRUE(texture ? textureToBuffer(buffer, source.def.data, width, height, strideOf(source))
                            : layerToBuffer(buffer, source.def.data, width, height, strideOf(source)));
        EXPECT_EQ(buffer.pixels, dirty) << "texture " << texture << ": the kept block is reused";
        ASSERT_EQ(buffer.bytes, texture ? packed : bytes);
        const auto* b = static_cast<const unsigned char*>(buffer.pixels);
        // Only the layer buffer has bytes past the packed pixels; for the texture, bytes equals
        // packed and this loop does nothing.
        for (std::size_t i = packed; i < buffer.bytes; ++i) ASSERT_EQ(b[i], 0) << "texture " << texture << " byte " << i;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                const std::size_t at = static_cast<std::size_t>(4 * width * y + 4 * x);
                // Blue sits at index 2 in the layer buffer (red, green, blue, alpha) and at index
                // 0 in the texture (blue, green, red, alpha); alpha is at index 3 in both.
                ASSERT_EQ(bufferChannel(buffer, deep, at + (texture ? 0 : 2)), source.get(x, y, 3))
                    << "texture " << texture << " pixel " << x << "," << y;
                ASSERT_EQ(bufferChannel(buffer, deep, at + 3), source.get(x, y, 0))
                    << "texture " << texture << " pixel " << x << "," << y;
            }
        releaseBuffer(buffer);
    }
    tessaly::os::releaseCachedMemory();
}

TEST_P(Transfer, TextureSwapsRedAndBlue) {
    TestLayer layer(kWidth, kHeight, deep, pad());
    layer.fill();
    // 255 * 128 = 32640 stays within the 16-bit range, which tops out at 32768.
    const uint32_t scale = deep ? 128 : 1;   // the same colour at 16 bits, moved unscaled
    layer.set(2, 1, 0, 255 * scale);
    layer.set(2, 1, 1, 200 * scale);
    layer.set(2, 1, 2, 100 * scale);
    layer.set(2, 1, 3, 50 * scale);
    PixelBuffer texture;
    ASSERT_TRUE(textureToBuffer(texture, layer.def.data, kWidth, kHeight, strideOf(layer)));
    EXPECT_EQ(texture.bytes, static_cast<std::size_t>(kWidth * kHeight * 4 * (deep ? 2 : 1)));
    // The texture order is blue, green, red, alpha, so texture channel c holds layer channel 3 -
    // c: channel 0 takes blue (layer 3) and channel 3 takes alpha (layer 0).
    const std::size_t at = 4 * kWidth * 1 + 4 * 2;
    EXPECT_EQ(bufferChannel(texture, deep, at + 0), 50 * scale);
    EXPECT_EQ(bufferChannel(texture, deep, at + 1), 100 * scale);
    EXPECT_EQ(bufferChannel(texture, deep, at + 2), 200 * scale);
    EXPECT_EQ(bufferChannel(texture, deep, at + 3), 255 * scale);
    // Every other pixel follows the same map.
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) {
            std::size_t p = static_cast<std::size_t>(4 * kWidth * y + 4 * x);
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(bufferChannel(texture, deep, p + static_cast<std::size_t>(c)), layer.get(x, y, 3 - c))
                    << x << "," << y << " channel " << c;
        }
    releaseBuffer(texture);
}

// copyLayerPixels copies only pixel bytes, so the target keeps its 0x5A padding. clearLayer takes
// rowbytes in bytes, not a channel stride, and zeroes every byte, padding included.
TEST_P(Transfer, CopyLeavesPaddingAndClearZeroesIt) {
    TestLayer source(kWidth, kHeight, deep, pad(), 0x11);
    source.fill(7);
    TestLayer target(kWidth, kHeight, deep, pad(), 0x5A);
    ASSERT_TRUE(copyLayerPixels(target.def.data, source.def.data, kWidth, kHeight, strideOf(target),
                                strideOf(source), deep));
    for (std::size_t i = 0; i < target.bytes.size(); ++i)
        ASSERT_EQ(target.bytes[i], target.isPadding(i) ? 0x5A : source.bytes[i]) << "byte " << i;

    ASSERT_TRUE(clearLayer(target.def.data, kHeight, target.def.rowbytes));
    for (std::size_t i = 0; i < target.bytes.size(); ++i) ASSERT_EQ(target.bytes[i], 0) << "byte " << i;
}

TEST_P(Transfer, RefusesWhatDoesNotFit) {
    TestLayer layer(kWidth, kHeight, deep, pad());
    layer.fill();
    const int32_t stride = strideOf(layer);
    struct Case {
        const char* what;
        void* pixels;
        int32_t width, height, stride;
    };
    // The short stride is 19 channels against the 20 of a 5-pixel row. In the overflow case, width
    // times four channels times height exceeds any 32-bit size.
    const Case cases[] = {
        {"negative width", layer.def.data, -1, kHeight, stride},
        {"negative height", layer.def.data, kWidth, -3, stride},
        {"stride shorter than a row", layer.def.data, kWidth, kHeight, 4 * kWidth - 1},
        {"negative stride", layer.def.data, kWidth, kHeight, -stride},
        {"no pixels", nullptr, kWidth, kHeight, stride},
        {"size overflows", layer.def.data, INT32_MAX / 4, INT32_MAX, INT32_MAX},
    };
    // Used as the source for every bufferToLayer case, and later as an already filled slot.
    PixelBuffer small;   // holds one row less than the layer's pixels
    ASSERT_TRUE(layerToBuffer(small, layer.def.data, kWidth, kHeight - 1, stride));
    // Compared at the end: no refused call may have written into the layer.
    const std::vector<unsigned char> before = layer.bytes;
    for (const Case& c : cases) {
        PixelBuffer slot;
        EXPECT_FALSE(layerToBuffer(slot, c.pixels, c.width, c.height, c.stride)) << c.what;
        EXPECT_FALSE(textureToBuffer(slot, c.pixels, c.width, c.height, c.stride)) << c.what;
        // A refused call leaves the empty slot without pixels.
        EXPECT_EQ(slot.pixels, nullptr) << c.what;
        // In the no-pixels case the target starts null, which asks bufferToLayer for a new block;
        // the test still expects a refusal.
        void* target = c.pixels;
        EXPECT_FALSE(bufferToLayer(target, small, c.width, c.height, c.stride)) << c.what;
        EXPECT_FALSE(copyLayerPixels(c.pixels, layer.def.data, c.width, c.height, c.stride, stride, deep)) << c.what;
    }
    EXPECT_FALSE(clearLayer(nullptr, kHeight, layer.def.rowbytes));
    EXPECT_FALSE(clearLayer(layer.def.data, -1, layer.def.rowbytes));
    EXPECT_FALSE(clearLayer(layer.def.data, INT32_MAX, INT32_MAX));
    // A filled slot too small for the frame is refused rather than overrun.
    EXPECT_FALSE(layerToBuffer(small, layer.def.data, kWidth, kHeight, stride));
    void* target = layer.def.data;
    EXPECT_FALSE(bufferToLayer(target, small, kWidth, kHeight, stride));
    EXPECT_EQ(layer.bytes, before);
    releaseBuffer(small);
}

// A layer with no pixels is usable only when it is also 0 by 0. Rowbytes one byte short of width *
// 4 * bpc is refused.
TEST_P(Transfer, UsableLayers) {
    TestLayer good(kWidth, kHeight, deep, pad());
    const int32_t bpc = deep ? 2 : 1;
    struct Case {
        const char* what;
        bool usable;
        void (*edit)(PF_LayerDef&, int32_t bpc);
    };
    const Case cases[] = {
        {"as made", true, [](PF_LayerDef&, int32_t) {}},
        {"empty without pixels", true, [](PF_LayerDef& l, int32_t) { l.data = nullptr; l.width = 0; l.height = 0; }},
        {"no pixels", false, [](PF_LayerDef& l, int32_t) { l.data = nullptr; }},
        {"negative width", false, [](PF_LayerDef& l, int32_t) { l.width = -2; }},
        {"negative height", false, [](PF_LayerDef& l, int32_t) { l.height = -1; }},
        {"rowbytes short of a row", false, [](PF_LayerDef& l, int32_t b) { l.rowbytes = 4 * l.width * b - 1; }},
        {"absurd size", false, [](PF_LayerDef& l, int32_t) { l.width = INT32_MAX / 8; l.height = INT32_MAX; l.rowbytes = INT32_MAX; }},
    };
    for (const Case& c : cases) {
        PF_LayerDef l = good.def;
        c.edit(l, bpc);
        EXPECT_EQ(layerIsUsable(l), c.usable) << c.what;
    }
    if (deep) {
        PF_LayerDef odd = good.def;
        // At 16 bits an odd rowbytes would split a channel across rows.
        odd.rowbytes += 1;   // half a 16-bit channel
        EXPECT_FALSE(layerIsUsable(odd));
    }
}

TEST_P(Transfer, SmallerInputReadsAsTransparentBlackBeyondItsPixels) {
    TestLayer input(3, 2, deep, pad());
    input.fill(5);
    FrameInput frame;
    ASSERT_TRUE(prepareFrameInput(frame, input.def, kWidth, kHeight, deep));
    ASSERT_NE(frame.standIn, nullptr);
    EXPECT_EQ(frame.stride, 4 * kWidth);
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
            for (int c = 0; c < 4; ++c) {
                std::size_t at = static_cast<std::size_t>(4 * kWidth * y + 4 * x + c);
                uint32_t got = deep ? static_cast<const uint16_t*>(frame.pixels)[at]
                                    : static_cast<const uint8_t*>(frame.pixels)[at];
                uint32_t want = x < 3 && y < 2 ? input.get(x, y, c) : 0;
                ASSERT_EQ(got, want) << x << "," << y << " channel " << c;
            }
    releaseFrameInput(frame);

    // A covering input is read in place.
    TestLayer big(kWidth + 2, kHeight + 1, deep, pad());
    ASSERT_TRUE(prepareFrameInput(frame, big.def, kWidth, kHeight, deep));
    EXPECT_EQ(frame.pixels, big.def.data);
    EXPECT_EQ(frame.standIn, nullptr);
    releaseFrameInput(frame);
}

// Names the two runs Bits8 and Deep16 instead of by their bool parameter.
INSTANTIATE_TEST_SUITE_P(Depths, Transfer, ::testing::Values(false, true),
                         [](const auto& depth) { return depth.param ? std::string("Deep16") : std::string("Bits8"); });

}  // namespace
