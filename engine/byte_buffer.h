#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>

namespace varnel {

// Room for bytes, kept from use to use; growing it leaves the new room uninitialised, so that
// what is about to be overwritten is never zero-filled first. A large buffer grows in place
// where the system can (realloc), so the old and the new room are not both held while copying.
class ByteBuffer {
public:
    // At least size bytes of room; what the buffer held is lost when it has to grow.
    char* room(std::size_t size) {
        if (size > capacity_) {
            const std::size_t capacity = std::max(size, capacity_ + capacity_ / 2);
            release();  // first, so that the old room and the new are never held at once
            allocate(capacity);
        }
        return data_.get();
    }
    // The same, keeping the first `keep` bytes.
    char* grow(std::size_t size, std::size_t keep);
    std::size_t capacity() const { return capacity_; }
    // Gives the room back.
    void release() {
        data_.reset();
        capacity_ = 0;
    }

private:
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    void allocate(std::size_t capacity);

    std::unique_ptr<char, Free> data_;
    std::size_t capacity_ = 0;
};

}  // namespace varnel
