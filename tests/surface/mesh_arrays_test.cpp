/*
 * Tests the mesh helpers against hand-built inputs. trianglesToMesh turns a linked list of
 * TriangleNode records into two separately allocated arrays, one of vertices and one of faces; the
 * vertex positions are scaled by the module-wide unitScale and y is mirrored. The rotate and scale
 * helpers edit vertices in place. clampToVolume moves a point into a VesselShape. plotOutlinePixel
 * and drawVolumeOutline paint red pixels into a padded four-byte-per-pixel frame. Tests that
 * change the shared unitScale hold a ScaleGuard, and the allocation tests compare liveMemoryBytes
 * before and after to show that nothing stays allocated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "common/surface/mesh_arrays.h"
#include "platform/os.h"

namespace {

// A hand-made triangle list: node t has vertex m at (t + 1, m + 2, t + m + 3)
// and normal (m, -t, 1.5).
std::vector<TriangleNode> makeList(int length) {
    // The vector is sized before any links are made, so the &nodes[t + 1] pointers are taken from
    // storage that no longer moves. Returning the vector by move keeps the same buffer, so the
    // links stay valid for the caller.
    std::vector<TriangleNode> nodes(static_cast<std::size_t>(length));
    for (int t = 0; t < length; ++t) {
        auto& n = nodes[static_cast<std::size_t>(t)];
        for (int m = 0; m < 3; ++m) {
            n.pos[m][0] = static_cast<float>(t + 1);
            n.pos[m][1] = static_cast<float>(m + 2);
            n.pos[m][2] = static_cast<float>(t + m + 3);
            n.normal[m][0] = static_cast<float>(m);
            n.normal[m][1] = static_cast<float>(-t);
            n.normal[m][2] = 1.5f;
        }
        // The last node's null next ends the list, so a list of length 1 is a single node pointing
        // nowhere.
        n.next = t + 1 < length ? &nodes[static_cast<std::size_t>(t + 1)] : nullptr;
    }
    return nodes;
}

// Holds trianglesToMesh's outputs and hands both arrays back to the platform allocator when the
// scope ends, including when an ASSERT returns early.
struct Mesh {
    int32_t vertexCount = 0, faceCount = 0;
    SceneVertex* vertices = nullptr;
    SceneFace* faces = nullptr;
    ~Mesh() {
        tessaly::os::releaseMemory(vertices);
        tessaly::os::releaseMemory(faces);
    }
};

struct ScaleGuard {  // restores the module-wide scale after a test
    // The scale is captured when the guard is constructed, so the guard must be declared before
    // the test assigns unitScale.
    UnitScale saved = unitScale;
    ~ScaleGuard() { unitScale = saved; }
};

// Only holds if every earlier test that changed unitScale restored it through a ScaleGuard.
TEST(MeshArrays, UnitScaleIsOneAtLoad) {
    EXPECT_EQ(unitScale.x, 1.0f);
    EXPECT_EQ(unitScale.y, 1.0f);
    EXPECT_EQ(unitScale.z, 1.0f);
}

TEST(MeshArrays, EmptyListObtainsNothing) {
    const std::size_t before = tessaly::os::liveMemoryBytes();
    auto nodes = makeList(1);
    Mesh m;
    // A null head with a positive count, and then a valid head with count 0, must both succeed,
    // yield zero counts and null arrays, and allocate nothing.
    EXPECT_TRUE(trianglesToMesh(m.vertexCount, m.faceCount, m.vertices, m.faces, nullptr, 5));
    EXPECT_TRUE(trianglesToMesh(m.vertexCount, m.faceCount, m.vertices, m.faces, nodes.data(), 0));
    EXPECT_EQ(m.vertexCount, 0);
    EXPECT_EQ(m.faceCount, 0);
    EXPECT_EQ(m.vertices, nullptr);
    EXPECT_EQ(m.faces, nullptr);
    EXPECT_EQ(tessaly::os::liveMemoryBytes(), before);
}

TEST(MeshArrays, VerticesAreScaledMirroredAndUnshared) {
    ScaleGuard guard;
    // With scale 10, node 0's vertex 0 at (1, 2, 3) becomes (10, -20, 30): scaled on each axis,
    // with y negated.
    unitScale = {10.0f, 10.0f, 10.0f};
    auto nodes = makeList(2);
    Mesh m;
    ASSERT_TRUE(trianglesToMesh(m.vertexCount, m.faceCount, m.vertices, m.faces, nodes.data(), 2));
    // Vertices are not shared between faces: 2 faces give 6 vertices, and face j names vertices
    // 3j, 3j+1 and 3j+2.
    ASSERT_EQ(m.vertexCount, 6);
    ASSERT_EQ(m.faceCount, 2);
    // Node 0, vertex 0 is (1, 2, 3).
    EXPECT_EQ(m.vertices[0].x, 10.0f);
    EXPECT_EQ(m.vertices[0].y, -20.0f);
    EXPECT_EQ(m.vertices[0].z, 30.0f);
    for (int j = 0; j < 2; ++j) {
        EXPECT_EQ(m.faces[j].vertexA, 3 * j);
        EXPECT_EQ(m.faces[j].vertexB, 3 * j + 1);
        EXPECT_EQ(m.faces[j].vertexC, 3 * j + 2);
        // Reserved and material fields come out zero, so the output records are fully defined.
        EXPECT_EQ(m.faces[j].reserved12, 0);
        EXPECT_EQ(m.faces[j].materialIndex, 0);
        for (int v = 0; v < 3; ++v) {
            const SceneVertex& out = m.vertices[3 * j + v];
            const TriangleNode& in = nodes[static_cast<std::size_t>(j)];
            EXPECT_EQ(out.x, 10.0f * in.pos[v][0]);
            EXPECT_EQ(out.y, -in.pos[v][1] * 10.0f);
            EXPECT_EQ(out.z, 10.0f * in.pos[v][2]);
            EXPECT_EQ(out.nx, in.normal[v][0]);  // normals neither scaled nor mirrored
            EXPECT_EQ(out.ny, in.normal[v][1]);
            EXPECT_EQ(out.nz, in.normal[v][2]);
            EXPECT_EQ(out.pointFlag, 0);
            EXPECT_EQ(out.hasNormal, 1);
            for (uint8_t b : out.reserved13) EXPECT_EQ(b, 0);
            for (uint8_t b : out.reserved25) EXPECT_EQ(b, 0);
        }
    }
}

TEST(MeshArrays, CountAndListLengthDisagree) {
    auto nodes = makeList(3);
    {
        Mesh m;  // longer list: stops at the count
        ASSERT_TRUE(trianglesToMesh(m.vertexCount, m.faceCount, m.vertices, m.faces, nodes.data(), 2));
        EXPECT_EQ(m.faceCount, 2);
        EXPECT_EQ(m.vertexCount, 6);
        // With count 2 the third node is ignored. Vertex 5 is the last vertex of node 1, and its x
        // is t + 1 = 2 at the default scale of 1.
        EXPECT_EQ(m.vertices[5].x, 2.0f);  // node 1
    }
    {
        Mesh m;  // shorter list: the remaining records stay zero
        // Starting at node 1 leaves only two nodes, but count 4 still sizes the arrays for four
        // faces. Face 1 is filled, while faces 2 and 3 and vertices 6 to 11 stay all-zero bytes.
        ASSERT_TRUE(trianglesToMesh(m.vertexCount, m.faceCount, m.vertices, m.faces, nodes.data() + 1, 4));
        EXPECT_EQ(m.faceCount, 4);
        EXPECT_EQ(m.faces[1].vertexA, 3);
        const SceneFace zeroFace{};
        const SceneVertex zeroVertex{};
        EXPECT_EQ(std::memcmp(&m.faces[2], &zeroFace, sizeof zeroFace), 0);
        EXPECT_EQ(std::memcmp(&m.faces[3], &zeroFace, sizeof zeroFace), 0);
        for (int v = 6; v < 12; ++v) EXPECT_EQ(std::memcmp(&m.vertices[v], &zeroVertex, sizeof zeroVertex), 0);
    }
}

TEST(MeshArrays, AllocationFailureLeavesNoArrays) {
    auto nodes = makeList(3);
    const std::size_t before = tessaly::os::liveMemoryBytes();
    // Each pass makes a different one of the two allocations fail. Either way, the call must
    // return false, reset both counts and pointers, and leave live memory at the baseline.
    for (long failing : {1L, 2L}) {  // vertex array, face array
        Mesh m;
        tessaly::os::failAllocationAfter(failing);
        EXPECT_FALSE(trianglesToMesh(m.vertexCount, m.faceCount, m.vertices, m.faces, nodes.data(), 3));
        // Failure injection is switched off before the checks, so a failed expectation cannot
        // leave later tests with failing allocations.
        tessaly::os::failAllocationAfter(0);
        EXPECT_EQ(m.vertexCount, 0);
        EXPECT_EQ(m.faceCount, 0);
        EXPECT_EQ(m.vertices, nullptr);
        EXPECT_EQ(m.faces, nullptr);
        EXPECT_EQ(tessaly::os::liveMemoryBytes(), before);
    }
}

// A quarter turn about each axis takes the first axis of its pair onto the
// second, position and normal alike; a vertex without a normal keeps it.
TEST(MeshArrays, QuarterTurns) {
    // The angle is slightly below an exact right angle, so the turned coordinates are compared
    // with EXPECT_NEAR.
    const float quarter = 3.141592f / 2.0f;
    struct Case {
        const char* name;
        int32_t (*turn)(float, float, float, int32_t, SceneVertex*);
        // Member pointers let one loop check every axis. Position u turns onto v, the turn axis w
        // is unchanged, and the normal turns the same way from nu onto nv.
        float SceneVertex::*u;
        float SceneVertex::*v;
        float SceneVertex::*w;  // the axis of the turn
        float SceneVertex::*nu;
        float SceneVertex::*nv;
    } cases[] = {
        {"x", rotateMeshX, &SceneVertex::y, &SceneVertex::z, &SceneVertex::x, &SceneVertex::ny, &SceneVertex::nz},
        {"y", rotateMeshY, &SceneVertex::x, &SceneVertex::z, &SceneVertex::y, &SceneVertex::nx, &SceneVertex::nz},
        {"z", rotateMeshZ, &SceneVertex::x, &SceneVertex::y, &SceneVertex::z, &SceneVertex::nx, &SceneVertex::ny},
    };
    for (const Case& c : cases) {
        // v[1] keeps hasNormal 0, so its normal must come back unchanged.
        SceneVertex v[2] = {};
        for (SceneVertex& p : v) {
            p.*c.u = 1.0f;
            p.*c.w = 7.0f;
            p.*c.nu = 1.0f;
        }
        v[0].hasNormal = 1;
        // The turn runs about centre (0, 0) over two vertices and must return the count it
        // processed.
        EXPECT_EQ(c.turn(0.0f, 0.0f, quarter, 2, v), 2) << c.name;
        EXPECT_NEAR(v[0].*c.u, 0.0f, 1e-6f) << c.name;
        EXPECT_NEAR(v[0].*c.v, 1.0f, 1e-6f) << c.name;
        EXPECT_EQ(v[0].*c.w, 7.0f) << c.name;
        EXPECT_NEAR(v[0].*c.nu, 0.0f, 1e-6f) << c.name;
        EXPECT_NEAR(v[0].*c.nv, 1.0f, 1e-6f) << c.name;
        EXPECT_EQ(v[1].*c.nu, 1.0f) << c.name << ": no normal to turn";
        EXPECT_EQ(v[1].*c.nv, 0.0f) << c.name;
    }
    // About another centre: (3, 2) turned a quarter about (2, 2) is (2, 3).
    SceneVertex p{};
    p.x = 3.0f;
    p.y = 2.0f;
    rotateMeshZ(2.0f, 2.0f, quarter, 1, &p);
    EXPECT_NEAR(p.x, 2.0f, 1e-6f);
    EXPECT_NEAR(p.y, 3.0f, 1e-6f);
}

TEST(MeshArrays, ScaleMovesPositionsOnly) {
    SceneVertex v[2] = {};
    v[1].x = 2.0f;
    v[1].y = -3.0f;
    v[1].z = 0.5f;
    v[1].nx = 4.0f;
    // Only positions are multiplied by 1.5: (2, -3, 0.5) becomes (3, -4.5, 0.75), and nx stays 4.
    EXPECT_EQ(scaleMesh(1.5f, 2, v), 2);
    EXPECT_EQ(v[1].x, 3.0f);
    EXPECT_EQ(v[1].y, -4.5f);
    EXPECT_EQ(v[1].z, 0.75f);
    EXPECT_EQ(v[1].nx, 4.0f);
}

TEST(MeshArrays, ClampToVolume) {
    // As the cases use it, the vessel has wall radius 3.5 (12.25 is its square), rim height 5, an
    // axis at (0, 0) and a floor at -3.6.
    const VesselShape v = {3.5f, 12.25f, 5.0f, 0.0f, 0.0f, -3.6f};
    struct Case {
        float pos[3];
        float wantPos[3], wantNormal[3];
    } cases[] = {
        {{0, 0, -4}, {0, 0, -3.6f}, {0, 0, 1}},            // below the floor: lifted, floor normal
        {{5, 0, 1}, {3.5f, 0, 1}, {1, 0, 0}},              // outside the wall: pressed on, wall normal
        {{5, 0, 6}, {5, 0, 6}, {9, 8, 7}},                 // above the rim: left alone
        {{1, 1, 0}, {1, 1, 0}, {9, 8, 7}},                 // inside: left alone
        {{0, -4, -5}, {0, -3.5f, -3.6f}, {0, -1, 0}},      // below and outside: floor, then wall
    };
    for (const Case& c : cases) {
        // The normal starts at (9, 8, 7) so that a case which leaves the point alone can be seen
        // not to write the normal either.
        float pos[3] = {c.pos[0], c.pos[1], c.pos[2]}, normal[3] = {9, 8, 7};
        clampToVolume(v, pos, normal);
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(pos[a], c.wantPos[a]) << c.pos[0] << "," << c.pos[1] << "," << c.pos[2] << " axis " << a;
            EXPECT_EQ(normal[a], c.wantNormal[a]) << c.pos[0] << "," << c.pos[1] << "," << c.pos[2] << " axis " << a;
        }
    }
    // A vessel of radius 0 leaves a vertex on the axis where it is (no direction to press).
    const VesselShape none = {0, 0, 5.0f, 0, 0, -3.6f};
    float pos[3] = {0, 0, 1}, normal[3] = {1, 2, 3};
    clampToVolume(none, pos, normal);
    EXPECT_EQ(pos[0], 0.0f);
    EXPECT_EQ(pos[1], 0.0f);
    EXPECT_EQ(normal[0], 1.0f);
}

// An odd-sized frame with padded rows and guard bytes after the last row.
struct Frame {
    // Each row is 148 pixel bytes plus 12 bytes of padding. The 64 guard bytes follow the last
    // row, and everything starts at 7 so any write outside the pixels shows up.
    static constexpr int32_t kWidth = 37, kHeight = 23, kRowBytes = 4 * 37 + 12, kGuard = 64;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kRowBytes * kHeight + kGuard, 7);
    int redPixels() const {
        int n = 0;
        for (int r = 0; r < kHeight; ++r)
            for (int c = 0; c < kWidth; ++c) {
                const uint8_t* p = &bytes[static_cast<std::size_t>(r * kRowBytes + 4 * c)];
                // Counts pixels that are exactly opaque red in RGBA byte order.
                if (p[0] == 255 && p[1] == 0 && p[2] == 0 && p[3] == 255) ++n;
            }
        return n;
    }
    bool outsideUntouched() const {  // row padding and guard bytes
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // A byte lies outside the image if it is past the last row or in a row's padding
            // beyond 4 * kWidth.
            std::size_t r = i / kRowBytes, c = i % kRowBytes;
            if ((r >= kHeight || c >= 4 * kWidth) && bytes[i] != 7) return false;
        }
        return true;
    }
};

TEST(MeshArrays, PlotOutlinePixelStaysInside) {
    Frame f;
    // Negative, just-past-the-edge and extreme int coordinates must all be refused without writing
    // anything.
    const int32_t cells[][2] = {{-1, 0}, {0, -1}, {37, 0}, {0, 23}, {INT32_MIN, 5}, {5, INT32_MAX}};
    for (const auto& c : cells)
        EXPECT_FALSE(plotOutlinePixel(c[0], c[1], f.bytes.data(), Frame::kWidth, Frame::kHeight, Frame::kRowBytes));
    // (36, 22) is the last pixel of the last row, right next to the padding and the guard bytes.
    EXPECT_TRUE(plotOutlinePixel(36, 22, f.bytes.data(), Frame::kWidth, Frame::kHeight, Frame::kRowBytes));
    EXPECT_EQ(f.bytes[22 * Frame::kRowBytes + 4 * 36], 255);
    EXPECT_EQ(f.redPixels(), 1);
    // A stride of 147 is shorter than one row's 148 pixel bytes, so the call is refused even for
    // pixel (0, 0).
    EXPECT_FALSE(plotOutlinePixel(0, 0, f.bytes.data(), Frame::kWidth, Frame::kHeight, 4 * Frame::kWidth - 1));
    EXPECT_TRUE(f.outsideUntouched());
}

TEST(MeshArrays, VolumeOutline) {
    ScaleGuard guard;
    const VesselShape v = {3.5f, 12.25f, 5.0f, 0.0f, 0.0f, -3.6f};
    {
        // Unturned, 2 pixels per unit: floor and rim fall on one circle of
        // radius 7 about (18, 11); its first dot is at column trunc(2 * 3.5 + 18),
        // row trunc(2 * 0 + 11).
        unitScale = {2.0f, 2.0f, 2.0f};
        Frame f;
        // The outline is centred on the frame's halves truncated, (37/2, 23/2) = (18, 11). The
        // first dot's column is trunc(2 * 3.5 + 18) = 25.
        drawVolumeOutline(v, f.bytes.data(), Frame::kWidth, Frame::kHeight, Frame::kRowBytes, false, 0, 0, 0, 1.0f);
        EXPECT_EQ(f.bytes[11 * Frame::kRowBytes + 4 * 25], 255);
        EXPECT_GT(f.redPixels(), 10);
        EXPECT_TRUE(f.outsideUntouched());
    }
    {
        // Turned and enlarged so that most dots fall outside the frame.
        unitScale = {9.0f, 9.0f, 9.0f};
        Frame f;
        drawVolumeOutline(v, f.bytes.data(), Frame::kWidth, Frame::kHeight, Frame::kRowBytes, false, 0.3f, -1.1f,
                          2.0f, 1.7f);
        // At scale 9 the circle's radius is 31.5 pixels, larger than the frame. Most dots are
        // dropped, and the padding and guard bytes must stay 7.
        EXPECT_LT(f.redPixels(), 200);
        EXPECT_TRUE(f.outsideUntouched());
    }
    {
        // 16-bit frames get no outline; absurd scales draw nothing and stay defined.
        unitScale = {2.0f, 2.0f, 2.0f};
        Frame f;
        drawVolumeOutline(v, f.bytes.data(), Frame::kWidth, Frame::kHeight, Frame::kRowBytes, true, 0, 0, 0, 1.0f);
        // A NaN scale on x and a huge scale on y must draw nothing into the frame.
        unitScale = {NAN, 1e30f, 2.0f};
        drawVolumeOutline(v, f.bytes.data(), Frame::kWidth, Frame::kHeight, Frame::kRowBytes, false, 0, 0, 0, 1.0f);
        EXPECT_EQ(f.redPixels(), 0);
        EXPECT_TRUE(f.outsideUntouched());
    }
}

}  // namespace
