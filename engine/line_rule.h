#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/multi_search.h"
#include "engine/replacements.h"

namespace varnel {

// text with every occurrence of key replaced by value, left to right, no overlap; an empty key
// changes nothing.
std::string replace_all(std::string_view text, std::string_view key, std::string_view value);

// What the table does to one line: every entry in table order, each replacing its key's
// occurrences, left to right and without overlap, in the line as the entries before it left it;
// then, when the line changed, its occurrence count: each entry's value's occurrences in the
// rewritten line, left to right and without overlap. Made once per table; apply may run on
// several threads at once, each with work space of its own.
//
// A line of one block (256 times the longest key, 256 bytes to 64 KiB), the usual case, is
// rewritten in one string; after each entry that applies only the stretches around its edits
// are searched again. On a longer line the time grows with the line and the occurrences of keys,
// not with the line times the entries: one search finds every key's occurrences in the line, and a
// replacement searches again only the stretch of the line around it (see line_rule.cpp).
class LineRule {
public:
    explicit LineRule(const ReplacementTable& table);
    ~LineRule();
    LineRule(const LineRule&) = delete;
    LineRule& operator=(const LineRule&) = delete;

    // The search of the keys; a pattern's id is its entry's index.
    const MultiSearch& keys() const { return key_search_; }

    // Room for one line at a time; kept from line to line.
    class Work {
    public:
        Work();
        ~Work();
        Work(const Work&) = delete;
        Work& operator=(const Work&) = delete;

    private:
        friend class LineRule;
        struct State;
        std::unique_ptr<State> state_;
    };

    // Applies the table to line (its LF, if any, included). found: the occurrences of keys that
    // the search gave for the line, by their start in a text where line begins at line_start;
    // those that do not end within the line are left out. Without them (nullptr) the line is
    // searched here. Returns false when the result is line
    // as it was; otherwise sets count to the result's occurrence count and keeps the result in
    // work for write, until the next apply with work.
    bool apply(std::string_view line, const std::vector<MultiSearch::Match>* found,
               std::size_t line_start, Work& work, std::uint64_t& count) const;

    // The size of the result of the last apply that returned true.
    std::size_t result_size(const Work& work) const;

    // Hands that result to out, piece by piece, in order.
    void write(const Work& work, const std::function<void(std::string_view)>& out) const;

private:
    // apply for a line of one block.
    bool apply_flat(std::string_view line, const std::vector<MultiSearch::Match>* found,
                    std::size_t line_start, Work::State& s, std::uint64_t& count) const;
    void apply_entry(std::size_t entry, Work::State& s) const;
    // Makes the edits found so far and searches around them.
    void make_edits(std::size_t entry, Work::State& s) const;
    // [start, end) of block: where an entry put its value in, or took bytes out when empty.
    struct Seam {
        std::uint32_t block;
        std::size_t start, end;
    };
    void search_around(const Seam& seam, std::size_t after_entry, Work::State& s) const;
    std::uint64_t count_values(Work::State& s) const;

    const ReplacementTable& table_;
    std::vector<std::string_view> values_;     // the distinct non-empty values
    std::vector<std::uint64_t> value_weight_;  // how many entries have each
    std::uint64_t empty_values_ = 0;           // how many entries have an empty value
    MultiSearch key_search_;
    MultiSearch value_search_;
    std::size_t block_size_ = 0;
};

}  // namespace varnel
