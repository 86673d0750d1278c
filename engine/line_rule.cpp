#include "engine/line_rule.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "engine/threads.h"

namespace varnel {

namespace {

// replace_all into out, whose room is kept.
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

// A line of one block (the usual case) is rewritten as a whole, in one string: each entry whose
// key occurs is applied in table order, and only the stretches around its edits are searched
// again, for the reason given below.
//
// A longer line is cut into blocks of a few hundred bytes or more. A block
// holds its text as pieces (of the line as read, of the table's values, or of a copy of its own
// when pieces grow too many for its bytes) and the entries whose keys begin in it. The search of
// the whole text fills these; then the entries are applied in table order, each only to the
// blocks that hold its key, which are searched for it from left to right, without overlap, across
// block borders, as the plain replacement does on the whole line.
//
// After entry i, every block where a key of a later entry begins is known. Such an occurrence in
// the line as entry i left it either lies wholly in bytes that entry i did not touch and that lay
// side by side before, so that it was there before, in the same block, and its block was known;
// or it takes in a byte of a value that entry i put in, or spans a place where entry i took bytes
// out. Then it lies within the longest key's length less one of that place, so once every edit of
// the entry is made, only those stretches are searched again.
namespace {

constexpr std::size_t npos = std::string_view::npos;

struct Piece {
    const char* data;
    std::size_t size;
};

struct Block {
    std::vector<Piece> pieces;
    std::size_t size = 0;
    std::vector<std::uint32_t> keys;  // the entries with a pending pair for it, ascending
    std::string own;                  // the bytes of pieces that are a copy of the block's
};

// Bytes [start, end) of a block give way, and the entry's value comes in their place when
// insert is set.
struct Edit {
    std::uint32_t block;
    std::size_t start, end;
    bool insert;
};

// Where window bytes from `at` on come from: block, from offset on.
struct WindowPart {
    std::size_t at;
    std::uint32_t block;
    std::size_t offset;
};

using Pending = std::pair<std::uint32_t, std::uint32_t>;  // entry, block

// The edits of one entry made at once, at most, and then some in the last block.
constexpr std::size_t edit_batch = 4096;

// A block whose pieces cost more than a copy of its bytes is copied.
constexpr std::size_t piece_bytes = 32;

}  // namespace

struct LineRule::Work::State {
    // The result of a line of one block, when flat is set.
    bool flat = false;
    std::string line, spare_line;
    std::vector<std::pair<std::size_t, std::size_t>> flat_seams;  // where the last entry put values

    std::vector<Block> blocks;
    std::size_t block_count = 0;
    std::size_t total_size = 0;
    bool edited = false;  // some entry has edited the line
    // The occurrences the search of the text gave for the line, if any, and where it begins.
    const std::vector<MultiSearch::Match>* found = nullptr;
    std::size_t line_start = 0, line_size = 0;

    std::vector<Pending> pending;  // a min-heap
    std::vector<std::uint32_t> entry_blocks;
    std::vector<Seam> seams;
    std::vector<WindowPart> window_blocks;
    std::vector<Edit> edits;
    std::vector<Piece> new_pieces;
    std::string window;

    // By entry: whether it is in the list of the block at hand.
    std::vector<std::uint32_t> mark;
    std::uint32_t mark_stamp = 0;

    // By value, for the count: where its next occurrence may begin, valid when its stamp is
    // the count's.
    std::vector<std::size_t> value_next_free;
    std::vector<std::uint64_t> value_stamp;
    std::uint64_t count_stamp = 0;

    std::uint32_t next_mark() {
        if (++mark_stamp == 0) {
            std::fill(mark.begin(), mark.end(), 0);
            mark_stamp = 1;
        }
        return mark_stamp;
    }

    void add_pending(std::uint32_t entry, std::uint32_t block) {
        blocks[block].keys.push_back(entry);
        pending.emplace_back(entry, block);
        std::push_heap(pending.begin(), pending.end(), std::greater<>());
    }

