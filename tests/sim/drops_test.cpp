// Generator, emission, revival, motion in the vessel and the buffer life cycle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "common/sim/drops.h"
#include "platform/os.h"
#include "tests/sim/sim_fixture.h"

using simtest::OwnedDrops;
using simtest::ReferenceLcg;
using simtest::variate;

namespace {

// Emitter at the origin with unit spread: a drop's position is its three variates.
void useUnitEmitter(float emissionRate) {
    // Starting from a value-initialised DropSettings means every field not set below, such as the
    // spreads, velocityChaos, emitterCenter and slide, takes its DropSettings{} value. Tests that
    // need those fields set them after this call.
    dropSettings = DropSettings{};
    dropSettings.emitterSpread = 1.0f;
    dropSettings.baseRadius = 0.1f;
    dropSettings.baseSpeed = 1.0f;
    dropSettings.direction = {1.0f, 0.0f, 0.0f};
    dropSettings.emissionRate = emissionRate;
    dropSettings.timeScale = 1.0f;
    dropSettings.maxDrops = 1000;
    dropSettings.bounce = 1.0f;
    dropSettings.keepSpeed = 1.0f;
    // These are the same vessel values the load test expects: a circle of radius 5 about the
    // origin with floor 0. The second field must stay the square of the first, because the wall
    // expectations compare against 25.
    volumeCylinder = VolumeCylinder{5.0f, 25.0f, 3.0f, 0.0f, 0.0f, 0.0f};
}

// Comparing bytes rather than fields with == makes 0.0 and -0.0 differ, while a NaN still equals
// its own copy.
bool sameBits(const Drop& a, const Drop& b) { return std::memcmp(&a, &b, sizeof(Drop)) == 0; }

}  // namespace

// Seed 0xFFFFFFFF checks that the state wraps at 32 bits. The reference keeps its state in 64 bits
// and takes it modulo 2^32 after each step.
TEST(Generator, FollowsTheRuleAndRestartsOnSeed) {
    for (uint32_t seed : {0u, 1u, 12345u, 0xFFFFFFFFu}) {
        seedRandom(seed);
        ReferenceLcg reference{seed};
        std::vector<int32_t> first;
        for (int k = 0; k < 1000; ++k) {
            int32_t value = nextRandom();
            // ASSERT ends the test at the first mismatch instead of reporting up to a thousand of
            // them.
            ASSERT_EQ(value, reference.next()) << "seed " << seed << ", draw " << k;
            if (k < 5) first.push_back(value);
        }
        // Reseeding with the same seed must reproduce the first five draws, so seedRandom leaves
        // nothing of the old state behind.
        seedRandom(seed);
        for (int k = 0; k < 5; ++k) EXPECT_EQ(nextRandom(), first[k]) << "seed " << seed << ", draw " << k;
    }
}

// Which draws a drop's position came from: an emission takes three in a row,
// a revival with emissionRate above 1 one more before them (its time offset).
TEST(Emission, DrawsAreConsecutive) {
    // drawsBefore counts the generator draws consumed before the three position variates. The
    // reference must skip exactly that many to line up.
    struct Case {
        const char* name;
        float emissionRate;
        bool revive;
        int drawsBefore;
    };
    const Case cases[] = {
        {"emit", 15.0f, false, 0},
        {"revive at rate 1", 1.0f, true, 0},
        {"revive at rate 0.4", 0.4f, true, 0},
        {"revive at rate 1.5", 1.5f, true, 1},
    };
    for (const Case& c : cases) {
        useUnitEmitter(c.emissionRate);
        // A non-zero simTime lets the birthTime checks tell a stamped time from a zero-initialised
        // field.
        dropSettings.simTime = 2.0f;
        seedRandom(777);
        ReferenceLcg reference{777};
        Drop d{};
        // A y of -11 is below the -10 threshold exercised in the Revival test, so reviveDrop acts
        // on this drop.
        d.pos.y = -11.0f;
        if (c.revive) reviveDrop(d);
        else emitDrop(d, dropSettings.simTime);
        float birth = dropSettings.simTime;
        if (c.drawsBefore == 1)
            birth = dropSettings.simTime + 0.1f * (static_cast<float>(reference.next() % 1000) / 1100.0f);
        EXPECT_EQ(d.pos.x, variate(reference.next())) << c.name;
        EXPECT_EQ(d.pos.y, variate(reference.next())) << c.name;
        EXPECT_EQ(d.pos.z, variate(reference.next())) << c.name;
        // Both generators must now give the same draw, which proves the library consumed no draw
        // beyond the ones traced above.
        EXPECT_EQ(nextRandom(), reference.next()) << c.name << ": no further draw";
        EXPECT_EQ(d.birthTime, birth) << c.name;
        EXPECT_EQ(d.launchTime, birth) << c.name;
        // The expected drop takes radius and launchVel from d itself. Only the three position
        // copies, the two times and axisDistSq are therefore tested. axisDistSq is x² + y² because
        // the cylinder's centre is at the origin.
        EXPECT_TRUE(sameBits(Drop{d.pos, d.pos, d.pos, d.radius, d.launchTime, d.birthTime, d.launchVel,
                                  d.pos.x * d.pos.x + d.pos.y * d.pos.y},
                             d))
            << c.name << ": launchPos, pos, prevPos and axisDistSq agree";
    }
}

