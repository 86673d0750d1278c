#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace varnel {

// Finds many byte strings at once, without looking at most bytes of the text. Its memory grows
// with the patterns' total length, whatever bytes they hold, so no table is too large for it.
// How it skips text is described in multi_search.cpp.
class MultiSearch {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    MultiSearch();
    // patterns: non-empty and distinct; a pattern's id is its index.
    explicit MultiSearch(const std::vector<std::string_view>& patterns);
    ~MultiSearch();
    MultiSearch(MultiSearch&&) noexcept;
    MultiSearch& operator=(MultiSearch&&) noexcept;

    // The length of the longest pattern; 0 when there is none.
    std::size_t max_length() const;

    // Calls f(start, id) for every occurrence in text, overlapping ones included, in increasing
    // order of start.
    template <typename F>
    void for_each_match(std::string_view text, F&& f) const {
        using Fn = std::remove_reference_t<F>;
        search(text, const_cast<void*>(static_cast<const void*>(&f)),
               [](void* context, std::size_t start, std::size_t id) {
                   (*static_cast<Fn*>(context))(start, id);
               });
    }

    struct Line {
        std::size_t start, end;  // [start, end) of the text, the line end included
    };
    struct Match {
        std::size_t start, id;
    };

    // Calls f(line, matches) for every line of text (lines end after an LF, a CR LF or a lone
    // CR, the last one may have none) in which an occurrence of a pattern begins, in text order,
    // with the occurrences that begin in it, as for_each_match gives them; matches is nullptr for
    // a line that holds more than max_matches, which are not kept. Every line that holds an
    // occurrence is among them.
    template <typename F>
    void for_each_line(std::string_view text, F&& f) const {
        // Occurrences come in increasing order of start, so lines come in text order and each
        // line's occurrences together.
        std::vector<Match> matches;
        bool open = false, too_many = false;
        Line current{0, 0};
        const auto hand_out = [&] {
            f(static_cast<const Line&>(current), too_many ? nullptr : &std::as_const(matches));
        };
        for_each_match(text, [&](std::size_t start, std::size_t id) {
            if (!open || start >= current.end) {
                if (open) hand_out();
                matches.clear();
                too_many = false;
                current = line_around(text, start);
                open = true;
            }
            if (too_many) return;
            if (matches.size() == max_matches) {
                too_many = true;
                return;
            }
            matches.push_back(Match{start, id});
        });
        if (open) hand_out();
    }
    static constexpr std::size_t max_matches = 4096;

private:
    using Report = void (*)(void* context, std::size_t start, std::size_t id);
    void search(std::string_view text, void* context, Report report) const;

    // The line that holds the byte at pos, its line end included.
    static Line line_around(std::string_view text, std::size_t pos);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnel
