#include "engine/rewrite.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "engine/multi_search.h"
#include "engine/ordered_pipeline.h"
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
    for (const auto& entry : table)
        result.count += count_occurrences(line, entry.second);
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
            const auto* cr =
                static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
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

// The work space of one rewrite, and where its result lies when not in the bytes as read.
struct TableRewriter::Buffers::State {
    std::string line, scratch, orig_line;
    ByteBuffer translated, out;
    // Per-line state of count_values: where each value's next occurrence may begin.
    std::vector<std::size_t> value_next_free;
    std::vector<std::uint64_t> value_stamp;
    std::uint64_t stamp = 0;
};

namespace {

// Makes a file's new bytes as its changed lines come, in text order: the text between them is
// copied with its line ends translated, so neither the changes nor their texts are kept aside.
// Nothing is written before the first change, so that a file without one can often be handed
// back as it was read.
class Emitter {
public:
    Emitter(ByteBuffer& buffer, std::string_view text, std::string_view line_end)
        : buffer_(buffer), text_(text), line_end_(line_end) {}

    // The line text_[start, end) is replaced by line, whose line end is an LF or missing.
    void replace(std::size_t start, std::size_t end, std::string_view line) {
        copy_through(start);
        char* const at = room(line.size() * line_end_.size());
        size_ = static_cast<std::size_t>(copy_with_line_ends(at, line, line_end_) - data_);
        copied_ = end;
    }

    // The whole new text.
    std::string_view finish() {
        copy_through(text_.size());
        return std::string_view(data_, size_);
    }

private:
    void copy_through(std::size_t end) {
        const std::string_view stretch = text_.substr(copied_, end - copied_);
        char* const at = room(stretch.size() * line_end_.size());
        size_ = static_cast<std::size_t>(copy_translating(at, stretch, line_end_) - data_);
        copied_ = end;
    }

    // Room for n more bytes. The first call asks for what an unchanged text needs at most, so
    // that the buffer grows again only where values are longer than their keys.
    char* room(std::size_t n) {
        if (data_ == nullptr) {
            data_ = buffer_.room(std::max(text_.size() * line_end_.size(), n) + 1);
        } else if (buffer_.capacity() - size_ < n) {
            data_ = buffer_.grow(size_ + n, size_);
        }
        return data_ + size_;
    }

    ByteBuffer& buffer_;
    std::string_view text_;
    std::string_view line_end_;
    char* data_ = nullptr;
    std::size_t size_ = 0;    // bytes written
    std::size_t copied_ = 0;  // text_ handled so far
};

}  // namespace

TableRewriter::Buffers::Buffers() : state_(std::make_unique<State>()) {}
TableRewriter::Buffers::~Buffers() = default;
void TableRewriter::Buffers::release() {
    state_ = std::make_unique<State>();
}