// With emitterSpread 1 the position variates are u1, u2 and u3. The zeroed direction leaves only
// the chaos term in the launch velocity, so u1 shows up in the speed and u3 in the velocity offset
// and the radius.
TEST(Emission, OneVariateDrivesPositionAndSpeedAnotherTheRest) {
    useUnitEmitter(1.0f);
    dropSettings.speedSpread = 0.5f;
    dropSettings.radiusSpread = 0.5f;
    dropSettings.velocityChaos = 1.0f;
    dropSettings.direction = {0.0f, 0.0f, 0.0f};
    seedRandom(31);
    for (int k = 0; k < 200; ++k) {
        Drop d{};
        emitDrop(d, 0.0f);
        float u1 = d.pos.x, u3 = d.pos.z;
        // Worked example: u1 = 0.2 gives speed 1.1. Then u3 = -0.5 gives launchVel (-0.55, -0.55,
        // -0.55) and radius 0.75 * 0.1 = 0.075.
        float speed = (0.5f * u1 + 1.0f) * 1.0f;
        EXPECT_EQ(d.launchVel.x, speed * u3) << "drop " << k;
        EXPECT_EQ(d.launchVel.y, d.launchVel.x) << "drop " << k << ": one offset on every component";
        EXPECT_EQ(d.launchVel.z, d.launchVel.x) << "drop " << k;
        EXPECT_EQ(d.radius, (0.5f * u3 + 1.0f) * 0.1f) << "drop " << k;
    }
}

// The generator yields 15-bit values (0..32767), and variate maps draw % 2000 onto [-1, 0.999].
// 60000 variates reach both residue 0 and residue 1999.
TEST(Emission, VariateNeverReachesPlusOne) {
    useUnitEmitter(1.0f);
    seedRandom(0);
    float lowest = 1.0f, highest = -1.0f;
    for (int k = 0; k < 20000; ++k) {
        Drop d{};
        emitDrop(d, 0.0f);
        for (float u : {d.pos.x, d.pos.y, d.pos.z}) {
            lowest = std::min(lowest, u);
            highest = std::max(highest, u);
        }
    }
    EXPECT_EQ(lowest, -1.0f);
    // The bound uses the same float expression as variate, so the comparison is exact.
    EXPECT_EQ(highest, 1999.0f / 1000.0f - 1.0f);
    EXPECT_LT(highest, 1.0f);
}

