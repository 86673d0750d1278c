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

// Turns each CR LF and each lone CR into LF, in place; the text can only get shorter. Runs
// without a CR are moved eight bytes at a time.
void translate_line_ends_in_place(std::string& bytes) {
    char* const p = bytes.data();
    const std::size_t n = bytes.size();
    const void* first_cr = std::memchr(p, '\r', n);
    if (first_cr == nullptr) return;
    std::size_t read = static_cast<std::size_t>(static_cast<const char*>(first_cr) - p);
    std::size_t write = read;
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    while (read < n) {
        if (p[read] == '\r') {
            p[write++] = '\n';
            ++read;
            if (read < n && p[read] == '\n') ++read;
            continue;
        }
        while (n - read >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p + read, 8);
            const std::uint64_t x = word ^ (ones * '\r');
            if (((x - ones) & ~x & (ones * 0x80)) != 0) break;  // a CR among the eight
            std::memcpy(p + write, &word, 8);
            read += 8;
            write += 8;
        }
        while (read < n && p[read] != '\r') p[write++] = p[read++];
    }
    bytes.resize(write);
}

// Appends text with every LF made line_end.
void append_with_line_ends(std::string& out, std::string_view text, std::string_view line_end) {
    if (line_end == "\n") {
        out.append(text);
        return;
    }
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            out.append(text, start);
            break;
        }
        out.append(text, start, lf - start);
        out.append(line_end);
        start = lf + 1;
    }
}

// text with every occurrence of key replaced by value, as replace_all, into a reused buffer.
void replace_all_into(std::string_view text, std::string_view key, std::string_view value,
                      std::string& out) {
    out.clear();
    std::size_t start = 0;
    for (std::size_t hit; (hit = text.find(key, start)) != std::string_view::npos;) {
        out.append(text, start, hit - start);
        out.append(value);
        start = hit + key.size();
    }
    out.append(text, start);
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

    std::string_view rewrite(std::string& bytes, std::string_view line_end, FileCounts& counts) {
        counts = {};
        translate_line_ends_in_place(bytes);
        const std::string_view text = bytes;
        changes.clear();
        changed_text.clear();
        if (table.empty()) {
            // Nothing can change.
        } else if (searching) {
            lines.clear();
            key_search.find_lines(text, lines);
            std::uint64_t count = 0;
            for (const MultiSearch::Line& l : lines)
                if (rewrite_candidate(text.substr(l.start, l.end - l.start), l.first_id, count))
                    add_change(l.start, l.end, counts, count);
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
        if (changes.empty() && line_end == "\n") return text;

        // The exact size first, so that a large file is never copied twice while growing.
        std::size_t size = text.size();
        for (const Change& c : changes) size = size - (c.end - c.start) + c.text_length;
        if (line_end != "\n") {
            std::size_t lfs = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
            for (const Change& c : changes) {
                const std::string_view old_text = text.substr(c.start, c.end - c.start);
                const std::string_view new_text(changed_text.data() + c.text_start, c.text_length);
                lfs = lfs - static_cast<std::size_t>(std::count(old_text.begin(), old_text.end(), '\n')) +
                      static_cast<std::size_t>(std::count(new_text.begin(), new_text.end(), '\n'));
            }
            size += lfs * (line_end.size() - 1);
        }
        out.clear();
        out.reserve(size);
        std::size_t copied = 0;
        for (const Change& c : changes) {
            append_with_line_ends(out, text.substr(copied, c.start - copied), line_end);
            append_with_line_ends(out, std::string_view(changed_text.data() + c.text_start, c.text_length),
                                  line_end);
            copied = c.end;
        }
        append_with_line_ends(out, text.substr(copied), line_end);
        return out;
    }

    const ReplacementTable& table;
    std::vector<std::string_view> values;      // the distinct non-empty values
    std::vector<std::uint64_t> value_weight;    // how many entries have each
    std::uint64_t empty_values = 0;             // how many entries have an empty value
    MultiSearch key_search;                     // pattern id = entry index
    MultiSearch value_search;                   // pattern id = index in values
    bool searching = false;

    // Per-line state of count_values: where each value's next occurrence may begin.
    std::vector<std::size_t> value_next_free;
    std::vector<std::uint64_t> value_stamp;
    std::uint64_t stamp = 0;

    // Buffers kept from file to file.
    std::string line, scratch, changed_text, out;
    std::vector<MultiSearch::Line> lines;
    std::vector<Change> changes;
};

TableRewriter::TableRewriter(const ReplacementTable& table)
    : TableRewriter(table, MultiSearch::default_table_limit) {}

TableRewriter::TableRewriter(const ReplacementTable& table, std::size_t table_limit)
    : impl_(std::make_unique<Impl>(table, table_limit)) {}

TableRewriter::~TableRewriter() = default;

std::string_view TableRewriter::rewrite(std::string& bytes, std::string_view line_end,
                                        FileCounts& counts) {
    return impl_->rewrite(bytes, line_end, counts);
}

bool TableRewriter::searching() const { return impl_->searching; }

ConversionTotals process_files(const std::string& dir_path, const ReplacementTable& replacements,
                               Logger& log, std::string_view line_end) {
    ConversionTotals totals;
    TableRewriter rewriter(replacements);
    walk_tree walk(dir_path);
    while (auto folder = walk.next()) {
        for (const std::string& file : folder->files) {
            if (!file.ends_with(".nvgt")) continue;
            const std::string file_path = join_path(folder->path, file);
            std::string bytes = read_file_bytes(file_path);
            FileCounts counts;
            const std::string_view new_bytes = rewriter.rewrite(bytes, line_end, counts);
            // Every taken file is written, also when nothing changed, so its line ends become
            // the platform's.
            write_file_whole(file_path, new_bytes);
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
