// Lumbrey's water operations one by one: the trail point, the scene values
// at reduced resolution, the surface pressed onto the vessel floor, and
// drops whose numbers have gone wild.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/host/params.h"
#include "effects/lumbrey/lumbrey.h"
#include "effects/lumbrey/water.h"
#include "vitrane/vitrane.h"

namespace tessaly::lumbrey {
namespace {

// Parameter values as a fresh instance has them.
struct Defaults {
    std::array<PF_ParamDef, kParamCount> values{};
    std::array<PF_ParamDef*, kParamCount> params{};
    Defaults() {
        const auto rows = parameterRows();
        for (std::size_t i = 1; i < values.size(); ++i) values[i] = host::makeParamDef(rows[i - 1]);
        values[0].param_type = PF_Param_LAYER;
        for (std::size_t i = 0; i < values.size(); ++i) params[i] = &values[i];
    }
};

Drop dropAt(Vec3f pos, float radius, float birth) {
    Drop d{};
    d.launchPos = pos;
    d.pos = pos;
    d.prevPos = pos;
    d.radius = radius;
    d.launchTime = birth;
    d.birthTime = birth;
    return d;
}

TEST(LumbreyTrail, FindsTheEarlierPointOfTheArcOrHalfAStepBack) {
    dropSettings.timeScale = 1.05f;
    const float halfStepBefore = 2.0f - 0.1f * 1.05f / 2.0f;
    struct Case {
        const char* what;
        float vz, T, h, want;
    };
    // The arc v t - 4.9 t^2 meets the height -h above its height at T at
    // two times; the later one (t1) when it lies in [0, T], else the earlier (t2).
    const Case cases[] = {
        {"thrown up, falling again: t1", 9.8f, 2.0f, -0.5f, 1.947607f},
        {"falling from rest: t1", 0.0f, 2.0f, -0.5f, 1.974325f},
        {"a point below (h > 0) on the way up: t1 after T, t2", 19.6f, 1.5f, 0.5f, 1.406670f},
        {"rising: both times after T", 19.6f, 1.0f, -2.45f, 1.0f - 0.1f * 1.05f / 2.0f},
        {"above the top: no real root", 19.6f, 2.0f, -1.0f, halfStepBefore},
    };
    for (const Case& c : cases) {
        Drop d = dropAt({0, 0, 0}, 0.03f, 0.0f);
        d.launchVel = {0.0f, 0.0f, c.vz};
        EXPECT_NEAR(trailTime(d, c.T, c.h), c.want, 1e-5f) << c.what;
    }
}

TEST(LumbreyScene, HalfResolutionHalvesRefractionAndOpticalCoefficientOnly) {
    Defaults d;
    EXPECT_EQ(render::resolutionFactor(80, 160), 0.5f);
    EXPECT_EQ(render::resolutionFactor(160, 160), 1.0f);
    EXPECT_EQ(render::resolutionFactor(0, 160), 1.0f);   // a quotient of 0 counts as full resolution
    EXPECT_EQ(render::resolutionFactor(160, 0), 1.0f);   // no layer width given

    render::ReflectionTexture none;
    struct Case {
        float rho, optical, refraction;
    };
    for (const Case& c : {Case{1.0f, 5.0f, -5.0f}, Case{0.5f, 2.5f, -2.5f}}) {
        SceneMaterial material{};
        MapImage maps[4]{};
        GlassSettings glass{};
        fillSceneMaterial(d.params.data(), none, false, c.rho, material, maps, glass);
        EXPECT_EQ(glass.glassOn, 1);
        EXPECT_EQ(glass.opticalCoefficient, c.optical) << "rho " << c.rho;
        EXPECT_EQ(glass.refraction, c.refraction) << "rho " << c.rho;
        EXPECT_EQ(glass.aberration, 20.0f) << "rho " << c.rho;
        // No texture: slot 3 empty and unnamed.
        EXPECT_STREQ(material.map3Name, "");
        for (const MapImage& map : maps) EXPECT_EQ(map.present, 0);
    }
}

TEST(LumbreySurface, VolumeDepthLiftsTheSurfaceOntoTheFloor) {
    Defaults d;
    const View view{10, 10, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};   // s = 1: mesh vertices in world units
    FieldLattice lattice{};
    ASSERT_TRUE(allocateLattice(lattice, 20));
    ASSERT_TRUE(buildLattice(lattice, 20, kBoxLow[0], kBoxLow[1], kBoxLow[2], kBoxHigh[0], kBoxHigh[1], kBoxHigh[2]));
    // A blob reaching from z = -5 to -3 on the axis, well inside the wall.
    std::vector<Drop> drops;
    for (float z = -4.6f; z <= -3.4f; z += 0.3f) drops.push_back(dropAt({0.2f, -0.1f, z}, 0.15f, -10.0f));

    struct Case {
        double depth;   // "Volume depth"
        float floorZ;
    };
    for (const Case& c : {Case{-1000, -5.0f}, Case{-720, -3.6f}}) {
        d.values[kVolumeDepth].u.fs.value = static_cast<PF_Fixed>(c.depth * 65536);
        fillWaterSettings(d.params.data(), view);
        ASSERT_EQ(volumeCylinder.floorZ, c.floorZ);
        clearLatticeField(lattice);
        for (const Drop& drop : drops) chargeDrop(lattice, 20, drop, 0.0f);
        render::MeshArrays mesh;
        ASSERT_TRUE(extractSurface(lattice, volumeCylinder, mesh));
        ASSERT_GT(mesh.vertexCount, 0);
        float lowest = 0.0f;
        int32_t onFloor = 0;
        for (int32_t i = 0; i < mesh.vertexCount; ++i) {
            const SceneVertex& v = mesh.vertices[i];
            lowest = std::min(lowest, v.z);
            if (v.z == -3.6f) {
                ++onFloor;
                EXPECT_EQ(v.nz, 1.0f);
                EXPECT_EQ(v.nx, 0.0f);
            }
        }
        if (c.floorZ == -3.6f) {
            EXPECT_EQ(lowest, -3.6f);
            EXPECT_GT(onFloor, 10);
        } else {
            EXPECT_LT(lowest, -4.0f);   // the blob itself reaches below -3.6
        }
        render::releaseMesh(mesh);
    }
    freeLattice(lattice);
}

TEST(LumbreyDots, DropsWithWildPositionsDrawNothingAndChargeNothingOutside) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const Vec3f positions[] = {{nan, 0, 0}, {0, nan, 0}, {0, 0, nan}, {inf, 0, 0}, {0, -inf, 0},
                               {1e30f, 0, 0}, {0, 1e30f, -1e30f}, {-3e9f, 3e9f, 0}};
    std::vector<Drop> drops;
    for (const Vec3f& p : positions) drops.push_back(dropAt(p, 0.03f, 0.0f));
    drops.back().launchVel = {nan, inf, -inf};

