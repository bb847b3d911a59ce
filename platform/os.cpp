#include "platform/os.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <sys/mman.h>
#include <type_traits>

namespace tessaly::os {
namespace {

// Every block starts with a header page so that releaseMemory needs only the
// address: it records the mapping's full length and how it was made.
constexpr std::size_t kHeader = 4096;

struct BlockHeader {
    std::size_t total;   // bytes mapped, header included
    bool committed;      // from allocateMemory(ForOverwrite): readable and writable throughout
};

// Blocks up to this size (frame buffers, mesh arrays) are faulted in by the
// mapping call itself: one system call instead of a page fault per page,
// which halves the cost of a frame-sized buffer that is written at once.
// Larger blocks (lattices at big mesh sizes) are faulted in as touched.
constexpr std::size_t kPopulateLimit = std::size_t{64} << 20;

std::atomic<std::size_t> liveBytes{0};
std::atomic<long> failCountdown{0};

// Released blocks kept for the next request of about their size. A render
// obtains its frame buffers, mesh arrays and triangle blocks and releases
// them every frame; mapping them afresh costs a page fault (or a populated
// page) per 4 KB, which for an 8 MB frame is several times the cost of
// clearing it. A kept block is handed out for a request that needs at
// least three quarters of it and is cleared over the requested length
// first, so callers still receive zeros (allocateMemoryForOverwrite skips
// the clearing: its caller writes before it reads). Only committed blocks
// of at least kCacheMinimum bytes are kept, at most kCacheSlots of them and
// kCacheLimit bytes together; the oldest goes back to the system first.
// What is kept is returned at a failed mapping, by releaseCachedMemory and
// when the module is unloaded.
constexpr std::size_t kCacheMinimum = std::size_t{64} << 10;
constexpr std::size_t kCacheLimit = std::size_t{128} << 20;
constexpr int kCacheSlots = 8;

struct BlockCache {
    std::mutex lock;
    void* blocks[kCacheSlots] = {};   // mapping bases, oldest first; the first `count` are used
    int count = 0;
    std::size_t bytes = 0;            // their mapped bytes together
    bool closed = false;              // set at unload: releases go straight to the system
};
// Trivially destructible members only: releases that come after the
// module's static destructors still find a valid (closed) cache.
BlockCache cache;
static_assert(std::is_trivially_destructible_v<BlockCache>);

std::size_t totalOf(void* base) { return static_cast<BlockHeader*>(base)->total; }

// Takes the smallest kept block of `total` to 4/3 x `total` mapped bytes, or null.
void* takeCached(std::size_t total) {
    std::lock_guard<std::mutex> guard(cache.lock);
    int best = -1;
    for (int i = 0; i < cache.count; ++i) {
        const std::size_t size = totalOf(cache.blocks[i]);
        if (size >= total && size / 4 * 3 <= total && (best < 0 || size < totalOf(cache.blocks[best]))) best = i;
    }
    if (best < 0) return nullptr;
    void* base = cache.blocks[best];
    std::memmove(&cache.blocks[best], &cache.blocks[best + 1],
                 sizeof(void*) * static_cast<std::size_t>(cache.count - best - 1));
    --cache.count;
    cache.bytes -= totalOf(base);
    return base;
}

// Keeps a released block when it qualifies; false when the caller unmaps it.
// Blocks pushed out to make room are unmapped here, outside the lock.
bool keepCached(void* base) {
    const BlockHeader& header = *static_cast<BlockHeader*>(base);
    if (!header.committed || header.total < kCacheMinimum || header.total > kCacheLimit) return false;
    void* evicted[kCacheSlots];
    int evictedCount = 0;
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        if (cache.closed) return false;
        while (cache.count == kCacheSlots || cache.bytes + header.total > kCacheLimit) {
            void* oldest = cache.blocks[0];
            cache.bytes -= totalOf(oldest);
            evicted[evictedCount++] = oldest;
            std::memmove(&cache.blocks[0], &cache.blocks[1], sizeof(void*) * static_cast<std::size_t>(cache.count - 1));
            --cache.count;
        }
        cache.blocks[cache.count++] = base;
        cache.bytes += header.total;
    }
    for (int i = 0; i < evictedCount; ++i) munmap(evicted[i], totalOf(evicted[i]));
    return true;
}

void emptyCache(bool close) {
    void* blocks[kCacheSlots];
    int count = 0;
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        count = cache.count;
        std::memcpy(blocks, cache.blocks, sizeof(void*) * static_cast<std::size_t>(count));
        cache.count = 0;
        cache.bytes = 0;
        if (close) cache.closed = true;
    }
    for (int i = 0; i < count; ++i) munmap(blocks[i], totalOf(blocks[i]));
}