// The table's search automata; nothing here changes while files are rewritten, so rewrites with
// buffers of their own may run at once.
struct TableRewriter::Impl {
    using State = Buffers::State;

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
    }

    // The table on one line that holds a key, the lowest entry whose key occurs being first:
    // only the entries whose key occurs in the line as it stands are applied, in table order,
    // which is what applying every entry does. The result is left in s.line.
    bool rewrite_candidate(std::string_view orig, std::size_t first, std::uint64_t& count,
                           State& s) const {
        const auto& entries = table.entries();
        replace_all_into(orig, entries[first].first, entries[first].second, s.line);
        for (std::size_t next = first + 1; next < entries.size(); ++next) {
            if (!key_search.may_hold(s.line)) break;
            next = key_search.first_id(s.line, next);
            if (next == MultiSearch::npos) break;
            replace_all_into(s.line, entries[next].first, entries[next].second, s.scratch);
            s.line.swap(s.scratch);
        }
        if (s.line == orig) return false;
        count = count_values(s.line, s);
        return true;
    }

    // The occurrence count of a changed line: each value's non-overlapping occurrences, left to
    // right, once per entry that has the value.
    std::uint64_t count_values(std::string_view text, State& s) const {
        std::uint64_t total = empty_values * (text.size() + 1);
        if (values.empty()) return total;
        if (s.value_stamp.size() != values.size()) {
            s.value_next_free.assign(values.size(), 0);
            s.value_stamp.assign(values.size(), 0);
        }
        ++s.stamp;
        value_search.for_each_match(text, [&](std::size_t start, std::size_t v) {
            if (s.value_stamp[v] != s.stamp) {
                s.value_stamp[v] = s.stamp;
                s.value_next_free[v] = 0;
            }
            if (start >= s.value_next_free[v]) {
                total += value_weight[v];
                s.value_next_free[v] = start + values[v].size();
            }
        });
        return total;
    }

    std::string_view rewrite(std::string_view bytes, std::string_view line_end, FileCounts& counts,
                             State& s) const {
        counts = {};
        // Where no key holds a line end, a key occurs in the file as read exactly where it occurs
        // once line ends are LF: the search runs on the bytes as read, and line ends are
        // translated while the result is copied out. Otherwise they are translated first.
        const bool has_cr = std::memchr(bytes.data(), '\r', bytes.size()) != nullptr;
        const std::string_view text = has_cr && !(searching && !keys_hold_line_ends)
                                          ? translate_into(bytes, s.translated)
                                          : bytes;
        Emitter out(s.out, text, line_end);
        const auto changed = [&](std::size_t start, std::size_t end, std::uint64_t count) {
            out.replace(start, end, s.line);
            ++counts.changed;
            counts.replaced += count;
        };
        if (table.empty()) {
            // Nothing can change.
        } else if (searching) {
            key_search.for_each_line(text, [&](const MultiSearch::Line& l) {
                // The line as the table sees it: its CR LF or lone CR made LF.
                std::string_view orig = text.substr(l.start, l.end - l.start);
                const std::size_t n = orig.size();
                const std::size_t cr_end = n >= 2 && orig[n - 2] == '\r' && orig[n - 1] == '\n' ? 2
                                           : n >= 1 && orig[n - 1] == '\r'                      ? 1
                                                                                                : 0;
                if (cr_end != 0) {
                    s.orig_line.assign(orig.substr(0, n - cr_end));
                    s.orig_line += '\n';
                    orig = s.orig_line;
                }
                std::uint64_t count = 0;
                if (rewrite_candidate(orig, l.first_id, count, s)) changed(l.start, l.end, count);
            });
        } else {
            for (std::size_t start = 0; start < text.size();) {
                const std::size_t lf = text.find('\n', start);
                const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
                s.line.assign(text, start, end - start);
                const LineRewrite r = rewrite_line(s.line, table);
                if (r.changed) changed(start, end, r.count);
                start = end;
            }
        }
        // Nothing to do when nothing changed and the line ends are LF already.
        if (counts.changed == 0 && line_end == "\n" && (!has_cr || text.data() != bytes.data()))
            return text;
        return out.finish();
    }

    const ReplacementTable& table;
    std::vector<std::string_view> values;     // the distinct non-empty values
    std::vector<std::uint64_t> value_weight;  // how many entries have each
    std::uint64_t empty_values = 0;           // how many entries have an empty value
    MultiSearch key_search;                   // pattern id = entry index
    MultiSearch value_search;                 // pattern id = index in values
    bool searching = false;
    bool keys_hold_line_ends = false;

    Buffers own;  // for the rewrite without buffers of the caller's
};

TableRewriter::TableRewriter(const ReplacementTable& table)
    : TableRewriter(table, MultiSearch::default_table_limit) {}

TableRewriter::TableRewriter(const ReplacementTable& table, std::size_t table_limit)
    : impl_(std::make_unique<Impl>(table, table_limit)) {}

TableRewriter::~TableRewriter() = default;

std::string_view TableRewriter::rewrite(std::string_view bytes, std::string_view line_end,
                                        FileCounts& counts) {
    return impl_->rewrite(bytes, line_end, counts, *impl_->own.state_);
}

