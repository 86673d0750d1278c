#include "engine/multi_search.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace varnel {

// A filter first rules out most places of the text. When every pattern has 4 bytes or more, with
// m the length of the shortest, every occurrence holds m - 3 successive starts of 4-byte grams
// within its first m bytes, so sampling the text every s = min(m - 3, 8) bytes meets one of them,
// j < s bytes into the occurrence; a table by the gram's hash tells at which of those places j
// some pattern holds such a gram, and an empty entry (one load) rules out every occurrence around
// the sample. When some pattern is shorter, every place is tested against exact bit sets of the
// 1- and 2-byte patterns and of the first 3 bytes of the others.
//
// Each start left is looked up by its first min(m, 8) bytes, and a match there is followed in a
// trie of the patterns, which reports every pattern that begins at that start. The trie keeps
// only the edges that exist, in one hash table by node and byte; below a node that few patterns
// pass, their bytes are compared instead.

namespace {

constexpr std::size_t gram = 4;
constexpr std::uint64_t gram_mask = (std::uint64_t{1} << (8 * gram)) - 1;
constexpr std::uint32_t no_node = 0xFFFFFFFFu;
constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ull;
// Below a trie node that at most this many patterns pass, their bytes are compared.
constexpr std::uint32_t few = 4;

// The smallest power of two, as its bit count, that is at least n and at least 2^min_bits.
unsigned bits_for(std::size_t n, unsigned min_bits) {
    unsigned bits = min_bits;
    while ((std::size_t{1} << bits) < n)
        ++bits;
    return bits;
}

#define VARNEL_HOT [[gnu::always_inline]] inline

// Little-endian by construction, so that texts and patterns give the same numbers anywhere.
VARNEL_HOT std::uint32_t load4(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
VARNEL_HOT std::uint64_t load8(const unsigned char* p) {
    return std::uint64_t{load4(p)} | std::uint64_t{load4(p + 4)} << 32;
}
// Up to 8 bytes at p, fewer when fewer are left, padded with zeros.
VARNEL_HOT std::uint64_t load_tail(const unsigned char* p, std::size_t available) {
    if (available >= 8) return load8(p);
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < available; ++k)
        value |= std::uint64_t{p[k]} << (8 * k);
    return value;
}

// Mostly a few bytes, where a call of memcmp costs more than the loop.
VARNEL_HOT bool same_bytes(const unsigned char* a, const char* b, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (a[k] != static_cast<unsigned char>(b[k])) return false;
    return true;
}

}  // namespace

struct MultiSearch::Impl {
    explicit Impl(const std::vector<std::string_view>& patterns) {
        build_trie(patterns);
        build_filter(patterns);
        build_prefix_table(patterns);
    }

    // The three steps of building, in this order: the trie, the filter, the prefix table.
    void build_trie(const std::vector<std::string_view>& patterns);
    void build_filter(const std::vector<std::string_view>& patterns);
    void build_prefix_table(const std::vector<std::string_view>& patterns);

    void search(std::string_view text, void* context, Report report) const {
        if (text.size() < min_length) return;
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t size = text.size();
        const std::size_t last_start = size - min_length;
        unsigned places = 0;
        for (std::size_t pos = 0; (pos = next_sample(bytes, size, pos, places)) != npos;
             pos += stride) {
            // Each place j is a start pos - j where the sampled gram lies j bytes into a pattern;
            // the highest j first, so that starts come in increasing order.
            while (places != 0) {
                const unsigned j = static_cast<unsigned>(std::bit_width(places)) - 1;
                places ^= 1u << j;
                if (j > pos || pos - j > last_start) continue;
                match_at(bytes, size, pos - j, context, report);
            }
        }
    }

    // The first sample at pos, pos + stride, ... that the filter lets through, with its places,
    // or npos.
    std::size_t next_sample(const unsigned char* bytes, std::size_t size, std::size_t pos,
                            unsigned& places) const;
    // The same when some pattern is shorter than a gram: every place is a sample.
    std::size_t next_start(const unsigned char* bytes, std::size_t size, std::size_t pos) const;

