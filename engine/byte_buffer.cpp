#include "engine/byte_buffer.h"

#include <new>

namespace varnel {

void ByteBuffer::allocate(std::size_t capacity) {
    char* data = static_cast<char*>(std::malloc(capacity));
    if (data == nullptr) throw std::bad_alloc();
    data_.reset(data);
    capacity_ = capacity;
}

char* ByteBuffer::grow(std::size_t size, std::size_t keep) {
    if (size <= capacity_) return data_.get();
    const std::size_t capacity = std::max(size, capacity_ + capacity_ / 2);
    if (keep == 0) return room(capacity);
    // realloc keeps every byte; a large block is moved by remapping its pages, not by copying.
    char* data = static_cast<char*>(std::realloc(data_.get(), capacity));
    if (data == nullptr) throw std::bad_alloc();
    static_cast<void>(data_.release());
    data_.reset(data);
    capacity_ = capacity;
    return data;
}

}  // namespace varnel
