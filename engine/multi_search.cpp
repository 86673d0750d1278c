#include "engine/multi_search.h"

#include <algorithm>
#include <stdexcept>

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
    pattern_count_ = patterns.size();
    std::size_t total_length = 0;
    min_length_ = patterns.front().size();
    for (const std::string_view p : patterns) {
        total_length += p.size();
        min_length_ = std::min(min_length_, p.size());
    }
    // Node ids and pool offsets are 32 bits: far more than memory holds in keys.
    if (total_length >= no_node) throw std::length_error("replacement table too large");

    std::vector<std::uint32_t> order(patterns.size());
    for (std::size_t id = 0; id < order.size(); ++id)
        order[id] = static_cast<std::uint32_t>(id);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return patterns[a] < patterns[b]; });

    // One node per byte that a pattern does not share with the one before it in byte order; half
    // again as many slots as edges, or more, keeps probes short.
    std::vector<std::uint32_t> shared(order.size(), 0);
    std::size_t edges = 0;
    for (std::size_t r = 0; r < order.size(); ++r) {
        const std::string_view p = patterns[order[r]];
        if (r > 0) {
            const std::string_view before = patterns[order[r - 1]];
            std::size_t n = 0;
            while (n < before.size() && n < p.size() && before[n] == p[n])
                ++n;
            shared[r] = static_cast<std::uint32_t>(n);
        }
        edges += p.size() - shared[r];
    }
    edge_shift_ = 64 - bits_for(edges + edges / 2, 4);
    edges_.assign(std::size_t{1} << (64 - edge_shift_), Edge{});
    nodes_.reserve(edges + 1);
    nodes_.emplace_back();
    sorted_.reserve(patterns.size());
    pool_.reserve(total_length);
    // In byte order a pattern follows the path of the one before it for the bytes they share and
    // only adds nodes below it: the patterns through a node are one run of sorted_, and no edge
    // needs looking up.
    std::vector<std::uint32_t> path{0};  // the nodes of the pattern before, by depth
    for (std::size_t r = 0; r < order.size(); ++r) {
        const std::uint32_t id = order[r];
        const std::string_view p = patterns[id];
        sorted_.push_back(
            {static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint32_t>(p.size()), id});
        pool_ += p;
        path.resize(shared[r] + 1);
        for (std::size_t depth = shared[r]; depth < p.size(); ++depth) {
            const std::uint32_t parent = path.back();
            const auto byte = static_cast<unsigned char>(p[depth]);
            std::size_t slot = edge_slot(parent, byte);
            while (edges_[slot].parent != no_node)
                slot = (slot + 1) & (edges_.size() - 1);
            const auto node = static_cast<std::uint32_t>(nodes_.size());
            edges_[slot] = Edge{parent, node, byte};
            nodes_.push_back(Node{no_node, static_cast<std::uint32_t>(r), 0});
            path.push_back(node);
        }
        for (const std::uint32_t node : path)
            ++nodes_[node].count;
        if (nodes_[path.back()].end == no_node) nodes_[path.back()].end = id;
    }
}

void MultiSearch::build_filter(const std::vector<std::string_view>& patterns) {
    every_place_ = min_length_ < gram;
    stride_ = every_place_ ? 1 : std::min<std::size_t>(min_length_ - gram + 1, 8);
    gram_mask_ = (std::uint64_t{1} << (8 * gram)) - 1;

    if (every_place_) {
        // Exact sets of the 1- and 2-byte patterns and of the first 3 bytes of the others: text
        // that looks like no pattern touches only a small part of them, which stays in the cache.
        for (const std::string_view p : patterns) {
            const std::size_t k = std::min<std::size_t>(p.size(), 3) - 1;
            const std::uint64_t value =
                load_tail(reinterpret_cast<const unsigned char*>(p.data()), k + 1);
            if (short_bits_[k].empty())
                short_bits_[k].assign((std::size_t{1} << (8 * (k + 1))) / 64 + 1, 0);
            short_bits_[k][value / 64] |= std::uint64_t{1} << (value % 64);
        }
        return;
    }

    // The gram table: every gram that starts in the first stride_ places of a pattern. About
    // 64 entries per gram keeps false alarms from hash collisions rare.
    const unsigned bits = std::min(bits_for(patterns.size() * stride_ * 64, 14), 22u);
    gram_shift_ = 64 - bits;
    gram_offsets_.assign(std::size_t{1} << bits, 0);
    for (const std::string_view p : patterns) {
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
    for (const std::string_view p : patterns) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(p.data());
        const std::uint64_t prefix = load_prefix(bytes, p.size());
        std::size_t slot = (prefix * golden) >> prefix_shift_;
        while (prefix_slots_[slot].id != no_node && prefix_slots_[slot].prefix != prefix)
            slot = (slot + 1) & (prefix_slots_.size() - 1);
        if (prefix_slots_[slot].id != no_node) continue;
        std::uint32_t node = 0;
        for (std::size_t k = 0; k < prefix_; ++k)
            node = child(node, bytes[k]);
        prefix_slots_[slot] = PrefixSlot{prefix, nodes_[node], node};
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
    const auto bits_of = [this](std::size_t k) {
        return short_bits_[k].empty() ? nullptr : short_bits_[k].data();
    };
    const std::uint64_t* const one = bits_of(0);
    const std::uint64_t* const two = bits_of(1);
    const std::uint64_t* const three = bits_of(2);
    const auto holds = [](const std::uint64_t* bits, std::uint64_t value) {
        return (bits[value / 64] >> (value % 64)) & 1;
    };
    for (; pos < size; ++pos) {
        const std::size_t available = size - pos;
        const std::uint64_t v = load_tail(bytes + pos, available);
        if (one && holds(one, v & 0xFF)) return pos;
        if (available < 2) continue;
        if (two && holds(two, v & 0xFFFF)) return pos;
        if (available >= 3 && three && holds(three, v & 0xFFFFFF)) return pos;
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
    if (pattern_count_ == 0 || text.size() < min_length_) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    unsigned places = 0;
    return next_sample(bytes, text.size(), 0, places) != npos;
}

}  // namespace varnel
