#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/replacements.h"

namespace varnel {

// The counts of one file's rewrite.
struct FileCounts {
    std::uint64_t changed = 0;   // changed lines
    std::uint64_t replaced = 0;  // the sum of their occurrence counts
    friend bool operator==(const FileCounts&, const FileCounts&) = default;
};

// What the pass does to one file, fast: a line that holds no key cannot change, whatever the
// chaining, so one multi-pattern search over the whole file finds the lines that hold a key and
// only those go through the table; within such a line only the entries whose key occurs are
// applied. Made once per table and used for every file of a pass.
class TableRewriter {
public:
    explicit TableRewriter(const ReplacementTable& table);
    ~TableRewriter();
    TableRewriter(const TableRewriter&) = delete;
    TableRewriter& operator=(const TableRewriter&) = delete;

    // Room for one rewrite at a time: its work space, and where a result that is not in bytes
    // lies. Kept from file to file; rewrites that run at once each need buffers of their own.
    class Buffers {
    public:
        Buffers();
        ~Buffers();
        Buffers(const Buffers&) = delete;
        Buffers& operator=(const Buffers&) = delete;
        // Gives the room back.
        void release();

    private:
        friend class TableRewriter;
        struct State;
        std::unique_ptr<State> state_;
    };
    // bytes: a file's content as read, with any line ends; they are left as they are. Sets counts
    // and returns the bytes to write, with every line end made line_end; the result lies in bytes
    // or in buffers and stays valid until their next use. Safe to call from several threads at
    // once with distinct buffers.
    std::string_view rewrite(std::string_view bytes, std::string_view line_end, FileCounts& counts,
                             Buffers& buffers) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnel
