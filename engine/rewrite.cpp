#include "engine/rewrite.h"

#include "engine/platform.h"
#include "engine/safe_write.h"
#include "engine/text_file.h"
#include "engine/walk.h"

namespace varnel {

std::string replace_all(std::string_view text, std::string_view key, std::string_view value) {
    if (key.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t hit; (hit = text.find(key, start)) != std::string_view::npos;) {
        out.append(text, start, hit - start);
        out += value;
        start = hit + key.size();
    }
    out.append(text, start);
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
    for (const auto& entry : table) result.count += count_occurrences(line, entry.second);
    return result;
}

ConversionTotals process_files(const std::string& dir_path, const ReplacementTable& replacements,
                               Logger& log, std::string_view line_end) {
    ConversionTotals totals;
    walk_tree walk(dir_path);
    while (auto folder = walk.next()) {
        for (const std::string& file : folder->files) {
            if (!file.ends_with(".nvgt")) continue;
            const std::string file_path = join_path(folder->path, file);
            const std::string text = read_text_file(file_path);

            std::string new_text;
            new_text.reserve(text.size());
            std::uint64_t changed = 0;
            std::uint64_t replaced = 0;
            std::string line;
            for (std::size_t start = 0; start < text.size();) {
                const std::size_t lf = text.find('\n', start);
                const std::size_t end = lf == std::string::npos ? text.size() : lf + 1;
                line.assign(text, start, end - start);
                const LineRewrite r = rewrite_line(line, replacements);
                if (r.changed) {
                    ++changed;
                    replaced += r.count;
                }
                new_text += line;
                start = end;
            }

            // Every taken file is written, also when nothing changed, so its line ends become
            // the platform's.
            write_file_whole(file_path, to_line_ends(new_text, line_end));
            if (changed > 0) {
                ++totals.files_done;
                totals.lines_changed += changed;
                totals.words_replaced += replaced;
                log.info("Updated: " + file_path);
            }
        }
    }
    return totals;
}

ConversionTotals process_files(const std::string& dir_path, const ReplacementTable& replacements,
                               Logger& log) {
    return process_files(dir_path, replacements, log, PLATFORM_LINE_END);
}

}  // namespace varnel
