// Rasteriser tests: geometry (coverage, depth order, placement), safety
// (bounds, invalid input), glass (refraction direction), depth agreement and
// determinism. Frames are small and oddly sized; buffers have no slack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tests/vitrane/draw_helpers.h"
#include "vitrane/tools/water_scene.h"
#include "vitrane/vitrane.h"

namespace {

using namespace vitrane_test;

// A sphere covers the disc of its radius, in every filled mode and quality;
// covered pixels become opaque, the rest keep the (transparent) destination.
TEST(Coverage, SphereCoversItsDisc) {
    const float radius = 17.0f;
    const Mesh sphere = vitrane::scene::sphere(0.5f, -1.0f, 0.0f, radius, 24, 48);
    const Mesh coarse = vitrane::scene::sphere(0.5f, -1.0f, 0.0f, radius, 6, 12);  // Wire: edges far apart
    const float expected = 3.141592f * radius * radius;
    for (int mode : {0, 2, 3, 6, 8, 9})
        for (int quality : {0, 1}) {
            applySettings({static_cast<uint8_t>(mode), static_cast<uint8_t>(quality)});
            std::vector<uint8_t> src = vitrane::scene::photo(kW, kH), dst(src.size(), 0);
            Records rec = vitrane::scene::lumbreyRecords(nullptr, 0, 0, false);
            ASSERT_EQ(draw(dst, src, kW, kH, 4 * kW, mode == 2 ? coarse : sphere, {rec}), VITRANE_OK);
            float area = 0.0f;
            int opaque = 0;
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x) {
                    const int a = alphaAt(dst, x, y, 4 * kW);
                    area += static_cast<float>(a) / 255.0f;
                    opaque += a == 255;
                    // Pixel centres are measured from the sphere's centre, which sits 0.5 right of
                    // and 1 above the integer centre (kW/2, kH/2) passed as the frame's origin.
                    const float dx = static_cast<float>(x) + 0.5f - (kW / 2 + 0.5f), dy = static_cast<float>(y) + 0.5f - (kH / 2 - 1.0f);
                    // The 1.5-pixel margin leaves room for the partly covered edge pixels; only
                    // pixels clearly outside the disc must stay fully transparent.
                    if (std::sqrt(dx * dx + dy * dy) > radius + 1.5f) {
                        ASSERT_EQ(a, 0) << "outside the disc at " << x << "," << y << " mode " << int(mode);
                        // The first channel is checked as well as alpha, so an outside pixel may
                        // not gain colour even at zero alpha.
                        ASSERT_EQ(dst[(static_cast<size_t>(y) * kW + static_cast<size_t>(x)) * 4], 0);
                    }
                }
            // Wire's thin lines cover only part of the disc, so the exact-area and opaque-count
            // checks below would fail for it and are skipped.
            if (mode == 2) {  // Wire draws lines only: some of the disc, not all
                EXPECT_GT(area, 0.1f * expected);
                EXPECT_LT(area, 0.9f * expected);
                continue;
            }
            // Summed alpha stands for covered area. For radius 17, π·17² ≈ 907.9 pixels, so the 2%
            // band allows about ±18 pixels of edge error.
            EXPECT_NEAR(area, expected, 0.02f * expected) << "mode " << int(mode) << " quality " << int(quality);
            // Interior pixels must reach exactly 255 and only the rim may be partial. At least
            // 0.9·907.9 ≈ 817 pixels must be fully opaque.
            EXPECT_GT(static_cast<float>(opaque), 0.9f * expected) << "mode " << int(mode);
        }
}

// Two small spheres far apart leave 64-pixel tiles between them that no
// triangle reaches. Drawn right after a sphere that covered those tiles
// (working memory is kept between draws), nothing of the earlier draw may
// show there: every pixel away from the two discs keeps the destination.
TEST(Coverage, TilesBetweenDistantMeshesStayUntouched) {
    // The frame is 331 wide, so w/2 = 165 and the discs are centred near columns 25 and 305; the
    // tiles between them meet no triangle.
    const int w = 331, h = 71;
    const float radius = 9.0f, apart = 140.0f;
    Mesh pair = vitrane::scene::sphere(-apart, 0.0f, 0.0f, radius, 8, 16);
    pair.append(vitrane::scene::sphere(apart, 0.0f, 0.0f, radius, 8, 16));
    // The large sphere covers the middle of the frame, so the first draw leaves shaded data for
    // the tiles that the second draw must not reuse.
    const Mesh wide = vitrane::scene::sphere(0.0f, 0.0f, 0.0f, 160.0f, 16, 32);
    const std::vector<uint8_t> picture = vitrane::scene::photo(w, h);
    const Records rec = vitrane::scene::lumbreyRecords(nullptr, 0, 0, false);
    for (int mode : {0, 3, 6})
        for (int quality : {0, 1}) {
            applySettings({static_cast<uint8_t>(mode), static_cast<uint8_t>(quality)});
            std::vector<uint8_t> first = picture, dst = picture;
            // This draw only fills the kept working memory; its picture is never inspected.
            ASSERT_EQ(draw(first, picture, w, h, 4 * w, wide, {rec}), VITRANE_OK);
            ASSERT_EQ(draw(dst, picture, w, h, 4 * w, pair, {rec}), VITRANE_OK);
            int changedInDiscs = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const size_t at = (static_cast<size_t>(y) * w + static_cast<size_t>(x)) * 4;
                    const bool changed = std::memcmp(&dst[at], &picture[at], 4) != 0;
                    // The spheres lie at y = 0, so their centres are on row h/2 (integer 35). The
                    // +0.5 moves to the pixel centre.
                    const float dy = static_cast<float>(y) + 0.5f - static_cast<float>(h / 2);
                    float nearest = 1e9f;
                    for (float cx : {-apart, apart}) {
                        const float dx = static_cast<float>(x) + 0.5f - (static_cast<float>(w / 2) + cx);
                        nearest = std::min(nearest, std::sqrt(dx * dx + dy * dy));
                    }
                    // Pixels more than 1.5 beyond either disc must be byte-for-byte the source
                    // picture.
                    if (nearest > radius + 1.5f)
                        ASSERT_FALSE(changed) << "at " << x << "," << y << " mode " << mode << " quality " << quality;
                    else changedInDiscs += changed;
                }
            // Each disc holds about π·81 ≈ 254 pixels, so 200 changed pixels in total shows that
            // the pair itself was drawn.
            EXPECT_GT(changedInDiscs, 200) << "mode " << mode << " quality " << quality;
        }
}

