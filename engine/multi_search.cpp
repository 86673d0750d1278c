#include "engine/multi_search.h"

#include <algorithm>

namespace varnel {

MultiSearch::MultiSearch(const std::vector<std::string_view>& patterns, std::size_t table_limit) {
    if (patterns.empty()) return;

    // Byte classes for the trie: one per byte that some pattern holds, class 0 for the others
    // (no edge); when every byte is used, each byte is its own class.
    bool used[256] = {};
    std::size_t total_length = 0;
    min_length_ = patterns.front().size();
    for (const std::string_view p : patterns) {
        total_length += p.size();
        min_length_ = std::min(min_length_, p.size());
        for (const char c : p)
            used[static_cast<unsigned char>(c)] = true;
    }
    std::size_t classes = 1;
    for (int b = 0; b < 256; ++b)
        if (used[b]) class_of_[b] = static_cast<std::uint8_t>(classes++);
    if (classes > 256) {
        for (int b = 0; b < 256; ++b)
            class_of_[b] = static_cast<std::uint8_t>(b);
        classes = 256;
    }
    classes_ = classes;

    const std::size_t row = classes + 1;
    const std::size_t max_nodes = total_length + 1;
    if (min_length_ == 0 || max_nodes > table_limit / sizeof(std::uint32_t) / row ||
        max_nodes * row >= no_node)
        return;

    trie_.assign(row, no_node);
    for (std::size_t id = 0; id < patterns.size(); ++id) {
        std::size_t node = 0;
        for (const char c : patterns[id]) {
            const std::size_t slot = node + 1 + class_of_[static_cast<unsigned char>(c)];
            if (trie_[slot] == no_node) {
                trie_[slot] = static_cast<std::uint32_t>(trie_.size());
                trie_.resize(trie_.size() + row, no_node);
            }
            node = trie_[slot];
        }
        if (trie_[node] == no_node) trie_[node] = static_cast<std::uint32_t>(id);
    }

    // The gram table: every gram that starts in the first stride_ places of a pattern. About
    // 64 entries per gram keeps false alarms from hash collisions rare.
    gram_ = std::min<std::size_t>(min_length_, 4);
    stride_ = std::min<std::size_t>(min_length_ - gram_ + 1, 8);
    gram_mask_ = gram_ == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * gram_)) - 1;
    const std::size_t grams = patterns.size() * stride_;
    unsigned bits = 14;
    while (bits < 22 && (std::size_t{1} << bits) < grams * 64)
        ++bits;
    gram_shift_ = 64 - bits;
    gram_offsets_.assign(std::size_t{1} << bits, 0);
    for (const std::string_view p : patterns) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(p.data());
        for (std::size_t at = 0; at < stride_; ++at) {
            const std::uint64_t gram = load_tail(bytes + at, gram_);
            gram_offsets_[((gram & gram_mask_) * 0x9E3779B97F4A7C15ull) >> gram_shift_] |=
                static_cast<std::uint8_t>(1u << at);
        }
    }

    // The prefix table: each pattern's first prefix_ bytes, and the trie node they lead to.
    prefix_ = std::min<std::size_t>(min_length_, 8);
    prefix_mask_ = prefix_ == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * prefix_)) - 1;
    unsigned slot_bits = 4;
    while ((std::size_t{1} << slot_bits) < patterns.size() * 2)
        ++slot_bits;
    prefix_shift_ = 64 - slot_bits;
    prefix_slots_.assign(std::size_t{1} << slot_bits, PrefixSlot{});
    std::vector<std::size_t> slot_of(patterns.size());
    for (std::size_t id = 0; id < patterns.size(); ++id) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(patterns[id].data());
        const std::uint64_t prefix = load_prefix(bytes, patterns[id].size());
        std::size_t node = 0;
        for (std::size_t k = 0; k < prefix_; ++k)
            node = trie_[node + 1 + class_of_[bytes[k]]];
        std::size_t slot = (prefix * 0x9E3779B97F4A7C15ull) >> prefix_shift_;
        while (prefix_slots_[slot].node != no_node && prefix_slots_[slot].prefix != prefix)
            slot = (slot + 1) & (prefix_slots_.size() - 1);
        prefix_slots_[slot].prefix = prefix;
        prefix_slots_[slot].node = static_cast<std::uint32_t>(node);
        ++prefix_slots_[slot].count;
        slot_of[id] = slot;
    }
    std::uint32_t next = 0;
    for (PrefixSlot& slot : prefix_slots_) {
        slot.first = next;
        next += slot.count;
        slot.count = 0;
    }
    bucket_ids_.resize(patterns.size());
    for (std::size_t id = 0; id < patterns.size(); ++id) {
        PrefixSlot& slot = prefix_slots_[slot_of[id]];
        bucket_ids_[slot.first + slot.count++] = static_cast<std::uint32_t>(id);
    }

    for (const std::string_view p : patterns) {
        patterns_.emplace_back(pool_.size(), p.size());
        pool_ += p;
    }
}

std::size_t MultiSearch::next_sample(const unsigned char* bytes, std::size_t size, std::size_t pos,
                                     unsigned& found) const {
    // Everything in locals: this loop is where the time goes.
    const std::uint8_t* const places = gram_offsets_.data();
    const std::uint64_t mask = gram_mask_;
    const unsigned shift = gram_shift_;
    const std::size_t stride = stride_;
    if (size >= 8) {
        for (const std::size_t fast_end = size - 8; pos <= fast_end; pos += stride) {
            found = places[((load8(bytes + pos) & mask) * 0x9E3779B97F4A7C15ull) >> shift];
            if (found != 0) return pos;
        }
    }
    for (; pos < size && size - pos >= gram_; pos += stride) {
        found = gram_places(load_tail(bytes + pos, size - pos));
        if (found != 0) return pos;
    }
    return npos;
}

MultiSearch::Line MultiSearch::line_around(const unsigned char* bytes, std::size_t size,
                                           std::size_t pos) {
    std::size_t start = pos;
    while (start > 0 && bytes[start - 1] != '\n' && bytes[start - 1] != '\r')
        --start;
    const void* lf = std::memchr(bytes + pos, '\n', size - pos);
    std::size_t end =
        lf ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - bytes) + 1 : size;
    // A CR before the LF ends the line there, with the LF right after it if there is one.
    if (const void* cr = std::memchr(bytes + pos, '\r', end - pos)) {
        end = static_cast<std::size_t>(static_cast<const unsigned char*>(cr) - bytes) + 1;
        if (end < size && bytes[end] == '\n') ++end;
    }
    return Line{start, end, npos};
}

void MultiSearch::find_lines(std::string_view text, std::vector<Line>& lines) const {
    for_each_line(text, [&](const Line& line) { lines.push_back(line); });
}

std::size_t MultiSearch::first_id(std::string_view text, std::size_t from) const {
    std::size_t best = npos;
    for_each_match(text, [&](std::size_t, std::size_t id) {
        if (id >= from && id < best) best = id;
    });
    return best;
}

bool MultiSearch::may_hold(std::string_view text) const {
    if (!usable() || text.size() < min_length_) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    unsigned places = 0;
    return next_sample(bytes, text.size(), 0, places) != npos;
}

}  // namespace varnel
