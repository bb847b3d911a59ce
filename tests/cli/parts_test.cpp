// The command's parts that need no effect: PNG files of every colour type in,
// 8 and 16 bits out, broken files, and frame-number patterns.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/cli/frames.h"
#include "app/cli/png_io.h"

namespace fs = std::filesystem;
using namespace tessaly::cli;

namespace {

// Each test gets its own folder from mkdtemp, and TearDown removes it whole, so files from one
// test never reach another. It is also why the round-trip test can expect exactly two entries in
// dir_.
class PngFiles : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing six X characters in place, so the name must be a writable
        // array and not a pointer to a literal.
        char name[] = "/tmp/tessaly-png-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Writes a 5 x 3 file in `format` through libpng's own simplified writer.
    void writeWithLibpng(const std::string& file, png_uint_32 format, const void* pixels, const void* colormap = nullptr,
                         png_uint_32 colormapEntries = 0) {
        // libpng's simplified API needs a zeroed png_image: opaque must be null, and any field not
        // set here must be zero.
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = 5;
        image.height = 3;
        image.format = format;
        image.colormap_entries = colormapEntries;
        // The arguments after the file name are convert_to_8_bit = 0, the pixel buffer and
        // row_stride = 0, which tells libpng the rows are packed. On failure libpng leaves its
        // reason in image.message.
        ASSERT_TRUE(png_image_write_to_file(&image, file.c_str(), 0, pixels, 0, colormap)) << image.message;
    }

    fs::path dir_;
};

// Pixel (x, y) of a read image as four 16-bit values.
std::array<uint16_t, 4> at(const Image& image, int x, int y) {
    // Pixels are packed RGBA with four uint16 per pixel, row after row. In a 5-wide image, (2, 1)
    // starts at (1 * 5 + 2) * 4 = 28. The cast to size_t keeps the product from overflowing int on
    // large images.
    const uint16_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

TEST_F(PngFiles, EveryColourTypeExpandsToRgba) {
    // Gray 8-bit, no alpha: gray to all three channels, opaque.
    uint8_t gray[15];
    // The values run 0, 17, …, 238. Pixel (2, 1) is index 7, which holds 119, the value the gray
    // check below expects.
    for (int i = 0; i < 15; ++i) gray[i] = static_cast<uint8_t>(i * 17);
    writeWithLibpng(path("gray.png"), PNG_FORMAT_GRAY, gray);
    // RGB 8-bit, no alpha; red at (0, 0) and blue at (4, 2) catch channel swaps.
    uint8_t rgb[45] = {};
    rgb[0] = 255;
    rgb[14 * 3 + 2] = 255;
    writeWithLibpng(path("rgb.png"), PNG_FORMAT_RGB, rgb);
    // Palette of three colours, one of them half transparent.
    const uint8_t palette[12] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 255};
    uint8_t indices[15];
    // The indices cycle 0, 1, 2, so pixels (0, 0), (1, 0) and (2, 0) show red, half-transparent
    // green and blue.
    for (int i = 0; i < 15; ++i) indices[i] = static_cast<uint8_t>(i % 3);
    writeWithLibpng(path("palette.png"), PNG_FORMAT_RGBA_COLORMAP, indices, palette, 3);
    // Gray with alpha.
    uint8_t grayAlpha[30] = {};
    // Only the first pixel is set, to gray 200 and alpha 100; every other pixel stays zero.
    grayAlpha[0] = 200, grayAlpha[1] = 100;
    writeWithLibpng(path("gray_alpha.png"), PNG_FORMAT_GA, grayAlpha);

    std::string error;
    Image image;
    PngHeader header;
    // Passing the optional header reports the file's bit depth; later reads reuse image and error,
    // so readPng must replace what an earlier read left.
    ASSERT_TRUE(readPng(path("gray.png"), image, error, &header)) << error;
    EXPECT_EQ(header.bitDepth, 8);
    // The expected values come from from8 itself, so the test checks that gray is copied into all
    // three channels and that a missing alpha becomes 65535, without fixing the expansion formula.
    EXPECT_EQ(at(image, 2, 1), (std::array<uint16_t, 4>{from8(119), from8(119), from8(119), 65535}));

    ASSERT_TRUE(readPng(path("rgb.png"), image, error)) << error;
    EXPECT_EQ(at(image, 0, 0), (std::array<uint16_t, 4>{65535, 0, 0, 65535}));
    EXPECT_EQ(at(image, 4, 2), (std::array<uint16_t, 4>{0, 0, 65535, 65535}));

    ASSERT_TRUE(readPng(path("palette.png"), image, error)) << error;
    EXPECT_EQ(at(image, 0, 0), (std::array<uint16_t, 4>{65535, 0, 0, 65535}));
    // Palette alpha goes through the same 8-to-16-bit expansion as the colour channels.
    EXPECT_EQ(at(image, 1, 0), (std::array<uint16_t, 4>{0, 65535, 0, from8(128)}));
    EXPECT_EQ(at(image, 2, 0), (std::array<uint16_t, 4>{0, 0, 65535, 65535}));

    ASSERT_TRUE(readPng(path("gray_alpha.png"), image, error)) << error;
    EXPECT_EQ(at(image, 0, 0), (std::array<uint16_t, 4>{from8(200), from8(200), from8(200), from8(100)}));
}