TEST(Depth, NearerMeshWinsWhateverTheOrder) {
    // The two spheres are offset ±4 in x with radius 12, so they overlap around the frame centre
    // and differ only in z. The test expects the z = 30 sphere to be in front.
    const Mesh near = vitrane::scene::sphere(-4.0f, 0.0f, 30.0f, 12.0f, 12, 24);
    const Mesh far = vitrane::scene::sphere(4.0f, 0.0f, -30.0f, 12.0f, 12, 24);
    const Records red = plainRecords(1, 0, 0), blue = plainRecords(0, 0, 1);
    for (int mode : {0, 3, 6, 9})
        for (int quality : {0, 1}) {
            applySettings({static_cast<uint8_t>(mode), static_cast<uint8_t>(quality)});
            std::vector<std::vector<uint8_t>> out;
            for (bool nearFirst : {true, false}) {
                // The sphere placed first keeps material 0, and the appended one is retargeted to
                // material 1. This swaps which colour each index holds, so draw order and material
                // order change together.
                Mesh both = nearFirst ? near : far;
                Mesh second = nearFirst ? far : near;
                for (SceneFace& f : second.faces) f.materialIndex = 1;
                both.append(second);
                // Material 0 belongs to whichever sphere came first.
                std::vector<Records> recs = nearFirst ? std::vector<Records>{red, blue} : std::vector<Records>{blue, red};
                // A black, transparent source leaves only the shaded spheres to supply colour at
                // the centre.
                std::vector<uint8_t> src(kW * kH * 4, 0), dst(src.size(), 0);
                ASSERT_EQ(draw(dst, src, kW, kH, 4 * kW, both, recs), VITRANE_OK);
                // The overlap's centre, (kW/2, kH/2), is the near (red) sphere.
                const uint8_t* p = &dst[(static_cast<size_t>(kH / 2) * kW + kW / 2) * 4];
                // A high red value with low blue proves the near, red sphere won the depth test
                // there.
                EXPECT_GT(p[0], 200) << "mode " << int(mode) << " nearFirst " << nearFirst;
                EXPECT_LT(p[2], 50) << "mode " << int(mode) << " nearFirst " << nearFirst;
                out.push_back(dst);
            }
            // Whatever the order in which the triangles arrive, the output must be identical, not
            // just similar.
            EXPECT_EQ(out[0], out[1]) << "order changed the picture, mode " << int(mode);
        }
}

// A point (x, y) lands on pixel (trunc(cx + x), trunc(cy + y)), as the dot
// view puts it: a tiny square around the point covers exactly that pixel.
TEST(Geometry, PointLandsWhereTheDotViewPutsIt) {
    // Chosen so that centre + point lies within 0.1 of a pixel centre.
    const float points[][2] = {{3.45f, -2.6f}, {-7.6f, 5.4f}, {-29.55f, -22.55f}, {0.6f, 0.4f}, {29.55f, 22.6f}};
    applySettings({0, 0});
    for (auto [x, y] : points) {
        // Each corner sits d = 0.25 from the point, so the square is 0.5 on a side. It has area
        // 0.25 and, with the point within 0.1 of a pixel centre, stays inside one pixel.
        const float d = 0.25f;
        const float corners[4][2] = {{x - d, y - d}, {x + d, y - d}, {x + d, y + d}, {x - d, y + d}};
        Mesh quad;
        for (int t = 0; t < 2; ++t) {
            // Triangle 0 uses corners 0,1,2 and triangle 1 uses 0,2,3; together they tile the
            // square. Each triangle gets its own three vertex copies.
            const int idx[3] = {0, 1 + t, 2 + t};
            for (int k : idx) {
                SceneVertex v{};
                // A normal facing straight at the viewer (+z) keeps the square lit and so visible.
                v.x = corners[k][0], v.y = corners[k][1], v.hasNormal = 1, v.nz = 1.0f;
                quad.vertices.push_back(v);
            }
            SceneFace f{};
            // Indices refer to the vertices just pushed for this triangle: 0..2 for the first,
            // 3..5 for the second.
            f.vertexA = 3 * t, f.vertexB = 3 * t + 1, f.vertexC = 3 * t + 2;
            quad.faces.push_back(f);
        }
        std::vector<uint8_t> src(kW * kH * 4, 0), dst(src.size(), 0);
        ASSERT_EQ(draw(dst, src, kW, kH, 4 * kW, quad, {plainRecords(1, 1, 1)}), VITRANE_OK);
        // The expected pixel truncates the frame centre plus the point's offset. The test expects
        // the square's only covered pixel to be that one.
        const int px = static_cast<int>(static_cast<float>(kW / 2) + x), py = static_cast<int>(static_cast<float>(kH / 2) + y);
        int covered = 0;
        for (int yy = 0; yy < kH; ++yy)
            for (int xx = 0; xx < kW; ++xx)
                if (alphaAt(dst, xx, yy, 4 * kW) != 0) {
                    ++covered;
                    EXPECT_EQ(xx, px) << "point " << x << "," << y;
                    EXPECT_EQ(yy, py) << "point " << x << "," << y;
                }
        // Exactly one pixel with non-zero alpha: neither triangle may bleed into a neighbour.
        EXPECT_EQ(covered, 1) << "point " << x << "," << y;
    }
}

