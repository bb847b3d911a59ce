// What polygonise keeps in a lattice's points block from one frame to the
// next, so that a frame's surface needs no fresh memory from the system: the
// column bits of two slabs and one node block lent to each new list. Private
// to the surface library.
#pragma once

#include <cstdint>

#include "common/surface/lattice.h"

struct PolygoniseScratch {
    uint64_t* bits;    // 2 (N+1) ceil((N+1)/64) words of column bits
    void** keptNodes;  // the node block kept for the next list; nullptr when none
};

// The lattice's scratch; both members nullptr when it has no points block.
PolygoniseScratch polygoniseScratch(const FieldLattice& lattice);

// Called by freeLattice with the kept node block (not nullptr): releases it
// now, or leaves that to freeTriangleList when a list still uses it.
void releaseKeptNodes(void* block);
