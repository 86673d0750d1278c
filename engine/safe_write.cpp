#include "engine/safe_write.h"

#include <fstream>

namespace varnel {

// Placeholder until the safe in-place write lands.
void write_file_whole(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace varnel