// Every mode, quality, depth and option with a mesh that spills over all
// four edges: the destination's padding and the guard bytes around it stay
// untouched, and the exact-size source (no slack) is only read.
TEST(Bounds, NothingWrittenOutsideTheDestination) {
    // The two smaller spheres stick out past opposite corners, and the radius-500 one reaches far
    // beyond every edge. Clipping is exercised on all four sides.
    Mesh mesh = vitrane::scene::sphere(-25.0f, -20.0f, 0.0f, 20.0f, 10, 20);
    mesh.append(vitrane::scene::sphere(28.0f, 21.0f, 5.0f, 25.0f, 10, 20));
    mesh.append(vitrane::scene::sphere(0.0f, 0.0f, 0.0f, 500.0f, 6, 12));
    // Each row carries 8 channels past its 4·kW pixel channels. Those channels must never be
    // written.
    const int stride = 4 * kW + 8;  // 8 channels of padding per row
    // kGuard sentinel elements before and after the frame catch writes that run off either end.
    constexpr size_t kGuard = 64;
    for (int mode : {0, 1, 2, 3, 6, 8, 9})
        for (int quality : {0, 1})
            for (int deep : {0, 1})
                for (int extra : {0, 1}) {
                    // The last two option fields are switched together, so both are covered in
                    // every mode, quality and depth.
                    applySettings({static_cast<uint8_t>(mode), static_cast<uint8_t>(quality), static_cast<uint8_t>(deep), static_cast<uint8_t>(extra), static_cast<uint8_t>(extra)});
                    // The last row needs no padding, so the frame spans (kH−1) strides plus one
                    // row of pixels. Any read or write past that leaves the buffer.
                    const size_t channels = static_cast<size_t>(kH - 1) * stride + 4 * kW;
                    // The sentinels 0xABCD and 0xAB mark every element outside the pixels. Any
                    // change to one is a stray write.
                    std::vector<uint16_t> base(channels + 2 * kGuard, 0xABCD);
                    std::vector<uint8_t> base8(channels + 2 * kGuard, 0xAB);
                    const std::vector<uint8_t> picture = vitrane::scene::photo(kW, kH);
                    std::vector<uint8_t> texture = vitrane::scene::toTexture(picture);
                    std::vector<uint16_t> texture16 = vitrane::scene::toDeep(texture);
                    // The image for the records has the frame's size and the current depth: 16-bit
                    // texture data when deep, 8-bit otherwise.
                    Records rec = vitrane::scene::lumbreyRecords(deep ? static_cast<const void*>(texture16.data()) : texture.data(), kW, kH, deep);
                    // Sources are exactly the frame's size.
                    std::vector<uint8_t> src8(channels, 100);
                    std::vector<uint16_t> src16(channels, 12000);
                    int32_t result;
                    if (deep) {
                        std::vector<uint16_t> dst(base.begin() + kGuard, base.end() - kGuard);
                        // Pixel channels start at zero and padding keeps the sentinel. The result
                        // is copied into the guarded buffer, so padding checks see the original
                        // sentinel.
                        for (size_t i = 0; i < channels; ++i) dst[i] = (i % static_cast<size_t>(stride)) < 4 * kW ? 0 : 0xABCD;
                        std::copy(dst.begin(), dst.end(), base.begin() + kGuard);
                        result = __RasterScene(base.data() + kGuard, src16.data(), kW, kH, stride,
                                               static_cast<int32_t>(mesh.vertices.size()), static_cast<int32_t>(mesh.faces.size()),
                                               mesh.faces.data(), mesh.vertices.data(), kW / 2, kH / 2, 1, &rec.material,
                                               rec.maps, 1, &rec.light, &rec.glass);
                        for (size_t i = 0; i < base.size(); ++i) {
                            // An element is inside only if it lies in the frame span and its
                            // offset within its row is below 4·kW. Everything else, guards and
                            // padding alike, must still hold the sentinel.
                            const bool inside = i >= kGuard && i < kGuard + channels && ((i - kGuard) % static_cast<size_t>(stride)) < 4 * kW;
                            if (!inside) { ASSERT_EQ(base[i], 0xABCD) << "channel " << i << " mode " << int(mode); }
                        }
                    } else {
                        for (size_t i = 0; i < channels; ++i)
                            if ((i % static_cast<size_t>(stride)) < 4 * kW) base8[kGuard + i] = 0;
                        result = __RasterScene(base8.data() + kGuard, src8.data(), kW, kH, stride,
                                               static_cast<int32_t>(mesh.vertices.size()), static_cast<int32_t>(mesh.faces.size()),
                                               mesh.faces.data(), mesh.vertices.data(), kW / 2, kH / 2, 1, &rec.material,
                                               rec.maps, 1, &rec.light, &rec.glass);
                        for (size_t i = 0; i < base8.size(); ++i) {
                            const bool inside = i >= kGuard && i < kGuard + channels && ((i - kGuard) % static_cast<size_t>(stride)) < 4 * kW;
                            if (!inside) { ASSERT_EQ(base8[i], 0xAB) << "byte " << i << " mode " << int(mode); }
                        }
                    }
                    EXPECT_EQ(result, VITRANE_OK) << "mode " << int(mode);
                }
}

