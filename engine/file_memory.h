#pragma once

#include <cstddef>
#include <new>
#include <string>

#include "engine/byte_buffer.h"

namespace varnel {

// How the rewrite pass holds its files in memory.

// A file this large runs alone: it is read once every file before it is written, the files
// after it wait until it is written, and every slot's buffers are given back around it. So at
// most one such file is in memory, and the slots never keep buffers grown for one.
constexpr std::size_t large_file = 4 << 20;

// Room for at least size bytes in buffer, as room() gives, made ready for a large file: backed by
// large pages where the system offers them on request, and its first `touch` bytes faulted in on
// several threads at once. A large buffer is written once from start to end, and faulting it in
// page by page on one thread can cost more than reading or rewriting it.
char* ready_room(ByteBuffer& buffer, std::size_t size, std::size_t touch);

// Throws the FileError that says the file at path cannot be held in the memory available.
[[noreturn]] void throw_too_large(const std::string& path);

// Runs work on the file at path. Running out of memory there (an allocation refused, or an
// address-space limit reached) ends it with the error of throw_too_large, which names the file,
// in place of a bare std::bad_alloc.
template <typename Work>
void within_memory(const std::string& path, Work&& work) {
    try {
        work();
    } catch (const std::bad_alloc&) {
        throw_too_large(path);
    }
}

}  // namespace varnel
