// Marching cubes over a FieldLattice: the iso-surface of the field as a list
// of triangles, each with its own three vertices and interpolated normals.
//
// Cube corners are numbered as in lattice.h; edges join these corners
// (the first corner of each pair is where interpolation starts):
//
//        1 ----(9)---- 5        edge  corners    edge  corners
//       /|            /|          0    0-1         6    6-7
//    (1) (0)       (5) (4)        1    1-2         7    7-4
//     /  |          /  |          2    2-3         8    0-4
//    2 ----(10)--- 6   |          3    3-0         9    1-5
//    |   0 ----(8)-|-- 4          4    4-5        10    2-6
//   (2) /         (6) /           5    5-6        11    3-7
//    |(3)          |(7)
//    |/            |/
//    3 ----(11)--- 7
//
// A corner is outside the water when its value is below the iso level
// (strictly); bit c of a cube index is set for an outside corner c. The
// tables are the classic published ones for this numbering: their x runs
// along the lattice's k (z), their z along the lattice's i (x).
//
// Output order: cells in cell order (i, then j, then k), within a cell the
// triangles in table order, within a triangle the vertices in table order.
#pragma once

#include <cstdint>

#include "common/surface/lattice.h"

extern const uint8_t edgeCorners[12][2];
extern const uint16_t edgeMaskTable[256];   // bit e: edge e is cut in this configuration
extern const int8_t triangleTable[256][16]; // edge triples, ended and padded by -1

// One output triangle.
struct TriangleNode {
    float pos[3][3];      // vertices in table order, world units
    float normal[3][3];   // interpolated normal accumulators, not normalised
    uint8_t mark;         // 0 on creation; a render driver may mark a face for another material
    TriangleNode* next;   // empty at the tail
};

// Extracts the surface at `isoLevel`. Returns the head of a new list (empty
// when no cell is cut) and sets lattice.triangleCount. `ok` is false when
// memory for the nodes ran out: then nothing is returned, nothing is kept and
// triangleCount is 0 (give up the surface for this frame). A lattice without
// arrays has no surface (ok true, empty list). The list starts in a node
// block the lattice keeps from frame to frame (see lattice.h). Safe to call
// from several threads on different lattices.
TriangleNode* polygonise(FieldLattice& lattice, float isoLevel, bool& ok);

// Releases a list returned by polygonise. `head` must be that list's head
// (the nodes live in blocks the head leads); callers may walk and mark the
// nodes but not relink them. Empty is fine. Before or after freeLattice of
// the list's lattice, either is fine.
void freeTriangleList(TriangleNode* head);

// Invariant check for marching-cubes output: true when the list is not empty
// and every edge is shared by exactly two triangles. Vertices closer than
// `weld` (world units, per axis) are the same vertex: neighbouring cells
// interpolate a shared lattice edge from opposite ends, so one vertex can
// differ in its last bits between the triangles that use it.
bool isClosedSurface(const TriangleNode* head, float weld);