// Steps (1-based) in which drops are born, and the accumulator carried.
TEST(Emission, AccumulatorPacesTheBirths) {
    // countAfterStep[s] is the expected count after step s + 1.
    struct Case {
        float emissionRate;
        int steps;
        std::vector<int> countAfterStep;
    };
    const Case cases[] = {
        {0.4f, 15, {0, 0, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4, 5, 5, 6}},
        {1.0f, 4, {1, 2, 3, 4}},
        {2.5f, 4, {2, 5, 7, 10}},
        {0.0f, 3, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        useUnitEmitter(c.emissionRate);
        OwnedDrops owned(100);
        resetDrops(owned.system);
        for (int s = 0; s < c.steps; ++s) {
            // driveStep computes simTime from the step index before advancing it, as the render
            // driver does.
            simtest::driveStep(owned.system, [](DropSystem& sys) { stepDrops(sys); });
            EXPECT_EQ(owned.system.count, c.countAfterStep[s]) << "rate " << c.emissionRate << ", step " << s + 1;
        }
    }
}

TEST(Emission, BirthTimesStaggerOverThreeQuartersOfAStep) {
    useUnitEmitter(2.5f);
    dropSettings.timeScale = 1.05f;
    OwnedDrops owned(100);
    resetDrops(owned.system);
    // stepIndex 3 makes simTime 3 * 0.1 * 1.05. The expectation repeats driveStep's expression in
    // the same order, so the float bits match.
    owned.system.stepIndex = 3;
    simtest::driveStep(owned.system, [](DropSystem& sys) { stepDrops(sys); });
    const float simTime = 3.0f * 0.1f * 1.05f;
    const float step = 1.05f * 0.1f;
    ASSERT_EQ(owned.system.count, 2);
    // The accumulator holds 2.5. The first decrement leaves 1.5, so the first drop gets the larger
    // offset. The second is born at 0.5 of that stagger, and 0.5 is carried.
    EXPECT_EQ(owned.system.drops[0].birthTime, simTime + 1.5f * 0.75f * step / 2.5f);
    EXPECT_EQ(owned.system.drops[1].birthTime, simTime + 0.5f * 0.75f * step / 2.5f);
    EXPECT_EQ(owned.system.emitAccumulator, 0.5f);

    // At a rate of 1 or less every birth is at simTime.
    useUnitEmitter(1.0f);
    // useUnitEmitter reset timeScale to 1 and the rate to 1. The carried 0.5 plus 1 gives one
    // birth at simTime, with no offset, and again carries 0.5.
    simtest::driveStep(owned.system, [](DropSystem& sys) { stepDrops(sys); });
    ASSERT_EQ(owned.system.count, 3);
    EXPECT_EQ(owned.system.drops[2].birthTime, dropSettings.simTime);
}

// A full buffer: the accumulator grows by rate - 1 per step; a larger limit
// later lets the backlog out in one step, birth times spread accordingly.
TEST(Emission, FullBufferKeepsABacklog) {
    struct Case {
        const char* name;
        // limit is the smaller of capacity and maxDrops. Each case makes a different one of the
        // two binding.
        int32_t capacity, maxDrops, limit;
    };
    const Case cases[] = {
        {"limit by maxDrops", 50, 4, 4},
        {"limit by capacity", 4, 50, 4},
    };
    for (const Case& c : cases) {
        useUnitEmitter(2.5f);
        dropSettings.maxDrops = c.maxDrops;
        OwnedDrops owned(c.capacity);
        resetDrops(owned.system);
        // Step 1 gives two births and carries 0.5. Step 2 starts at 3.0: two more births fill the
        // buffer, and the third pass decrements to 0 before it stops at the limit. A blocked birth
        // still uses up one unit.
        for (int s = 0; s < 2; ++s) simtest::driveStep(owned.system, [](DropSystem& sys) { stepDrops(sys); });
        ASSERT_EQ(owned.system.count, c.limit) << c.name;
        EXPECT_EQ(owned.system.emitAccumulator, 0.0f) << c.name;
        for (int s = 0; s < 4; ++s) {
            simtest::driveStep(owned.system, [](DropSystem& sys) { stepDrops(sys); });
            EXPECT_EQ(owned.system.count, c.limit) << c.name;
            // Each full step adds 2.5 and gets through one decrement before the limit stops the
            // loop, which leaves a net +1.5 per step. After four steps the backlog is 6.0.
            EXPECT_EQ(owned.system.emitAccumulator, 1.5f * static_cast<float>(s + 1)) << c.name << ", step " << s;
        }
        // 6.0 + 2.5: eight drops born, 0.5 carried.
        resizeDrops(owned.system, 100);
        dropSettings.maxDrops = 100;
        simtest::driveStep(owned.system, [](DropSystem& sys) { stepDrops(sys); });
        EXPECT_EQ(owned.system.count, c.limit + 8) << c.name;
        EXPECT_EQ(owned.system.emitAccumulator, 0.5f) << c.name;
        const float step = 0.1f;
        // The first new drop is born after one decrement, at 8.5 - 1 = 7.5. Its offset is 7.5 *
        // 0.75 * 0.1 / 2.5 = 0.225, more than one step, because the backlog stretches the stagger.
        EXPECT_EQ(owned.system.drops[c.limit].birthTime, dropSettings.simTime + 7.5f * 0.75f * step / 2.5f) << c.name;
    }
}

// Only y decides revival, and only a y strictly below -10 counts. A NaN y fails the comparison and
// is left alone. A revival shows up as birthTime becoming simTime.
TEST(Revival, OnlyDropsBeyondMinusTenInY) {
    struct Case {
        Vec3f pos;
        bool revived;
    };
    const Case cases[] = {
        {{0.0f, -10.0f, 0.0f}, false},
        {{0.0f, -10.01f, 0.0f}, true},
        {{0.0f, -1e30f, 0.0f}, true},
        {{-50.0f, 0.0f, -1e30f}, false},   // falling forever or far in x: left alone
        {{0.0f, NAN, 0.0f}, false},
    };
    for (const Case& c : cases) {
        useUnitEmitter(1.0f);
        dropSettings.emitterCenter = {1.0f, 2.0f, 3.0f};
        // With spread 0 every variate is multiplied by zero, so a revived drop lands exactly on
        // emitterCenter.
        dropSettings.emitterSpread = 0.0f;
        dropSettings.simTime = 4.5f;
        Drop d{};
        d.pos = c.pos;
        d.birthTime = 1.0f;
        reviveDrop(d);
        EXPECT_EQ(d.birthTime == 4.5f, c.revived) << "y " << c.pos.y;
        if (c.revived) {
            EXPECT_EQ(d.pos.x, 1.0f);
            EXPECT_EQ(d.pos.y, 2.0f);
            EXPECT_EQ(d.pos.z, 3.0f);
        }
    }
}

// The expectations follow p0 + v·tau with 4.9·tau² taken off z. A negative tau evaluates the arc
// backwards: at tau = -2, z = 3 + 2 - 19.6.
TEST(Ballistic, ArcWithGravityAlongMinusZ) {
    struct Case {
        float tau;
        Vec3f expected;
    };
    const Vec3f p0 = {1.0f, -2.0f, 3.0f}, v = {0.5f, 4.0f, -1.0f};
    const Case cases[] = {
        {0.0f, {1.0f, -2.0f, 3.0f}},
        {1.0f, {1.5f, 2.0f, 2.0f - 4.9f}},
        {-2.0f, {0.0f, -10.0f, 5.0f - 19.6f}},
    };
    for (const Case& c : cases) {
        Vec3f p = ballisticPosition(p0, v, c.tau);
        EXPECT_EQ(p.x, c.expected.x) << "tau " << c.tau;
        EXPECT_EQ(p.y, c.expected.y) << "tau " << c.tau;
        EXPECT_EQ(p.z, c.expected.z) << "tau " << c.tau;
    }
}

// The 3 and 4 are horizontal speed components, which is where the 25 = 3² + 4² in the contact
// speed comes from. tau is an in/out argument: it is replaced by the time at which z reaches h, or
// kept when the arc never gets there.
TEST(Flight, TimeToHeight) {
    struct Case {
        float z0, vz, h, tauIn, tauOut;
    };
    const Case cases[] = {
        {0.0f, 1.0f, 10.0f, 0.5f, 0.5f},     // never that high: tau kept
        {0.0f, 0.0f, -4.9f, 7.0f, 1.0f},     // falling: the positive root
        {0.0f, 9.8f, 0.0f, 7.0f, 0.0f},      // back at the launch height: the earlier root
    };
    for (const Case& c : cases) {
        // This keepSpeed is not restored here. Later tests call useUnitEmitter, which sets it
        // again.
        dropSettings.keepSpeed = 0.5f;
        float tau = c.tauIn;
        FlightContact f = flightToHeight(c.z0, c.vz, c.h, 3.0f, 4.0f, tau);
        EXPECT_FLOAT_EQ(tau, c.tauOut) << "h " << c.h;
        float vh = c.vz - tau * 9.8f;
        EXPECT_EQ(f.verticalSpeed, vh) << "h " << c.h;
        EXPECT_FLOAT_EQ(f.contactSpeed, 0.5f * std::sqrt(vh * vh + 25.0f)) << "h " << c.h;
    }
}

namespace {

// A drop at rest at `from` (its last position) launched at time 0.
Drop launchedDrop(Vec3f from, Vec3f velocity) {
    Drop d{};
    d.launchPos = d.pos = d.prevPos = from;
    d.launchVel = velocity;
    d.radius = 0.1f;
    // axisDistSq comes from the library's own axisDistanceSq, so it agrees with whatever cylinder
    // axis is in effect.
    d.axisDistSq = axisDistanceSq(from.x, from.y);
    return d;
}

// This measures distance from the origin, not from the cylinder axis. That is enough here, because
// these tests keep the centre at 0.
float horizontalRadius(Vec3f p) { return std::sqrt(p.x * p.x + p.y * p.y); }

}  // namespace

TEST(Vessel, FloorBounces) {
    useUnitEmitter(1.0f);   // bounce 1, keepSpeed 1, radius 5, floor 0
    // At t = 1 the arc's z would be 1 - 4.9 = -3.9, below the floor. The crossing happens near t ≈
    // 0.45, yet the expected x is the arc's 0.5.
    Drop d = launchedDrop({0.0f, 0.0f, 1.0f}, {0.5f, 0.0f, 0.0f});
    EXPECT_TRUE(advanceDrop(d, 1.0f));
    EXPECT_EQ(d.pos.z, 0.0f);
    EXPECT_EQ(d.pos.x, 0.5f);   // the arc's own horizontal position, not the crossing
    EXPECT_EQ(d.launchTime, 1.0f);
    EXPECT_GT(d.launchVel.z, 0.0f);
    EXPECT_GT(d.launchVel.x, 0.0f);
    EXPECT_EQ(d.launchPos.x, 0.5f);   // the arc restarts at the contact
    EXPECT_EQ(d.launchPos.z, 0.0f);
    EXPECT_EQ(d.prevPos.z, 0.0f);
}

// Wall contacts with bounce 1: mirrored, restarted radius/50 inside the circle.
TEST(Vessel, WallHoldsADropThatWasInside) {
    struct Case {
        const char* name;
        Vec3f from, velocity;
        float t;
    };
    // In the "along x" case the arc ends at x = 10. After the contact the drop sits at 5 · 49/50 =
    // 4.9 with an inward launch velocity.
    const Case cases[] = {
        {"along x", {0.0f, 0.0f, 2.0f}, {20.0f, 0.0f, 0.0f}, 0.5f},
        {"diagonal", {1.0f, -1.0f, 2.0f}, {-9.0f, 13.0f, 3.0f}, 0.5f},
        {"ends exactly on the circle along x", {4.0f, 0.0f, 2.0f}, {10.0f, 0.0f, 0.0f}, 0.1f},
        {"ends exactly on the circle at (3, 4)", {0.0f, 0.0f, 2.0f}, {30.0f, 40.0f, 0.0f}, 0.1f},
        {"crosses below the floor", {0.0f, 0.0f, 0.2f}, {30.0f, 0.0f, 0.0f}, 0.5f},
    };
    for (const Case& c : cases) {
        useUnitEmitter(1.0f);
        Drop d = launchedDrop(c.from, c.velocity);
        Vec3f out = ballisticPosition(c.from, c.velocity, c.t);
        // ASSERT checks the premise of the case: if the arc stayed inside, the wall expectations
        // below would be meaningless.
        ASSERT_GE(axisDistanceSq(out.x, out.y), 25.0f) << c.name << ": the arc ends on or beyond the wall";
        EXPECT_TRUE(advanceDrop(d, c.t)) << c.name;
        EXPECT_EQ(d.launchTime, c.t) << c.name;
        EXPECT_TRUE(std::isfinite(d.pos.x) && std::isfinite(d.pos.y) && std::isfinite(d.pos.z)) << c.name;
        EXPECT_LT(d.axisDistSq, 25.0f) << c.name;
        EXPECT_NEAR(horizontalRadius(d.pos), 5.0f * 49.0f / 50.0f, 1e-5f) << c.name;
        // The launch velocity points back inwards.
        EXPECT_LT(d.launchVel.x * d.pos.x + d.launchVel.y * d.pos.y, 0.0f) << c.name;
        EXPECT_GE(d.pos.z, 0.0f) << c.name;
    }
}

TEST(Vessel, ExactlyOnTheCircleAlongXIsMirrored) {
    useUnitEmitter(1.0f);
    // The arc ends at x = 4 + 10 · 0.1 = 5, exactly on the circle. This is treated as a contact,
    // which moves the drop 5/50 inwards and reverses vx.
    Drop d = launchedDrop({4.0f, 0.0f, 2.0f}, {10.0f, 0.0f, 0.0f});
    advanceDrop(d, 0.1f);
    EXPECT_EQ(d.pos.x, 5.0f - 5.0f / 50.0f);
    EXPECT_EQ(d.pos.y, 0.0f);
    // z is the arc's value at t = 0.1, namely 2 - 0.049, because the floor is not touched in this
    // move.
    EXPECT_EQ(d.pos.z, 2.0f - 4.9f * 0.1f * 0.1f);   // contact at the end of the move
    EXPECT_LT(d.launchVel.x, 0.0f);
}

// Outside the circle there is no wall and no floor, until the arc enters.
TEST(Vessel, OutsideFallsFreelyUntilItEnters) {
    useUnitEmitter(1.0f);
    // x = 8 is outside radius 5, so the drop falls below floor 0 without a contact. launchTime
    // stays 0 and z follows the arc.
    Drop falling = launchedDrop({8.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f});
    for (float t : {1.0f, 10.0f, 1000.0f}) {
        advanceDrop(falling, t);
        EXPECT_EQ(falling.pos.z, 1.0f - 4.9f * t * t) << "t " << t;
        EXPECT_EQ(falling.launchTime, 0.0f);
    }

    // Moving at vx = -10 from x = 8, the arc crosses radius 5 at t = 0.3. From then on the drop
    // must stay within the circle.
    Drop entering = launchedDrop({8.0f, 0.0f, 3.0f}, {-10.0f, 0.0f, 0.0f});
    const float times[] = {0.5f, 1.0f, 1.5f, 2.0f, 2.5f};
    for (float t : times) {
        advanceDrop(entering, t);
        EXPECT_LT(horizontalRadius(entering.pos), 5.0f) << "t " << t << ": held once inside";
    }
    EXPECT_GT(entering.launchTime, 0.0f) << "met the wall";
}

TEST(Vessel, BounceZeroSlides) {
    struct Case {
        const char* name;
        Vec3f velocity;
        Vec3f direction;   // of the launch velocity after the contact, sum of |components| 1
    };
    const Case cases[] = {
        {"sideways", {1.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}},
        {"diagonal", {-2.0f, 2.0f, 0.5f}, {-0.5f, 0.5f, 0.0f}},
        {"straight down", {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        useUnitEmitter(1.0f);
        // Bounce 0 with slide 1 removes the vertical part of the launch velocity. The expected
        // horizontal direction is the incoming one, scaled so that |x| + |y| is 1, so (-2, 2)
        // becomes (-0.5, 0.5).
        dropSettings.bounce = 0.0f;
        dropSettings.slide = 1.0f;
        Drop d = launchedDrop({0.0f, 0.0f, 1.0f}, c.velocity);
        advanceDrop(d, 1.0f);
        EXPECT_EQ(d.pos.z, 0.0f) << c.name;
        float speed = std::fabs(d.launchVel.x) + std::fabs(d.launchVel.y) + std::fabs(d.launchVel.z);
        EXPECT_EQ(d.launchVel.z, 0.0f) << c.name;
        if (c.direction.x == 0.0f && c.direction.y == 0.0f) {
            EXPECT_EQ(speed, 0.0f) << c.name;
            // Stopped: later steps keep it on the floor where it is.
            Drop before = d;
            // A stopped drop has zero launch velocity. Advancing it to a later time must leave it
            // where it stopped, on the floor.
            advanceDrop(d, 2.0f);
            EXPECT_EQ(d.pos.x, before.pos.x) << c.name;
            EXPECT_EQ(d.pos.y, before.pos.y) << c.name;
            EXPECT_EQ(d.pos.z, 0.0f) << c.name;
        } else {
            EXPECT_FLOAT_EQ(d.launchVel.x / speed, c.direction.x) << c.name;
            EXPECT_FLOAT_EQ(d.launchVel.y / speed, c.direction.y) << c.name;
        }
    }
}

// An axis off the origin (the wall circle stays about the origin) can chain
// many wall contacts in one move; the pass bound stops the drop at its last
// contact instead of looping on.
TEST(Vessel, ContactPassesAreBounded) {
    useUnitEmitter(1.0f);
    volumeCylinder.centerX = 3.92063308f;
    volumeCylinder.centerY = 8.66205502f;
    // The launch velocity is zero and t equals the default launchTime of 0, so the arc's position
    // is launchPos itself, with z = -1 below the floor. The test only requires that the drop ends
    // there with finite coordinates and that advanceDrop returns false.
    Drop d{};
    d.prevPos = d.pos = {2.1625936f, 3.99258614f, 0.5f};
    d.axisDistSq = axisDistanceSq(d.pos.x, d.pos.y);
    d.launchPos = {-10.8374157f, 4.0507493f, -1.0f};
    d.launchVel = {0.0f, 0.0f, 0.0f};
    EXPECT_FALSE(advanceDrop(d, 0.0f));
    EXPECT_TRUE(std::isfinite(d.pos.x) && std::isfinite(d.pos.y) && std::isfinite(d.pos.z));
    EXPECT_EQ(d.pos.x, d.launchPos.x);
    EXPECT_EQ(d.pos.y, d.launchPos.y);
    EXPECT_EQ(d.pos.z, d.launchPos.z);
}

TEST(Geometry, CrossCircleAndPlane) {
    struct CircleCase {
        float x1, y1, x2, y2;
        bool found;
        float cx, cy;
    };
    // Each case gives a segment start, an end and the crossing expected on the circle of squared
    // radius 25. An end inside the circle, a line that misses the circle, or a NaN coordinate
    // gives false. An end exactly on the circle, as with (3, 4), counts as a crossing.
    const CircleCase circles[] = {
        {0.0f, 0.0f, 10.0f, 0.0f, true, 5.0f, 0.0f},
        {0.0f, 0.0f, -10.0f, 0.005f, true, -5.0f, 0.0f},    // almost parallel to x: y taken from the start
        {0.0f, 0.0f, 3.0f, 4.0f, true, 3.0f, 4.0f},
        {0.0f, 0.0f, 0.0f, -7.0f, true, 0.0f, -5.0f},
        {0.0f, 0.0f, 1.0f, 1.0f, false, 0.0f, 0.0f},        // ends inside
        {0.0f, 6.0f, 10.0f, 6.0f, false, 0.0f, 0.0f},       // passes above
        {NAN, 0.0f, 10.0f, 3.0f, false, 0.0f, 0.0f},
    };
    for (const CircleCase& c : circles) {
        float cx = 0.0f, cy = 0.0f;
        EXPECT_EQ(crossCircle(c.x1, c.y1, c.x2, c.y2, 25.0f, cx, cy), c.found) << c.x2 << ", " << c.y2;
        if (c.found) {
            EXPECT_FLOAT_EQ(cx, c.cx) << c.x2 << ", " << c.y2;
            EXPECT_FLOAT_EQ(cy, c.cy) << c.x2 << ", " << c.y2;
        }
    }

    Vec3f foot{};
    // The coefficients give 2z - 4 = 0. A zero normal in the next call has no plane, so that call
    // returns false.
    EXPECT_TRUE(projectOntoPlane(0.0f, 0.0f, 2.0f, -4.0f, {1.0f, 2.0f, 7.0f}, foot));   // plane z = 2
    EXPECT_EQ(foot.x, 1.0f);
    EXPECT_EQ(foot.y, 2.0f);
    EXPECT_EQ(foot.z, 2.0f);
    EXPECT_FALSE(projectOntoPlane(0.0f, 0.0f, 0.0f, 1.0f, {1.0f, 2.0f, 3.0f}, foot));

    // From z = 1 to z = -3, the floor at -1 lies halfway, hence (2, 1). For the level move below,
    // the result is the move's end with z set to the floor.
    volumeCylinder.floorZ = -1.0f;
    Vec3f h = crossFloor({0.0f, 0.0f, 1.0f}, {4.0f, 2.0f, -3.0f});
    EXPECT_EQ(h.x, 2.0f);
    EXPECT_EQ(h.y, 1.0f);
    EXPECT_EQ(h.z, -1.0f);
    h = crossFloor({0.0f, 0.0f, -2.0f}, {4.0f, 2.0f, -2.0f});   // level move: its end
    EXPECT_EQ(h.x, 4.0f);
    EXPECT_EQ(h.z, -1.0f);
}

// Resizing and resetting a DropSystem; the generator is seeded with 0 either way.
TEST(Lifecycle, ResizeKeepsDropsOrEverything) {
    // resized covers both the return value and a replaced buffer. seeded says whether the
    // generator was restarted at 0. The only case without a reseed is the same size, which returns
    // early.
    struct Case {
        const char* name;
        int32_t maxDrops;
        bool failAllocation;
        bool resized;
        int32_t capacity, count;
        bool seeded;
    };
    const Case cases[] = {
        {"lower below count", 5, false, true, 5, 5, true},
        {"raise", 20, false, true, 20, 8, true},
        {"same size", 10, false, false, 10, 8, false},
        {"zero", 0, false, false, 10, 8, true},
        {"negative", -3, false, false, 10, 8, true},
        {"no memory", 20, true, false, 10, 8, true},
    };
    // The baseline is read before any case. Each OwnedDrops is destroyed at its closing brace,
    // before the memory check, so every case must release all it allocated.
    const std::size_t baseline = tessaly::os::liveMemoryBytes();
    for (const Case& c : cases) {
        {
            OwnedDrops owned(10);
            DropSystem& sys = owned.system;
            sys.count = 8;
            for (int32_t i = 0; i < 8; ++i) sys.drops[i].radius = static_cast<float>(i + 1);
            Drop* old = sys.drops;
            seedRandom(99);
            // The failure hook is armed only around the resize call, so the fixture's own
            // allocations are not affected.
            if (c.failAllocation) tessaly::os::failAllocationAfter(1);
            EXPECT_EQ(resizeDrops(sys, c.maxDrops), c.resized) << c.name;
            tessaly::os::failAllocationAfter(0);
            EXPECT_EQ(sys.capacity, c.capacity) << c.name;
            EXPECT_EQ(sys.count, c.count) << c.name;
            EXPECT_EQ(sys.drops != old, c.resized) << c.name;
            // The kept drops must keep radii 1..count in order. Slots between count and capacity
            // must read zero, including those of a lowered count.
            for (int32_t i = 0; i < sys.count; ++i) EXPECT_EQ(sys.drops[i].radius, static_cast<float>(i + 1)) << c.name;
            for (int32_t i = sys.count; i < sys.capacity; ++i) EXPECT_EQ(sys.drops[i].radius, 0.0f) << c.name;
            ReferenceLcg fromZero{0}, from99{99};
            EXPECT_EQ(nextRandom(), c.seeded ? fromZero.next() : from99.next()) << c.name;
        }
        EXPECT_EQ(tessaly::os::liveMemoryBytes(), baseline) << c.name << ": buffers released";
    }
}

// A reset clears the counters and restarts the generator at 0. The buffer and the capacity must
// survive.
TEST(Lifecycle, ResetKeepsTheBuffer) {
    OwnedDrops owned(10);
    DropSystem& sys = owned.system;
    sys.count = 7;
    sys.stepIndex = 12;
    sys.emitAccumulator = 0.75f;
    Drop* buffer = sys.drops;
    seedRandom(5);
    resetDrops(sys);
    EXPECT_EQ(sys.count, 0);
    EXPECT_EQ(sys.stepIndex, 0);
    EXPECT_EQ(sys.emitAccumulator, 0.0f);
    EXPECT_EQ(sys.drops, buffer);
    EXPECT_EQ(sys.capacity, 10);
    EXPECT_EQ(nextRandom(), ReferenceLcg{0}.next());
}

// A system whose count does not fit its buffer is never read beyond it.
TEST(Lifecycle, StepStaysInsideTheBuffer) {
    // stepDrops is called directly here, so simTime keeps whatever value it already has. A count
    // of 9 in a buffer of 4 is clamped to 4, and no birth fits even at rate 3.
    useUnitEmitter(3.0f);
    OwnedDrops owned(4);
    owned.system.count = 9;
    stepDrops(owned.system);
    EXPECT_EQ(owned.system.count, 4);

    // With no buffer at all, the step must end with count 0 whatever the other fields say.
    DropSystem empty{nullptr, 16, 3, 0, 0.0f};
    stepDrops(empty);
    EXPECT_EQ(empty.count, 0);
}