    // A trie node: the patterns that pass through it are sorted[first, first + count); end is
    // the id of the one that ends there, or no_node.
    struct Node {
        std::uint32_t end = no_node;
        std::uint32_t first = 0;
        std::uint32_t count = 0;
    };

    // Reports every pattern that begins at start; start + min_length <= size.
    VARNEL_HOT void match_at(const unsigned char* bytes, std::size_t size, std::size_t start,
                             void* context, Report report) const {
        const PrefixSlot* slot = prefix_slot(load_prefix(bytes + start, size - start));
        if (slot == nullptr) return;
        Node n = slot->node;
        std::uint32_t node = slot->id;
        for (std::size_t at = start + prefix;; ++at) {
            if (n.count <= few) {
                // A few patterns lie below: comparing their bytes, which lie side by side, touches
                // less memory than following the trie.
                const std::size_t depth = at - start;
                for (std::uint32_t r = n.first; r < n.first + n.count; ++r) {
                    const Sorted& p = sorted[r];
                    if (p.length - depth <= size - at &&
                        same_bytes(bytes + at, pool.data() + p.offset + depth, p.length - depth))
                        report(context, start, p.id);
                }
                return;
            }
            if (n.end != no_node) report(context, start, n.end);
            if (at == size) return;
            node = child(node, bytes[at]);
            if (node == no_node) return;
            n = nodes[node];
        }
    }

    std::uint8_t gram_places(std::uint64_t value) const {
        return gram_offsets[((value & gram_mask) * golden) >> gram_shift];
    }
    // The first `prefix` bytes at p as a number; available: the bytes readable from p.
    std::uint64_t load_prefix(const unsigned char* p, std::size_t available) const {
        return load_tail(p, std::min(available, prefix)) & prefix_mask;
    }

    // The trie's child of node by byte, or no_node.
    VARNEL_HOT std::uint32_t child(std::uint32_t node, unsigned char byte) const {
        for (std::size_t slot = edge_slot(node, byte);; slot = (slot + 1) & (edges.size() - 1)) {
            const Edge& e = edges[slot];
            if (e.parent == node && e.byte == byte) return e.child;
            if (e.parent == no_node) return no_node;
        }
    }
    std::size_t edge_slot(std::uint32_t node, unsigned char byte) const {
        return ((std::uint64_t{node} << 8 | byte) * golden) >> edge_shift;
    }
    struct Edge {
        std::uint32_t parent = no_node;  // no_node: an empty slot
        std::uint32_t child = no_node;
        unsigned char byte = 0;
    };

    // The patterns in byte order, so that those below a trie node lie side by side.
    struct Sorted {
        std::uint32_t offset;  // of its bytes in pool
        std::uint32_t length;
        std::uint32_t id;
    };
    // The trie: node 0 is the root; the edges lie in edges, open addressing, a power of two,
    // never full.
    std::vector<Node> nodes;
    std::vector<Edge> edges;
    unsigned edge_shift = 0;
    std::vector<Sorted> sorted;
    std::string pool;  // the patterns' bytes, in byte order, one after another

    std::size_t min_length = 0;
    std::size_t max_length = 0;
    bool every_place = false;  // some pattern is shorter than a gram
    std::size_t stride = 1;    // min(min_length - 3, 8), or 1 when every_place
    unsigned gram_shift = 0;
    // By the hash of a gram: bit j set when some pattern holds such a gram j bytes from its
    // start, j < stride; empty when every_place.
    std::vector<std::uint8_t> gram_offsets;
    // When every_place: bit b of short_bits[k - 1] set when a pattern of k bytes, or for k = 3
    // the first 3 bytes of a longer one, read little-endian, is b; empty when there is none.
    std::vector<std::uint64_t> short_bits[3];

    std::size_t prefix = 0;  // min(min_length, 8) bytes
    std::uint64_t prefix_mask = 0;
    unsigned prefix_shift = 0;
    // A prefix and the trie node it leads to, a copy of the node at hand; id no_node when empty.
    struct PrefixSlot {
        std::uint64_t prefix = 0;
        Node node;
        std::uint32_t id = no_node;
    };
    std::vector<PrefixSlot> prefix_slots;  // open addressing, a power of two, never full

