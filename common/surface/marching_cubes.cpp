#include "common/surface/marching_cubes.h"
#include "common/surface/polygonise_scratch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/os.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace {

// --- Node storage --------------------------------------------------------
//
// Nodes live in blocks from the OS allocator, each block a header followed
// by its nodes. The list's head is the first node of the first block, so
// freeTriangleList finds the block chain from the head alone.
//
// The first block of a lattice's list is the lattice's kept block: the
// lattice holds on to it between frames (polygoniseScratch), so that a
// frame's nodes land in memory that is already mapped and warm instead of
// pages the system must fault in and zero. Its `keep` word says who has it:
// the lattice alone (idle), a list the lattice lent it to (lent), or a list
// alone because the lattice was freed first (orphan). Other blocks are
// plain and go back to the system with their list.

constexpr uint64_t kBlockMagic = 0x5452494E4F444553ull;  // block header tag, checked on release

enum Keep : int64_t { kPlain = 0, kIdle = 1, kLent = 2, kOrphan = 3 };

struct NodeBlock {
    uint64_t magic;
    NodeBlock* next;
    int64_t capacity;   // nodes in this block
    int64_t keep;       // Keep, read and written atomically; also keeps the nodes 16-byte aligned
};
static_assert(sizeof(NodeBlock) == 32);

constexpr int64_t kFirstBlockNodes = 4096;
constexpr int64_t kLargestBlockNodes = int64_t{1} << 20;  // 88 MB

TriangleNode* blockNodes(NodeBlock* block) { return reinterpret_cast<TriangleNode*>(block + 1); }

NodeBlock* newBlock(int64_t capacity) {
    auto* block = static_cast<NodeBlock*>(
        tessaly::os::allocateMemory(sizeof(NodeBlock) + static_cast<std::size_t>(capacity) * sizeof(TriangleNode)));
    if (block == nullptr) return nullptr;
    block->magic = kBlockMagic;
    block->capacity = capacity;
    return block;
}