// Background: a bright vertical band (left edge found as the peak) right of the sphere's centre. Negative
// refraction magnifies (the line's image moves away from the centre),
// positive refraction shrinks, zero leaves it; the red image lies further
// out than the blue one (aberration). Normals given in a mirrored frame
// (positions flipped in y, normals not) refract the same way, and multiple
// refraction bends further.
TEST(Glass, RefractionMovesAFeatureInTheExpectedDirection) {
    // Here w = 81 and cx = 40, so the bright band is centred at x = 49. It is 9 pixels right of
    // the sphere's centre, well inside its radius of 18.
    const int w = 81, h = 41, cx = w / 2, lineX = cx + 9;
    std::vector<uint8_t> src(static_cast<size_t>(w) * h * 4, 0);
    for (int y = 0; y < h; ++y)
        for (int x = lineX - 1; x <= lineX + 1; ++x)  // 3 pixels wide: still seen when shrunk
            for (int k = 0; k < 4; ++k) src[(static_cast<size_t>(y) * w + static_cast<size_t>(x)) * 4 + static_cast<size_t>(k)] = 255;
    const Mesh sphere = vitrane::scene::sphere(0.0f, 0.0f, 0.0f, 18.0f, 24, 48);
    Mesh mirrored = sphere;
    for (SceneVertex& v : mirrored.vertices) v.ny = -v.ny;  // the normals' frame is mirrored in y
    // The lambda scans row h/2 from cx+1 to cx+17 for the channel's strictest maximum. It returns
    // −1 if every value there is 0.
    auto peak = [&](const std::vector<uint8_t>& img, int channel) {
        int best = 0, at = -1;
        for (int x = cx + 1; x < cx + 18; ++x) {
            const int v = img[(static_cast<size_t>(h / 2) * w + static_cast<size_t>(x)) * 4 + static_cast<size_t>(channel)];
            // The strict > keeps the leftmost of equal maxima. Unrefracted, the three equally
            // bright columns report their left edge, 48 = lineX−1.
            if (v > best) best = v, at = x;
        }
        return at;
    };
    for (int quality : {0, 1}) {
        // Mode 6 is used for every refraction check below.
        applySettings({6, static_cast<uint8_t>(quality)});
        for (float refraction : {-1.0f, 0.0f, 1.0f}) {
            Records rec = vitrane::scene::lumbreyRecords(nullptr, 0, 0, false);
            // Shine and light are switched off, so pixel values come only from the refracted
            // source and the band's position alone is measured.
            rec.material.shineStrength = 0.0f;
            rec.light.intensity = 0.0f;
            rec.glass.refraction = refraction;
            // Aberration is given only when refracting, so the zero case has no colour split to
            // move the peak.
            rec.glass.aberration = refraction == 0.0f ? 0.0f : 80.0f;
            std::vector<uint8_t> a(src.size(), 0), b(src.size(), 0);
            ASSERT_EQ(draw(a, src, w, h, 4 * w, sphere, {rec}), VITRANE_OK);
            ASSERT_EQ(draw(b, src, w, h, 4 * w, mirrored, {rec}), VITRANE_OK);
            const int g = peak(a, 1);
            if (refraction < 0.0f) {
                // With negative refraction the green peak must land right of x = 49, further from
                // the centre than the band.
                EXPECT_GT(g, lineX) << "quality " << int(quality);
                // Red must peak further right than blue, showing the channels are sampled at
                // different offsets.
                EXPECT_GT(peak(a, 0), peak(a, 2)) << "red and blue should split";
            }
            // With no refraction the peak must be the band's own left edge. This pins the lookup
            // to the unmoved source pixel.
            if (refraction == 0.0f) { EXPECT_EQ(g, lineX - 1) << "quality " << int(quality); }
            // Positive refraction must pull the peak left of 48, toward the centre.
            if (refraction > 0.0f) { EXPECT_LT(g, lineX - 1) << "quality " << int(quality); }
            int worst = 0;
            // The largest per-byte difference between the normal and the mirrored-normal pictures
            // may be at most 2 levels of rounding.
            for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
            EXPECT_LE(worst, 2) << "mirrored normals refract differently, refraction " << refraction;
            if (refraction < 0.0f) {
                // Bending again at the back surface carries the image further out.
                applySettings({6, static_cast<uint8_t>(quality), 0, 1});
                std::vector<uint8_t> thick(src.size(), 0);
                ASSERT_EQ(draw(thick, src, w, h, 4 * w, sphere, {rec}), VITRANE_OK);
                EXPECT_GT(peak(thick, 1), g) << "multiple refraction, quality " << int(quality);
                applySettings({6, static_cast<uint8_t>(quality)});
            }
        }
    }
}

// 16-bit frames give the 8-bit result scaled to 0..32768, within rounding.
TEST(Depth16, MatchesEightBitScaled) {
    const int w = 53, h = 37;
    const Mesh water = vitrane::scene::blobs(3.7f, 14, 0.6f);
    const std::vector<uint8_t> picture = vitrane::scene::photo(w, h);
    const std::vector<uint8_t> texture = vitrane::scene::toTexture(picture);
    const std::vector<uint16_t> picture16 = vitrane::scene::toDeep(picture), texture16 = vitrane::scene::toDeep(texture);
    // The fourth option field is set to 1 for every depth, so both depths also run with it on.
    for (int mode : {0, 1, 3, 6, 9})
        for (int quality : {0, 1})
            for (bool cut : {false, true}) {
                Options o{static_cast<uint8_t>(mode), static_cast<uint8_t>(quality), 0, 1, 0};
                applySettings(o);
                // With cut the destination starts transparent black; otherwise it starts as the
                // picture, so both starting states are compared.
                std::vector<uint8_t> out8 = cut ? std::vector<uint8_t>(picture.size(), 0) : picture;
                ASSERT_EQ(draw(out8, picture, w, h, 4 * w, water, {vitrane::scene::lumbreyRecords(texture.data(), w, h, false)}),
                          VITRANE_OK);
                // Only the depth changes between the two draws, so any difference beyond rounding
                // comes from the 16-bit path.
                o.deep = 1;
                applySettings(o);
                std::vector<uint16_t> out16 = cut ? std::vector<uint16_t>(picture.size(), 0) : picture16;
                ASSERT_EQ(draw(out16, picture16, w, h, 4 * w, water, {vitrane::scene::lumbreyRecords(texture16.data(), w, h, true)}),
                          VITRANE_OK);
                float worst = 0.0f;
                for (size_t i = 0; i < out8.size(); ++i)
                    worst = std::max(worst, std::fabs(static_cast<float>(out16[i]) * 255.0f / 32768.0f - static_cast<float>(out8[i])));
                // One level covers rounding in either frame, and this must hold for every channel
                // of every pixel.
                EXPECT_LE(worst, 1.0f) << "mode " << int(mode) << " quality " << int(quality) << " cut " << cut;
            }
}