    // The slot of a prefix, or nullptr.
    VARNEL_HOT const PrefixSlot* prefix_slot(std::uint64_t value) const {
        for (std::size_t slot = (value * golden) >> prefix_shift;;
             slot = (slot + 1) & (prefix_slots.size() - 1)) {
            const PrefixSlot& s = prefix_slots[slot];
            if (s.id == no_node) return nullptr;
            if (s.prefix == value) return &s;
        }
    }
};

void MultiSearch::Impl::build_trie(const std::vector<std::string_view>& patterns) {
    std::size_t total_length = 0;
    min_length = patterns.front().size();
    for (const std::string_view p : patterns) {
        total_length += p.size();
        min_length = std::min(min_length, p.size());
        max_length = std::max(max_length, p.size());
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
    std::size_t edge_count = 0;
    for (std::size_t r = 0; r < order.size(); ++r) {
        const std::string_view p = patterns[order[r]];
        if (r > 0) {
            const std::string_view before = patterns[order[r - 1]];
            std::size_t n = 0;
            while (n < before.size() && n < p.size() && before[n] == p[n])
                ++n;
            shared[r] = static_cast<std::uint32_t>(n);
        }
        edge_count += p.size() - shared[r];
    }
    edge_shift = 64 - bits_for(edge_count + edge_count / 2, 4);
    edges.assign(std::size_t{1} << (64 - edge_shift), Edge{});
    nodes.reserve(edge_count + 1);
    nodes.emplace_back();
    sorted.reserve(patterns.size());
    pool.reserve(total_length);
    // In byte order a pattern follows the path of the one before it for the bytes they share and
    // only adds nodes below it: the patterns through a node are one run of sorted, and no edge
    // needs looking up.
    std::vector<std::uint32_t> path{0};  // the nodes of the pattern before, by depth
    for (std::size_t r = 0; r < order.size(); ++r) {
        const std::uint32_t id = order[r];
        const std::string_view p = patterns[id];
        sorted.push_back(
            {static_cast<std::uint32_t>(pool.size()), static_cast<std::uint32_t>(p.size()), id});
        pool += p;
        path.resize(shared[r] + 1);
        for (std::size_t depth = shared[r]; depth < p.size(); ++depth) {
            const std::uint32_t parent = path.back();
            const auto byte = static_cast<unsigned char>(p[depth]);
            std::size_t slot = edge_slot(parent, byte);
            while (edges[slot].parent != no_node)
                slot = (slot + 1) & (edges.size() - 1);
            const auto node = static_cast<std::uint32_t>(nodes.size());
            edges[slot] = Edge{parent, node, byte};
            nodes.push_back(Node{no_node, static_cast<std::uint32_t>(r), 0});
            path.push_back(node);
        }
        for (const std::uint32_t node : path)
            ++nodes[node].count;
        if (nodes[path.back()].end == no_node) nodes[path.back()].end = id;
    }
}

void MultiSearch::Impl::build_filter(const std::vector<std::string_view>& patterns) {
    every_place = min_length < gram;
    stride = every_place ? 1 : std::min<std::size_t>(min_length - gram + 1, 8);

    if (every_place) {
        // Exact sets of the 1- and 2-byte patterns and of the first 3 bytes of the others: text
        // that looks like no pattern touches only a small part of them, which stays in the cache.
        for (const std::string_view p : patterns) {
            const std::size_t k = std::min<std::size_t>(p.size(), 3) - 1;
            const std::uint64_t value =
                load_tail(reinterpret_cast<const unsigned char*>(p.data()), k + 1);
            if (short_bits[k].empty())
                short_bits[k].assign((std::size_t{1} << (8 * (k + 1))) / 64 + 1, 0);
            short_bits[k][value / 64] |= std::uint64_t{1} << (value % 64);
        }
        return;
    }

    // The gram table: every gram that starts in the first `stride` places of a pattern. About
    // 64 entries per gram keeps false alarms from hash collisions rare.
    const unsigned bits = std::min(bits_for(patterns.size() * stride * 64, 14), 22u);
    gram_shift = 64 - bits;
    gram_offsets.assign(std::size_t{1} << bits, 0);
    for (const std::string_view p : patterns) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(p.data());
        for (std::size_t at = 0; at < stride; ++at)
            gram_offsets[((load4(bytes + at) & gram_mask) * golden) >> gram_shift] |=
                static_cast<std::uint8_t>(1u << at);
    }
}

