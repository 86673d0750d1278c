#include "engine/file_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "engine/errors.h"
#include "engine/threads.h"

namespace varnel {

namespace {

constexpr std::size_t small_page = 4096;
// Below this, the room is faulted in as it is used: starting threads would cost more.
constexpr std::size_t touch_alone_below = std::size_t{64} << 20;
// The part of the room a thread touches at a time.
constexpr std::size_t touch_share = std::size_t{16} << 20;

}  // namespace

char* ready_room(ByteBuffer& buffer, std::size_t size, std::size_t touch) {
    const bool fresh = buffer.capacity() < size;
    char* const data = buffer.room(size);
    if (!fresh) return data;
    constexpr std::uintptr_t large_page = std::uintptr_t{2} << 20;
    const auto begin =
        (reinterpret_cast<std::uintptr_t>(data) + large_page - 1) & ~(large_page - 1);
    const auto end =
        (reinterpret_cast<std::uintptr_t>(data) + buffer.capacity()) & ~(large_page - 1);
    // Only a hint: where the system declines, small pages serve.
    if (begin < end)
        static_cast<void>(::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE));
    touch = std::min(touch, buffer.capacity());
    if (touch < touch_alone_below) return data;
    // Each thread writes one byte in every page of its share; what is there is about to be
    // overwritten anyway.
    std::atomic<std::size_t> next_share = 0;
    const std::size_t shares = touch / touch_share + 1;
    const auto touch_shares = [&] {
        for (std::size_t share; (share = next_share++) < shares;) {
            const std::size_t to = std::min(touch, (share + 1) * touch_share);
            for (std::size_t at = share * touch_share; at < to; at += small_page)
                data[at] = 0;
        }
    };
    run_on_threads(std::max(1u, std::thread::hardware_concurrency()) - 1, touch_shares);
    return data;
}

void throw_too_large(const std::string& path) {
    throw FileError(ENOMEM, "Cannot convert '" + path +
                                "': the file is too large to convert in the memory available");
}

}  // namespace varnel
