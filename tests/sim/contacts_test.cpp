// Drop-to-drop contacts, and the grid-driven step against the plain double loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/sim/contact_grid.h"
#include "common/sim/drops.h"
#include "tests/sim/sim_fixture.h"

using simtest::OwnedDrops;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

bool sameBits(const Drop& a, const Drop& b) { return std::memcmp(&a, &b, sizeof(Drop)) == 0; }

}  // namespace

TEST(Contacts, Overlap) {
    struct Case {
        const char* name;
        Vec3f b;
        float ra, rb;
        bool overlap;
        Vec3f n, m;
    };
    const Case cases[] = {
        {"same centre", {0.0f, 0.0f, 0.0f}, 0.1f, 0.1f, false, {}, {}},
        {"half apart", {0.1f, 0.0f, 0.0f}, 0.1f, 0.1f, true, {1.0f, 0.0f, 0.0f}, {0.05f, 0.0f, 0.0f}},
        {"touching below", {0.0f, 0.0f, -0.2f}, 0.1f, 0.1f, true, {0.0f, 0.0f, -1.0f}, {0.0f, 0.0f, -0.1f}},
        {"apart in x", {0.25f, 0.0f, 0.0f}, 0.1f, 0.1f, false, {}, {}},
        {"inside the box, beyond the sphere", {0.15f, 0.15f, 0.15f}, 0.1f, 0.1f, false, {}, {}},
        {"negative radius", {0.05f, 0.0f, 0.0f}, -0.1f, 0.1f, false, {}, {}},
        {"NaN position", {NAN, 0.0f, 0.0f}, 0.1f, 0.1f, false, {}, {}},
        {"infinite position", {kInf, 0.0f, 0.0f}, 0.1f, 0.1f, false, {}, {}},
        {"NaN radius", {0.1f, 0.0f, 0.0f}, NAN, 0.1f, false, {}, {}},
        {"infinite radius", {0.1f, 0.0f, 0.0f}, kInf, 0.1f, false, {}, {}},
    };
    for (const Case& c : cases) {
        Vec3f m{}, n{};
        ASSERT_EQ(dropsOverlap({0.0f, 0.0f, 0.0f}, c.b, c.ra, c.rb, m, n), c.overlap) << c.name;
        if (!c.overlap) continue;
        EXPECT_EQ(n.x, c.n.x) << c.name;
        EXPECT_EQ(n.y, c.n.y) << c.name;
        EXPECT_EQ(n.z, c.n.z) << c.name;
        EXPECT_EQ(m.x, c.m.x) << c.name;
        EXPECT_EQ(m.z, c.m.z) << c.name;
    }
}

// A velocity component of magnitude 5 or more is left alone; the vertical
// one only turns when the mirrored direction does not point down.
TEST(Contacts, DeflectionChangesSlowComponentsOnly) {
    struct Case {
        const char* name;
        Vec3f q;
        Vec3f velocity;
        bool xChanges, yChanges, zChanges;
    };
    // A contact beside the drop; from below the mirrored direction points up.
    const Vec3f m = {0.3f, 0.4f, 0.0f}, n = {0.6f, 0.8f, 0.0f};
    const Case cases[] = {
        {"slow", {0.0f, 0.0f, -1.0f}, {1.0f, -2.0f, 0.5f}, true, true, true},
        {"fast sideways", {0.0f, 0.0f, -1.0f}, {5.0f, -5.0f, 0.5f}, false, false, true},
        {"just under 5", {0.0f, 0.0f, -1.0f}, {4.99f, -7.0f, -5.0f}, true, false, false},
        {"from above: no lift", {0.0f, 0.0f, 1.0f}, {1.0f, -2.0f, 0.5f}, true, true, false},
        {"above the rim", {0.0f, 0.0f, 3.01f}, {1.0f, -2.0f, 0.5f}, false, false, false},
    };
    for (const Case& c : cases) {
        volumeCylinder = VolumeCylinder{5.0f, 25.0f, 3.0f, 0.0f, 0.0f, 0.0f};
        Drop d{};
        d.launchVel = c.velocity;
        d.launchPos = {1.0f, 2.0f, 0.5f};
        deflectDrop(d, c.q, m, n, 10);
        EXPECT_EQ(d.launchVel.x != c.velocity.x, c.xChanges) << c.name;
        EXPECT_EQ(d.launchVel.y != c.velocity.y, c.yChanges) << c.name;
        EXPECT_EQ(d.launchVel.z != c.velocity.z, c.zChanges) << c.name;
        EXPECT_EQ(d.launchPos.z != 0.5f, c.zChanges) << c.name << ": the lift comes with the vertical turn";
        EXPECT_EQ(d.launchPos.x, 1.0f) << c.name;
        EXPECT_EQ(d.launchPos.y, 2.0f) << c.name;
    }
}

