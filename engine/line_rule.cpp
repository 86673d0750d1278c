#include "engine/line_rule.h"

namespace varnel {

void replace_all_into(std::string_view text, std::string_view key, std::string_view value,
                      std::string& out) {
    out.clear();
    if (key.empty()) {
        out.append(text);
        return;
    }
    std::size_t start = 0;
    for (std::size_t hit; (hit = text.find(key, start)) != std::string_view::npos;) {
        out.append(text, start, hit - start);
        out.append(value);
        start = hit + key.size();
    }
    out.append(text, start);
}

std::string replace_all(std::string_view text, std::string_view key, std::string_view value) {
    std::string out;
    out.reserve(text.size());
    replace_all_into(text, key, value, out);
    return out;
}

std::uint64_t count_occurrences(std::string_view text, std::string_view value) {
    // An empty text occurs before every character and once at the end.
    if (value.empty()) return text.size() + 1;
    std::uint64_t count = 0;
    for (std::size_t hit = text.find(value); hit != std::string_view::npos;
         hit = text.find(value, hit + value.size()))
        ++count;
    return count;
}

LineRewrite rewrite_line(std::string& line, const ReplacementTable& table) {
    const std::string orig_line = line;
    for (const auto& [key, value] : table) {
        if (line.find(key) != std::string::npos) line = replace_all(line, key, value);
    }
    LineRewrite result;
    if (line == orig_line) return result;
    result.changed = true;
    for (const auto& entry : table)
        result.count += count_occurrences(line, entry.second);
    return result;
}

}  // namespace varnel