// Same call twice, same bytes; and every mode and option draws something
// of its own.
TEST(Determinism, SameCallSameBytesAndModesDiffer) {
    const int w = 57, h = 43;
    // The blob mesh is built coarser here than in the other tests.
    const Mesh water = vitrane::scene::blobs(4.0f, 7, 0.6f);  // coarse: curved patches subdivide
    const std::vector<uint8_t> picture = vitrane::scene::photo(w, h);
    const std::vector<uint8_t> texture = vitrane::scene::toTexture(picture);
    const Records rec = vitrane::scene::lumbreyRecords(texture.data(), w, h, false);
    std::vector<std::vector<uint8_t>> pictures;
    // The first five variants are modes 0,1,2,3,6; then come mode 6 at quality 1, and mode 6 with
    // the fourth or the fifth option field set.
    const Options variants[] = {{0}, {1}, {2}, {3}, {6}, {8}, {9}, {6, 1}, {6, 0, 0, 1}, {6, 0, 0, 0, 1}};
    for (const Options& o : variants) {
        applySettings(o);
        std::vector<uint8_t> a = picture, b = picture;
        ASSERT_EQ(draw(a, picture, w, h, 4 * w, water, {rec}), VITRANE_OK);
        ASSERT_EQ(draw(b, picture, w, h, 4 * w, water, {rec}), VITRANE_OK);
        // Two identical calls must give identical bytes, so no state left by the first draw may
        // change the second.
        EXPECT_EQ(a, b) << "mode " << int(o.mode);
        // Each variant must differ from all earlier ones, so no option may be silently ignored.
        for (size_t i = 0; i < pictures.size(); ++i) EXPECT_NE(a, pictures[i]) << "variant " << pictures.size() << " equals " << i;
        pictures.push_back(a);
    }
    // Modes past the named ones draw as Phong.
    applySettings({7});
    std::vector<uint8_t> other = picture;
    ASSERT_EQ(draw(other, picture, w, h, 4 * w, water, {rec}), VITRANE_OK);
    // pictures[4] holds the {6} variant, so mode 7 must give exactly mode 6's picture.
    EXPECT_EQ(other, pictures[4]);
}

// At quality 0 neighbouring pixels of one material are shaded four at a
// time, others one at a time; both ways must give the same bytes. Faces
// alternating between two copies of one material split most groups of
// four. (At quality 1 the material index also decides which faces merge
// into one surface within a pixel, so the pictures may differ there.)
TEST(Determinism, AlternatingCopiesOfOneMaterialDrawTheSame) {
    const int w = 59, h = 41;
    const Mesh water = vitrane::scene::blobs(3.7f, 14, 0.6f);
    const std::vector<uint8_t> picture = vitrane::scene::photo(w, h);
    const std::vector<uint8_t> texture = vitrane::scene::toTexture(picture);
    const Records rec = vitrane::scene::lumbreyRecords(texture.data(), w, h, false);
    Mesh alternating = water;
    // Even-indexed faces use material 1 and odd ones material 0. Both records are the same copy,
    // so only the material index differs between neighbours.
    for (size_t f = 0; f < alternating.faces.size(); f += 2) alternating.faces[f].materialIndex = 1;
    for (int mode : {0, 3, 6, 9})
        for (int deep : {0, 1}) {
            // Quality is fixed at 0, as the test's comment limits the claim to that quality.
            applySettings({static_cast<uint8_t>(mode), 0, static_cast<uint8_t>(deep)});
            std::vector<uint8_t> one = picture, two = picture;
            if (deep) {
                // The 16-bit frames are compared only with each other; the drew-nothing check is
                // made for 8-bit frames only.
                const std::vector<uint16_t> picture16 = vitrane::scene::toDeep(picture);
                std::vector<uint16_t> one16 = picture16, two16 = picture16;
                ASSERT_EQ(draw(one16, picture16, w, h, 4 * w, water, {rec}), VITRANE_OK);
                ASSERT_EQ(draw(two16, picture16, w, h, 4 * w, alternating, {rec, rec}), VITRANE_OK);
                EXPECT_EQ(one16, two16) << "mode " << mode << " 16-bit";
                continue;
            }
            ASSERT_EQ(draw(one, picture, w, h, 4 * w, water, {rec}), VITRANE_OK);
            ASSERT_EQ(draw(two, picture, w, h, 4 * w, alternating, {rec, rec}), VITRANE_OK);
            EXPECT_EQ(one, two) << "mode " << mode;
            // This guards against a pass where neither draw changed anything.
            EXPECT_NE(one, picture) << "mode " << mode << " drew nothing";
        }
}

TEST(Settings, GetDeepReturnsTheLastValueSet) {
    // Setting and reading back 1, then 0, checks both values, not just a default.
    __SetDeep(1);
    EXPECT_EQ(__GetDeep(), 1);
    __SetDeep(0);
    EXPECT_EQ(__GetDeep(), 0);
}

