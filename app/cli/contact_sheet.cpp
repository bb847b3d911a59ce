/*
 * Builds a contact sheet. sheetFrames picks evenly spaced frame numbers, and the caller supplies
 * one thumbnail for each. contactSheet lays the thumbnails out in rows on a grey ground,
 * composites each one over a checkerboard and draws its frame number below it in a tiny built-in
 * digit font. setOpaque is the only pixel writer and silently drops anything outside the sheet, so
 * labels and thumbnails need no bounds checks of their own.
 */
#include "app/cli/contact_sheet.h"

#include <algorithm>
#include <string>

namespace tessaly::cli {

namespace {

// Digits 0-9 in a 3 x 5 pixel font, one row per entry, bit 2 the left column.
constexpr unsigned char kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};
constexpr int kScale = 2;                      // font pixels per sheet pixel
constexpr int kGap = 12;                       // between thumbnails and at the edges
// 5 font rows at kScale 2 give 10 pixels of digits plus 6 of spacing, 16 pixels in all.
constexpr int kLabel = 5 * kScale + 6;         // label band under each thumbnail

void setOpaque(Image& image, int x, int y, uint16_t r, uint16_t g, uint16_t b) {
    if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
    uint16_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = 65535;
}

void drawNumber(Image& image, int x, int y, int number) {
    std::string text = std::to_string(number);
    for (char ch : text) {
        const unsigned char* glyph = kDigits[ch - '0'];
        for (int row = 0; row < 5; ++row)
            for (int col = 0; col < 3; ++col)
                if (glyph[row] & (4 >> col))
                    for (int sy = 0; sy < kScale; ++sy)
                        for (int sx = 0; sx < kScale; ++sx)
                            setOpaque(image, x + col * kScale + sx, y + row * kScale + sy, 56000, 56000, 56000);
        // Each digit is 3 font columns (6 pixels) wide plus one blank column, so digits step 8
        // pixels apart.
        x += 4 * kScale;
    }
}

}  // namespace

std::vector<int> sheetFrames(int count, int slots) {
    std::vector<int> frames;
    if (count <= 0 || slots <= 0) return frames;
    if (count <= slots) {
        for (int i = 0; i < count; ++i) frames.push_back(i);
        return frames;
    }
    // Multiplying in long long before dividing keeps i * (count - 1) from overflowing; count 100
    // with slots 4 gives frames 0, 33, 66, 99.
    for (int i = 0; i < slots; ++i)
        frames.push_back(slots == 1 ? 0 : static_cast<int>(static_cast<long long>(i) * (count - 1) / (slots - 1)));
    return frames;
}

Image contactSheet(const std::vector<SheetFrame>& frames, int columns) {
    if (frames.empty() || columns <= 0) return makeImage(1, 1);
    const int tw = frames[0].thumbnail.width, th = frames[0].thumbnail.height;
    const int n = static_cast<int>(frames.size());
    columns = std::min(columns, n);
    const int rows = (n + columns - 1) / columns;
    // Example: thumbnails 160 wide in 3 columns give a sheet 12 + 3 * 172 = 528 pixels wide.
    Image sheet = makeImage(kGap + columns * (tw + kGap), kGap + rows * (th + kLabel + kGap));
    for (int y = 0; y < sheet.height; ++y)
        for (int x = 0; x < sheet.width; ++x) setOpaque(sheet, x, y, 8224, 8224, 8738);

    for (int i = 0; i < n; ++i) {
        const Image& t = frames[i].thumbnail;
        const int ox = kGap + (i % columns) * (tw + kGap), oy = kGap + (i / columns) * (th + kLabel + kGap);
        // The cell size comes from the first thumbnail, and the min bounds crop any larger
        // thumbnail to that cell rather than spilling into its neighbours.
        for (int y = 0; y < std::min(th, t.height); ++y)
            for (int x = 0; x < std::min(tw, t.width); ++x) {
                // Straight alpha over an 8-pixel grey checkerboard.
                const uint16_t* s = &t.pixels[(static_cast<size_t>(y) * t.width + x) * 4];
                uint32_t back = ((x / 8 + y / 8) & 1) ? 40000u : 52000u;
                uint32_t a = s[3];
                uint16_t c[3];
                // With a at most 65535, the largest sum, 65535 * 65535 + 32767, still fits in 32
                // bits; adding 32767 rounds the division to nearest.
                for (int k = 0; k < 3; ++k) c[k] = static_cast<uint16_t>((s[k] * a + back * (65535u - a) + 32767u) / 65535u);
                setOpaque(sheet, ox + x, oy + y, c[0], c[1], c[2]);
            }
        drawNumber(sheet, ox, oy + th + 4, frames[i].frame);
    }
    return sheet;
}

}  // namespace tessaly::cli
