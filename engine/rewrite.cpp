#include "engine/rewrite.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "engine/multi_search.h"
#include "engine/platform.h"
#include "engine/safe_write.h"
#include "engine/text_file.h"
#include "engine/walk.h"

namespace varnel {

namespace {

// text with every occurrence of key replaced by value, left to right without overlap, into a
// reused buffer. An empty key matches nothing.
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

}  // namespace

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
    for (const auto& entry : table) result.count += count_occurrences(line, entry.second);
    return result;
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

namespace {

// Copies text to out with each CR LF, lone CR and LF made line_end; returns the end of what it
// wrote.
char* copy_translating(char* out, std::string_view text, std::string_view line_end) {
    const char* p = text.data();
    const char* const end = p + text.size();
    if (line_end == "\n") {
        // Only CRs change; the runs between them are copied whole.
        while (p < end) {
            const auto* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
            const char* const stop = cr != nullptr ? cr : end;
            std::memcpy(out, p, static_cast<std::size_t>(stop - p));
            out += stop - p;
            if (cr == nullptr) break;
            p = cr + 1;
            if (p < end && *p == '\n') ++p;
            *out++ = '\n';
        }
        return out;
    }
    while (p < end) {
        const char c = *p++;
        if (c == '\r' || c == '\n') {
            if (c == '\r' && p < end && *p == '\n') ++p;
            std::memcpy(out, line_end.data(), line_end.size());
            out += line_end.size();
        } else {
            *out++ = c;
        }
    }
    return out;
}

// Copies text to out with each LF made line_end, CRs left as they are; returns the end.
char* copy_with_line_ends(char* out, std::string_view text, std::string_view line_end) {
    if (line_end == "\n") {
        std::memcpy(out, text.data(), text.size());
        return out + text.size();
    }
    for (const char c : text) {
        if (c == '\n') {
            std::memcpy(out, line_end.data(), line_end.size());
            out += line_end.size();
        } else {
            *out++ = c;
        }
    }
    return out;
}

// text with each CR LF and lone CR made LF, into a buffer; returns the result.
std::string_view translate_into(std::string_view text, ByteBuffer& buffer) {
    char* const out = buffer.room(text.size());
    return std::string_view(out, static_cast<std::size_t>(copy_translating(out, text, "\n") - out));
}

}  // namespace

struct TableRewriter::Impl {
    struct Change {
        std::size_t start, end;                // the line as read
        std::size_t text_start, text_length;  // its new text in changed_text
    };

    Impl(const ReplacementTable& t, std::size_t table_limit) : table(t) {
        if (table.empty()) return;
        std::vector<std::string_view> keys;
        keys.reserve(table.size());
        std::unordered_map<std::string_view, std::size_t> value_index;
        for (const auto& [key, value] : table) {
            keys.push_back(key);
            if (value.empty()) {
                ++empty_values;
                continue;
            }
            const auto [it, added] = value_index.emplace(value, values.size());
            if (added) {
                values.push_back(value);
                value_weight.push_back(0);
            }
            ++value_weight[it->second];
        }
        key_search = MultiSearch(keys, table_limit);
        if (!values.empty()) value_search = MultiSearch(values, table_limit);
        searching = key_search.usable() && (values.empty() || value_search.usable());
        for (const auto& entry : table)
            if (entry.first.find_first_of("\r\n") != std::string::npos) keys_hold_line_ends = true;
        value_next_free.assign(values.size(), 0);
        value_stamp.assign(values.size(), 0);
    }

    // The table on one line that holds a key, the lowest entry whose key occurs being first:
    // only the entries whose key occurs in the line as it stands are applied, in table order,
    // which is what applying every entry does. The result is left in line.
    bool rewrite_candidate(std::string_view orig, std::size_t first, std::uint64_t& count) {
        const auto& entries = table.entries();
        replace_all_into(orig, entries[first].first, entries[first].second, line);
        for (std::size_t next = first + 1; next < entries.size(); ++next) {
            if (!key_search.may_hold(line)) break;
            next = key_search.first_id(line, next);
            if (next == MultiSearch::npos) break;
            replace_all_into(line, entries[next].first, entries[next].second, scratch);
            line.swap(scratch);
        }
        if (line == orig) return false;
        count = count_values(line);
        return true;
    }

    // The occurrence count of a changed line: each value's non-overlapping occurrences, left to
    // right, once per entry that has the value.
    std::uint64_t count_values(std::string_view text) {
        std::uint64_t total = empty_values * (text.size() + 1);
        if (values.empty()) return total;
        ++stamp;
        value_search.for_each_match(text, [&](std::size_t start, std::size_t v) {
            if (value_stamp[v] != stamp) {
                value_stamp[v] = stamp;
                value_next_free[v] = 0;
            }
            if (start >= value_next_free[v]) {
                total += value_weight[v];
                value_next_free[v] = start + values[v].size();
            }
        });
        return total;
    }

    void add_change(std::size_t start, std::size_t end, FileCounts& counts, std::uint64_t count) {
        changes.push_back({start, end, changed_text.size(), line.size()});
        changed_text += line;
        ++counts.changed;
        counts.replaced += count;
    }

