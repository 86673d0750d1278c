#include "engine/table_rewriter.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/byte_buffer.h"
#include "engine/line_ends.h"
#include "engine/line_rule.h"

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
    LineRule::Work line;
    std::string orig_line;
    ByteBuffer translated, out;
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

    // The line text_[start, end) is replaced by the result of the rule's last apply with work,
    // whose line end is an LF or missing.
    void replace(std::size_t start, std::size_t end, const LineRule& rule,
                 const LineRule::Work& work) {
        copy_through(start);
        char* at = room(rule.result_size(work) * line_end_.size());
        rule.write(work,
                   [&](std::string_view piece) { at = copy_with_line_ends(at, piece, line_end_); });
        size_ = static_cast<std::size_t>(at - data_);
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

// The table's rule; nothing here changes while files are rewritten, so rewrites with buffers of
// their own may run at once.
struct TableRewriter::Impl {
    using State = Buffers::State;

    explicit Impl(const ReplacementTable& table) : rule(table) {
        for (const auto& entry : table)
            if (entry.first.find_first_of("\r\n") != std::string::npos) keys_hold_line_ends = true;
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
        rule.keys().for_each_line(
            text, [&](const MultiSearch::Line& l, const std::vector<MultiSearch::Match>* found) {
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
                if (!rule.apply(orig, found, l.start, s.line, count)) return;
                out.replace(l.start, l.end, rule, s.line);
                ++counts.changed;
                counts.replaced += count;
            });
        // Nothing to do when nothing changed and the line ends are LF already.
        if (counts.changed == 0 && line_end == "\n" && (!has_cr || text.data() != bytes.data()))
            return text;
        return out.finish();
    }

    LineRule rule;
    bool keys_hold_line_ends = false;
};

TableRewriter::TableRewriter(const ReplacementTable& table)
    : impl_(std::make_unique<Impl>(table)) {}

TableRewriter::~TableRewriter() = default;

std::string_view TableRewriter::rewrite(std::string_view bytes, std::string_view line_end,
                                        FileCounts& counts, Buffers& buffers) const {
    return impl_->rewrite(bytes, line_end, counts, *buffers.state_);
}

}  // namespace varnel