// Unusable arguments draw nothing and say so.
TEST(Validation, InvalidInputsDrawNothingAndFail) {
    // Mode 6 at quality 1 is used for every case.
    applySettings({6, 1});
    const Mesh sphere = vitrane::scene::sphere(0, 0, 0, 10, 8, 16);
    Records rec = vitrane::scene::lumbreyRecords(nullptr, 0, 0, false);
    const std::vector<uint8_t> src = vitrane::scene::photo(kW, kH);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        // Defaults describe a valid call, and each case changes only what it names. A non-zero
        // vcount or fcount replaces the mesh's real count in the call.
        int32_t w = kW, h = kH, stride = 4 * kW, vcount = 0, fcount = 0, mcount = 1, lcount = 1;
        bool nullDst = false, nullSrc = false, nullFaces = false, nullVerts = false, nullMats = false, nullMaps = false,
             nullGlass = false, nullLights = false;
        // A defect index from the enum below selects the one-face mesh; −1 keeps the whole sphere
        // untouched.
        int face = -1;  // the one-face mesh's defect
        int32_t expect = 0;
    };
    enum { kIndexLow, kIndexHigh, kMaterial, kNaN, kInf };
    // The one-face mesh takes the sphere's first three vertices and reindexes its face to 0,1,2.
    // It is valid until a defect is applied.
    const Mesh one = [&] {
        Mesh m;
        m.vertices.assign(sphere.vertices.begin(), sphere.vertices.begin() + 3);
        m.faces.push_back(sphere.faces[0]);
        m.faces[0].vertexA = 0, m.faces[0].vertexB = 1, m.faces[0].vertexC = 2;
        return m;
    }();
    std::vector<Case> cases = {
        {.name = "null destination", .nullDst = true, .expect = VITRANE_BAD_BUFFER},
        {.name = "null source", .nullSrc = true, .expect = VITRANE_BAD_BUFFER},
        {.name = "zero width", .w = 0, .expect = VITRANE_BAD_BUFFER},
        {.name = "negative height", .h = -3, .expect = VITRANE_BAD_BUFFER},
        {.name = "stride too small", .stride = 4 * kW - 1, .expect = VITRANE_BAD_BUFFER},
        {.name = "no vertices", .vcount = -1, .expect = VITRANE_BAD_MESH},
        {.name = "no faces", .fcount = -5, .expect = VITRANE_BAD_MESH},
        {.name = "null faces", .nullFaces = true, .expect = VITRANE_BAD_MESH},
        {.name = "null vertices", .nullVerts = true, .expect = VITRANE_BAD_MESH},
        {.name = "no materials", .mcount = 0, .expect = VITRANE_BAD_SCENE},
        {.name = "null materials", .nullMats = true, .expect = VITRANE_BAD_SCENE},
        {.name = "null map images", .nullMaps = true, .expect = VITRANE_BAD_SCENE},
        {.name = "null glass", .nullGlass = true, .expect = VITRANE_BAD_SCENE},
        {.name = "null lights", .nullLights = true, .expect = VITRANE_BAD_SCENE},
        {.name = "negative light count", .lcount = -1, .expect = VITRANE_BAD_SCENE},
        {.name = "index -1", .face = kIndexLow, .expect = VITRANE_BAD_MESH},
        {.name = "index past the end", .face = kIndexHigh, .expect = VITRANE_BAD_MESH},
        {.name = "unknown material", .face = kMaterial, .expect = VITRANE_BAD_MESH},
        {.name = "NaN coordinate", .face = kNaN, .expect = VITRANE_BAD_MESH},
        {.name = "infinite coordinate", .face = kInf, .expect = VITRANE_BAD_MESH},
    };
    for (const Case& c : cases) {
        Mesh m = c.face >= 0 ? one : sphere;
        if (c.face == kIndexLow) m.faces[0].vertexB = -1;
        // Index 3 is one past the three vertices.
        if (c.face == kIndexHigh) m.faces[0].vertexC = 3;
        // Only one material is passed, so index 1 names none.
        if (c.face == kMaterial) m.faces[0].materialIndex = 1;
        if (c.face == kNaN) m.vertices[1].y = nan;
        if (c.face == kInf) m.vertices[2].x = -inf;
        std::vector<uint8_t> dst = src;
        const int32_t r = __RasterScene(
            c.nullDst ? nullptr : dst.data(), c.nullSrc ? nullptr : src.data(), c.w, c.h, c.stride,
            c.vcount ? c.vcount : static_cast<int32_t>(m.vertices.size()),
            c.fcount ? c.fcount : static_cast<int32_t>(m.faces.size()), c.nullFaces ? nullptr : m.faces.data(),
            c.nullVerts ? nullptr : m.vertices.data(), kW / 2, kH / 2, c.mcount, c.nullMats ? nullptr : &rec.material,
            c.nullMaps ? nullptr : rec.maps, c.lcount, c.nullLights ? nullptr : &rec.light,
            c.nullGlass ? nullptr : &rec.glass);
        EXPECT_EQ(r, c.expect) << c.name;
        // A rejected call must leave the destination exactly as it was, not just report failure.
        EXPECT_EQ(dst, src) << c.name << " changed the destination";
    }
}

// What is partly unusable is skipped and the rest drawn.
TEST(Validation, UsablePartsAreDrawn) {
    applySettings({6, 0});
    const std::vector<uint8_t> picture = vitrane::scene::photo(kW, kH);
    const Mesh sphere = vitrane::scene::sphere(0, 0, 0, 10, 8, 16);
    const Records plain = vitrane::scene::lumbreyRecords(nullptr, 0, 0, false);
    std::vector<uint8_t> reference = picture;
    // The reference is drawn with no image in the records. The damaged-image draws below must
    // match it exactly.
    ASSERT_EQ(draw(reference, picture, kW, kH, 4 * kW, sphere, {plain}), VITRANE_OK);

    // A reflection slot whose image is unusable is ignored.
    for (int defect = 0; defect < 3; ++defect) {
        // The records now carry the picture as their image, and then slot 3 is broken in one of
        // three ways.
        Records rec = vitrane::scene::lumbreyRecords(picture.data(), kW, kH, false);
        if (defect == 0) rec.maps[3].width = 0;
        if (defect == 1) rec.maps[3].height = -4;
        if (defect == 2) rec.maps[3].pixels = nullptr;
        std::vector<uint8_t> dst = picture;
        EXPECT_EQ(draw(dst, picture, kW, kH, 4 * kW, sphere, {rec}), VITRANE_OK) << "defect " << defect;
        EXPECT_EQ(dst, reference) << "defect " << defect;
    }
    // One broken face among good ones: the good ones are drawn.
    Mesh broken = sphere;
    // An index of 2^30 is far past the vertex list. That face is skipped, the call returns
    // VITRANE_SKIPPED_FACES, and the other faces still draw.
    broken.faces[0].vertexA = 1 << 30;
    std::vector<uint8_t> dst = picture;
    EXPECT_EQ(draw(dst, picture, kW, kH, 4 * kW, broken, {plain}), VITRANE_SKIPPED_FACES);
    EXPECT_NE(dst, picture);
    // Huge coordinates and no light: drawn without harm in every mode,
    // curved patches (which bulge past their corners) included.
    Mesh huge = sphere;
    // The value 3e38 is close to the largest finite float, about 3.4e38. Arithmetic on it can
    // overflow, yet the draw must still succeed.
    huge.vertices[0].x = 3e38f, huge.vertices[1].y = -1e30f, huge.vertices[2].z = 1e25f;
    // Vertices 3..5 are pushed 1e5 times further out, with y mirrored.
    for (SceneVertex* v : {&huge.vertices[3], &huge.vertices[4], &huge.vertices[5]})
        v->x *= 1e5f, v->y *= -1e5f, v->z *= 1e5f;
    for (int mode : {0, 1, 2, 3, 6, 8, 9}) {
        applySettings({static_cast<uint8_t>(mode), 1});
        dst = picture;
        const int32_t r = __RasterScene(dst.data(), picture.data(), kW, kH, 4 * kW, static_cast<int32_t>(huge.vertices.size()),
                                        static_cast<int32_t>(huge.faces.size()), huge.faces.data(), huge.vertices.data(),
                                        kW / 2, kH / 2, 1, &plain.material, plain.maps, 0, nullptr, &plain.glass);
        EXPECT_EQ(r, VITRANE_OK) << "mode " << mode;
        EXPECT_NE(dst, picture) << "mode " << mode;
    }
}

