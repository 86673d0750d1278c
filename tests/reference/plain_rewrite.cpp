#include "reference/plain_rewrite.h"

#include "engine/line_ends.h"
#include "engine/line_rule.h"

namespace varnel {

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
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