// Moves `block`'s keep word from `from` to `to`; false when it was not `from`.
bool swapKeep(NodeBlock* block, int64_t from, int64_t to) {
    return __atomic_compare_exchange_n(&block->keep, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Releases a list's blocks; a lent block goes back to its lattice instead,
// an orphaned one to the system.
void releaseBlocks(NodeBlock* block) {
    while (block != nullptr) {
        if (block->magic != kBlockMagic) {
            std::fprintf(stderr, "freeTriangleList: not the head of a polygonise list (tag %llx)\n",
                         static_cast<unsigned long long>(block->magic));
            std::abort();
        }
        NodeBlock* next = block->next;
        if (!swapKeep(block, kLent, kIdle)) tessaly::os::releaseMemory(block);  // plain or orphan
        block = next;
    }
}

struct NodeArena {
    NodeBlock* first = nullptr;
    NodeBlock* last = nullptr;
    int64_t used = 0;       // nodes taken from `last`
    int64_t nextSize = 0;   // capacity of the next block

    // Starts the list in `block` (the lattice's kept block, lent).
    void startIn(NodeBlock* block) {
        block->next = nullptr;
        first = last = block;
        used = 0;
        nextSize = std::min(block->capacity * 2, kLargestBlockNodes);
    }

    // A node whose fields the caller writes, or nullptr when memory ran out.
    TriangleNode* take() {
        if (last == nullptr || used == last->capacity) {
            NodeBlock* block = newBlock(nextSize);
            if (block == nullptr) return nullptr;
            if (last == nullptr)
                first = block;
            else
                last->next = block;
            last = block;
            used = 0;
            nextSize = std::min(block->capacity * 2, kLargestBlockNodes);
        }
        return blockNodes(last) + used++;
    }
};

// Lends the lattice's kept block to a new list of about `wanted` nodes: the
// kept one when it is idle and neither too small nor far too large, else a
// new one that the lattice keeps from now on. `lent` is nullptr when the last
// list still has the kept block (this list then takes plain blocks). False
// when memory ran out.
bool lendKeptBlock(void** slot, int64_t wanted, NodeBlock*& lent) {
    lent = nullptr;
    auto* kept = static_cast<NodeBlock*>(*slot);
    if (kept != nullptr) {
        if (!swapKeep(kept, kIdle, kLent)) return true;  // still in the last list
        if (kept->capacity >= wanted && kept->capacity <= 4 * wanted) {
            lent = kept;
            return true;
        }
        *slot = nullptr;
        tessaly::os::releaseMemory(kept);
    }
    NodeBlock* block = newBlock(wanted);
    if (block == nullptr) return false;
    block->keep = kLent;
    *slot = lent = block;
    return true;
}

}  // namespace

void releaseKeptNodes(void* kept) {
    auto* block = static_cast<NodeBlock*>(kept);
    if (__atomic_exchange_n(&block->keep, int64_t{kOrphan}, __ATOMIC_ACQ_REL) == kIdle)
        tessaly::os::releaseMemory(block);
}

namespace {

// --- Field classification --------------------------------------------------
//
// Per column (i, j) of points, bit k of a word array says value < iso at
// (i, j, k). A cell needs work only when its eight corner bits differ, which
// whole words of four neighbouring columns answer at once.

using Bits = uint64_t;

// `slab` is the value plane from point (i, 0, 0) on; rows of `side` values.
// `spans` (may be null) are the slab's rows' written k ranges: a row the field
// sum never wrote is all 0 and is not read.
void classifySlab(const float* slab, const uint32_t* spans, int32_t side, int32_t words, float iso, Bits* out) {
    const bool zeroBelow = 0.0f < iso;
#if defined(__SSE2__)
    const __m128 level = _mm_set1_ps(iso);
#endif
    for (int32_t j = 0; j < side; ++j) {
        const float* column = slab + static_cast<int64_t>(j) * side;
        Bits* bits = out + static_cast<int64_t>(j) * words;
        if (spans != nullptr && spans[j] == 0) {
            for (int32_t w = 0; w < words; ++w) {
                const int32_t count = std::min(side - w * 64, 64);
                bits[w] = !zeroBelow ? 0 : count == 64 ? ~Bits{0} : (Bits{1} << count) - 1;
            }
            continue;
        }
        for (int32_t w = 0; w < words; ++w) {
            int32_t from = w * 64;
            int32_t to = std::min(side, from + 64);
            Bits word = 0;
            int32_t k = from;
#if defined(__SSE2__)
            for (; k + 4 <= to; k += 4) {
                Bits below = static_cast<Bits>(_mm_movemask_ps(_mm_cmplt_ps(_mm_loadu_ps(column + k), level)));
                word |= below << (k - from);
            }
#endif
            for (; k < to; ++k) word |= Bits{column[k] < iso} << (k - from);
            bits[w] = word;
        }
    }
}

inline unsigned bitAt(const Bits* column, int32_t k) { return static_cast<unsigned>(column[k >> 6] >> (k & 63)) & 1u; }

struct EdgeVertex {
    float pos[3];
    float normal[3];
};

// Corner c of a cell as index offsets (di, dj, dk).
constexpr int32_t kCornerStep[8][3] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0},
                                       {1, 0, 0}, {1, 0, 1}, {1, 1, 1}, {1, 1, 0}};

