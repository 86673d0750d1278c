#include "engine/multi_search.h"

#include <algorithm>

namespace varnel {

namespace {

constexpr std::size_t gram = 4;

// The smallest power of two, as its bit count, that is at least n and at least 2^min_bits.
unsigned bits_for(std::size_t n, unsigned min_bits) {
    unsigned bits = min_bits;
    while ((std::size_t{1} << bits) < n)
        ++bits;
    return bits;
}

}  // namespace

MultiSearch::MultiSearch(const std::vector<std::string_view>& patterns) {
    if (patterns.empty()) return;
    build_trie(patterns);
    build_filter(patterns);
    build_prefix_table(patterns);
}

void MultiSearch::build_trie(const std::vector<std::string_view>& patterns) {
    std::size_t total_length = 0;
    min_length_ = patterns.front().size();
    for (const std::string_view p : patterns) {
        total_length += p.size();
        min_length_ = std::min(min_length_, p.size());
        patterns_.emplace_back(pool_.size(), p.size());
        pool_ += p;
    }
    // At most one edge per pattern byte; at least twice as many slots keeps probes short.
    edge_shift_ = 64 - bits_for(2 * total_length, 4);
    edges_.assign(std::size_t{1} << (64 - edge_shift_), Edge{});
    ends_.reserve(total_length + 1);
    ends_.push_back(no_node);
    for (std::size_t id = 0; id < patterns.size(); ++id) {
        std::uint32_t node = 0;
        for (const char c : patterns[id]) {
            const std::uint64_t key = edge_key(node, static_cast<unsigned char>(c));
            std::size_t slot = (key * golden) >> edge_shift_;
            while (edges_[slot].key != 0 && edges_[slot].key != key)
                slot = (slot + 1) & (edges_.size() - 1);
            if (edges_[slot].key == 0) {
                edges_[slot].key = key;
                edges_[slot].child = static_cast<std::uint32_t>(ends_.size());
                ends_.push_back(no_node);
            }
            node = edges_[slot].child;
        }
        if (ends_[node] == no_node) ends_[node] = static_cast<std::uint32_t>(id);
    }
}

void MultiSearch::build_filter(const std::vector<std::string_view>& patterns) {
    every_place_ = min_length_ < gram;
    stride_ = every_place_ ? 1 : std::min<std::size_t>(min_length_ - gram + 1, 8);
    gram_mask_ = (std::uint64_t{1} << (8 * gram)) - 1;
    std::size_t long_patterns = 0;
    for (const std::string_view p : patterns) {
        if (p.size() >= gram) {
            ++long_patterns;
            continue;
        }
        // A short pattern, in the exact bit set of its length.
        std::vector<std::uint64_t>& bits = short_bits_[p.size() - 1];
        if (bits.empty()) bits.assign((std::size_t{1} << (8 * p.size())) / 64 + 1, 0);
        const std::uint64_t value = load_tail(reinterpret_cast<const unsigned char*>(p.data()),
                                              p.size());
        bits[value / 64] |= std::uint64_t{1} << (value % 64);
    }
    if (long_patterns == 0) return;

    // The gram table: every gram that starts in the first stride_ places of a pattern. About
    // 64 entries per gram keeps false alarms from hash collisions rare.
    const unsigned bits = std::min(bits_for(long_patterns * stride_ * 64, 14), 22u);
    gram_shift_ = 64 - bits;
    gram_offsets_.assign(std::size_t{1} << bits, 0);
    for (const std::string_view p : patterns) {
        if (p.size() < gram) continue;
        const auto* bytes = reinterpret_cast<const unsigned char*>(p.data());
        for (std::size_t at = 0; at < stride_; ++at)
            gram_offsets_[((load4(bytes + at) & gram_mask_) * golden) >> gram_shift_] |=
                static_cast<std::uint8_t>(1u << at);
    }
}

void MultiSearch::build_prefix_table(const std::vector<std::string_view>& patterns) {
    // Each pattern's first prefix_ bytes, and the trie node they lead to.
    prefix_ = std::min<std::size_t>(min_length_, 8);
    prefix_mask_ = prefix_ == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * prefix_)) - 1;
    const unsigned slot_bits = bits_for(patterns.size() * 2, 4);
    prefix_shift_ = 64 - slot_bits;
    prefix_slots_.assign(std::size_t{1} << slot_bits, PrefixSlot{});
    std::vector<std::size_t> slot_of(patterns.size());
    for (std::size_t id = 0; id < patterns.size(); ++id) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(patterns[id].data());
        const std::uint64_t prefix = load_prefix(bytes, patterns[id].size());
        std::uint32_t node = 0;
        for (std::size_t k = 0; k < prefix_; ++k)
            node = child(node, bytes[k]);
        std::size_t slot = (prefix * golden) >> prefix_shift_;
        while (prefix_slots_[slot].node != no_node && prefix_slots_[slot].prefix != prefix)
            slot = (slot + 1) & (prefix_slots_.size() - 1);
        prefix_slots_[slot].prefix = prefix;
        prefix_slots_[slot].node = node;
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
}

std::size_t MultiSearch::next_sample(const unsigned char* bytes, std::size_t size, std::size_t pos,
                                     unsigned& found) const {
    if (every_place_) {
        found = 1;
        return next_start(bytes, size, pos);
    }
    // Everything in locals: this loop is where the time goes.
    const std::uint8_t* const places = gram_offsets_.data();
    const std::uint64_t mask = gram_mask_;
    const unsigned shift = gram_shift_;
    const std::size_t stride = stride_;
    if (size >= 8) {
        for (const std::size_t fast_end = size - 8; pos <= fast_end; pos += stride) {
            found = places[((load8(bytes + pos) & mask) * golden) >> shift];
            if (found != 0) return pos;
        }
    }
    for (; pos < size && size - pos >= gram; pos += stride) {
        found = gram_places(load_tail(bytes + pos, size - pos));
        if (found != 0) return pos;
    }
    return npos;
}

std::size_t MultiSearch::next_start(const unsigned char* bytes, std::size_t size,
                                    std::size_t pos) const {
    const std::uint64_t* const one = short_bits_[0].empty() ? nullptr : short_bits_[0].data();
    const std::uint64_t* const two = short_bits_[1].empty() ? nullptr : short_bits_[1].data();
    const std::uint64_t* const three = short_bits_[2].empty() ? nullptr : short_bits_[2].data();
    const std::uint8_t* const places = gram_offsets_.empty() ? nullptr : gram_offsets_.data();
    const auto holds = [](const std::uint64_t* bits, std::uint64_t value) {
        return (bits[value / 64] >> (value % 64)) & 1;
    };
    for (; pos < size; ++pos) {
        const std::size_t available = size - pos;
        const std::uint64_t v = load_tail(bytes + pos, available);
        if (one && holds(one, v & 0xFF)) return pos;
        if (available < 2) continue;
        if (two && holds(two, v & 0xFFFF)) return pos;
        if (available < 3) continue;
        if (three && holds(three, v & 0xFFFFFF)) return pos;
        if (available >= gram && places && places[((v & gram_mask_) * golden) >> gram_shift_])
            return pos;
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
    if (patterns_.empty() || text.size() < min_length_) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    unsigned places = 0;
    return next_sample(bytes, text.size(), 0, places) != npos;
}

}  // namespace varnel