    // A pending pair for the entry and the block, unless there is one.
    void add_key(std::uint32_t block, std::uint32_t entry) {
        std::vector<std::uint32_t>& keys = blocks[block].keys;
        const auto at = std::lower_bound(keys.begin(), keys.end(), entry);
        if (at != keys.end() && *at == entry) return;
        keys.insert(at, entry);
        pending.emplace_back(entry, block);
        std::push_heap(pending.begin(), pending.end(), std::greater<>());
    }

    // Appends up to count bytes of the line from offset from of block b on, across blocks.
    void append_bytes(std::size_t b, std::size_t from, std::size_t count, std::string& out) const {
        for (; count > 0 && b < block_count; ++b, from = 0) {
            for (const Piece& p : blocks[b].pieces) {
                if (from >= p.size) {
                    from -= p.size;
                    continue;
                }
                const std::size_t n = std::min(count, p.size - from);
                out.append(p.data + from, n);
                count -= n;
                from = 0;
                if (count == 0) return;
            }
        }
    }

    // The first offset at or after from in block b where key begins, or npos; the key may run on
    // into the blocks after it. Searches the pieces where they lie, and copies only the few bytes
    // around the end of each.
    std::size_t find_in_block(std::size_t b, std::size_t from, std::string_view key) {
        const std::size_t tail = key.size() - 1;
        std::size_t piece_start = 0;
        for (const Piece& p : blocks[b].pieces) {
            const std::size_t piece_end = piece_start + p.size;
            if (piece_end <= from) {
                piece_start = piece_end;
                continue;
            }
            const std::size_t lo = std::max(from, piece_start) - piece_start;
            const std::string_view bytes(p.data, p.size);
            // An occurrence within the piece comes before any that runs over its end.
            const std::size_t inside = bytes.find(key, lo);
            if (inside != std::string_view::npos) return piece_start + inside;
            const std::size_t cross = std::max(lo, p.size > tail ? p.size - tail : 0);
            const bool last = piece_end == blocks[b].size && b + 1 == block_count;
            if (tail > 0 && !last && cross < p.size &&
                std::memchr(p.data + cross, key[0], p.size - cross) != nullptr) {
                window.assign(bytes.substr(cross));
                append_bytes(b, piece_end, tail, window);
                const std::size_t at = window.find(key);
                if (at < p.size - cross) return piece_start + cross + at;
            }
            piece_start = piece_end;
        }
        return npos;
    }

