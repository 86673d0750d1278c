#include "engine/table_rewriter.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/byte_buffer.h"
#include "engine/line_ends.h"
#include "engine/line_rule.h"
#include "engine/multi_search.h"
#include "engine/threads.h"

namespace varnel {

namespace {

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

    explicit Impl(const ReplacementTable& t) : table(t) {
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
        // The two searches are built at once where a thread can be had: a large table takes a
        // while.
        std::exception_ptr value_error;
        std::thread value_builder = try_start_thread([&] {
            try {
                value_search = MultiSearch(values);
            } catch (...) {
                value_error = std::current_exception();
            }
        });
        if (!value_builder.joinable()) value_search = MultiSearch(values);
        try {
            key_search = MultiSearch(keys);
        } catch (...) {
            if (value_builder.joinable()) value_builder.join();
            throw;
        }
        if (value_builder.joinable()) value_builder.join();
        if (value_error) std::rethrow_exception(value_error);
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
        const std::string_view text =
            has_cr && keys_hold_line_ends ? translate_into(bytes, s.translated) : bytes;
        Emitter out(s.out, text, line_end);
        const auto changed = [&](std::size_t start, std::size_t end, std::uint64_t count) {
            out.replace(start, end, s.line);
            ++counts.changed;
            counts.replaced += count;
        };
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
    bool keys_hold_line_ends = false;

    Buffers own;  // for the rewrite without buffers of the caller's
};

TableRewriter::TableRewriter(const ReplacementTable& table)
    : impl_(std::make_unique<Impl>(table)) {}

TableRewriter::~TableRewriter() = default;

std::string_view TableRewriter::rewrite(std::string_view bytes, std::string_view line_end,
                                        FileCounts& counts) {
    return impl_->rewrite(bytes, line_end, counts, *impl_->own.state_);
}

std::string_view TableRewriter::rewrite(std::string_view bytes, std::string_view line_end,
                                        FileCounts& counts, Buffers& buffers) const {
    return impl_->rewrite(bytes, line_end, counts, *buffers.state_);
}

}  // namespace varnel
