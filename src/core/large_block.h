// Memory for a large block that is filled right after it is made (a file read into records): the
// system is asked to back it with large pages, so filling it costs a page fault every 2 MiB rather than
// one every 4 KiB. Small blocks come from the ordinary allocator.
#pragma once

#include <cstddef>

namespace velmora {

// At least `bytes` bytes, aligned for any type; std::bad_alloc when there is no memory. Any thread.
void* large_block_allocate(std::size_t bytes);
// Gives back a block of large_block_allocate, with the same `bytes`.
void large_block_free(void* block, std::size_t bytes) noexcept;

// The allocator of a std::vector that holds such a block.
template <class T> struct LargeBlockAllocator {
    using value_type = T;
    LargeBlockAllocator() = default;
    template <class U> LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {} // NOLINT
    T* allocate(std::size_t count) { return static_cast<T*>(large_block_allocate(count * sizeof(T))); }
    void deallocate(T* block, std::size_t count) noexcept { large_block_free(block, count * sizeof(T)); }
    template <class U> bool operator==(const LargeBlockAllocator<U>&) const noexcept { return true; }
};

} // namespace velmora
