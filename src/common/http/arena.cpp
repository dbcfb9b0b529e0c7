#include "common/http/arena.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

namespace http {

Arena::~Arena() {
    while (blocks_ != nullptr) ::operator delete(std::exchange(blocks_, blocks_->next));
}

void* Arena::allocate(std::size_t bytes, std::size_t align) {
    void* at = next_;
    std::size_t room = static_cast<std::size_t>(end_ - next_);
    if (std::align(align, bytes, at, room) == nullptr) {
        // A new block, with room for its link, the alignment and the piece.
        const std::size_t need = sizeof(Block) + align + bytes;
        const std::size_t size = std::max(grow_, need);
        grow_ *= 2;
        auto* block = static_cast<Block*>(::operator new(size));
        block->next = blocks_;
        blocks_ = block;
        next_ = reinterpret_cast<std::byte*>(block + 1);
        end_ = reinterpret_cast<std::byte*>(block) + size;
        at = next_;
        room = static_cast<std::size_t>(end_ - next_);
        std::align(align, bytes, at, room);
    }
    next_ = static_cast<std::byte*>(at) + bytes;
    return at;
}

}  // namespace http