TEST_F(PngFiles, SixteenAndEightBitRoundTripsAtAnOddSize) {
    // An odd 7 x 5 size gives a row length that fits no usual alignment, so a stride or padding
    // mistake shows.
    Image image = makeImage(7, 5);
    // Neighbouring values differ by 1237 modulo 65536, never zero. Because of the uint16 wrap, the
    // values spread over the whole 16-bit range.
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint16_t>(i * 1237 + 11);
    std::string error;
    ASSERT_TRUE(writePng(path("deep.png"), image, 16, error)) << error;
    Image back;
    PngHeader header;
    ASSERT_TRUE(readPng(path("deep.png"), back, error, &header)) << error;
    EXPECT_EQ(header.bitDepth, 16);
    // A 16-bit write followed by a read must give every sample back unchanged.
    EXPECT_EQ(back.pixels, image.pixels);

    ASSERT_TRUE(writePng(path("eight.png"), image, 8, error)) << error;
    ASSERT_TRUE(readPng(path("eight.png"), back, error, &header)) << error;
    EXPECT_EQ(header.bitDepth, 8);
    // An 8-bit file is checked against from8(to8(v)), so any rounding to8 uses passes, as long as
    // reading expands with from8.
    for (size_t i = 0; i < image.pixels.size(); ++i) ASSERT_EQ(back.pixels[i], from8(to8(image.pixels[i]))) << i;
    // Only the two files: no temporary left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(PngFiles, BrokenFilesAreErrorsThatNameTheFile) {
    // This valid file is the source of the truncated and corrupt copies below.
    Image good = makeImage(40, 30);
    std::string error;
    ASSERT_TRUE(writePng(path("good.png"), good, 8, error));
    std::string bytes;
    {
        std::ifstream in(path("good.png"), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::ofstream(path("truncated.png"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    // Neither the text file nor the zero-length file starts with the PNG signature, so both must
    // be reported as "not a PNG" and not as unreadable.
    std::ofstream(path("text.png")) << "not a picture\n";
    std::ofstream(path("empty.png"));
    std::string corrupt = bytes;
    corrupt[40] = static_cast<char>(corrupt[40] ^ 0x5a);   // inside the first chunk: its checksum fails
    std::ofstream(path("corrupt.png"), std::ios::binary) << corrupt;

    const struct {
        const char* file;
        const char* message;
    } cases[] = {{"truncated.png", "unreadable PNG"}, {"text.png", "not a PNG"}, {"empty.png", "not a PNG"},
                 {"corrupt.png", "unreadable PNG"},   {"missing.png", "cannot open"}};
    // The error is cleared for each case, so text left by the previous file cannot satisfy the
    // checks.
    for (const auto& c : cases) {
        Image image;
        error.clear();
        EXPECT_FALSE(readPng(path(c.file), image, error)) << c.file;
        // Every message must name its file, including the missing one, so the user can tell which
        // input failed.
        EXPECT_NE(error.find(c.file), std::string::npos) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.file << ": " << error;
        // A failed read must leave no partial pixels behind.
        EXPECT_TRUE(image.pixels.empty()) << c.file;
    }
    // Writing into folders that do not exist must fail and say "cannot write".
    EXPECT_FALSE(writePng(path("no/such/folder/out.png"), good, 8, error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
}

// The accepted patterns have one %d with an optional 0 flag and width, plus %% escapes; text with
// no conversion is used as it is for every frame. The width is only a minimum, so 12345 keeps all
// five digits.
TEST(FramePatterns, ParseAndFormat) {
    const struct {
        const char* text;
        int frame;
        const char* expected;   // nullptr: the pattern is refused
    } cases[] = {
        {"out/frame_%04d.png", 7, "out/frame_0007.png"},
        {"out/frame_%04d.png", 12345, "out/frame_12345.png"},
        {"f%d.png", 42, "f42.png"},
        {"f%3d.png", 5, "f  5.png"},
        {"100%%_%02d.png", 3, "100%_03.png"},
        {"still.png", 9, "still.png"},
        {"f_%s.png", 0, nullptr},
        {"f_%04d_%04d.png", 0, nullptr},
        {"f_%04x.png", 0, nullptr},
        {"trailing%", 0, nullptr},
    };
    for (const auto& c : cases) {
        FramePattern pattern;
        std::string error;
        bool ok = parseFramePattern(c.text, pattern, error);
        EXPECT_EQ(ok, c.expected != nullptr) << c.text << ": " << error;
        if (ok && c.expected) {
            EXPECT_EQ(formatFrame(pattern, c.frame), c.expected) << c.text;
        }
    }
}

// A single number N means frames 0 to N-1, for example "10" gives 0..9, and "A-B" is inclusive.
// Zero, negative, reversed, non-numeric, open-ended and empty ranges are refused.
TEST(FramePatterns, RangesAndRates) {
    FrameRange range;
    std::string error;
    ASSERT_TRUE(parseFrameRange("10", range, error));
    EXPECT_EQ(range.first, 0);
    EXPECT_EQ(range.last, 9);
    ASSERT_TRUE(parseFrameRange("5-8", range, error));
    EXPECT_EQ(range.first, 5);
    EXPECT_EQ(range.last, 8);
    for (const char* bad : {"0", "-3", "8-5", "a", "3-", ""}) EXPECT_FALSE(parseFrameRange(bad, range, error)) << bad;

    FrameRate rate;
    // A decimal rate becomes a fraction over 1000 (29.97 gives 29970 / 1000), while "a/b" is kept
    // as it is given. A zero denominator, a rate of 2000 and the other bad values are refused.
    ASSERT_TRUE(parseFrameRate("29.97", rate, error));
    EXPECT_EQ(rate.timeScale, 29970u);
    EXPECT_EQ(rate.timeStep, 1000);
    ASSERT_TRUE(parseFrameRate("30000/1001", rate, error));
    EXPECT_EQ(rate.timeScale, 30000u);
    EXPECT_EQ(rate.timeStep, 1001);
    for (const char* bad : {"0", "-30", "30.1234", "1/0", "x", "2000"}) EXPECT_FALSE(parseFrameRate(bad, rate, error)) << bad;
}

}  // namespace