// Faces that cannot be drawn, wherever they sit in the face list, leave
// the others drawn exactly as without them: the mesh check works on runs of
// faces together and must keep each face's verdict and data to itself.
TEST(Validation, UnusableFacesAnywhereLeaveTheRestAsDrawnWithoutThem) {
    const Mesh sphere = vitrane::scene::sphere(2.0f, -1.0f, 0.0f, 13.0f, 9, 17);
    const Records rec = vitrane::scene::lumbreyRecords(nullptr, 0, 0, false);
    const std::vector<uint8_t> picture = vitrane::scene::photo(kW, kH);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    enum Defect { kIndexLow, kIndexHigh, kMaterial, kNaN, kInf, kDegenerate };
    // Each defect at list positions that fall in different places of a run
    // of four, and at the very end.
    auto withDefects = [&](std::initializer_list<Defect> defects) {
        Mesh m = sphere;
        // Two bad vertices are appended after the sphere's own: one with a NaN y at nanVertex and
        // one with −inf z at nanVertex+1.
        const int32_t nanVertex = static_cast<int32_t>(m.vertices.size());
        m.vertices.push_back(sphere.vertices[0]);
        m.vertices.back().y = nan;
        m.vertices.push_back(sphere.vertices[1]);
        m.vertices.back().z = -inf;
        std::vector<SceneFace> faces;
        size_t at = 0;
        for (Defect d : defects)
            for (size_t gap : {size_t{0}, size_t{5}, size_t{2}, size_t{7}}) {
                // Good faces are taken in their original order and at most once, and the loop
                // stops early if the sphere runs out.
                for (size_t g = 0; g < gap && at < sphere.faces.size(); ++g) faces.push_back(sphere.faces[at++]);
                // Each bad face starts as a copy of face 0, so if it were drawn it would change
                // face 0's pixels.
                SceneFace bad = sphere.faces[0];
                if (d == kIndexLow) bad.vertexB = -1;
                // This index equals the vertex count including the two appended vertices, so it is
                // one past the end.
                if (d == kIndexHigh) bad.vertexC = static_cast<int32_t>(m.vertices.size());
                if (d == kMaterial) bad.materialIndex = 1;
                if (d == kNaN) bad.vertexA = nanVertex;
                if (d == kInf) bad.vertexB = nanVertex + 1;
                // All three corners are the same vertex, so the face has zero area.
                if (d == kDegenerate) bad.vertexA = bad.vertexB = bad.vertexC = 0;
                faces.push_back(bad);
            }
        // The remaining good faces follow in order, so every sphere face appears exactly once.
        faces.insert(faces.end(), sphere.faces.begin() + static_cast<std::ptrdiff_t>(at), sphere.faces.end());
        // A final copy of faces[1] with vertexA = −7 puts one more bad index at the very end.
        // Every case therefore has a skipped face and expects VITRANE_SKIPPED_FACES.
        faces.push_back(faces[1]);
        faces.back().vertexA = -7;
        m.faces = faces;
        return m;
    };
    struct Case {
        const char* name;
        std::initializer_list<Defect> defects;
        int32_t expect;
    };
    const Case cases[] = {
        {"bad indices", {kIndexLow, kIndexHigh}, VITRANE_SKIPPED_FACES},
        {"unknown material", {kMaterial}, VITRANE_SKIPPED_FACES},
        {"non-finite coordinates", {kNaN, kInf}, VITRANE_SKIPPED_FACES},
        {"every defect", {kDegenerate, kNaN, kIndexHigh, kMaterial, kInf, kIndexLow}, VITRANE_SKIPPED_FACES},
    };
    for (int mode : {0, 1, 2, 3, 6, 8})
        for (int quality : {0, 1}) {
            applySettings({static_cast<uint8_t>(mode), static_cast<uint8_t>(quality)});
            std::vector<uint8_t> reference = picture;
            ASSERT_EQ(draw(reference, picture, kW, kH, 4 * kW, sphere, {rec}), VITRANE_OK);
            // The reference must differ from the source, so equality below cannot pass by drawing
            // nothing.
            ASSERT_NE(reference, picture);
            for (const Case& c : cases) {
                std::vector<uint8_t> dst = picture;
                EXPECT_EQ(draw(dst, picture, kW, kH, 4 * kW, withDefects(c.defects), {rec}), c.expect)
                    << c.name << ", mode " << mode << " quality " << quality;
                // Despite the bad faces, the picture must match the plain sphere byte for byte.
                EXPECT_EQ(dst, reference) << c.name << ", mode " << mode << " quality " << quality;
            }
            // Degenerate faces are nothing to draw, not an error.
            Mesh flatOnes = withDefects({kDegenerate});
            // Removing the trailing −7 face leaves degenerate faces as the only defect. The call
            // is then expected to return VITRANE_OK.
            flatOnes.faces.pop_back();
            std::vector<uint8_t> dst = picture;
            EXPECT_EQ(draw(dst, picture, kW, kH, 4 * kW, flatOnes, {rec}), VITRANE_OK) << "mode " << mode;
            EXPECT_EQ(dst, reference) << "degenerate faces, mode " << mode << " quality " << quality;
        }
}

