#pragma once

#include <cstddef>
#include <new>
#include <string>

namespace varnel {

// How the rewrite pass holds its files in memory.

// A file this large runs alone: it is read once every file before it is written, the files
// after it wait until it is written, and every slot's buffers are given back around it. So at
// most one such file is in memory, and the slots never keep buffers grown for one.
constexpr std::size_t large_file = 4 << 20;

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