std::string_view TableRewriter::rewrite(std::string_view bytes, std::string_view line_end,
                                        FileCounts& counts, Buffers& buffers) const {
    return impl_->rewrite(bytes, line_end, counts, *buffers.state_);
}

bool TableRewriter::searching() const {
    return impl_->searching;
}

namespace {

// One taken file between its opening and its writing.
struct PendingFile {
    std::string path;
    std::unique_ptr<InputFile> input;  // open, not yet read
    std::uint64_t device = 0, inode = 0;
    ByteBuffer read;
    TableRewriter::Buffers buffers;
    std::string_view old_bytes, new_bytes;
    FileCounts counts;
};

// A file this large runs alone: it is read once every file before it is written, the files
// after it wait until it is written, and every slot's buffers are given back around it. So at
// most one such file is in memory, and the slots never keep buffers grown for one.
constexpr std::size_t large_file = 4 << 20;

}  // namespace

ConversionTotals process_files(const std::string& dir_path, const ReplacementTable& replacements,
                               Logger& log, std::string_view line_end) {
    ConversionTotals totals;
    const TableRewriter rewriter(replacements);
    // Files are opened here in walk order, read and rewritten on several threads at once, and
    // written on one more thread, one at a time and in walk order: a write's wait for the disk
    // (a file that shrank frees blocks) overlaps the work on the files after it. Only reading
    // runs ahead, so an error still ends the pass with every file before it written and no file
    // after it changed.
    const std::size_t preparers = OrderedPipeline::default_preparers();
    std::vector<PendingFile> files(2 * preparers + 2);
    OrderedPipeline pipeline(
        files.size(), preparers,
        [&](std::size_t slot) {
            PendingFile& file = files[slot];
            const std::unique_ptr<InputFile> input = std::move(file.input);
            file.old_bytes = input->read_all(file.read);
            file.new_bytes = rewriter.rewrite(file.old_bytes, line_end, file.counts, file.buffers);
        },
        [&](std::size_t slot) {
            PendingFile& file = files[slot];
            // Every taken file is written, also when nothing changed, so its line ends become
            // the platform's. The bytes as read are the old content a failed write puts back.
            write_file_whole(file.path, file.new_bytes, file.old_bytes);
            if (file.counts.changed > 0) {
                ++totals.files_done;
                totals.lines_changed += file.counts.changed;
                totals.words_replaced += file.counts.replaced;
                log.info("Updated: " + file.path);
            }
            if (file.old_bytes.size() >= large_file || file.new_bytes.size() >= large_file) {
                file.read.release();
                file.buffers.release();
            }
        });
    try {
        walk_tree walk(dir_path);
        bool large_in_flight = false;
        while (auto folder = walk.next()) {
            for (const std::string& name : folder->files) {
                if (!name.ends_with(".nvgt")) continue;
                const std::size_t slot = pipeline.acquire();
                PendingFile& file = files[slot];
                file.input.reset();
                file.path = join_path(folder->path, name);
                file.input = std::make_unique<InputFile>(file.path);
                const bool large = file.input->size() >= large_file;
                // A file met again (through a link) is read once its earlier write is done.
                bool wait = large || large_in_flight;
                for (std::size_t other = 0; other < files.size() && !wait; ++other) {
                    wait = other != slot && pipeline.pending(other) &&
                           files[other].device == file.input->device() &&
                           files[other].inode == file.input->inode();
                }
                if (wait) pipeline.wait_idle();
                if (large) {
                    // No other thread uses the buffers now.
                    for (PendingFile& other : files) {
                        other.read.release();
                        other.buffers.release();
                    }
                }
                large_in_flight = large;
                file.device = file.input->device();
                file.inode = file.input->inode();
                pipeline.submit(slot);
            }
        }
        pipeline.wait_idle();
    } catch (...) {
        // A failure of an earlier file is the error that ends the pass.
        pipeline.wait_idle();
        throw;
    }
    return totals;
}

ConversionTotals process_files(const std::string& dir_path, const ReplacementTable& replacements,
                               Logger& log) {
    return process_files(dir_path, replacements, log, PLATFORM_LINE_END);
}

}  // namespace varnel
