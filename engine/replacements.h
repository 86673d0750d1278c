#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/logger.h"

namespace varnel {

// Ordered map of old text to new text (Latin-1 bytes). A key keeps the place of its first
// insertion and takes its last value. Keys are never empty.
class ReplacementTable {
public:
    using Entry = std::pair<std::string, std::string>;

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    const std::vector<Entry>& entries() const { return entries_; }

    // Adds the pair, or replaces the value in place when the key is present. Throws
    // std::invalid_argument for an empty key.
    void set(std::string key, std::string value);

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

// The text without the trimmed characters at either end: 0x09 to 0x0D, 0x1C to 0x20, 0x85 and
// 0xA0.
std::string_view trim_text(std::string_view text);

// One line of the replacement file: true with the trimmed key and value when the line begins
// with "a=", holds "b=" and gives a non-empty key; false for every other line.
bool parse_replacement_line(std::string_view line, std::string& key, std::string& value);

// Reads the replacement file. A missing file logs "File not found: <file_name>" at error level
// and gives an empty table; a full read logs "Replacements loaded from: <file_name>". Every other
// failure throws.
ReplacementTable load_replacements(const std::string& file_name, Logger& log);

}  // namespace varnel
