// Drops and their simulation: records, the random generator, emission and
// revival, motion in the vessel and drop-to-drop contacts.
//
// World frame: x and y horizontal, z up; world units; simulated seconds;
// gravity 9.8 units/s^2 along -z. All arithmetic is single precision with the
// constants exactly as written: the same settings and the same sequence of
// steps give bit-identical drops.
//
// A drop carries no integrated position: it carries a launch point, velocity
// and time, and sits on the ballistic arc from that launch. Contacts restart
// the arc or change its velocity.
#pragma once

#include <cstdint>

struct Vec3f {
    float x, y, z;
};

// One drop, sixteen floats in this order (the record is shared by every effect).
struct Drop {
    Vec3f launchPos;    // position at launchTime
    Vec3f pos;          // current position, written by every step
    Vec3f prevPos;      // start of the last move, or the last contact point
    float radius;       // world units
    float launchTime;   // simulated s at which launchPos and launchVel hold
    float birthTime;    // simulated s of emission; contacts leave it alone
    Vec3f launchVel;    // world units / s at launchTime
    float axisDistSq;   // squared horizontal distance of pos from the vessel axis, as of the last step
};
static_assert(sizeof(Drop) == 64);

// The drops of one effect instance (kept inside its SequenceState).
struct DropSystem {
    Drop* drops;             // capacity records, zero-filled when obtained
    int32_t capacity;
    int32_t count;           // live drops: 0 .. count-1; 0 <= count <= capacity
    int32_t stepIndex;       // steps since the last reset
    float emitAccumulator;   // fractional emission carried to the next step
};
