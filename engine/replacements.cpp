#include "engine/replacements.h"

#include <cerrno>
#include <stdexcept>

#include "engine/errors.h"
#include "engine/text_file.h"

namespace varnel {

namespace {

// Tab to carriage return, the four information separators, space, next line and no-break space.
bool is_trim_char(unsigned char c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0;
}

}  // namespace

std::string_view trim_text(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_trim_char(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && is_trim_char(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

bool parse_replacement_line(std::string_view line, std::string& key, std::string& value) {
    if (!line.starts_with("a=")) return false;
    const std::size_t split = line.find("b=", 2);
    if (split == std::string_view::npos) return false;
    const std::string_view k = trim_text(line.substr(2, split - 2));
    // A key that trims to nothing would match everywhere; such a line is ignored like any
    // other line that holds no pair, so the table never holds an empty key.
    if (k.empty()) return false;
    key.assign(k);
    value.assign(trim_text(line.substr(split + 2)));
    return true;
}

void ReplacementTable::set(std::string key, std::string value) {
    // An empty key would match between every two characters of every line.
    if (key.empty()) throw std::invalid_argument("empty replacement key");
    const auto found = index_.find(key);
    if (found != index_.end()) {
        entries_[found->second].second = std::move(value);
        return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
}

ReplacementTable load_replacements(const std::string& file_name, Logger& log) {
    ReplacementTable table;
    try {
        {
            LineReader reader(file_name);
            std::string line, key, value;
            while (reader.next(line)) {
                if (parse_replacement_line(line, key, value)) table.set(key, value);
            }
        }
        log.info("Replacements loaded from: " + file_name);
    } catch (const FileError& e) {
        // Only a missing file is an expected outcome; everything else reaches the caller.
        if (e.code() != ENOENT) throw;
        log.error("File not found: " + file_name);
        return ReplacementTable();
    }
    return table;
}

}  // namespace varnel