// Interpolates the cut edges of cell (i, j, k), whose corner 0 is point
// `origin`, and appends its triangles. Returns false when a node could not be
// obtained.
bool emitCell(const LatticeField& f, const uint32_t offset[8], int32_t i, int32_t j, int32_t k, int64_t origin,
              unsigned cube, float iso, NodeArena& arena, TriangleNode*& tail, TriangleNode*& head, int32_t& count) {
    EdgeVertex edge[12];
    const unsigned mask = edgeMaskTable[cube];
    const int32_t at[3] = {i, j, k};
    for (int e = 0; e < 12; ++e) {
        if ((mask >> e & 1u) == 0) continue;
        const int ca = edgeCorners[e][0], cb = edgeCorners[e][1];
        const int64_t pa = origin + offset[ca], pb = origin + offset[cb];
        const float va = f.value[pa], vb = f.value[pb];
        const float mu = (iso - va) / (vb - va);
        for (int c = 0; c < 3; ++c) {
            const float xa = f.axis[c][at[c] + kCornerStep[ca][c]], xb = f.axis[c][at[c] + kCornerStep[cb][c]];
            edge[e].pos[c] = xa + (xb - xa) * mu;
            const float na = f.normal[c][pa], nb = f.normal[c][pb];
            edge[e].normal[c] = na + (nb - na) * mu;
        }
    }
    const int8_t* row = triangleTable[cube];
    for (int t = 0; row[t] >= 0; t += 3) {
        TriangleNode* node = arena.take();
        if (node == nullptr) return false;
        for (int m = 0; m < 3; ++m) {
            const EdgeVertex& v = edge[row[t + m]];
            for (int c = 0; c < 3; ++c) {
                node->pos[m][c] = v.pos[c];
                node->normal[m][c] = v.normal[c];
            }
        }
        node->mark = 0;
        node->next = nullptr;
        if (tail == nullptr)
            head = node;
        else
            tail->next = node;
        tail = node;
        ++count;
    }
    return true;
}

// N of a lattice whose arrays are allocated, or 0.
int32_t latticeCells(const FieldLattice& lattice) {
    if (lattice.points == nullptr || lattice.cells == nullptr || lattice.cellCount <= 0) return 0;
    int32_t n = static_cast<int32_t>(std::lround(std::cbrt(static_cast<double>(lattice.cellCount))));
    int64_t side = int64_t{n} + 1;
    if (n < 1 || int64_t{n} * n * n != lattice.cellCount || side * side * side != lattice.pointCount) return 0;
    return n;
}

}  // namespace

TriangleNode* polygonise(FieldLattice& lattice, float iso, bool& ok) {
    ok = true;
    int32_t previous = lattice.triangleCount;
    lattice.triangleCount = 0;
    const int32_t n = latticeCells(lattice);
    if (n == 0) return nullptr;
    const int32_t side = n + 1;
    const int32_t words = (side + 63) / 64;
    const int64_t slabPoints = int64_t{side} * side;

    // Two slabs of column bits: slab i and slab i+1.
    const PolygoniseScratch scratch = polygoniseScratch(lattice);
    const std::size_t slabWords = static_cast<std::size_t>(side) * static_cast<std::size_t>(words);
    Bits* near = scratch.bits;
    Bits* far = scratch.bits + slabWords;

    NodeArena arena;
    // The last frame's count is a good guess for this one's.
    arena.nextSize = std::clamp<int64_t>(int64_t{previous} + previous / 4, kFirstBlockNodes, kLargestBlockNodes);
    NodeBlock* kept = nullptr;
    if (!lendKeptBlock(scratch.keptNodes, arena.nextSize, kept)) {
        ok = false;
        return nullptr;
    }
    if (kept != nullptr) arena.startIn(kept);
    TriangleNode* head = nullptr;
    TriangleNode* tail = nullptr;
    int32_t count = 0;

    const LatticeField field = latticeField(lattice);  // side matches: latticeCells checked pointCount
    const uint32_t offset[8] = {latticeCornerOffset(n, 0), latticeCornerOffset(n, 1), latticeCornerOffset(n, 2),
                                latticeCornerOffset(n, 3), latticeCornerOffset(n, 4), latticeCornerOffset(n, 5),
                                latticeCornerOffset(n, 6), latticeCornerOffset(n, 7)};
    const Bits lastWordCells = (n & 63) == 0 ? ~Bits{0} : (Bits{1} << (n & 63)) - 1;  // cells k < n

    auto slabSpans = [&field, side](int64_t i) {
        return field.rowSpan == nullptr ? nullptr : field.rowSpan + i * side;
    };
    classifySlab(field.value, slabSpans(0), side, words, iso, near);
    for (int32_t i = 0; i < n; ++i) {
        classifySlab(field.value + (i + 1) * slabPoints, slabSpans(i + 1), side, words, iso, far);
        for (int32_t j = 0; j < n; ++j) {
            const Bits* a = near + int64_t{j} * words;        // column (i,   j)
            const Bits* b = near + int64_t{j + 1} * words;    // column (i,   j+1)
            const Bits* c = far + int64_t{j} * words;         // column (i+1, j)
            const Bits* d = far + int64_t{j + 1} * words;     // column (i+1, j+1)
            const int64_t rowBase = (int64_t{i} * side + j) * side;
            for (int32_t w = 0; w * 64 < n; ++w) {
                Bits all = a[w] & b[w] & c[w] & d[w];
                Bits any = a[w] | b[w] | c[w] | d[w];
                Bits allUp = all >> 1, anyUp = any >> 1;  // the same at k+1
                if (w + 1 < words) {
                    allUp |= (a[w + 1] & b[w + 1] & c[w + 1] & d[w + 1]) << 63;
                    anyUp |= (a[w + 1] | b[w + 1] | c[w + 1] | d[w + 1]) << 63;
                }
                Bits mixed = ~((all & allUp) | ~(any | anyUp));
                if ((w + 1) * 64 >= n) mixed &= lastWordCells;
                while (mixed != 0) {
                    int32_t k = w * 64 + __builtin_ctzll(mixed);
                    mixed &= mixed - 1;
                    unsigned cube = bitAt(a, k) | bitAt(a, k + 1) << 1 | bitAt(b, k + 1) << 2 | bitAt(b, k) << 3 |
                                    bitAt(c, k) << 4 | bitAt(c, k + 1) << 5 | bitAt(d, k + 1) << 6 | bitAt(d, k) << 7;
                    if (!emitCell(field, offset, i, j, k, rowBase + k, cube, iso, arena, tail, head, count)) {
                        releaseBlocks(arena.first);
                        ok = false;
                        return nullptr;
                    }
                }
            }
        }
        std::swap(near, far);
    }
    if (head == nullptr) releaseBlocks(arena.first);  // no triangle: the kept block goes back unused
    lattice.triangleCount = count;
    return head;
}

