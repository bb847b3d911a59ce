// Large working arrays in their own 2 MB-aligned mappings (memory.h).
#include "vitrane/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace vitrane {
namespace {

constexpr size_t kLargePage = size_t{2} << 20;

size_t roundToPages(size_t bytes) { return (bytes + kLargePage - 1) & ~(kLargePage - 1); }

}  // namespace

void* mapLargeArray(size_t bytes) {
    if (bytes > static_cast<size_t>(-1) - 2 * kLargePage) throw std::bad_alloc();
    const size_t size = roundToPages(bytes);
    // Map a page more than needed, then give back what lies before the
    // first 2 MB boundary and after the array.
    const size_t span = size + kLargePage;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kLargePage - 1) & ~(kLargePage - 1);
    if (aligned > start) munmap(raw, aligned - start);
    const uintptr_t end = start + span, used = aligned + size;
    if (end > used) munmap(reinterpret_cast<void*>(used), end - used);
    // Only advice: a kernel without transparent huge pages leaves 4 KB
    // pages, which work the same.
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void unmapLargeArray(void* p, size_t bytes) noexcept {
    if (p != nullptr) munmap(p, roundToPages(bytes));
}

}  // namespace vitrane
