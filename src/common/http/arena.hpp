// Memory for pieces that all end together (the fields and buffers of one
// proxied exchange): handed out from a first block, then from blocks of
// the heap, and given back all at once. An allocator without an arena uses
// the heap as usual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace http {

class Arena {
  public:
    // The first block comes from the calling thread's few spare ones, and
    // goes back there: exchanges follow one another, and a large block
    // taken from the heap and given back each time costs more than the
    // rest of the arena's work.
    Arena();
    // The first block is `buffer`, which must outlive the arena.
    Arena(std::byte* buffer, std::size_t size) : next_(buffer), end_(buffer + size) {}
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena();

    void* allocate(std::size_t bytes, std::size_t align) {
        const auto at = (reinterpret_cast<std::uintptr_t>(next_) + align - 1) & ~(align - 1);
        if (at + bytes > reinterpret_cast<std::uintptr_t>(end_)) return grow(bytes, align);
        next_ = reinterpret_cast<std::byte*>(at + bytes);
        return reinterpret_cast<void*>(at);
    }

    // The size of the first block of an arena made without a buffer.
    static constexpr std::size_t kSpareSize = 4096;

  private:
    struct Block {
        Block* next;
    };
    void* grow(std::size_t bytes, std::size_t align);

    std::byte* next_;
    std::byte* end_;
    Block* blocks_ = nullptr;
    std::byte* spare_ = nullptr;  // the first block, when it is a spare one
    std::size_t grow_ = 4096;     // the next block's size, doubled each time
};

template <class T>
struct ArenaAllocator {
    using value_type = T;

    Arena* arena = nullptr;

    ArenaAllocator() noexcept = default;
    ArenaAllocator(Arena* a) noexcept : arena(a) {}  // NOLINT: implicit, as pmr's
    template <class U>
    ArenaAllocator(const ArenaAllocator<U>& o) noexcept : arena(o.arena) {}

    T* allocate(std::size_t n) {
        if (arena == nullptr) return static_cast<T*>(::operator new(n * sizeof(T)));
        return static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (arena == nullptr) ::operator delete(p, n * sizeof(T));
    }

    template <class U>
    friend bool operator==(const ArenaAllocator& a, const ArenaAllocator<U>& b) noexcept {
        return a.arena == b.arena;
    }
};

}  // namespace http