// The lift grows with the number of live drops and with fillSpeed, and is
// largest close to the floor.
TEST(Contacts, LiftGrowsWithCountAndFillSpeed) {
    struct Case {
        int32_t count;
        float fillSpeed;
        float launchHeight;   // above the floor
    };
    const Case cases[] = {
        {1, 0.001f, 0.5f}, {100, 0.001f, 0.5f}, {1000, 0.001f, 0.5f}, {1000, 0.003f, 0.5f},
        {1000, 0.01f, 0.5f}, {1000, 0.01f, 0.05f}, {1000, 0.01f, 0.0f},
    };
    float previous = 0.0f;
    for (const Case& c : cases) {
        volumeCylinder = VolumeCylinder{5.0f, 25.0f, 3.0f, 0.0f, 0.0f, -1.0f};
        dropSettings.fillSpeed = c.fillSpeed;
        Drop d{};
        d.launchPos = {0.0f, 0.0f, -1.0f + c.launchHeight};
        deflectDrop(d, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -0.1f}, {0.0f, 0.0f, 1.0f}, c.count);
        float lift = d.launchPos.z - (-1.0f + c.launchHeight);
        EXPECT_GT(lift, previous) << "count " << c.count << ", fillSpeed " << c.fillSpeed << ", height "
                                  << c.launchHeight;
        previous = lift;
    }
}

// Both drops of a pair are deflected, each only when its previous position is
// in the band above the floor; drops out of reach are not touched.
TEST(Contacts, InteractDeflectsBothPartnersInTheBand) {
    struct Case {
        const char* name;
        float prevZ0, prevZ1;
        bool changes0, changes1;
    };
    const Case cases[] = {
        {"both low", 0.5f, 0.5f, true, true},
        {"first above the rim", 3.5f, 0.5f, false, true},
        {"second above the rim", 0.5f, 3.5f, true, false},
    };
    for (const Case& c : cases) {
        volumeCylinder = VolumeCylinder{5.0f, 25.0f, 3.0f, 0.0f, 0.0f, 0.0f};
        Drop drops[3] = {};
        drops[0].pos = {0.0f, 0.0f, 0.5f};
        drops[1].pos = {0.05f, 0.02f, 0.45f};
        drops[2].pos = {1.0f, 0.0f, 0.5f};
        drops[0].prevPos = {0.0f, 0.0f, c.prevZ0};
        drops[1].prevPos = {0.05f, 0.02f, c.prevZ1};
        drops[2].prevPos = drops[2].pos;
        for (Drop& d : drops) {
            d.radius = 0.05f;
            d.launchVel = {0.1f, 0.2f, 0.3f};
        }
        Drop before[3] = {drops[0], drops[1], drops[2]};
        interactDrop(drops, 3, 0, 0.0f);
        EXPECT_EQ(!sameBits(drops[0], before[0]), c.changes0) << c.name;
        EXPECT_EQ(!sameBits(drops[1], before[1]), c.changes1) << c.name;
        EXPECT_TRUE(sameBits(drops[2], before[2])) << c.name;
    }
}