// Runs when the module is unloaded (or the program ends), after its C++
// static destructors: nothing kept outlives the module.
__attribute__((destructor)) void closeCache() { emptyCache(true); }

bool injectedFailure() {
    long n = failCountdown.load();
    while (n > 0) {
        if (failCountdown.compare_exchange_weak(n, n - 1)) return n == 1;
    }
    return false;
}

// `clear`: a kept block is cleared before it is handed out; fresh mappings
// are zero-filled either way.
void* mapBlock(std::size_t bytes, int protection, bool clear) {
    if (bytes == 0 || bytes > SIZE_MAX - 2 * kHeader || injectedFailure()) return nullptr;
    std::size_t total = kHeader + ((bytes + kHeader - 1) / kHeader) * kHeader;
    const bool committed = protection != PROT_NONE;
    if (committed && total >= kCacheMinimum) {
        if (void* base = takeCached(total)) {
            // A zero-filled request clears all it may touch, whatever the
            // block's earlier users wrote.
            if (clear) std::memset(static_cast<unsigned char*>(base) + kHeader, 0, total - kHeader);
            liveBytes += totalOf(base);
            return static_cast<unsigned char*>(base) + kHeader;
        }
    }
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    if (committed && total <= kPopulateLimit) flags |= MAP_POPULATE;
    void* base = mmap(nullptr, total, protection, flags, -1, 0);
    if (base == MAP_FAILED) {   // what is kept may be what the system lacks
        emptyCache(false);
        base = mmap(nullptr, total, protection, flags, -1, 0);
        if (base == MAP_FAILED) return nullptr;
    }
    if (!committed && mprotect(base, kHeader, PROT_READ | PROT_WRITE) != 0) {
        munmap(base, total);
        return nullptr;
    }
    *static_cast<BlockHeader*>(base) = BlockHeader{total, committed};
    liveBytes += total;
    return static_cast<unsigned char*>(base) + kHeader;
}

}  // namespace

void* allocateMemory(std::size_t bytes) { return mapBlock(bytes, PROT_READ | PROT_WRITE, true); }

void* allocateMemoryForOverwrite(std::size_t bytes) { return mapBlock(bytes, PROT_READ | PROT_WRITE, false); }

void* reserveMemory(std::size_t bytes) { return mapBlock(bytes, PROT_NONE, true); }

bool commitMemory(void* address, std::size_t bytes) {
    if (address == nullptr) return false;
    auto start = reinterpret_cast<std::uintptr_t>(address) & ~(std::uintptr_t{kHeader} - 1);
    auto end = reinterpret_cast<std::uintptr_t>(address) + bytes;
    return mprotect(reinterpret_cast<void*>(start), end - start, PROT_READ | PROT_WRITE) == 0;
}

void releaseMemory(void* block) {
    if (block == nullptr) return;
    void* base = static_cast<unsigned char*>(block) - kHeader;
    std::size_t total = totalOf(base);
    liveBytes -= total;
    if (!keepCached(base)) munmap(base, total);
}

std::size_t liveMemoryBytes() { return liveBytes.load(); }

std::size_t cachedMemoryBytes() {
    std::lock_guard<std::mutex> guard(cache.lock);
    return cache.bytes;
}

void releaseCachedMemory() { emptyCache(false); }

void failAllocationAfter(long n) { failCountdown = n < 0 ? 0 : n; }

std::string moduleFileName(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

}  // namespace tessaly::os