    std::string_view rewrite(std::string_view bytes, std::string_view line_end, FileCounts& counts) {
        counts = {};
        changes.clear();
        changed_text.clear();
        // Where no key holds a line end, a key occurs in the file as read exactly where it occurs
        // once line ends are LF: the search runs on the bytes as read, and line ends are
        // translated while the result is copied out. Otherwise they are translated first.
        const bool has_cr = std::memchr(bytes.data(), '\r', bytes.size()) != nullptr;
        const std::string_view text =
            has_cr && !(searching && !keys_hold_line_ends) ? translate_into(bytes, translated) : bytes;
        if (table.empty()) {
            // Nothing can change.
        } else if (searching) {
            lines.clear();
            key_search.find_lines(text, lines);
            std::uint64_t count = 0;
            for (const MultiSearch::Line& l : lines) {
                // The line as the table sees it: its CR LF or lone CR made LF.
                std::string_view orig = text.substr(l.start, l.end - l.start);
                const std::size_t n = orig.size();
                const std::size_t cr_end = n >= 2 && orig[n - 2] == '\r' && orig[n - 1] == '\n' ? 2
                                           : n >= 1 && orig[n - 1] == '\r'                     ? 1
                                                                                                : 0;
                if (cr_end != 0) {
                    orig_line.assign(orig.substr(0, n - cr_end));
                    orig_line += '\n';
                    orig = orig_line;
                }
                if (rewrite_candidate(orig, l.first_id, count)) add_change(l.start, l.end, counts, count);
            }
        } else {
            for (std::size_t start = 0; start < text.size();) {
                const std::size_t lf = text.find('\n', start);
                const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
                line.assign(text, start, end - start);
                const LineRewrite r = rewrite_line(line, table);
                if (r.changed) add_change(start, end, counts, r.count);
                start = end;
            }
        }
        // Nothing to do when nothing changed and the line ends are LF already.
        if (changes.empty() && line_end == "\n" && (!has_cr || text.data() != bytes.data())) return text;

        // Room for the worst case, so that a large file is never copied twice while growing.
        std::size_t size = text.size() + changed_text.size();
        if (line_end != "\n") size = (text.size() + changed_text.size()) * line_end.size();
        char* const start = out.room(size);
        char* end = start;
        std::size_t copied = 0;
        for (const Change& c : changes) {
            end = copy_translating(end, text.substr(copied, c.start - copied), line_end);
            end = copy_with_line_ends(end, std::string_view(changed_text.data() + c.text_start, c.text_length),
                                      line_end);
            copied = c.end;
        }
        end = copy_translating(end, text.substr(copied), line_end);
        return std::string_view(start, static_cast<std::size_t>(end - start));
    }

    const ReplacementTable& table;
    std::vector<std::string_view> values;      // the distinct non-empty values
    std::vector<std::uint64_t> value_weight;    // how many entries have each
    std::uint64_t empty_values = 0;             // how many entries have an empty value
    MultiSearch key_search;                     // pattern id = entry index
    MultiSearch value_search;                   // pattern id = index in values
    bool searching = false;
    bool keys_hold_line_ends = false;

    // Per-line state of count_values: where each value's next occurrence may begin.
    std::vector<std::size_t> value_next_free;
    std::vector<std::uint64_t> value_stamp;
    std::uint64_t stamp = 0;

    // Buffers kept from file to file.
    std::string line, scratch, changed_text, orig_line;
    ByteBuffer translated, out;
    std::vector<MultiSearch::Line> lines;
    std::vector<Change> changes;
};

TableRewriter::TableRewriter(const ReplacementTable& table)
    : TableRewriter(table, MultiSearch::default_table_limit) {}

TableRewriter::TableRewriter(const ReplacementTable& table, std::size_t table_limit)
    : impl_(std::make_unique<Impl>(table, table_limit)) {}

TableRewriter::~TableRewriter() = default;

std::string_view TableRewriter::rewrite(std::string_view bytes, std::string_view line_end,
                                        FileCounts& counts) {
    return impl_->rewrite(bytes, line_end, counts);
}

bool TableRewriter::searching() const { return impl_->searching; }

ConversionTotals process_files(const std::string& dir_path, const ReplacementTable& replacements,
                               Logger& log, std::string_view line_end) {
    ConversionTotals totals;
    TableRewriter rewriter(replacements);
    ByteBuffer buffer;
    walk_tree walk(dir_path);
    while (auto folder = walk.next()) {
        for (const std::string& file : folder->files) {
            if (!file.ends_with(".nvgt")) continue;
            const std::string file_path = join_path(folder->path, file);
            const std::string_view bytes = read_file_bytes(file_path, buffer);
            FileCounts counts;
            const std::string_view new_bytes = rewriter.rewrite(bytes, line_end, counts);
            // Every taken file is written, also when nothing changed, so its line ends become
            // the platform's. The bytes as read are the old content a failed write puts back.
            write_file_whole(file_path, new_bytes, bytes);
            if (counts.changed > 0) {
                ++totals.files_done;
                totals.lines_changed += counts.changed;
                totals.words_replaced += counts.replaced;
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
