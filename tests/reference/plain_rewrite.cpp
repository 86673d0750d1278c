/*
 * Reference forms of the rewrite pass: text is cut after each LF, each line runs through every
 * table entry in order, and per-file totals of changed lines and value occurrences are summed
 * before the joined text gets line_end.
 */
#include "reference/plain_rewrite.h"

#include "engine/line_ends.h"
#include "engine/line_rule.h"

namespace varnel {

std::uint64_t count_occurrences(std::string_view text, std::string_view value) {
    // An empty text occurs before every character and once at the end.
    if (value.empty()) return text.size() + 1;
    std::uint64_t count = 0;
    // Each search resumes past the end of the last hit, so in "aaaa" the value "aa" counts 2, not
    // 3.
    for (std::size_t hit = text.find(value); hit != std::string_view::npos;
         hit = text.find(value, hit + value.size()))
        ++count;
    return count;
}

LineRewrite rewrite_line(std::string& line, const ReplacementTable& table) {
    // Comparing with this copy makes a line whose entries give back its own text, e.g. cat to dog
    // then dog to cat on "cat", count as unchanged, with count 0.
    const std::string orig_line = line;
    for (const auto& [key, value] : table) {
        if (line.find(key) != std::string::npos) line = replace_all(line, key, value);
    }
    LineRewrite result;
    if (line == orig_line) return result;
    result.changed = true;
    // Counts every value in the final line, old ones included: "cat dog" under cat to dog then dog
    // to bird ends as "bird bird", count 2.
    for (const auto& entry : table)
        result.count += count_occurrences(line, entry.second);
    return result;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        // The piece keeps its LF; only a final piece without LF lacks one, and empty text gives no
        // lines.
        lines.emplace_back(text.substr(start, end + 1 - start));
        start = end + 1;
    }
    return lines;
}

FileCounts rewrite_text_plain(std::string_view text, const ReplacementTable& table,
                              std::string_view line_end, std::string& out) {
    FileCounts counts;
    std::string new_text;
    new_text.reserve(text.size());
    std::string line;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t lf = text.find('\n', start);
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        line.assign(text, start, end - start);
        const LineRewrite r = rewrite_line(line, table);
        if (r.changed) {
            ++counts.changed;
            counts.replaced += r.count;
        }
        new_text += line;
        start = end;
    }
    out = to_line_ends(new_text, line_end);
    return counts;
}

}  // namespace varnel
