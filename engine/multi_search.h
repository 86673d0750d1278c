#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel {

// Finds many byte strings at once, without looking at most bytes of the text. Its memory grows
// with the patterns' total length, whatever bytes they hold, so no table is too large for it.
//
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
class MultiSearch {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    MultiSearch() = default;
    // patterns: non-empty and distinct; a pattern's id is its index.
    explicit MultiSearch(const std::vector<std::string_view>& patterns);

    // Calls f(start, id) for every occurrence in text, overlapping ones included, in increasing
    // order of start.
    template <typename F>
    void for_each_match(std::string_view text, F&& f) const {
        if (pattern_count_ == 0 || text.size() < min_length_) return;
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t size = text.size();
        const std::size_t last_start = size - min_length_;
        unsigned places = 0;
        for (std::size_t pos = 0; (pos = next_sample(bytes, size, pos, places)) != npos;
             pos += stride_) {
            // Each place j is a start pos - j where the sampled gram lies j bytes into a pattern;
            // the highest j first, so that starts come in increasing order.
            while (places != 0) {
                const unsigned j = static_cast<unsigned>(std::bit_width(places)) - 1;
                places ^= 1u << j;
                if (j > pos || pos - j > last_start) continue;
                match_at(bytes, size, pos - j, f);
            }
        }
    }

    struct Line {
        std::size_t start, end;  // [start, end) of the text, the line end included
        std::size_t first_id;    // the lowest id of a pattern that occurs in it
    };

    // Calls f(line) for every line of text (lines end after an LF, a CR LF or a lone CR, the
    // last one may have none) in which an occurrence of a pattern begins, in text order, with the
    // lowest id that begins there. Every line that holds an occurrence is among them.
    template <typename F>
    void for_each_line(std::string_view text, F&& f) const {
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        // Occurrences come in increasing order of start, so lines come in text order and each
        // line's occurrences together.
        Line current{0, 0, npos};
        for_each_match(text, [&](std::size_t start, std::size_t id) {
            if (start >= current.end || current.first_id == npos) {
                if (current.first_id != npos) f(static_cast<const Line&>(current));
                current = line_around(bytes, text.size(), start);
                current.first_id = id;
            } else if (id < current.first_id) {
                current.first_id = id;
            }
        });
        if (current.first_id != npos) f(static_cast<const Line&>(current));
    }

    // The same lines, appended to lines.
    void find_lines(std::string_view text, std::vector<Line>& lines) const;

    // The lowest id >= from of a pattern that occurs in text, or npos.
    std::size_t first_id(std::string_view text, std::size_t from = 0) const;

    // False only when no pattern occurs in text; true may be a false alarm.
    bool may_hold(std::string_view text) const;

private:
    // The three steps of building, in this order: the trie, the filter, the prefix table.
    void build_trie(const std::vector<std::string_view>& patterns);
    void build_filter(const std::vector<std::string_view>& patterns);
    void build_prefix_table(const std::vector<std::string_view>& patterns);

    // The line that holds the byte at pos, its line end included; first_id is left npos.
    static Line line_around(const unsigned char* bytes, std::size_t size, std::size_t pos);

    // The first sample at pos, pos + stride_, ... that the filter lets through, with its places,
    // or npos.
    std::size_t next_sample(const unsigned char* bytes, std::size_t size, std::size_t pos,
                            unsigned& places) const;
    // The same when some pattern is shorter than a gram: every place is a sample.
    std::size_t next_start(const unsigned char* bytes, std::size_t size, std::size_t pos) const;

    // Reports every pattern that begins at start; start + min_length_ <= size.
    template <typename F>
    void match_at(const unsigned char* bytes, std::size_t size, std::size_t start, F& f) const {
        const PrefixSlot* slot = prefix_slot(load_prefix(bytes + start, size - start));
        if (slot == nullptr) return;
        Node n = slot->node;
        std::uint32_t node = slot->id;
        for (std::size_t at = start + prefix_;; ++at) {
            if (n.count <= few) {
                // A few patterns lie below: comparing their bytes, which lie side by side, touches
                // less memory than following the trie.
                const std::size_t depth = at - start;
                for (std::uint32_t r = n.first; r < n.first + n.count; ++r) {
                    const Sorted& p = sorted_[r];
                    if (p.length - depth <= size - at &&
                        same_bytes(bytes + at, pool_.data() + p.offset + depth, p.length - depth))
                        f(start, static_cast<std::size_t>(p.id));
                }
                return;
            }
            if (n.end != no_node) f(start, static_cast<std::size_t>(n.end));
            if (at == size) return;
            node = child(node, bytes[at]);
            if (node == no_node) return;
            n = nodes_[node];
        }
    }