namespace {

struct Scene {
    const char* name;
    int32_t drops;
    bool oddDrops;   // non-finite and enormous positions, odd radii
};

// A pile on the floor: drops of several radii packed closer than their
// diameters, a tight cluster with exact twins, and (oddDrops) drops outside
// the vessel, far away, falling forever, broken or about to be revived.
void buildScene(DropSystem& sys, const Scene& scene) {
    std::mt19937 random(12345);
    auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(random); };
    const float radii[] = {0.0169f, 0.0337f, 0.0506f, 0.09f};
    const float floorZ = volumeCylinder.floorZ;
    for (int32_t i = 0; i < scene.drops; ++i) {
        Drop& d = sys.drops[i];
        float angle = uniform(0.0f, 6.2831853f), r = 2.0f * std::sqrt(uniform(0.0f, 1.0f));
        d.pos = {r * std::cos(angle), r * std::sin(angle), floorZ + uniform(0.0f, 0.3f)};
        if (i % 10 == 3) d.pos = {0.5f + uniform(0.0f, 0.05f), -0.5f + uniform(0.0f, 0.05f), floorZ + uniform(0.0f, 0.05f)};
        if (i % 50 == 7) d.pos = sys.drops[i - 4].pos;   // an exact twin
        d.radius = radii[i % 4];
        d.prevPos = {d.pos.x, d.pos.y, d.pos.z + uniform(0.0f, 0.1f)};
        d.launchPos = d.pos;
        d.launchVel = {uniform(-1.0f, 1.0f), uniform(-1.0f, 1.0f), uniform(-1.0f, 1.0f)};
        d.launchTime = 0.0f;
        if (scene.oddDrops) {
            switch (i % 40) {
                case 1: d.pos = d.prevPos = d.launchPos = {4.0f + uniform(0.0f, 2.0f), 0.0f, 2.0f}; break;
                case 5: d.pos = d.prevPos = d.launchPos = {1e20f, -3e19f, -1e30f}; break;
                case 9: d.pos = d.prevPos = d.launchPos = {5.0f, 1.0f, -1e30f}; break;
                case 13: d.pos = {NAN, 0.0f, 0.0f}; d.launchPos.x = NAN; break;
                case 17: d.pos = {kInf, -kInf, 0.0f}; d.launchVel.y = kInf; break;
                case 19: d.pos = {NAN, NAN, NAN}; d.radius = 0.3f; break;   // its next move mends it
                case 21: d.radius = NAN; break;
                case 25: d.radius = kInf; break;
                case 29: d.radius = 0.0f; break;
                case 33: d.radius = -0.05f; break;
                case 37: d.pos.y = d.launchPos.y = -12.0f; break;
                case 39: d.radius = 0.6f; break;   // one big drop among small ones
                default: break;
            }
        }
        d.axisDistSq = axisDistanceSq(d.pos.x, d.pos.y);
    }
    sys.count = scene.drops;
}

}  // namespace

// The grid visits exactly the overlapping pairs the double loop visits, in the
// same order, while drops move during the step: the drops stay bit-identical.
TEST(Contacts, GridStepMatchesThePlainLoop) {
    const Scene scenes[] = {
        {"pile", 1000, false},
        {"pile with odd drops", 1000, true},
    };
    const int steps = 12;
    ContactGrid sharedGrid;   // serves every scene in turn
    for (const Scene& scene : scenes) {
        simtest::useDefaultSettings(scene.drops + 60);
        OwnedDrops reference(scene.drops + 60), candidate(scene.drops + 60);
        buildScene(reference.system, scene);
        buildScene(candidate.system, scene);

        int pairs = 0;
        for (int32_t i = 0; i < scene.drops; ++i)
            for (int32_t j = i + 1; j < scene.drops; ++j) {
                Vec3f m, n;
                const Drop* d = reference.system.drops;
                pairs += dropsOverlap(d[i].pos, d[j].pos, d[i].radius, d[j].radius, m, n) ? 1 : 0;
            }
        ASSERT_GT(pairs, scene.drops) << scene.name << ": a scene dense enough to test contacts";

        std::vector<DropSystem> states;
        std::vector<std::vector<Drop>> buffers;
        seedRandom(0);
        for (int s = 0; s < steps; ++s) {
            simtest::driveStep(reference.system, simtest::referenceStep);
            states.push_back(reference.system);
            buffers.emplace_back(reference.system.drops, reference.system.drops + reference.system.count);
        }
        seedRandom(0);
        for (int s = 0; s < steps; ++s) {
            // Alternate the module's grid and the shared one: neither may matter.
            if (s % 2 == 0) simtest::driveStep(candidate.system, [&](DropSystem& sys) { stepDrops(sys, sharedGrid); });
            else simtest::driveStep(candidate.system, [](DropSystem& sys) { stepDrops(sys); });
            const DropSystem& expected = states[static_cast<std::size_t>(s)];
            ASSERT_EQ(candidate.system.count, expected.count) << scene.name << ", step " << s;
            ASSERT_EQ(candidate.system.emitAccumulator, expected.emitAccumulator) << scene.name << ", step " << s;
            for (int32_t i = 0; i < expected.count; ++i)
                ASSERT_TRUE(sameBits(candidate.system.drops[i], buffers[static_cast<std::size_t>(s)][static_cast<std::size_t>(i)]))
                    << scene.name << ", step " << s << ", drop " << i;
        }
    }
}
