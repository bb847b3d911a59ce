/*
 * Turns a polygonise triangle list into flat vertex and face arrays and edits those arrays in
 * place by turning and scaling them. Positions are snapped onto the vessel's floor and wall, and
 * the vessel's outline is drawn into a four-byte-per-pixel frame. trianglesToMesh and
 * drawVolumeOutline both read the shared unitScale, so changing it changes both the mesh and the
 * outline.
 */
#include "common/surface/mesh_arrays.h"

#include <cmath>
#include <cstddef>

#include "platform/os.h"

// Per-axis factors that trianglesToMesh applies to positions and drawVolumeOutline applies to
// projected points.
UnitScale unitScale = {1.0f, 1.0f, 1.0f};

namespace {

// trunc(v) as a pixel index; values beyond any frame (or NaN) become -1,
// which every bounds check rejects. Clamping first keeps the conversion defined.
int32_t pixelIndex(float v) {
    // The negated comparisons also reject NaN, so the cast only ever sees values in (-1, 2^30).
    if (!(v > -1.0f) || !(v < 1073741824.0f)) return -1;
    return static_cast<int32_t>(v);
}

}  // namespace

// s is the squared distance from the z axis. The floor step changes only z, so s stays valid for
// the wall step. A point below the floor gets an upward normal only when it lies inside the wall.
// The wall step runs second, so a point both below the floor and outside the wall ends up with the
// outward wall normal.
void clampToVolume(const VesselShape& vessel, float pos[3], float normal[3]) {
    float s = pos[0] * pos[0] + pos[1] * pos[1];
    if (pos[2] < vessel.floorZ) {
        pos[2] = vessel.floorZ;
        if (s < vessel.radiusSq) {
            normal[0] = 0.0f;
            normal[1] = 0.0f;
            normal[2] = 1.0f;
        }
    }
    // The s > 0 test keeps the division by r defined. Example: with radius 2, the point (3, 4, z)
    // has r = 5 and moves to (1.2, 1.6, z) with normal (0.6, 0.8, 0).
    if (s >= vessel.radiusSq && pos[2] <= vessel.rimHeight && s > 0.0f) {
        float r = std::sqrt(s);
        float ux = pos[0] / r, uy = pos[1] / r;
        normal[0] = ux;
        normal[1] = uy;
        normal[2] = 0.0f;
        pos[0] = ux * vessel.radius;
        pos[1] = uy * vessel.radius;
    }
}

// Three unshared vertices per triangle, and face j uses vertices 3j, 3j+1 and 3j+2. An empty list
// returns true and leaves all four outputs as they were. A failed allocation returns false with
// the outputs reset.
bool trianglesToMesh(int32_t& vertexCount, int32_t& faceCount, SceneVertex*& vertices, SceneFace*& faces,
                     const TriangleNode* list, int32_t triangleCount) {
    if (list == nullptr || triangleCount <= 0) return true;
    vertexCount = 0;
    faceCount = 0;
    vertices = nullptr;
    faces = nullptr;
    // Vertex indices 3j must fit int32_t.
    if (triangleCount > INT32_MAX / 3) return false;
    auto* v = static_cast<SceneVertex*>(
        tessaly::os::allocateMemory(3 * static_cast<std::size_t>(triangleCount) * sizeof(SceneVertex)));
    auto* f = static_cast<SceneFace*>(
        tessaly::os::allocateMemory(static_cast<std::size_t>(triangleCount) * sizeof(SceneFace)));
    if (v == nullptr || f == nullptr) {
        tessaly::os::releaseMemory(v);
        tessaly::os::releaseMemory(f);
        return false;
    }
    const UnitScale scale = unitScale;
    int32_t j = 0;
    for (const TriangleNode* node = list; node != nullptr && j < triangleCount; node = node->next, ++j) {
        for (int m = 0; m < 3; ++m) {
            SceneVertex& out = v[3 * j + m];
            out.x = scale.x * node->pos[m][0];
            // Only y is negated, and after scaling. Normals are copied unscaled.
            out.y = -node->pos[m][1] * scale.y;
            out.z = scale.z * node->pos[m][2];
            out.hasNormal = 1;
            out.nx = node->normal[m][0];
            out.ny = node->normal[m][1];
            out.nz = node->normal[m][2];
        }
        f[j].vertexA = 3 * j;
        f[j].vertexB = 3 * j + 1;
        f[j].vertexC = 3 * j + 2;
    }
    vertexCount = 3 * triangleCount;
    faceCount = triangleCount;
    vertices = v;
    faces = f;
    return true;
}

// The three turns differ only in which pair of axes they mix: (u, v) <- (cu
// + du C - dv S, cv + du S + dv C), the normal's pair likewise.
namespace {

// Rotates each vertex's (U, V) about (cu, cv) and its normal's (NU, NV) about the origin. Example:
// with angle pi/2 (C = 0, S = 1), du = 1 and dv = 0 give (cu, cv + 1). The return value is count,
// or 0 when count is negative.
template <float SceneVertex::*U, float SceneVertex::*V, float SceneVertex::*NU, float SceneVertex::*NV>
int32_t rotatePair(float cu, float cv, float angle, int32_t count, SceneVertex* vertices) {
    if (vertices == nullptr || count <= 0) return count < 0 ? 0 : count;
    const float c = std::cos(angle), s = std::sin(angle);
    for (int32_t n = 0; n < count; ++n) {
        SceneVertex& p = vertices[n];
        float du = p.*U - cu, dv = p.*V - cv;
        p.*U = cu + du * c - dv * s;
        p.*V = cv + du * s + dv * c;
        if (p.hasNormal != 0) {
            float nu = p.*NU, nv = p.*NV;
            p.*NU = nu * c - nv * s;
            p.*NV = nu * s + nv * c;
        }
    }
    return count;
}

}  // namespace