    // Mostly a few bytes, where a call of memcmp costs more than the loop.
    static bool same_bytes(const unsigned char* a, const char* b, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k)
            if (a[k] != static_cast<unsigned char>(b[k])) return false;
        return true;
    }

    static constexpr std::uint32_t no_node = 0xFFFFFFFFu;
    static constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ull;

    // Little-endian by construction, so that texts and patterns give the same numbers anywhere.
    static std::uint32_t load4(const unsigned char* p) {
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
               std::uint32_t{p[3]} << 24;
    }
    static std::uint64_t load8(const unsigned char* p) {
        return std::uint64_t{load4(p)} | std::uint64_t{load4(p + 4)} << 32;
    }
    // Up to 8 bytes at p, fewer when fewer are left, padded with zeros.
    static std::uint64_t load_tail(const unsigned char* p, std::size_t available) {
        if (available >= 8) return load8(p);
        std::uint64_t value = 0;
        for (std::size_t k = 0; k < available; ++k)
            value |= std::uint64_t{p[k]} << (8 * k);
        return value;
    }
    std::uint8_t gram_places(std::uint64_t gram) const {
        return gram_offsets_[((gram & gram_mask_) * golden) >> gram_shift_];
    }
    // The first prefix_ bytes at p as a number; available: the bytes readable from p.
    std::uint64_t load_prefix(const unsigned char* p, std::size_t available) const {
        return load_tail(p, std::min(available, prefix_)) & prefix_mask_;
    }

    // The trie's child of node by byte, or no_node.
    std::uint32_t child(std::uint32_t node, unsigned char byte) const {
        for (std::size_t slot = edge_slot(node, byte);; slot = (slot + 1) & (edges_.size() - 1)) {
            const Edge& e = edges_[slot];
            if (e.parent == node && e.byte == byte) return e.child;
            if (e.parent == no_node) return no_node;
        }
    }
    std::size_t edge_slot(std::uint32_t node, unsigned char byte) const {
        return ((std::uint64_t{node} << 8 | byte) * golden) >> edge_shift_;
    }
    struct Edge {
        std::uint32_t parent = no_node;  // no_node: an empty slot
        std::uint32_t child = no_node;
        unsigned char byte = 0;
    };

    static constexpr std::uint32_t few = 4;

    // The patterns in byte order, so that those below a trie node lie side by side.
    struct Sorted {
        std::uint32_t offset;  // of its bytes in pool_
        std::uint32_t length;
        std::uint32_t id;
    };
    // A trie node: the patterns that pass through it are sorted_[first, first + count); end is
    // the id of the one that ends there, or no_node.
    struct Node {
        std::uint32_t end = no_node;
        std::uint32_t first = 0;
        std::uint32_t count = 0;
    };
    // The trie: node 0 is the root; the edges lie in edges_, open addressing, a power of two,
    // never full.
    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
    unsigned edge_shift_ = 0;
    std::vector<Sorted> sorted_;
    std::string pool_;  // the patterns' bytes, in byte order, one after another

    std::size_t min_length_ = 0;
    bool every_place_ = false;  // some pattern is shorter than a gram
    std::size_t stride_ = 1;    // min(min_length_ - 3, 8), or 1 when every_place_
    std::uint64_t gram_mask_ = 0;
    unsigned gram_shift_ = 0;
    // By the hash of a gram: bit j set when some pattern holds such a gram j bytes from its
    // start, j < stride_; empty when every_place_.
    std::vector<std::uint8_t> gram_offsets_;
    // When every_place_: bit b of short_bits_[k - 1] set when a pattern of k bytes, or for k = 3
    // the first 3 bytes of a longer one, read little-endian, is b; empty when there is none.
    std::vector<std::uint64_t> short_bits_[3];

    std::size_t prefix_ = 0;  // min(min_length_, 8) bytes
    std::uint64_t prefix_mask_ = 0;
    unsigned prefix_shift_ = 0;
    // A prefix and the trie node it leads to, a copy of the node at hand; id no_node when empty.
    struct PrefixSlot {
        std::uint64_t prefix = 0;
        Node node;
        std::uint32_t id = no_node;
    };
    std::vector<PrefixSlot> prefix_slots_;  // open addressing, a power of two, never full

    // The slot of a prefix, or nullptr.
    const PrefixSlot* prefix_slot(std::uint64_t prefix) const {
        for (std::size_t slot = (prefix * golden) >> prefix_shift_;;
             slot = (slot + 1) & (prefix_slots_.size() - 1)) {
            const PrefixSlot& s = prefix_slots_[slot];
            if (s.id == no_node) return nullptr;
            if (s.prefix == prefix) return &s;
        }
    }

    std::size_t pattern_count_ = 0;
};

}  // namespace varnel
