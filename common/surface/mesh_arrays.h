// Mesh arrays: the triangle list turned into the rasteriser's vertex and face
// arrays (common/render/scene_records.h), the view transforms applied to
// them, the vessel clamp applied before, and the vessel's dotted outline.
//
// Frames: triangle nodes are in world units (x, y horizontal, z up). Mesh
// vertices are pixels about the view centre: (x, -y, z) times unitScale,
// turned and scaled in place. Every triangle keeps its own three vertices:
// vertices 3j, 3j+1, 3j+2 belong to face j, in the order of its node.
#pragma once

#include <cstdint>

#include "common/render/scene_records.h"
#include "common/surface/marching_cubes.h"

// Pixels per world unit on each axis; set by the render driver before
// trianglesToMesh and drawVolumeOutline. One per loaded module.
struct UnitScale {
    float x, y, z;
};
extern UnitScale unitScale;  // (1, 1, 1) at load

// The vessel the surface is pressed into: the same six floats, in the same
// order, as the simulation's vessel record; the driver copies them in.
struct VesselShape {
    float radius;      // world units
    float radiusSq;    // radius^2, kept in step by whoever fills it
    float rimHeight;   // absolute height of the wall's top for the clamp, height of the rim above the floor for the outline
    float centerX;     // axis position, 0 in every use: the clamp takes the circle about the origin
    float centerY;
    float floorZ;      // height of the floor
};

// --- Operations, in the order a render uses them ---------------------------

// Presses one vertex into the vessel (position and normal in-out, world
// units): below the floor it is raised onto it (normal (0, 0, 1) inside the
// circle); outside the circle and not above rimHeight it is pressed onto the
// wall with the wall's outward normal. A vertex on the axis itself is never
// pressed onto the wall (it has no direction to go).
void clampToVolume(const VesselShape& vessel, float pos[3], float normal[3]);

// Converts `triangleCount` nodes of the list into new zero-filled arrays:
// vertex 3j+m is node j's vertex m scaled by unitScale with y mirrored, its
// normal copied as is (hasNormal 1); face j is (3j, 3j+1, 3j+2), material 0.
// Stops at the count or at the end of the list (later records stay zero).
// An empty list or count <= 0 leaves all four outputs untouched and returns
// true. Returns false, with counts 0 and arrays empty, when the arrays cannot
// be obtained. Release the arrays with tessaly::os::releaseMemory.
bool trianglesToMesh(int32_t& vertexCount, int32_t& faceCount, SceneVertex*& vertices, SceneFace*& faces,
                     const TriangleNode* list, int32_t triangleCount);

// Turn the vertices about the line through the centre parallel to x, y or z
// by `angle` radians (normals too, where hasNormal is set); return the count.
int32_t rotateMeshX(float cy, float cz, float angle, int32_t count, SceneVertex* vertices);
int32_t rotateMeshY(float cx, float cz, float angle, int32_t count, SceneVertex* vertices);
int32_t rotateMeshZ(float cx, float cy, float angle, int32_t count, SceneVertex* vertices);

// Multiplies every position by `factor`; normals stay. Returns the count.
int32_t scaleMesh(float factor, int32_t count, SceneVertex* vertices);

// Draws the vessel's floor and rim circles, 100 red dots each, into an 8-bit
// frame buffer of bytes red, green, blue, alpha per pixel (`rowBytes` bytes a
// row, at least 4 * width). The view is turned about x, y, z by ax, ay, az
// (radians; a turn of exactly 0 is skipped), scaled by `scale`, and centred
// in the frame; y is not mirrored. Draws nothing when `deep` (16-bit).
// A view turn of single points (the outline's dots, an effect's drop dots):
// about x by ax, then y by ay, then z by az, each only when its angle is not
// 0, then a uniform scale when it is not 1. Sines and cosines once per turn.
struct PointTurn {
    float ax, ay, az, scale;
    float cx, sx, cy, sy, cz, sz;
};
PointTurn makePointTurn(float ax, float ay, float az, float scale);
void turnPoint(const PointTurn& turn, float& x, float& y, float& z);

void drawVolumeOutline(const VesselShape& vessel, uint8_t* buffer, int32_t width, int32_t height, int32_t rowBytes,
                       bool deep, float ax, float ay, float az, float scale);

// Writes opaque red (255, 0, 0, 255) at (column, row) when that pixel lies in
// the buffer; returns whether it did.
bool plotOutlinePixel(int32_t column, int32_t row, uint8_t* buffer, int32_t width, int32_t height, int32_t rowBytes);