// Vertex normals count by direction only: scaled by a power of two (exact)
// they draw the same; absent, zero, NaN or infinite they all fall back to
// the face's own normal.
TEST(Normals, ScaleIgnoredAndUnusableNormalsAllFallBack) {
    const Mesh sphere = vitrane::scene::sphere(-3.0f, 2.0f, 0.0f, 14.0f, 9, 17);
    const Records rec = vitrane::scene::lumbreyRecords(nullptr, 0, 0, false);
    const std::vector<uint8_t> picture = vitrane::scene::photo(kW, kH);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Every fifth vertex is changed, so the changed ones sit anywhere in a
    // run of faces checked together.
    auto changed = [&](auto change) {
        Mesh m = sphere;
        // Vertices 0, 5, 10, … are changed, so the changed ones fall at varying positions among
        // neighbouring faces.
        for (size_t v = 0; v < m.vertices.size(); v += 5) change(m.vertices[v]);
        return m;
    };
    // Scaling by 1024 = 2^10 only shifts the float exponent. The direction, once normalised, is
    // bit-identical.
    const Mesh scaledUp = changed([](SceneVertex& v) { v.nx *= 1024.0f, v.ny *= 1024.0f, v.nz *= 1024.0f; });
    const Mesh scaledDown = changed([](SceneVertex& v) { v.nx /= 1024.0f, v.ny /= 1024.0f, v.nz /= 1024.0f; });
    const Mesh absent = changed([](SceneVertex& v) { v.hasNormal = 0; });
    const Mesh unusable[] = {
        changed([](SceneVertex& v) { v.nx = v.ny = v.nz = 0.0f; }),
        changed([&](SceneVertex& v) { v.ny = nan; }),
        changed([&](SceneVertex& v) { v.nz = -inf; }),
        changed([](SceneVertex& v) { v.nx = v.ny = v.nz = 1e-30f; }),
    };
    for (int mode : {3, 6})
        for (int quality : {0, 1}) {
            applySettings({static_cast<uint8_t>(mode), static_cast<uint8_t>(quality)});
            auto drawn = [&](const Mesh& m) {
                std::vector<uint8_t> dst = picture;
                EXPECT_EQ(draw(dst, picture, kW, kH, 4 * kW, m, {rec}), VITRANE_OK);
                return dst;
            };
            // The fallback picture has normals absent at every fifth vertex. All the unusable
            // variants must reproduce it.
            const std::vector<uint8_t> reference = drawn(sphere), fallback = drawn(absent);
            EXPECT_EQ(drawn(scaledUp), reference) << "mode " << mode << " quality " << quality;
            EXPECT_EQ(drawn(scaledDown), reference) << "mode " << mode << " quality " << quality;
            // Only mode 6 is required to show that the dropped normals change the picture.
            if (mode == 6) {
                EXPECT_NE(fallback, reference) << "quality " << quality;
            }
            // The fallback is each face's own orientation: over an even
            // source, a sphere without any normals is still lit unevenly.
            const std::vector<uint8_t> grey(picture.size(), 128);
            std::vector<uint8_t> bare = grey;
            Mesh none = sphere;
            for (SceneVertex& v : none.vertices) v.hasNormal = 0;
            EXPECT_EQ(draw(bare, grey, kW, kH, 4 * kW, none, {rec}), VITRANE_OK);
            int lo = 255, hi = 0;
            // Green values are gathered only from pixels that changed from grey, giving the range
            // across the lit sphere.
            for (size_t i = 0; i < bare.size(); i += 4)
                if (bare[i] != 128 || bare[i + 1] != 128 || bare[i + 2] != 128)
                    lo = std::min<int>(lo, bare[i + 1]), hi = std::max<int>(hi, bare[i + 1]);
            // A spread of at least 20 levels shows the face normals still vary the shading.
            EXPECT_GE(hi - lo, 20) << "mode " << mode << " quality " << quality;
            for (size_t k = 0; k < std::size(unusable); ++k)
                EXPECT_EQ(drawn(unusable[k]), fallback) << "case " << k << ", mode " << mode << " quality " << quality;
        }
}

TEST(Solid, FillsTheCoveredPixelsWithOneColour) {
    const Mesh sphere = vitrane::scene::sphere(0, 0, 0, 12, 12, 24);
    // The colour is given as four 16-bit values even though the frame is 8-bit. The covered
    // pixels' green is expected as 200.
    const uint16_t colour[4] = {10, 200, 30, 255};
    // Depth and quality are set directly, without the other options.
    __SetDeep(0);
    __SetQuality(0);
    // The destination starts all zero, so non-zero alpha marks a covered pixel.
    std::vector<uint8_t> dst(kW * kH * 4, 0);
    ASSERT_EQ(__RasterSolid(dst.data(), kW, kH, 4 * kW, static_cast<int32_t>(sphere.vertices.size()),
                            static_cast<int32_t>(sphere.faces.size()), sphere.faces.data(), sphere.vertices.data(),
                            kW / 2, kH / 2, colour),
              VITRANE_OK);
    int covered = 0;
    for (size_t i = 0; i < dst.size(); i += 4)
        if (dst[i + 3] != 0) {
            ++covered;
            // Every covered pixel, edge pixels included, must carry exactly the given green.
            EXPECT_EQ(dst[i + 1], 200);
        }
    // A radius-12 disc covers π·144 ≈ 452.4 pixels. The 3% band, about ±13.6, absorbs edge pixels
    // counted as covered.
    EXPECT_NEAR(covered, 3.141592f * 144.0f, 0.03f * 3.141592f * 144.0f);
    // With three vertices, one face and a null colour pointer, the call must fail with
    // VITRANE_BAD_SCENE.
    EXPECT_EQ(__RasterSolid(dst.data(), kW, kH, 4 * kW, 3, 1, sphere.faces.data(), sphere.vertices.data(), 0, 0, nullptr),
              VITRANE_BAD_SCENE);
}

}  // namespace