void freeTriangleList(TriangleNode* head) {
    if (head == nullptr) return;
    releaseBlocks(reinterpret_cast<NodeBlock*>(head) - 1);
}

bool isClosedSurface(const TriangleNode* head, float weld) {
    if (head == nullptr || !(weld > 0.0f)) return false;
    using Key = std::tuple<int64_t, int64_t, int64_t>;
    std::map<Key, std::vector<int>> buckets;  // cells of size `weld` -> vertex ids
    std::vector<const float*> where;           // id -> position
    const double cell = weld;

    auto vertexId = [&](const float* p, int& id) {
        int64_t q[3];
        for (int c = 0; c < 3; ++c) {
            double t = std::floor(static_cast<double>(p[c]) / cell);
            if (!(std::fabs(t) < 1e15)) return false;  // NaN, infinite or absurd
            q[c] = static_cast<int64_t>(t);
        }
        for (int64_t dx = -1; dx <= 1; ++dx)
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dz = -1; dz <= 1; ++dz) {
                    auto found = buckets.find(Key{q[0] + dx, q[1] + dy, q[2] + dz});
                    if (found == buckets.end()) continue;
                    for (int other : found->second) {
                        const float* o = where[static_cast<std::size_t>(other)];
                        if (std::fabs(o[0] - p[0]) <= weld && std::fabs(o[1] - p[1]) <= weld &&
                            std::fabs(o[2] - p[2]) <= weld) {
                            id = other;
                            return true;
                        }
                    }
                }
        id = static_cast<int>(where.size());
        where.push_back(p);
        buckets[Key{q[0], q[1], q[2]}].push_back(id);
        return true;
    };

    std::map<std::pair<int, int>, int> edges;  // undirected edge -> triangles using it
    for (const TriangleNode* t = head; t != nullptr; t = t->next) {
        int id[3];
        for (int m = 0; m < 3; ++m)
            if (!vertexId(t->pos[m], id[m])) return false;
        if (id[0] == id[1] || id[1] == id[2] || id[2] == id[0]) return false;  // degenerate
        for (int m = 0; m < 3; ++m) {
            int u = id[m], v = id[(m + 1) % 3];
            ++edges[{std::min(u, v), std::max(u, v)}];
        }
    }
    for (const auto& [edge, uses] : edges)
        if (uses != 2) return false;
    return true;
}
