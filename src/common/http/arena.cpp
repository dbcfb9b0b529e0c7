#include "common/http/arena.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace http {

namespace {

// The spare first blocks of one thread: as many as exchanges that usually
// overlap on one event loop; more are given back to the heap.
class Spares {
  public:
    Spares() = default;
    Spares(const Spares&) = delete;
    Spares& operator=(const Spares&) = delete;
    ~Spares() {
        for (std::size_t i = 0; i < count_; ++i) ::operator delete(blocks_[i]);
    }

    std::byte* Take() {
        if (count_ > 0) return blocks_[--count_];
        return static_cast<std::byte*>(::operator new(Arena::kSpareSize));
    }
    void Give(std::byte* block) {
        if (count_ < blocks_.size())
            blocks_[count_++] = block;
        else
            ::operator delete(block);
    }

  private:
    std::array<std::byte*, 8> blocks_{};
    std::size_t count_ = 0;
};

thread_local Spares spares;

}  // namespace

Arena::Arena() : spare_(spares.Take()) {
    next_ = spare_;
    end_ = spare_ + kSpareSize;
}

Arena::~Arena() {
    while (blocks_ != nullptr) ::operator delete(std::exchange(blocks_, blocks_->next));
    if (spare_ != nullptr) spares.Give(spare_);
}

void* Arena::grow(std::size_t bytes, std::size_t align) {
    // A new block, with room for its link, the alignment and the piece.
    const std::size_t need = sizeof(Block) + align + bytes;
    const std::size_t size = std::max(grow_, need);
    grow_ *= 2;
    auto* block = static_cast<Block*>(::operator new(size));
    block->next = blocks_;
    blocks_ = block;
    next_ = reinterpret_cast<std::byte*>(block + 1);
    end_ = reinterpret_cast<std::byte*>(block) + size;
    void* at = next_;
    std::size_t room = static_cast<std::size_t>(end_ - next_);
    std::align(align, bytes, at, room);
    next_ = static_cast<std::byte*>(at) + bytes;
    return at;
}

}  // namespace http
