// The program's operator new in every form, with the sweep's countdown: the chosen allocation
// throws std::bad_alloc (the nothrow forms answer null), as a full address space would.
#include "fault/fault_switch.h"

#include <cstdlib>
#include <new>

namespace wcrash_fault {

Countdown& allocations() {
    static Countdown countdown;
    return countdown;
}

}  // namespace wcrash_fault

namespace {

void* allocate(std::size_t size) {
    if (wcrash_fault::allocations().failsNow()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    if (wcrash_fault::allocations().failsNow()) return nullptr;
    const std::size_t align = static_cast<std::size_t>(alignment) < sizeof(void*) ? sizeof(void*)
                                                                                   : static_cast<std::size_t>(alignment);
    void* memory = nullptr;
#if defined(_WIN32)
    memory = _aligned_malloc(size == 0 ? 1 : size, align);
#else
    if (posix_memalign(&memory, align, size == 0 ? 1 : size) != 0) memory = nullptr;
#endif
    return memory;
}

void releaseAligned(void* memory) {
#if defined(_WIN32)
    _aligned_free(memory);
#else
    std::free(memory);
#endif
}

void* allocateOrThrow(std::size_t size) {
    void* memory = allocate(size);
    if (!memory) throw std::bad_alloc();
    return memory;
}

void* allocateAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
    void* memory = allocateAligned(size, alignment);
    if (!memory) throw std::bad_alloc();
    return memory;
}

}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAlignedOrThrow(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAlignedOrThrow(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateAligned(size, alignment);
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { releaseAligned(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { releaseAligned(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { releaseAligned(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { releaseAligned(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { releaseAligned(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { releaseAligned(memory); }
