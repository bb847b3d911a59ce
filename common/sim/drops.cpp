#include "common/sim/drops.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/os.h"

DropSettings dropSettings = {
    {0.0f, 0.0f, 0.0f}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, {0.0f, 0.0f, 0.0f},
    0.0f, 0, 0.0f, 0.0f,
    0.75f,    // bounce
    0.25f,    // slide
    0.95f,    // keepSpeed
    0.001f,   // fillSpeed
};

VolumeCylinder volumeCylinder = {5.0f, 25.0f, 3.0f, 0.0f, 0.0f, 0.0f};

namespace {

uint32_t randomState = 1;

// Emission variate: one of -1.000, -0.999, ..., 0.999 (never +1).
float nextVariate() { return static_cast<float>(nextRandom() % 2000) / 1000.0f - 1.0f; }

float length(Vec3f v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }
float dot(Vec3f a, Vec3f b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Mirror of the unit direction dir at a surface with unit normal n.
Vec3f mirror(Vec3f dir, Vec3f n) {
    float k = 2.0f * dot(n, dir);
    return {dir.x - k * n.x, dir.y - k * n.y, dir.z - k * n.z};
}

// Launch velocity after a contact: bounce parts mirrored, slide parts along the surface.
Vec3f reboundVelocity(Vec3f mirrored, Vec3f sliding, float speed) {
    const DropSettings& s = dropSettings;
    return {(s.bounce * mirrored.x + s.slide * sliding.x) * speed,
            (s.bounce * mirrored.y + s.slide * sliding.y) * speed,
            (s.bounce * mirrored.z + s.slide * sliding.z) * speed};
}

bool within(float v, float a, float b) { return std::min(a, b) <= v && v <= std::max(a, b); }

}  // namespace

// --- Life cycle -------------------------------------------------------------

void resetDrops(DropSystem& system) {
    system.count = 0;
    system.stepIndex = 0;
    system.emitAccumulator = 0.0f;
    seedRandom(0);
}

bool resizeDrops(DropSystem& system, int32_t maxDrops) {
    if (maxDrops == system.capacity) return false;
    seedRandom(0);
    if (maxDrops <= 0 || static_cast<std::size_t>(maxDrops) > SIZE_MAX / sizeof(Drop)) return false;
    auto* fresh = static_cast<Drop*>(tessaly::os::allocateMemory(static_cast<std::size_t>(maxDrops) * sizeof(Drop)));
    if (fresh == nullptr) return false;
    int32_t kept = std::clamp(system.count, 0, maxDrops);
    if (system.drops != nullptr) kept = std::min(kept, system.capacity);
    else kept = 0;
    if (kept > 0) std::memcpy(fresh, system.drops, static_cast<std::size_t>(kept) * sizeof(Drop));
    tessaly::os::releaseMemory(system.drops);
    system.drops = fresh;
    system.capacity = maxDrops;
    system.count = kept;
    return true;
}

void releaseDrops(DropSystem& system) {
    tessaly::os::releaseMemory(system.drops);
    system.drops = nullptr;
    system.capacity = 0;
    system.count = 0;
}

// --- Random generator ---------------------------------------------------------

int32_t nextRandom() {
    randomState = randomState * 214013u + 2531011u;   // mod 2^32 by unsigned wrap-around
    return static_cast<int32_t>((randomState >> 16) & 0x7FFFu);
}

void seedRandom(uint32_t seed) { randomState = seed; }

// --- Emission and revival -----------------------------------------------------

float axisDistanceSq(float x, float y) {
    float dx = x - volumeCylinder.centerX;
    float dy = y - volumeCylinder.centerY;
    return dx * dx + dy * dy;
}

void emitDrop(Drop& d, float t) {
    const DropSettings& s = dropSettings;
    // One variate drives x and the speed; the third drives z, the direction
    // offset and the radius.
    float u1 = nextVariate();
    float speed = (s.speedSpread * u1 + 1.0f) * s.baseSpeed;
    float x = s.emitterSpread * u1 + s.emitterCenter.x;
    float u2 = nextVariate();
    float y = s.emitterSpread * u2 + s.emitterCenter.y;
    float u3 = nextVariate();
    float z = s.emitterSpread * u3 + s.emitterCenter.z;
    Vec3f dir = {s.velocityChaos * u3 + s.direction.x, s.velocityChaos * u3 + s.direction.y,
                 s.velocityChaos * u3 + s.direction.z};
    d.launchTime = t;
    d.birthTime = t;
    d.radius = (s.radiusSpread * u3 + 1.0f) * s.baseRadius;
    d.launchPos = d.pos = d.prevPos = {x, y, z};
    d.launchVel = {speed * dir.x, speed * dir.y, speed * dir.z};
    d.axisDistSq = axisDistanceSq(x, y);
}

void reviveDrop(Drop& d) {
    // The test is on y, a horizontal axis: a drop that only falls is never revived.
    if (!(d.pos.y < -10.0f)) return;
    const DropSettings& s = dropSettings;
    float t = s.simTime;
    if (s.emissionRate > 1.0f)
        t = s.simTime + (s.timeScale * 0.1f) * (static_cast<float>(nextRandom() % 1000) / 1100.0f);
    emitDrop(d, t);
}

// --- Geometry -------------------------------------------------------------------

bool crossCircle(float x1, float y1, float x2, float y2, float rSq, float& cx, float& cy) {
    if (std::fabs(y1 - y2) <= 0.01f) {
        // Almost parallel to the x axis: take the circle's point at height y1.
        cy = y1;
        if (rSq - y1 * y1 < 0.0f) return false;
        cx = std::sqrt(rSq - y1 * y1);
        if (within(cx, x1, x2)) return true;
        cx = -cx;
        return within(cx, x1, x2);
    }
    // The line x = m*y + c.
    float m = (x2 - x1) / (y2 - y1);
    float c = x1 - y1 * m;
    float a = m * m + 1.0f;
    float b = 2.0f * m * c;
    float disc = b * b - 4.0f * a * (c * c - rSq);
    if (disc < 0.0f) return false;
    cy = (-b + std::sqrt(disc)) / (2.0f * a);
    if (!within(cy, y1, y2)) {
        cy = (-b - std::sqrt(disc)) / (2.0f * a);
        if (!within(cy, y1, y2)) return false;
    }
    cx = (cy - y1) * m + x1;
    return true;
}

bool projectOntoPlane(float a, float b, float c, float d, Vec3f p, Vec3f& foot) {
    if (a == 0.0f && b == 0.0f && c == 0.0f) return false;
    float k = (a * p.x + b * p.y + c * p.z + d) / (a * a + b * b + c * c);
    foot = {p.x - k * a, p.y - k * b, p.z - k * c};
    return true;
}

Vec3f crossFloor(Vec3f q, Vec3f p) {
    float floorZ = volumeCylinder.floorZ;
    if (p.z == q.z) return {p.x, p.y, floorZ};
    float s = (floorZ - q.z) / (p.z - q.z);
    return {q.x + (p.x - q.x) * s, q.y + (p.y - q.y) * s, floorZ};
}

FlightContact flightToHeight(float z0, float vz, float h, float vx, float vy, float& tau) {
    float disc = vz * vz - (h - z0) * 19.6f;
    if (disc >= 0.0f) {
        tau = (vz - std::sqrt(disc)) / 9.8f;
        if (tau < 0.0f) tau = (vz + std::sqrt(disc)) / 9.8f;
    }
    float vh = vz - tau * 9.8f;
    return {vh, std::sqrt(vh * vh + vy * vy + vx * vx) * dropSettings.keepSpeed};
}

// --- Motion -------------------------------------------------------------------

bool advanceDrop(Drop& d, float t) {
    const VolumeCylinder& v = volumeCylinder;
    float tau = t - d.launchTime;
    float x = d.launchPos.x + d.launchVel.x * tau;
    float y = d.launchPos.y + d.launchVel.y * tau;
    float z = d.launchVel.z * tau + d.launchPos.z - 4.9f * tau * tau;
    const float x0 = x, y0 = y;
    Vec3f q = d.prevPos;
    const float vx = d.launchVel.x, vy = d.launchVel.y;

    for (int pass = 0; pass < kMaxContactPasses; ++pass) {
        float d2 = axisDistanceSq(x, y);

        if (z < v.floorZ && d.axisDistSq <= v.radiusSq) {
            // Floor contact. Both directions are scaled by the sum of their
            // absolute components, not by their length.
            Vec3f h = crossFloor(q, {x, y, z});
            float speed = flightToHeight(d.launchPos.z, d.launchVel.z, h.z, vx, vy, tau).contactSpeed;
            Vec3f sliding = {x - h.x, y - h.y, 0.0f};
            float sum = std::fabs(sliding.x) + std::fabs(sliding.y);
            if (sum != 0.0f) sliding = {sliding.x / sum, sliding.y / sum, sliding.z / sum};
            d.launchTime = t;
            Vec3f in = {x - q.x, y - q.y, z - q.z};
            sum = std::fabs(in.x) + std::fabs(in.y) + std::fabs(in.z);
            if (sum != 0.0f) in = {in.x / sum, in.y / sum, in.z / sum};
            Vec3f mirrored = {in.x, in.y, -in.z};   // mirror at the normal (0, 0, -1)
            d.launchVel = reboundVelocity(mirrored, sliding, speed);
            d.launchPos = d.pos = {x0, y0, h.z};
            x = x0, y = y0, z = h.z;
            d2 = axisDistanceSq(x0, y0);
            if (d2 < v.radiusSq) {
                d.prevPos.x = q.x = x0;
                d.prevPos.y = q.y = y0;
            }
            d.prevPos.z = q.z = h.z;
        }

        // Outside at the last step (moves freely) or inside now: done.
        if (d.axisDistSq >= v.radiusSq || d2 < v.radiusSq) {
            d.prevPos = d.pos;
            d.axisDistSq = d2;
            d.pos = {x, y, z};
            return true;
        }

        // Wall contact: the drop was inside and is now on or outside the circle.
        float wx, wy;
        if (!crossCircle(q.x, q.y, x, y, v.radiusSq, wx, wy)) return true;
        // Share of the move beyond the wall. A move that ends exactly on the
        // wall along a line of constant y has 0/0 here; its share is 0.
        float num = wx == x ? y - wy : x - wx;
        float den = wx == x ? y - q.y : x - q.x;
        float s = den == 0.0f && num == 0.0f ? 0.0f : num / den;
        float wz = z - (z - q.z) * s;
        float speed = flightToHeight(d.launchPos.z, d.launchVel.z, wz, vx, vy, tau).contactSpeed;
        speed = speed * dropSettings.keepSpeed;   // a wall keeps keepSpeed^2
        Vec3f n = {(wx - v.centerX) / v.radius, (wy - v.centerY) / v.radius, 0.0f};   // outward
        Vec3f w = {wx, wy, wz};
        Vec3f f;
        if (!projectOntoPlane(n.x, n.y, n.z, -dot(n, w), q, f)) return true;
        Vec3f sliding = {w.x - f.x, w.y - f.y, w.z - f.z};
        float len = length(sliding);
        if (len != 0.0f) sliding = {sliding.x / len, sliding.y / len, sliding.z / len};
        d.launchTime = t;
        Vec3f in = {w.x - q.x, w.y - q.y, w.z - q.z};
        len = length(in);
        if (len != 0.0f) in = {in.x / len, in.y / len, in.z / len};
        d.launchVel = reboundVelocity(mirror(in, n), sliding, speed);
        // Restart a fiftieth of the radius inside the wall.
        wx = wx - n.x * v.radius / 50.0f;
        wy = wy - n.y * v.radius / 50.0f;
        d.launchPos = d.pos = {wx, wy, wz};
        x = wx, y = wy, z = wz;
        if (wz > v.floorZ) d.prevPos = q = {wx, wy, wz};
    }
    // Still in contact after the last pass: the drop stays where its last
    // contact put it (pos and launch are already there).
    return false;
}

// --- Drop-to-drop contacts ----------------------------------------------------

bool dropsOverlap(Vec3f a, Vec3f b, float ra, float rb, Vec3f& m, Vec3f& n) {
    Vec3f delta = {b.x - a.x, b.y - a.y, b.z - a.z};
    float s = ra + rb;
    // Written as "not within" so that NaN positions or radii never overlap.
    if (!(std::fabs(delta.x) <= s && std::fabs(delta.y) <= s && std::fabs(delta.z) <= s)) return false;
    float l = length(delta);
    if (!(l != 0.0f && l <= s)) return false;
    Vec3f u = {delta.x / s, delta.y / s, delta.z / s};
    float lu = length(u);
    u = {u.x / lu, u.y / lu, u.z / lu};
    // An infinite or enormous radius leaves no usable normal.
    if (!(std::isfinite(u.x) && std::isfinite(u.y) && std::isfinite(u.z))) return false;
    n = u;
    m = {(a.x + b.x) / 2.0f, (a.y + b.y) / 2.0f, (a.z + b.z) / 2.0f};
    return true;
}

void deflectDrop(Drop& d, Vec3f q, Vec3f m, Vec3f n, int32_t count) {
    const VolumeCylinder& v = volumeCylinder;
    // Only drops in the band up to rimHeight above the floor press on each other.
    if (q.z > v.floorZ + v.rimHeight) return;
    Vec3f dir = {m.x - q.x, m.y - q.y, m.z - q.z};
    float len = length(dir);
    if (len > 0.0f) dir = {dir.x / len, dir.y / len, dir.z / len};
    Vec3f r = mirror(dir, n);
    Vec3f vel = d.launchVel;
    if (std::fabs(vel.x) < 5.0f) vel.x = vel.x - 2.0f * r.x;
    if (std::fabs(vel.y) < 5.0f) vel.y = vel.y - 2.0f * r.y;
    if (std::fabs(vel.z) < 5.0f && r.z >= 0.0f) {
        float drops = static_cast<float>(count);
        vel.z = vel.z - 2.0f * r.z * (1.0f + 0.001f * drops);
        // The lift that makes the level rise as the vessel fills; largest near the floor.
        d.launchPos.z = d.launchPos.z +
                        (drops * dropSettings.fillSpeed + 0.02f) * (1.0f / ((d.launchPos.z - v.floorZ) * 100.0f + 1.0f));
    }
    d.launchVel = vel;
}

void interactDrop(Drop* drops, int32_t count, int32_t i, float /*t*/) {
    const Vec3f a = drops[i].pos, aPrev = drops[i].prevPos;
    const float ra = drops[i].radius;
    for (int32_t j = 0; j < count; ++j) {
        if (j == i) continue;
        Vec3f m, n;
        if (!dropsOverlap(a, drops[j].pos, ra, drops[j].radius, m, n)) continue;
        deflectDrop(drops[i], aPrev, m, {-n.x, -n.y, -n.z}, count);
        deflectDrop(drops[j], drops[j].prevPos, m, n, count);
    }
}

// --- Shared motion helper -----------------------------------------------------

Vec3f ballisticPosition(Vec3f p0, Vec3f v, float tau) {
    float g = tau * tau * 9.8f / 2.0f;
    return {v.x * tau + p0.x, v.y * tau + p0.y, v.z * tau + p0.z - g};
}
