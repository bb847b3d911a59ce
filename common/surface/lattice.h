// The field lattice: a regular grid of points over a box of the world, each
// with the summed field value of the drops' charges and a normal accumulator.
//
// Point (i, j, k), i along x, j along y, k along z, each 0..N, is
// points[(i*(N+1) + j)*(N+1) + k]. Cell (i, j, k), each 0..N-1, is
// cells[(i*N + j)*N + k]; its corners, as marching cubes numbers them:
//
//            k+1
//        1 --------- 5          corner  point
//       /|          /|            0     (i,   j,   k)
//      2 --------- 6 |            1     (i,   j,   k+1)
//      | |         | |            2     (i,   j+1, k+1)
//      | 0 --------|-4  -> i+1    3     (i,   j+1, k)
//      |/          |/             4     (i+1, j,   k)
//      3 --------- 7              5     (i+1, j,   k+1)
//     j+1                         6     (i+1, j+1, k+1)
//                                 7     (i+1, j+1, k)
//
// Corners 0-3 go round the face at x index i, corners 4-7 round the face at
// i+1 in the same order.
#pragma once

#include <cstdint>

struct LatticePoint {
    float pos[3];      // world position
    float value;       // field: sum of s / d^2
    float normal[3];   // sum of (X - C) s / d^4, points away from the charges
};
static_assert(sizeof(LatticePoint) == 28);

struct LatticeCell {
    uint32_t corner[8];   // indices into FieldLattice::points
};

struct FieldLattice {
    int32_t pointCount;     // (N+1)^3 after a build, 0 after a release
    int32_t cellsPerAxis;   // N the lattice was built for (written by the render driver)
    LatticePoint* points;
    int32_t cellCount;      // N^3 after a build, 0 after a release
    LatticeCell* cells;
    int32_t triangleCount;  // triangles of the last polygonise
};
