// The shading's two paths, eight pixels at a time with AVX2 and four with
// SSE2, drawn through the library's own sources so the test can switch
// between them (the shared library exports only the draw calls).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/vitrane/draw_helpers.h"
#include "vitrane/internal.h"
#include "vitrane/tools/water_scene.h"
#include "vitrane/vitrane.h"

namespace {

using namespace vitrane_test;

// A see-through sphere over a cleared destination: every pixel it covers is
// blended, not only the opaque runs. Inside the disc each pixel's alpha is
// the material's; its edge pixels add up to the rest of the disc's area.
// Through both shading paths, every filled mode and quality.
TEST(Coverage, SeeThroughSphereBlendsEveryCoveredPixel) {
    struct RestoreWide {
        ~RestoreWide() { vitrane::useWideShading(true); }
    } restore;
    const float radius = 17.0f, alpha = 0.6f;
    const Mesh sphere = vitrane::scene::sphere(0.5f, -1.0f, 0.0f, radius, 24, 48);
    Records rec = vitrane::scene::lumbreyRecords(nullptr, 0, 0, false);
    rec.material.transparency = alpha - 1.0f;
    const float cx = kW / 2 + 0.5f, cy = kH / 2 - 1.0f;
    for (bool wide : {true, false})
        for (int mode : {0, 3, 6, 8, 9})
            for (int quality : {0, 1}) {
                vitrane::useWideShading(wide);
                applySettings({static_cast<uint8_t>(mode), static_cast<uint8_t>(quality)});
                std::vector<uint8_t> src = vitrane::scene::photo(kW, kH), dst(src.size(), 0);
                ASSERT_EQ(draw(dst, src, kW, kH, 4 * kW, sphere, {rec}), VITRANE_OK);
                const int inside = alphaAt(dst, kW / 2, kH / 2 - 1, 4 * kW);
                EXPECT_NEAR(inside, alpha * 255.0f, 1.0f) << "mode " << mode << " quality " << quality;
                float area = 0.0f;
                for (int y = 0; y < kH; ++y)
                    for (int x = 0; x < kW; ++x) {
                        const int a = alphaAt(dst, x, y, 4 * kW);
                        area += static_cast<float>(a) / 255.0f;
                        const float dx = static_cast<float>(x) + 0.5f - cx, dy = static_cast<float>(y) + 0.5f - cy;
                        if (std::sqrt(dx * dx + dy * dy) < radius - 1.5f) {
                            ASSERT_EQ(a, inside) << "at " << x << "," << y << " mode " << mode << " quality " << quality
                                                 << (wide ? " eight lanes" : " four lanes");
                        }
                    }
                const float expected = alpha * 3.141592f * radius * radius;
                EXPECT_NEAR(area, expected, 0.03f * expected) << "mode " << mode << " quality " << quality;
            }
}

// Where the CPU has AVX2, runs of wholly covered pixels are shaded eight at
// a time instead of four, and with AVX-512 sixteen at a time at quality 0
// (up to four runs of sixteen in one call, some written straight out and
// some composited); every way must give the same bytes, lane for lane.
// Faces of 5 pixels put a different face in most lanes (many runs of
// sixteen cross more than eight faces, and load a record per lane); faces
// of 10 leave runs crossing fewer (their records permuted into lanes) and
// runs wholly inside one face at quality 1 too. The records bring glass with
// aberration (three source positions a pixel), a highlight and a
// reflection image of another size (wrapped lookups); the see-through
// material takes the path that composites instead of storing directly; a
// second light, elsewhere and of another colour, is summed lane by lane too.
TEST(Determinism, EightLaneShadingMatchesFourLane) {
    struct RestoreWide {
        ~RestoreWide() {
            vitrane::useWideShading(true);
            vitrane::useSixteenLaneShading(true);
        }
    } restore;
    if (!vitrane::useWideShading(true)) GTEST_SKIP() << "no AVX2 here: only the four-lane path runs";
    const bool sixteen = vitrane::useSixteenLaneShading(true);
    const int w = 131, h = 97;
    const Mesh meshes[] = {vitrane::scene::blobs(10.0f, 24, 0.6f), vitrane::scene::blobs(10.0f, 12, 0.6f)};
    const std::vector<uint8_t> picture = vitrane::scene::photo(w, h);
    const std::vector<uint16_t> picture16 = vitrane::scene::toDeep(picture);
    const std::vector<uint8_t> texture = vitrane::scene::toTexture(vitrane::scene::photo(67, 53));
    const std::vector<uint16_t> texture16 = vitrane::scene::toDeep(texture);
    // By depth (the reflection image at the frames' depth): opaque, and see-through.
    Records records[2][2];
    for (int deep : {0, 1}) {
        const void* image = deep ? static_cast<const void*>(texture16.data()) : texture.data();
        records[deep][0] = vitrane::scene::lumbreyRecords(image, 67, 53, deep != 0);
        records[deep][1] = records[deep][0];
        records[deep][1].material.transparency = -0.4f;
        records[deep][1].material.map3Amount = 1.0f;  // the reflection's lookup weighs on every pixel
    }
    SceneLight second = records[0][0].light;
    second.position[0] = -40.0f;
    second.position[1] = 25.0f;
    second.color[0] = 0.9f, second.color[1] = 0.3f, second.color[2] = 0.1f;
    for (const Mesh& water : meshes)
        for (uint8_t mode : {uint8_t{3}, uint8_t{6}, uint8_t{8}, uint8_t{9}})  // the modes that shade runs of pixels
            for (uint8_t quality : {uint8_t{0}, uint8_t{1}})
                for (uint8_t deep : {uint8_t{0}, uint8_t{1}})
                    for (int kind : {0, 1, 2}) {
                        applySettings({mode, quality, deep});
                        const Records* rec = &records[deep][kind == 1];
                        const char* what = kind == 0 ? "opaque" : kind == 1 ? "see-through" : "two lights";
                        std::vector<SceneLight> lights;
                        if (kind == 2) lights = {rec->light, second};
                        // The four-lane frame, then each wider path's against it.
                        auto compare = [&](const auto& src) {
                            auto four = src;
                            ASSERT_FALSE(vitrane::useWideShading(false));
                            ASSERT_EQ(draw(four, src, w, h, 4 * w, water, {*rec}, lights), VITRANE_OK);
                            EXPECT_NE(four, src) << "mode " << int(mode) << " drew nothing";
                            ASSERT_TRUE(vitrane::useWideShading(true));
                            for (bool lanes16 : {false, true}) {
                                if (lanes16 && !sixteen) continue;
                                ASSERT_EQ(vitrane::useSixteenLaneShading(lanes16), lanes16);
                                auto wide = src;
                                ASSERT_EQ(draw(wide, src, w, h, 4 * w, water, {*rec}, lights), VITRANE_OK);
                                EXPECT_EQ(wide, four) << (lanes16 ? "sixteen" : "eight") << " lanes, " << water.faces.size()
                                                      << " faces, mode " << int(mode) << " quality " << int(quality)
                                                      << " deep " << int(deep) << " " << what;
                            }
                        };
                        if (deep) compare(picture16);
                        else compare(picture);
                    }
}

}  // namespace
