// The field lattice: a regular grid of points over a box of the world, each
// with the summed field value of the drops' charges and a normal accumulator.
//
// Point (i, j, k), i along x, j along y, k along z, each 0..N, is
// points[(i*(N+1) + j)*(N+1) + k]: k runs fastest, so a run of k is contiguous.
// Cell (i, j, k), each 0..N-1, is cells[(i*N + j)*N + k]; its corners, as
// marching cubes numbers them:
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
//
// The field at a point X is the sum over charges (C, s) of s / |X - C|^2, each
// charge counted only inside its index box (addDropCharges); the water is where
// the sum reaches the iso level. The normal accumulator is the sum of
// (X - C) s / |X - C|^4: it points away from the charges.
//
// Storage. `points` leads one block that holds, in this order:
//
//   LatticePoint points[(N+1)^3]      positions, 12 bytes a point
//   float axis[3][N+1 (+ pad)]        x of index i, y of index j, z of index k
//   float value[(N+1)^3 (+ pad)]      the field, in point order
//   float normal[3][(N+1)^3 (+ pad)]  normal accumulator x, y, z planes
//   uint32_t rowSpan[(N+1)^2]         per row (i, j), the k range the sum wrote
//   uint64_t bits[2][N+1][(N+64)/64]  polygonise's column bits of two slabs
//
// and polygonise keeps there the node block it lends to each new list (a
// lattice's list needs no fresh memory while its size holds); freeLattice
// releases it, or the list's freeTriangleList when the list outlives the
// lattice.
// The position of point (i, j, k) is (axis[0][i], axis[1][j], axis[2][k]):
// each coordinate depends on one index only, so the field sum needs no
// per-point position loads, and the four field planes are contiguous runs
// along k that vector code reads and writes without shuffles. Each axis and
// plane starts on a 64-byte boundary and is followed by at least 8 spare
// floats (each axis array also has 16 before it), so an eight-lane load
// starting up to 7 entries before or inside it never leaves the block.
// latticeField() hands out the planes. Cells are stored as the index of
// their corner 0 (see LatticeCell).
//
// Memory: 28 bytes a point (positions 12, field 16) and 4 bytes a cell (at
// most 64 KB of column bits besides, and the kept node block), both
// blocks from tessaly::os::allocateMemory, zero-filled when obtained.
#pragma once

#include <cstdint>

struct LatticePoint {
    float pos[3];      // world position
};
static_assert(sizeof(LatticePoint) == 12);

// A cell is stored as the index of its corner 0; corner c is that index plus
// latticeCornerOffset(N, c). One 32-bit index per cell instead of eight keeps
// the cell array at 4 bytes a cell (0.5 GB rather than 4 GB at N = 500).
struct LatticeCell {
    uint32_t origin;   // index into FieldLattice::points of corner 0
};
static_assert(sizeof(LatticeCell) == 4);

struct FieldLattice {
    int32_t pointCount;     // (N+1)^3 once allocated, 0 after a release
    int32_t cellsPerAxis;   // N the lattice was built for (written by the render driver)
    LatticePoint* points;
    int32_t cellCount;      // N^3 once allocated, 0 after a release
    LatticeCell* cells;
    int32_t triangleCount;  // triangles of the last polygonise
};

// The field planes of a lattice's points block (see Storage above). Plane
// index = point index. All members empty (side 0) when there are no points.
struct LatticeField {
    int32_t side;           // N + 1 of the allocated block
    const float* axis[3];   // coordinate along x of index i, y of j, z of k
    float* value;           // sum of s / d^2
    float* normal[3];       // sum of (X - C) s / d^4, points away from the charges
    // Per row (i, j), entry i*side + j: the k range [first, end) the field
    // sum has written since the last clear, as (0x7FFF - first) | end << 16;
    // 0 when none, and every point outside these ranges is 0. Empty (nullptr) once
    // the planes were handed out by editLatticeField: then any point may be
    // nonzero until the next clear.
    const uint32_t* rowSpan;
};

// One drop's two charges as addDropCharges takes them: strength s at head,
// sT at tail, both over the index box of reach w. World units.
struct DropCharge {
    float head[3];
    float s;
    float tail[3];
    float sT;
    float w;
};

// The largest N a lattice may have: the largest "Mesh size" any effect offers.
// N = 500 takes 3.52 GB of points and field and 0.5 GB of cells.
constexpr int32_t kMaxCellsPerAxis = 500;

// Offset from a cell's corner 0 to its corner c (0..7) on a lattice of N cells
// per axis (point stride N+1 along j, (N+1)^2 along i).
uint32_t latticeCornerOffset(int32_t cellsPerAxis, int corner);

// The field planes and axis coordinates of the lattice's block, to read.
LatticeField latticeField(const FieldLattice& lattice);

// The same, to write values by hand (tests, tools): the next clear and
// polygonise then take every point as possibly nonzero.
LatticeField editLatticeField(FieldLattice& lattice);

// Field value and normal accumulator of point `index` (0 <= index < pointCount).
float latticeValue(const FieldLattice& lattice, int32_t index);
void latticeNormal(const FieldLattice& lattice, int32_t index, float normal[3]);

// --- Operations, in the order a render uses them ---------------------------

// Releases any arrays and obtains zero-filled arrays for N cells per axis;
// pointCount and cellCount then describe them (positions are all 0 until
// buildLattice). Returns false, with the lattice fully released, when N is
// outside 1..kMaxCellsPerAxis or memory cannot be obtained.
bool allocateLattice(FieldLattice& lattice, int32_t cellsPerAxis);

// Writes every point's pos and the axis coordinates over the box
// (x0, y0, z0)-(x1, y1, z1), world units, and every cell's corner reference;
// leaves value and normal alone.
// Returns false (and writes nothing) when the arrays were not allocated for N.
bool buildLattice(FieldLattice& lattice, int32_t cellsPerAxis, float x0, float y0, float z0, float x1, float y1,
                  float z1);

// value <- 0 and normal <- (0, 0, 0) at every point; positions stay.
void clearLatticeField(FieldLattice& lattice);

// Adds a charge of strength s at head P and one of strength sT at tail Q to
// the points of one index box: per axis from trunc((min(P, Q) - w - lo) N /
// extent) to trunc((max(P, Q) + w - lo) N / extent), exclusive, cut at 0 and at
// N+1 on x and y, N on z (so the top layer k = N never receives charge). N and
// the box are those the lattice was built with. Positions in world units.
void addDropCharges(FieldLattice& lattice, int32_t cellsPerAxis, float x0, float y0, float z0, float x1, float y1,
                    float z1, const float head[3], float s, const float tail[3], float sT, float w);

// Exactly addDropCharges for charges[0], charges[1], ... charges[count - 1],
// in that order, to the last bit. Taking the whole list lets the sum go over
// the lattice a block of rows at a time, every drop that reaches the block in
// list order, so each point still adds its charges in list order while the
// block stays in cache. A count of 0 or less adds nothing.
void addDropChargeList(FieldLattice& lattice, int32_t cellsPerAxis, float x0, float y0, float z0, float x1, float y1,
                       float z1, const DropCharge* charges, int32_t count);

// Releases both arrays; both references empty, pointCount and cellCount 0.
void freeLattice(FieldLattice& lattice);