int32_t rotateMeshX(float cy, float cz, float angle, int32_t count, SceneVertex* vertices) {
    return rotatePair<&SceneVertex::y, &SceneVertex::z, &SceneVertex::ny, &SceneVertex::nz>(cy, cz, angle, count,
                                                                                           vertices);
}

int32_t rotateMeshY(float cx, float cz, float angle, int32_t count, SceneVertex* vertices) {
    return rotatePair<&SceneVertex::x, &SceneVertex::z, &SceneVertex::nx, &SceneVertex::nz>(cx, cz, angle, count,
                                                                                           vertices);
}

int32_t rotateMeshZ(float cx, float cy, float angle, int32_t count, SceneVertex* vertices) {
    return rotatePair<&SceneVertex::x, &SceneVertex::y, &SceneVertex::nx, &SceneVertex::ny>(cx, cy, angle, count,
                                                                                           vertices);
}

// Scales positions about the origin. Normals keep their values.
int32_t scaleMesh(float factor, int32_t count, SceneVertex* vertices) {
    if (vertices == nullptr || count <= 0) return count < 0 ? 0 : count;
    for (int32_t n = 0; n < count; ++n) {
        vertices[n].x *= factor;
        vertices[n].y *= factor;
        vertices[n].z *= factor;
    }
    return count;
}

// Computes the six cosines and sines once, so turnPoint can reuse them for every point.
PointTurn makePointTurn(float ax, float ay, float az, float scale) {
    return PointTurn{ax, ay, az, scale, std::cos(ax), std::sin(ax), std::cos(ay), std::sin(ay), std::cos(az), std::sin(az)};
}

// Turns about x, then y, then z, then scales. The order matters because the turns do not commute.
// An angle of exactly 0 skips its step.
void turnPoint(const PointTurn& turn, float& x, float& y, float& z) {
    if (turn.ax != 0.0f) {
        float t = y * turn.cx - z * turn.sx;
        z = y * turn.sx + z * turn.cx;
        y = t;
    }
    if (turn.ay != 0.0f) {
        float t = x * turn.cy - z * turn.sy;
        z = x * turn.sy + z * turn.cy;
        x = t;
    }
    if (turn.az != 0.0f) {
        float t = x * turn.cz - y * turn.sz;
        y = x * turn.sz + y * turn.cz;
        x = t;
    }
    if (turn.scale != 1.0f) {
        x *= turn.scale;
        y *= turn.scale;
        z *= turn.scale;
    }
}

void drawVolumeOutline(const VesselShape& vessel, uint8_t* buffer, int32_t width, int32_t height, int32_t rowBytes,
                       bool deep, float ax, float ay, float az, float scale) {
    if (deep || buffer == nullptr) return;
    // Integer halves put the world origin at the frame's centre pixel. For example, a width of 641
    // gives 320.
    const float hw = static_cast<float>(width / 2), hh = static_cast<float>(height / 2);
    const PointTurn turn = makePointTurn(ax, ay, az, scale);
    const UnitScale unit = unitScale;

    float theta = 0.0f;
    // Each step is 2*pi/100, so the 100 dots make one full circle. One ring is drawn at the floor
    // and one at floorZ + rimHeight.
    for (int dot = 0; dot < 100; ++dot, theta += 0.06283186f) {
        const float px = vessel.radius * std::cos(theta) + vessel.centerX;
        const float py = vessel.radius * std::sin(theta) + vessel.centerY;
        const float heights[2] = {vessel.floorZ, vessel.floorZ + vessel.rimHeight};
        for (float pz : heights) {
            float x = px, y = py, z = pz;
            turnPoint(turn, x, y, z);
            plotOutlinePixel(pixelIndex(unit.x * x + hw), pixelIndex(unit.y * y + hh), buffer, width, height,
                             rowBytes);
        }
    }
}

// Writes bytes 255, 0, 0, 255 at the pixel. Returns false, writing nothing, for an absent buffer
// or an out-of-frame column or row; pixelIndex's -1 always falls here.
bool plotOutlinePixel(int32_t column, int32_t row, uint8_t* buffer, int32_t width, int32_t height, int32_t rowBytes) {
    if (buffer == nullptr || column < 0 || row < 0 || column >= width || row >= height) return false;
    if (int64_t{rowBytes} < 4 * int64_t{width}) return false;  // rows would overlap: not a valid frame
    uint8_t* pixel = buffer + int64_t{row} * rowBytes + 4 * int64_t{column};
    pixel[0] = 255;
    pixel[1] = 0;
    pixel[2] = 0;
    pixel[3] = 255;
    return true;
}
