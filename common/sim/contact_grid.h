// Spatial index of the contact pass: a uniform grid over the drops' current
// positions, hashed into buckets, kept up to date as each drop advances.
//
// The cell edge is at least twice the largest drop radius, so two drops that
// can overlap lie in the same or neighbouring cells. A query walks the 27
// cells around a drop and keeps the drops whose every coordinate lies within
// the two radii (the first test of dropsOverlap, computed the same way), in
// increasing index order. A drop with a non-finite radius never overlaps
// anything and is left out; one with a non-finite position sits in no bucket
// until a move gives it a finite one. Cell coordinates are clamped before the
// float->int conversion, so enormous positions fold into the outermost cells
// without harm.
//
// Buckets: the cells of one row along x (same y and z) go to consecutive
// buckets, so a query touches nine short runs of the bucket table. Each build
// files the drops' nodes bucket by bucket, so a bucket's drops start out side
// by side in memory; a drop that moves keeps its node and changes lists.
//
// The grid is scratch: it is rebuilt at the start of every contact pass and
// keeps only its memory between steps, so one grid may serve several
// DropSystems in turn and the drops never depend on its history.
#pragma once

#include <cstdint>
#include <vector>

#include "common/sim/drops.h"

struct ContactGridNode {
    int32_t next;    // next node in the same bucket, or -1
    Vec3f pos;       // copy of the drop's pos, kept current
    float radius;
    int32_t drop;    // index of the drop
};

struct ContactGrid {
    double cellsPerUnit = 0;              // 1 / cell edge; 0 when no pair can overlap
    uint32_t bucketMask = 0;              // bucket count - 1 (a power of two)
    std::vector<int32_t> head;            // per bucket: first node, or -1
    std::vector<ContactGridNode> nodes;   // one per indexed drop, filed by bucket at build
    std::vector<int32_t> prev;            // per node: previous node in its bucket, or -1
    std::vector<int32_t> nodeOf;          // per drop: its node, or -1
    std::vector<uint32_t> bucketOf;       // per drop: its bucket, or kNotInGrid
    std::vector<int32_t> candidates;      // result of the last query
};

inline constexpr uint32_t kNotInGrid = 0xFFFFFFFFu;

// Indexes drops[0 .. count-1] (cell edge from their largest finite radius).
void buildContactGrid(ContactGrid& grid, const Drop* drops, int32_t count);
// Re-files drop i after its position changed.
void moveInContactGrid(ContactGrid& grid, const Drop* drops, int32_t i);
// Fills grid.candidates with the indexed drops within reach of a drop of
// radius r at p (a superset of those it overlaps), in increasing index order.
void queryContactGrid(ContactGrid& grid, Vec3f p, float r);
