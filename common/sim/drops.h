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
//
// The settings records and the generator exist once per module and are
// overwritten by the render driver before every step; nothing here is
// thread-safe, one step runs at a time.
#pragma once

#include <cstddef>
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
static_assert(offsetof(Drop, launchPos) == 0 && offsetof(Drop, pos) == 12 && offsetof(Drop, prevPos) == 24);
static_assert(offsetof(Drop, radius) == 36 && offsetof(Drop, launchTime) == 40 && offsetof(Drop, birthTime) == 44);
static_assert(offsetof(Drop, launchVel) == 48 && offsetof(Drop, axisDistSq) == 60);

// The drops of one effect instance (kept inside its SequenceState).
struct DropSystem {
    Drop* drops;             // capacity records, zero-filled when obtained
    int32_t capacity;
    int32_t count;           // live drops: 0 .. count-1; 0 <= count <= capacity
    int32_t stepIndex;       // steps since the last reset
    float emitAccumulator;   // fractional emission carried to the next step
};

// What the render driver sets before every step (world units, simulated s).
struct DropSettings {
    Vec3f emitterCenter;   // centre of the emitter box
    float emitterSpread;   // half-size of the emitter box on every axis
    float baseRadius;      // mean drop radius
    float radiusSpread;    // relative radius dispersion
    float baseSpeed;       // mean launch speed, units/s
    float speedSpread;     // relative speed dispersion
    float velocityChaos;   // random offset added to every direction component
    Vec3f direction;       // launch direction, used as given (not normalised)
    float emissionRate;    // drops per step, fractional
    int32_t maxDrops;      // requested buffer size
    float timeScale;       // a step lasts 0.1 * timeScale simulated s
    float simTime;         // simulated s of the current step
    float bounce;          // 0..1, share of the mirrored direction after a contact
    float slide;           // 1 - bounce, share of the sliding direction
    float keepSpeed;       // share of the speed kept at a floor or wall contact
    float fillSpeed;       // lift given to drops stacked on others
};

// The invisible vessel: an endless cylinder about the z axis with a floor.
// Effects that extend it keep these six floats first, in this order.
struct VolumeCylinder {
    float radius;      // R
    float radiusSq;    // R*R, kept in step with radius by whoever fills it
    float rimHeight;   // band above the floor in which drops press on each other
    float centerX;     // axis; stays 0 (the wall is the circle about the origin)
    float centerY;
    float floorZ;      // height of the floor
};
static_assert(sizeof(VolumeCylinder) == 24);

extern DropSettings dropSettings;       // at load: bounce 0.75, slide 0.25, keepSpeed 0.95, fillSpeed 0.001, rest 0
extern VolumeCylinder volumeCylinder;   // at load: radius 5, radiusSq 25, rimHeight 3, the rest 0

// --- Life cycle of a DropSystem (the render driver's order) ---------------

// count, stepIndex, emitAccumulator <- 0 and seedRandom(0); the buffer stays.
void resetDrops(DropSystem& system);
// When maxDrops differs from capacity: obtain a zero-filled buffer of maxDrops
// drops and seedRandom(0) whether or not it was obtained. Obtained: keep the
// first min(count, maxDrops) drops, release the old buffer. Not obtained (0 or
// negative maxDrops, or no memory): everything stays. Returns true if resized.
bool resizeDrops(DropSystem& system, int32_t maxDrops);
// Releases the buffer; drops, capacity and count become empty.
void releaseDrops(DropSystem& system);

// --- Random generator (process-wide, state 1 at load) ---------------------

int32_t nextRandom();            // advances the state, returns 0..32767
void seedRandom(uint32_t seed);  // state <- seed

// --- Emission and revival (read dropSettings and volumeCylinder) ----------

float axisDistanceSq(float x, float y);   // squared horizontal distance from the vessel axis
void emitDrop(Drop& d, float t);           // new drop born at simulated t; three draws
void reviveDrop(Drop& d);                  // re-emits a drop with pos.y < -10; 1 + 3 draws when emissionRate > 1

// --- Motion and contacts --------------------------------------------------

// Crossing of the segment (x1,y1)->(x2,y2) with the circle of squared radius
// rSq about the origin; false when there is none.
bool crossCircle(float x1, float y1, float x2, float y2, float rSq, float& cx, float& cy);
// Foot of the perpendicular from p onto the plane a*x + b*y + c*z + d = 0;
// false when (a, b, c) is zero.
bool projectOntoPlane(float a, float b, float c, float d, Vec3f p, Vec3f& foot);
// Where the segment q->p meets the floor plane z = floorZ.
Vec3f crossFloor(Vec3f q, Vec3f p);

struct FlightContact {
    float verticalSpeed;   // vz - 9.8 tau at the height
    float contactSpeed;    // speed there times keepSpeed
};
// Time after launch (tau, in/out: kept when the arc never reaches h) at which
// an arc from height z0 with vertical speed vz is at height h.
FlightContact flightToHeight(float z0, float vz, float h, float vx, float vy, float& tau);

// Bound on the floor/wall passes of one advanceDrop. With the axis at the
// origin a move needs at most three; an off-centre axis can take a score.
inline constexpr int kMaxContactPasses = 16;
// Moves the drop along its arc to simulated time t, resolving floor and wall
// contacts. Returns false when the pass bound stopped it: it then stays at
// its last contact point, its arc restarting there.
bool advanceDrop(Drop& d, float t);

// Do spheres (a, ra) and (b, rb) overlap? m: midpoint, n: unit normal from a
// towards b. Coincident centres, non-finite input and pairs whose normal
// cannot be formed (an infinite radius) never overlap.
bool dropsOverlap(Vec3f a, Vec3f b, float ra, float rb, Vec3f& m, Vec3f& n);
// Turns the launch velocity of a drop pressing on another at m (q: its
// previous position, n: unit normal away from the other drop); count = live
// drops, which sets the lift.
void deflectDrop(Drop& d, Vec3f q, Vec3f m, Vec3f n, int32_t count);
// Contacts of drops[i] with every other live drop, in index order. t unused.
void interactDrop(Drop* drops, int32_t count, int32_t i, float t);

// One step at dropSettings.simTime: revival, emission, then for every live
// drop in index order its contacts and its motion. The caller sets simTime and
// advances stepIndex. The contact candidates come from a spatial grid; the
// result is bit-identical to meeting every other drop in index order.
struct ContactGrid;   // scratch of the contact pass, see contact_grid.h
void stepDrops(DropSystem& system);                      // uses a module-level grid
void stepDrops(DropSystem& system, ContactGrid& grid);   // uses the caller's grid

// --- Shared motion helper -------------------------------------------------

// Point on the arc launched from p0 with velocity v, tau s after the launch.
Vec3f ballisticPosition(Vec3f p0, Vec3f v, float tau);
