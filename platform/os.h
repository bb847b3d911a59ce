// Operating-system services the effect modules use: whole-page, zero-filled
// memory straight from the virtual-memory system, and the module's own file.
//
// Large buffers (drop buffers, lattice arrays, frame buffers) come from here
// rather than the C++ heap so that a failed request is an ordinary `nullptr`
// the caller handles. A released block goes back to the system at once,
// except that a few recently released blocks of 64 KB or more (128 MB
// together at most) are kept for the next request of about their size (a
// render's frame buffers, mesh arrays and triangle blocks, every frame); a
// kept block is cleared before it is handed out again, unless the caller
// asked for memory it overwrites. Safe to call from several threads.
#pragma once

#include <cstddef>
#include <string>

namespace tessaly::os {

// Reserves and commits `bytes` of zero-filled memory. Returns nullptr when the
// system refuses or `bytes` is 0. Release with releaseMemory.
void* allocateMemory(std::size_t bytes);

// The same for a caller that writes every byte before it reads it (a frame
// buffer filled by a conversion): a kept block comes back as its last user
// left it, which saves clearing it. Fails, counts and releases as above.
void* allocateMemoryForOverwrite(std::size_t bytes);

// Reserves address space without committing it; commitMemory makes a
// page-aligned sub-range usable (zero-filled). Both return nullptr / false on
// failure. releaseMemory frees a block from either path; nullptr is ignored.
void* reserveMemory(std::size_t bytes);
bool commitMemory(void* address, std::size_t bytes);
void releaseMemory(void* block);

// Bytes handed out and not yet released, by this module (every copy of this
// library counts its own). Tests use it to find leaks.
std::size_t liveMemoryBytes();

// Bytes of released blocks kept for reuse (still mapped, not counted as
// live), and a call that returns them to the system. They also go back when
// the module is unloaded, and before a request the system refused is retried.
std::size_t cachedMemoryBytes();
void releaseCachedMemory();

// Fault injection for tests: the n-th allocateMemory/reserveMemory call
// from now (1 = the next) fails; 0 switches it off.
void failAllocationAfter(long n);

// Full path of the shared object that contains `address` (the module's own
// file when given an address inside the module); empty when unknown.
std::string moduleFileName(const void* address);

}  // namespace tessaly::os