    // Block b's bytes from offset from, then up to reach bytes after it: in place when they
    // are one piece, else copied to window.
    std::string_view bytes_from(std::size_t b, std::size_t from, std::size_t reach) {
        const Block& block = blocks[b];
        if (block.pieces.size() == 1 && (reach == 0 || b + 1 == block_count))
            return std::string_view(block.pieces[0].data + from, block.size - from);
        window.clear();
        append_bytes(b, from, block.size - from, window);
        append_bytes(b + 1, 0, reach, window);
        return window;
    }
};

LineRule::Work::Work() : state_(std::make_unique<State>()) {}
LineRule::Work::~Work() = default;

LineRule::LineRule(const ReplacementTable& table) : table_(table) {
    if (table.empty()) return;
    std::vector<std::string_view> keys;
    keys.reserve(table.size());
    std::unordered_map<std::string_view, std::size_t> value_index;
    for (const auto& [key, value] : table) {
        keys.push_back(key);
        if (value.empty()) {
            ++empty_values_;
            continue;
        }
        const auto [it, added] = value_index.emplace(value, values_.size());
        if (added) {
            values_.push_back(value);
            value_weight_.push_back(0);
        }
        ++value_weight_[it->second];
    }
    // The two searches are built at once where a thread can be had: a large table takes a while.
    std::exception_ptr value_error;
    std::thread value_builder = try_start_thread([&] {
        try {
            value_search_ = MultiSearch(values_);
        } catch (...) {
            value_error = std::current_exception();
        }
    });
    if (!value_builder.joinable()) value_search_ = MultiSearch(values_);
    try {
        key_search_ = MultiSearch(keys);
    } catch (...) {
        if (value_builder.joinable()) value_builder.join();
        throw;
    }
    if (value_builder.joinable()) value_builder.join();
    if (value_error) std::rethrow_exception(value_error);
    // Large enough that a key rarely crosses into the next block, small enough that an entry
    // whose key occurs a few times in a long line copies and searches little of it.
    block_size_ = std::clamp<std::size_t>(256 * key_search_.max_length(), 256, 65536);
}

LineRule::~LineRule() = default;

bool LineRule::apply(std::string_view line, const std::vector<MultiSearch::Match>* found,
                     std::size_t line_start, Work& work, std::uint64_t& count) const {
    Work::State& s = *work.state_;
    if (line.empty() || table_.empty()) return false;
    const std::size_t block_size = block_size_;
    s.flat = line.size() <= block_size;
    if (s.flat) return apply_flat(line, found, line_start, s, count);
    s.block_count = std::max<std::size_t>(1, (line.size() + block_size - 1) / block_size);
    // After a long line, give its blocks back.
    if (s.blocks.size() > 64 && s.block_count <= 64) s.blocks.resize(64);
    if (s.blocks.size() < s.block_count) s.blocks.resize(s.block_count);
    for (std::size_t b = 0; b < s.block_count; ++b) {
        Block& block = s.blocks[b];
        block.size = std::min(block_size, line.size() - b * block_size);
        block.pieces.resize(1);
        block.pieces[0] = Piece{line.data() + b * block_size, block.size};
        block.keys.clear();
    }
    if (s.mark.size() != table_.size()) s.mark.assign(table_.size(), 0);
    s.pending.clear();
    s.edited = false;
    s.found = found;
    s.line_start = line_start;
    s.line_size = line.size();

    std::size_t marked_block = 0;
    std::uint32_t stamp = s.next_mark();
    const auto add = [&](std::size_t start, std::size_t entry) {
        if (table_.entries()[entry].first.size() > line.size() - start) return;
        const std::size_t b = start / block_size;
        if (b != marked_block) {
            marked_block = b;
            stamp = s.next_mark();
        }
        if (s.mark[entry] == stamp) return;
        s.mark[entry] = stamp;
        s.add_pending(static_cast<std::uint32_t>(entry), static_cast<std::uint32_t>(b));
    };
    if (found != nullptr) {
        for (const MultiSearch::Match& m : *found)
            add(m.start - line_start, m.id);
    } else {
        key_search_.for_each_match(line, add);
    }
    for (std::size_t b = 0; b < s.block_count; ++b)
        std::sort(s.blocks[b].keys.begin(), s.blocks[b].keys.end());

    while (!s.pending.empty()) {
        const std::uint32_t entry = s.pending.front().first;
        s.entry_blocks.clear();
        while (!s.pending.empty() && s.pending.front().first == entry) {
            const std::uint32_t block = s.pending.front().second;
            std::pop_heap(s.pending.begin(), s.pending.end(), std::greater<>());
            s.pending.pop_back();
            // Entries come out in ascending order: this one is the block's first.
            std::vector<std::uint32_t>& keys = s.blocks[block].keys;
            keys.erase(keys.begin());
            if (s.entry_blocks.empty() || s.entry_blocks.back() != block)
                s.entry_blocks.push_back(block);
        }
        apply_entry(entry, s);
    }
    if (!s.edited) return false;

    s.total_size = 0;
    for (std::size_t b = 0; b < s.block_count; ++b)
        s.total_size += s.blocks[b].size;
    if (s.total_size == line.size()) {
        // Entries that undo each other give the line back as it was.
        std::size_t at = 0;
        bool same = true;
        for (std::size_t b = 0; b < s.block_count && same; ++b) {
            for (const Piece& p : s.blocks[b].pieces) {
                if (line.compare(at, p.size, p.data, p.size) != 0) {
                    same = false;
                    break;
                }
                at += p.size;
            }
        }
        if (same) return false;
    }
    count = count_values(s);
    return true;
}

bool LineRule::apply_flat(std::string_view line, const std::vector<MultiSearch::Match>* found,
                          std::size_t line_start, Work::State& s, std::uint64_t& count) const {
    const auto& entries = table_.entries();
    // The entries whose keys may occur in the line as it stands, lowest first, each once.
    if (s.mark.size() != table_.size()) s.mark.assign(table_.size(), 0);
    const std::uint32_t stamp = s.next_mark();
    s.pending.clear();
    const auto add = [&](std::size_t entry) {
        if (s.mark[entry] == stamp) return;
        s.mark[entry] = stamp;
        s.pending.emplace_back(static_cast<std::uint32_t>(entry), 0);
        std::push_heap(s.pending.begin(), s.pending.end(), std::greater<>());
    };
    const auto fits = [&](const MultiSearch::Match& m) {
        return entries[m.id].first.size() <= line.size() - (m.start - line_start);
    };
    // As in a long line, a key that occurs after an entry's edits either occurred before, and
    // its entry is listed, or lies within the longest key's length less one of an edit.
    const std::size_t reach = key_search_.max_length() - 1;
    std::string_view text = line;
    if (found != nullptr) {
        // The lowest entry whose key occurs in the line as read goes in where the search of the
        // text found it; the line it leaves is searched whole, which costs a short line less
        // than keeping the other entries that occurred.
        std::size_t entry = npos;
        for (const MultiSearch::Match& m : *found)
            if (m.id < entry && fits(m)) entry = m.id;
        if (entry == npos) return false;
        const auto& [key, value] = entries[entry];
        s.line.clear();
        std::size_t done = 0;
        for (const MultiSearch::Match& m : *found) {
            const std::size_t start = m.start - line_start;
            if (m.id != entry || start < done || !fits(m)) continue;
            s.line.append(line.data() + done, start - done);
            s.line.append(value);
            done = start + key.size();
        }
        s.line.append(line.data() + done, line.size() - done);
        text = s.line;
        key_search_.for_each_match(text, [&](std::size_t, std::size_t later) {
            if (later > entry) add(later);
        });
    } else {
        key_search_.for_each_match(line, [&](std::size_t, std::size_t entry) { add(entry); });
    }
    while (!s.pending.empty()) {
        const std::size_t entry = s.pending.front().first;
        std::pop_heap(s.pending.begin(), s.pending.end(), std::greater<>());
        s.pending.pop_back();
        // Named references, not a structured binding: clang 14 cannot capture one in a lambda.
        const std::string& key = entries[entry].first;
        const std::string& value = entries[entry].second;
        s.spare_line.clear();
        s.flat_seams.clear();
        std::size_t done = 0;
        const auto put = [&](std::size_t start) {
            s.spare_line.append(text.data() + done, start - done);
            const std::size_t at = s.spare_line.size();
            s.spare_line.append(value);
            s.flat_seams.emplace_back(at, s.spare_line.size());
            done = start + key.size();
        };
        for (std::size_t hit; (hit = text.find(key, done)) != std::string_view::npos;)
            put(hit);
        if (s.flat_seams.empty()) continue;
        s.spare_line.append(text.data() + done, text.size() - done);
        s.line.swap(s.spare_line);
        text = s.line;
        for (std::size_t k = 0; k < s.flat_seams.size(); ++k) {
            const std::size_t from = s.flat_seams[k].first - std::min(reach, s.flat_seams[k].first);
            std::size_t to = std::min(text.size(), s.flat_seams[k].second + reach);
            // Windows that overlap are searched as one.
            while (k + 1 < s.flat_seams.size() &&
                   s.flat_seams[k + 1].first - std::min(reach, s.flat_seams[k + 1].first) <= to)
                to = std::min(text.size(), s.flat_seams[++k].second + reach);
            key_search_.for_each_match(text.substr(from, to - from),
                                       [&](std::size_t, std::size_t later) {
                                           if (later > entry) add(later);
                                       });
        }
    }
    if (text.data() == line.data() || text == line) return false;
    s.total_size = text.size();
    count = count_values(s);
    return true;
}

void LineRule::apply_entry(std::size_t entry, Work::State& s) const {
    const std::string_view key = table_.entries()[entry].first;

    // The occurrences to replace: left to right, each one after the end of the one before.
    s.edits.clear();
    std::size_t free_block = 0, free_offset = 0;
    const auto replace = [&](std::size_t b, std::size_t offset) {
        // Edits go in by batches, so that a line of many occurrences keeps few at once.
        if (s.edits.size() >= edit_batch && s.edits.back().block < b) make_edits(entry, s);
        // A key may run on into the blocks after the one it begins in.
        std::size_t block = b, start = offset, left = key.size();
        bool insert = true;
        for (;;) {
            const std::size_t end = std::min(s.blocks[block].size, start + left);
            if (end > start || insert)
                s.edits.push_back(Edit{static_cast<std::uint32_t>(block), start, end, insert});
            insert = false;
            left -= end - start;
            if (left == 0) {
                free_block = block;
                free_offset = end;
                return;
            }
            ++block;
            start = 0;
        }
    };
    if (!s.edited && s.found != nullptr) {
        // The line is as read: the search of the text gave this entry's occurrences, and the
        // blocks not edited yet lie where they were cut.
        std::size_t free = 0;
        for (const MultiSearch::Match& m : *s.found) {
            const std::size_t start = m.start - s.line_start;
            if (m.id != entry || start < free || key.size() > s.line_size - start) continue;
            replace(start / block_size_, start % block_size_);
            free = start + key.size();
        }
    } else {
        for (const std::uint32_t b : s.entry_blocks) {
            if (b < free_block) continue;
            const std::size_t part = s.blocks[b].size;
            for (std::size_t offset = b == free_block ? free_offset : 0;
                 offset < part && (offset = s.find_in_block(b, offset, key)) != npos;
                 offset += key.size())
                replace(b, offset);
        }
    }
    make_edits(entry, s);
}

void LineRule::make_edits(std::size_t entry, Work::State& s) const {
    if (s.edits.empty()) return;
    s.edited = true;
    const std::string_view value = table_.entries()[entry].second;

    // Each edited block's pieces anew, and where in it the entry put its value in or took bytes
    // out.
    s.seams.clear();
    for (std::size_t k = 0; k < s.edits.size();) {
        const std::uint32_t b = s.edits[k].block;
        Block& block = s.blocks[b];
        s.new_pieces.clear();
        std::size_t built = 0;
        const auto push = [&](const char* data, std::size_t size) {
            if (size == 0) return;
            built += size;
            if (!s.new_pieces.empty()) {
                Piece& last = s.new_pieces.back();
                if (last.data + last.size == data) {
                    last.size += size;
                    return;
                }
            }
            s.new_pieces.push_back(Piece{data, size});
        };
        std::size_t piece = 0, piece_start = 0;
        // Copies the block's bytes [from, to), from at or after where the last copy ended.
        const auto copy = [&](std::size_t from, std::size_t to) {
            while (from < to) {
                while (piece_start + block.pieces[piece].size <= from)
                    piece_start += block.pieces[piece++].size;
                const Piece& p = block.pieces[piece];
                const std::size_t n = std::min(p.size, to - piece_start) - (from - piece_start);
                push(p.data + (from - piece_start), n);
                from += n;
            }
        };
        std::size_t done = 0, size = block.size;
        for (; k < s.edits.size() && s.edits[k].block == b; ++k) {
            const Edit& e = s.edits[k];
            copy(done, e.start);
            const std::size_t seam = built;
            if (e.insert) push(value.data(), value.size());
            s.seams.push_back(Seam{b, seam, built});
            size = size - (e.end - e.start) + (e.insert ? value.size() : 0);
            done = e.end;
        }
        copy(done, block.size);
        if (s.new_pieces.size() > 4 && s.new_pieces.size() * piece_bytes > size) {
            // Room for these bytes only: a long line has many blocks.
            std::string copy;
            copy.reserve(size);
            for (const Piece& p : s.new_pieces)
                copy.append(p.data, p.size);
            block.own = std::move(copy);
            s.new_pieces.assign(1, Piece{block.own.data(), block.own.size()});
        }
        block.pieces.assign(s.new_pieces.begin(), s.new_pieces.end());
        block.size = size;
    }

    // Search again around each seam, once every edit of the batch is in. A key that runs on
    // into the blocks of a later batch is found from that batch's seams.
    for (const Seam& seam : s.seams)
        search_around(seam, entry, s);
    s.edits.clear();
}

void LineRule::search_around(const Seam& seam, std::size_t after_entry, Work::State& s) const {
    const std::size_t reach = key_search_.max_length() - 1;
    // Back from the seam by reach bytes, across blocks.
    std::size_t block = seam.block, offset = seam.start, back = 0;
    while (back < reach) {
        if (offset > 0) {
            const std::size_t n = std::min(offset, reach - back);
            offset -= n;
            back += n;
        } else if (block > 0) {
            offset = s.blocks[--block].size;
        } else {
            break;
        }
    }
    // The window from there to reach bytes after the seam, and where each block's part begins.
    s.window.clear();
    s.window_blocks.clear();
    std::size_t left = back + (seam.end - seam.start) + reach;
    for (; left > 0 && block < s.block_count; ++block, offset = 0) {
        const std::size_t n = std::min(left, s.blocks[block].size - offset);
        if (n == 0) continue;
        s.window_blocks.push_back(
            WindowPart{s.window.size(), static_cast<std::uint32_t>(block), offset});
        s.append_bytes(block, offset, n, s.window);
        left -= n;
    }
    std::size_t part = 0;
    key_search_.for_each_match(s.window, [&](std::size_t start, std::size_t entry) {
        if (entry <= after_entry) return;
        while (part + 1 < s.window_blocks.size() && s.window_blocks[part + 1].at <= start)
            ++part;
        s.add_key(s.window_blocks[part].block, static_cast<std::uint32_t>(entry));
    });
}

std::uint64_t LineRule::count_values(Work::State& s) const {
    std::uint64_t total = empty_values_ * (s.total_size + 1);
    if (values_.empty()) return total;
    if (s.value_stamp.size() != values_.size()) {
        s.value_next_free.assign(values_.size(), 0);
        s.value_stamp.assign(values_.size(), 0);
    }
    ++s.count_stamp;
    // The occurrences that begin in the first part bytes of bytes, which begin at base.
    const auto count_in = [&](std::string_view bytes, std::size_t part, std::size_t base) {
        value_search_.for_each_match(bytes, [&](std::size_t start, std::size_t v) {
            if (start >= part) return;
            const std::size_t at = base + start;
            if (s.value_stamp[v] != s.count_stamp) {
                s.value_stamp[v] = s.count_stamp;
                s.value_next_free[v] = 0;
            }
            if (at >= s.value_next_free[v]) {
                total += value_weight_[v];
                s.value_next_free[v] = at + values_[v].size();
            }
        });
    };
    if (s.flat) {
        count_in(s.line, s.line.size(), 0);
        return total;
    }
    const std::size_t reach = value_search_.max_length() - 1;
    std::size_t block_start = 0;
    for (std::size_t b = 0; b < s.block_count; ++b) {
        const std::size_t part = s.blocks[b].size;
        count_in(s.bytes_from(b, 0, reach), part, block_start);
        block_start += part;
    }
    return total;
}

std::size_t LineRule::result_size(const Work& work) const {
    return work.state_->total_size;
}

void LineRule::write(const Work& work, const std::function<void(std::string_view)>& out) const {
    const Work::State& s = *work.state_;
    if (s.flat) {
        out(s.line);
        return;
    }
    for (std::size_t b = 0; b < s.block_count; ++b)
        for (const Piece& p : s.blocks[b].pieces)
            out(std::string_view(p.data, p.size));
}

}  // namespace varnel
