// POSIX side of core/large_block.h: blocks of 4 MiB or more aligned on 2 MiB and advised as huge pages.
#include "core/large_block.h"

#include <cstdlib>
#include <new>
#include <sys/mman.h>

namespace velmora {

namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;
constexpr std::size_t kLargeBlock = std::size_t{4} << 20;

std::size_t rounded(std::size_t bytes) {
    return (bytes + kLargePage - 1) / kLargePage * kLargePage;
}

} // namespace

void* large_block_allocate(std::size_t bytes) {
    if (bytes < kLargeBlock)
        return ::operator new(bytes);
    void* block = std::aligned_alloc(kLargePage, rounded(bytes));
    if (block == nullptr)
        throw std::bad_alloc();
    // Only advice: a system without large pages gives ordinary ones.
    (void)::madvise(block, rounded(bytes), MADV_HUGEPAGE);
    return block;
}

void large_block_free(void* block, std::size_t bytes) noexcept {
    if (block == nullptr)
        return;
    if (bytes < kLargeBlock)
        ::operator delete(block);
    else
        std::free(block);
}

} // namespace velmora
