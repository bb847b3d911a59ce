// Host layers for tests: exactly height x rowbytes bytes (so AddressSanitizer
// sees any access past them), odd sizes and padded rows welcome, with a
// pattern that gives every channel of every pixel its own value.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/effect_api.h"

namespace tessaly::test {

struct TestLayer {
    std::vector<unsigned char> bytes;
    PF_LayerDef def{};
    bool deep = false;

    // padding: bytes after each row's pixels (even at 16 bits).
    TestLayer(int32_t width, int32_t height, bool deep16, int32_t padding, unsigned char paddingByte = 0xEE)
        : deep(deep16) {
        const int32_t rowbytes = width * 4 * (deep ? 2 : 1) + padding;
        bytes.assign(static_cast<std::size_t>(rowbytes) * static_cast<std::size_t>(height), paddingByte);
        def.data = bytes.empty() ? nullptr : bytes.data();
        def.rowbytes = rowbytes;
        def.width = width;
        def.height = height;
        def.world_flags = deep ? PF_WorldFlag_DEEP : 0;
    }

    // Channel c (0 alpha, 1 red, 2 green, 3 blue) of pixel (x, y).
    uint32_t get(int32_t x, int32_t y, int c) const {
        const unsigned char* p = bytes.data() + offset(x, y, c);
        if (!deep) return *p;
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    void set(int32_t x, int32_t y, int c, uint32_t value) {
        unsigned char* p = bytes.data() + offset(x, y, c);
        if (!deep) {
            *p = static_cast<unsigned char>(value);
        } else {
            uint16_t v = static_cast<uint16_t>(value);
            std::memcpy(p, &v, 2);
        }
    }
    std::size_t offset(int32_t x, int32_t y, int c) const {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(def.rowbytes) +
               (static_cast<std::size_t>(x) * 4 + static_cast<std::size_t>(c)) * (deep ? 2 : 1);
    }
    bool isPadding(std::size_t byte) const {
        return byte % static_cast<std::size_t>(def.rowbytes) >=
               static_cast<std::size_t>(def.width) * 4 * (deep ? 2 : 1);
    }

    // A distinct value per channel; at 16 bits the range ends at 32768 and
    // includes both 0 and 32768.
    static uint32_t pattern(int32_t x, int32_t y, int c, bool deep, uint32_t seed = 0) {
        uint32_t v = static_cast<uint32_t>(x * 131 + y * 977 + c * 37) + seed;
        return deep ? v % 32769 : v % 256;
    }
    void fill(uint32_t seed = 0) {
        for (int32_t y = 0; y < def.height; ++y)
            for (int32_t x = 0; x < def.width; ++x)
                for (int c = 0; c < 4; ++c) set(x, y, c, pattern(x, y, c, deep, seed));
        if (deep && def.width > 1) {
            set(0, 0, 1, 32768);
            set(1, 0, 2, 0);
        }
    }
};

}  // namespace tessaly::test