    for (bool deep : {false, true}) {
        const View view{31, 17, 1.7f, 0.3f, -2.0f, 1.0f, 1.04f};
        std::vector<uint16_t> buffer(31 * 17 * 4, 0x0707);
        drawDropDots(buffer.data(), deep, drops.data(), static_cast<int32_t>(drops.size()), view);
        if (deep) {
            for (uint16_t c : buffer) ASSERT_EQ(c, 0x0707);
        } else {
            const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data());
            for (std::size_t i = 0; i < 31 * 17 * 4; ++i) ASSERT_EQ(bytes[i], 7) << i;
        }
    }

    // Charges: drops far outside the box add nothing; NaN ones must not
    // reach outside the lattice (the sanitizer builds check the accesses).
    FieldLattice lattice{};
    ASSERT_TRUE(allocateLattice(lattice, 10));
    ASSERT_TRUE(buildLattice(lattice, 10, kBoxLow[0], kBoxLow[1], kBoxLow[2], kBoxHigh[0], kBoxHigh[1], kBoxHigh[2]));
    clearLatticeField(lattice);
    for (std::size_t i = 5; i < 7; ++i) chargeDrop(lattice, 10, drops[i], 1.0f);
    for (int32_t i = 0; i < lattice.pointCount; ++i) ASSERT_EQ(latticeValue(lattice, i), 0.0f) << i;
    for (const Drop& drop : drops) chargeDrop(lattice, 10, drop, 1.0f);
    freeLattice(lattice);
}

// The driver charges all drops through chargeDrops, a batch at a time; it
// must add exactly what chargeDrop per drop adds, across a batch boundary,
// and report progress once per drop in order.
TEST(LumbreyWater, ChargingAllDropsMatchesOneDropAtATime) {
    std::vector<Drop> drops;
    for (int i = 0; i < 1500; ++i) {
        const float a = 0.37f * static_cast<float>(i);
        const Vec3f p{2.5f * std::sin(a), 2.5f * std::cos(1.3f * a), -3.0f + 0.004f * static_cast<float>(i)};
        drops.push_back(dropAt(p, 0.02f + 0.00001f * static_cast<float>(i % 97), 0.001f * static_cast<float>(i)));
        drops.back().launchVel = {0.1f, -0.2f, 1.5f};
    }
    const int32_t n = static_cast<int32_t>(drops.size());
    const int32_t meshSize = 24;

    FieldLattice one{}, all{};
    for (FieldLattice* l : {&one, &all}) {
        ASSERT_TRUE(allocateLattice(*l, meshSize));
        ASSERT_TRUE(buildLattice(*l, meshSize, kBoxLow[0], kBoxLow[1], kBoxLow[2], kBoxHigh[0], kBoxHigh[1],
                                 kBoxHigh[2]));
        clearLatticeField(*l);
    }
    for (const Drop& drop : drops) chargeDrop(one, meshSize, drop, 1.2f);

    std::vector<int32_t> reported;
    chargeDrops(all, meshSize, drops.data(), n, 1.2f,
                [](void* context, int32_t i, int32_t count) {
                    auto* seen = static_cast<std::vector<int32_t>*>(context);
                    EXPECT_EQ(count, 1500);
                    seen->push_back(i);
                },
                &reported);

    ASSERT_EQ(reported.size(), drops.size());
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(reported[static_cast<std::size_t>(i)], i);
    bool charged = false;
    for (int32_t i = 0; i < one.pointCount; ++i) {
        float a[3], b[3];
        latticeNormal(one, i, a);
        latticeNormal(all, i, b);
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << i;
        const float va = latticeValue(one, i), vb = latticeValue(all, i);
        ASSERT_EQ(std::memcmp(&va, &vb, sizeof va), 0) << i;
        charged = charged || va != 0.0f;
    }
    EXPECT_TRUE(charged);
    freeLattice(one);
    freeLattice(all);
}

}  // namespace
}  // namespace tessaly::lumbrey
