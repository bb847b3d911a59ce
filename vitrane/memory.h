// Working memory for a draw's large arrays: triangles, planes, raster
// records, face ids, per-face lights. A 1080p frame of 100 000 triangles
// keeps some 40 MB of them, and the raster and the shading read them in
// tile order, not in the order they were written. With 4 KB pages many
// such reads also miss the TLB (a few MB of reach), and in a virtual
// machine each miss walks two page tables; 2 MB pages reach the whole
// set. So arrays of a megabyte or more are mapped on their own,
// aligned to 2 MB, and the kernel is asked to back them with large pages
// where it can (transparent huge pages; without them this is plain
// anonymous memory). Smaller arrays come from operator new as usual.
//
// The arrays live in per-thread workspaces reused from draw to draw, so
// the mapping and its first-touch faults are paid once, not per frame.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace vitrane {

// Bytes from which an array gets its own 2 MB-aligned mapping. Under
// AddressSanitizer every array comes from operator new instead, so that a
// read or write past its end is still caught.
inline constexpr size_t kLargeArrayBytes = size_t{1} << 20;
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMapLargeArrays = false;
#else
inline constexpr bool kMapLargeArrays = true;
#endif
// Whether an array of `bytes` gets a mapping of its own.
inline constexpr bool ownMapping(size_t bytes) { return kMapLargeArrays && bytes >= kLargeArrayBytes; }

// The mapping for `bytes` (>= kLargeArrayBytes); throws std::bad_alloc.
void* mapLargeArray(size_t bytes);
// Unmaps what mapLargeArray(bytes) returned.
void unmapLargeArray(void* p, size_t bytes) noexcept;

template <class T>
struct LargePageAllocator {
    using value_type = T;
    LargePageAllocator() = default;
    template <class U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const size_t bytes = n * sizeof(T);
        if (ownMapping(bytes)) return static_cast<T*>(mapLargeArray(bytes));
        return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
    }
    void deallocate(T* p, size_t n) noexcept {
        const size_t bytes = n * sizeof(T);
        if (ownMapping(bytes)) unmapLargeArray(p, bytes);
        else ::operator delete(p, std::align_val_t{alignof(T)});
    }
    template <class U>
    bool operator==(const LargePageAllocator<U>&) const noexcept { return true; }
};

// A draw's working array (see above).
template <class T>
using WorkArray = std::vector<T, LargePageAllocator<T>>;

}  // namespace vitrane
