#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnel::fuzz {

// The input as bytes.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Reports a broken property with the input's size and details, then aborts so libFuzzer keeps
// the input as a crash.
[[noreturn]] void fail(std::string_view what, std::string_view details = {});

inline void check(bool ok, std::string_view what, std::string_view details = {}) {
    if (!ok) fail(what, details);
}

// A file path in this process's own scratch folder (made on first use, removed at exit), for
// targets that read through a real file.
std::string scratch_path(std::string_view name);

// The file at path holding exactly bytes; aborts when it cannot be written.
void put_file(const std::string& path, std::string_view bytes);

}  // namespace varnel::fuzz
