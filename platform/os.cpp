#include "platform/os.h"

#include <atomic>
#include <cstdint>
#include <dlfcn.h>
#include <sys/mman.h>

namespace tessaly::os {
namespace {

// Every block starts with a header page so that releaseMemory needs only the
// address: it records the mapping's full length.
constexpr std::size_t kHeader = 4096;

// Blocks up to this size (frame buffers, mesh arrays) are faulted in by the
// mapping call itself: one system call instead of a page fault per page,
// which halves the cost of a frame-sized buffer that is written at once.
// Larger blocks (lattices at big mesh sizes) are faulted in as touched.
constexpr std::size_t kPopulateLimit = std::size_t{64} << 20;

std::atomic<std::size_t> liveBytes{0};
std::atomic<long> failCountdown{0};

bool injectedFailure() {
    long n = failCountdown.load();
    while (n > 0) {
        if (failCountdown.compare_exchange_weak(n, n - 1)) return n == 1;
    }
    return false;
}

void* mapBlock(std::size_t bytes, int protection) {
    if (bytes == 0 || bytes > SIZE_MAX - 2 * kHeader || injectedFailure()) return nullptr;
    std::size_t total = kHeader + ((bytes + kHeader - 1) / kHeader) * kHeader;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    if (protection != PROT_NONE && total <= kPopulateLimit) flags |= MAP_POPULATE;
    void* base = mmap(nullptr, total, protection, flags, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    if (protection == PROT_NONE && mprotect(base, kHeader, PROT_READ | PROT_WRITE) != 0) {
        munmap(base, total);
        return nullptr;
    }
    *static_cast<std::size_t*>(base) = total;
    liveBytes += total;
    return static_cast<unsigned char*>(base) + kHeader;
}

}  // namespace

void* allocateMemory(std::size_t bytes) { return mapBlock(bytes, PROT_READ | PROT_WRITE); }

void* reserveMemory(std::size_t bytes) { return mapBlock(bytes, PROT_NONE); }

bool commitMemory(void* address, std::size_t bytes) {
    if (address == nullptr) return false;
    auto start = reinterpret_cast<std::uintptr_t>(address) & ~(std::uintptr_t{kHeader} - 1);
    auto end = reinterpret_cast<std::uintptr_t>(address) + bytes;
    return mprotect(reinterpret_cast<void*>(start), end - start, PROT_READ | PROT_WRITE) == 0;
}

void releaseMemory(void* block) {
    if (block == nullptr) return;
    void* base = static_cast<unsigned char*>(block) - kHeader;
    std::size_t total = *static_cast<std::size_t*>(base);
    liveBytes -= total;
    munmap(base, total);
}

std::size_t liveMemoryBytes() { return liveBytes.load(); }

void failAllocationAfter(long n) { failCountdown = n < 0 ? 0 : n; }

std::string moduleFileName(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

}  // namespace tessaly::os
