// Draws the documentation pictures of docs/rasteriser.md: the same water
// (a few merged blobs, seen from above at a tilt) over the same picture, in
// every drawing mode and with the glass switched on and off.
//
//   vitrane_pictures OUTPUT_DIR [WIDTH HEIGHT]
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vitrane/tools/water_scene.h"
#include "vitrane/vitrane.h"

namespace {

bool writePng(const std::string& path, const std::vector<uint8_t>& rgba, int width, int height) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, &rgba[static_cast<size_t>(y) * static_cast<size_t>(width) * 4]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR [WIDTH HEIGHT]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int width = argc == 4 ? std::atoi(argv[2]) : 640, height = argc == 4 ? std::atoi(argv[3]) : 360;
    if (width <= 0 || height <= 0) {
        std::fprintf(stderr, "bad size %s x %s\n", argv[2], argv[3]);
        return 2;
    }
    using namespace vitrane::scene;
    const float scale = 0.1f * static_cast<float>(std::min(width, height));  // pixels per world unit, as the effects use
    const Mesh water = blobs(scale, 30, 0.45f);
    const std::vector<uint8_t> picture = photo(width, height);
    const std::vector<uint8_t> texture = toTexture(picture);
    std::fprintf(stderr, "%zu triangles\n", water.faces.size());

    struct Shot {
        const char* name;
        uint8_t mode, quality, multi, glass, cut;
    };
    const Shot shots[] = {
        {"picture", 255, 1, 0, 1, 0},   {"rough", 0, 1, 0, 1, 0},       {"line", 1, 1, 0, 1, 0},
        {"wire", 2, 1, 0, 1, 0},        {"flat", 3, 1, 0, 1, 0},        {"phong", 6, 1, 0, 1, 0},
        {"patches", 8, 1, 0, 1, 0},     {"bezier", 9, 1, 0, 1, 0},      {"glass_off", 6, 1, 0, 0, 0},
        {"multi_refract", 6, 1, 1, 1, 0}, {"quality0", 6, 0, 0, 1, 0},  {"cut_alpha", 6, 1, 0, 1, 1},
    };
    for (const Shot& s : shots) {
        std::vector<uint8_t> out = s.cut ? std::vector<uint8_t>(picture.size(), 0) : picture;
        if (s.mode != 255) {
            Records r = lumbreyRecords(texture.data(), width, height, false);
            r.glass.glassOn = s.glass;
            // The effects place the light on the side their visible normals
            // face; in this top-down view that is +z, so the light keeps
            // Lumbrey's angles with its height mirrored.
            r.light.position[2] = -r.light.position[2];
            __SetDrawMode(s.mode);
            __SetDeep(0);
            __SetQuality(s.quality);
            __SetUseMultyRefract(s.multi);
            __SetDubleSide(0);
            const int32_t result = __RasterScene(
                out.data(), picture.data(), width, height, 4 * width, static_cast<int32_t>(water.vertices.size()),
                static_cast<int32_t>(water.faces.size()), water.faces.data(), water.vertices.data(), width / 2,
                height / 2, 1, &r.material, r.maps, 1, &r.light, &r.glass);
            if (result != VITRANE_OK) {
                std::fprintf(stderr, "%s: __RasterScene returned %d\n", s.name, result);
                return 1;
            }
        }
        if (s.cut)  // show transparency over a checkerboard, as an editor does
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    uint8_t* p = &out[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
                    const int bg = ((x / 16 + y / 16) & 1) ? 200 : 150;
                    for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>((p[k] * p[3] + bg * (255 - p[3]) + 127) / 255);
                    p[3] = 255;
                }
        const std::string path = dir + "/" + s.name + ".png";
        if (!writePng(path, out, width, height)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