void MultiSearch::Impl::build_prefix_table(const std::vector<std::string_view>& patterns) {
    // Each pattern's first `prefix` bytes, and the trie node they lead to.
    prefix = std::min<std::size_t>(min_length, 8);
    prefix_mask = prefix == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * prefix)) - 1;
    const unsigned slot_bits = bits_for(patterns.size() * 2, 4);
    prefix_shift = 64 - slot_bits;
    prefix_slots.assign(std::size_t{1} << slot_bits, PrefixSlot{});
    for (const std::string_view p : patterns) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(p.data());
        const std::uint64_t value = load_prefix(bytes, p.size());
        std::size_t slot = (value * golden) >> prefix_shift;
        while (prefix_slots[slot].id != no_node && prefix_slots[slot].prefix != value)
            slot = (slot + 1) & (prefix_slots.size() - 1);
        if (prefix_slots[slot].id != no_node) continue;
        std::uint32_t node = 0;
        for (std::size_t k = 0; k < prefix; ++k)
            node = child(node, bytes[k]);
        prefix_slots[slot] = PrefixSlot{value, nodes[node], node};
    }
}

std::size_t MultiSearch::Impl::next_sample(const unsigned char* bytes, std::size_t size,
                                           std::size_t pos, unsigned& places) const {
    if (every_place) {
        places = 1;
        return next_start(bytes, size, pos);
    }
    // Everything in locals: this loop is where the time goes.
    const std::uint8_t* const offsets = gram_offsets.data();
    const unsigned shift = gram_shift;
    const std::size_t step = stride;
    if (size >= 8) {
        for (const std::size_t fast_end = size - 8; pos <= fast_end; pos += step) {
            places = offsets[(std::uint64_t{load4(bytes + pos)} * golden) >> shift];
            if (places != 0) return pos;
        }
    }
    for (; pos < size && size - pos >= gram; pos += step) {
        places = gram_places(load_tail(bytes + pos, size - pos));
        if (places != 0) return pos;
    }
    return npos;
}

std::size_t MultiSearch::Impl::next_start(const unsigned char* bytes, std::size_t size,
                                          std::size_t pos) const {
    const auto bits_of = [this](std::size_t k) {
        return short_bits[k].empty() ? nullptr : short_bits[k].data();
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

MultiSearch::MultiSearch() = default;
MultiSearch::MultiSearch(const std::vector<std::string_view>& patterns)
    : impl_(patterns.empty() ? nullptr : std::make_unique<Impl>(patterns)) {}
MultiSearch::~MultiSearch() = default;
MultiSearch::MultiSearch(MultiSearch&&) noexcept = default;
MultiSearch& MultiSearch::operator=(MultiSearch&&) noexcept = default;

std::size_t MultiSearch::max_length() const {
    return impl_ ? impl_->max_length : 0;
}

void MultiSearch::search(std::string_view text, void* context, Report report) const {
    if (impl_) impl_->search(text, context, report);
}

MultiSearch::Line MultiSearch::line_around(std::string_view text, std::size_t pos) {
    const char* const bytes = text.data();
    const std::size_t size = text.size();
    std::size_t start = pos;
    while (start > 0 && bytes[start - 1] != '\n' && bytes[start - 1] != '\r')
        --start;
    const void* lf = std::memchr(bytes + pos, '\n', size - pos);
    std::size_t end =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - bytes) + 1 : size;
    // A CR before the LF ends the line there, with the LF right after it if there is one.
    if (const void* cr = std::memchr(bytes + pos, '\r', end - pos)) {
        end = static_cast<std::size_t>(static_cast<const char*>(cr) - bytes) + 1;
        if (end < size && bytes[end] == '\n') ++end;
    }
    return Line{start, end};
}

}  // namespace varnel
