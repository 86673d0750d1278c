#pragma once

#include <cstddef>
#include <string_view>

#include "engine/byte_buffer.h"
#include "engine/table_rewriter.h"

namespace varnel {

// How one large file's text is split for rewriting on several threads at once.
struct ChunkPlan {
    // A chunk ends at the first line end at or past this many bytes from its start.
    std::size_t chunk_size = std::size_t{1} << 20;
    // The threads that rewrite chunks, the caller's among them; 0: one per core.
    std::size_t threads = 0;
};

// Where the line that holds text[from] (or begins there) ends: just after its LF, its CR LF or a
// CR that no LF follows; text.size() when it has no line end.
std::size_t line_boundary_from(std::string_view text, std::size_t from);

// What rewriter.rewrite(bytes, line_end, counts, buffers) gives: the same bytes and counts. The
// table treats every line by itself and a line end is never split (a CR LF lies in one chunk),
// so the text is cut at line ends into chunks of about plan.chunk_size bytes, which are
// rewritten on several threads at once and joined in order into out, their counts summed. Only
// a few chunks are in flight at once, each with buffers of its own, so the memory beyond the
// file as read and its new bytes stays near threads x chunk size (a line longer than a chunk
// waits until every chunk before it is joined, so at most one such line is held at once). The
// result lies in bytes, in buffers or in out, valid until their next use. Throws what the
// rewrite throws (std::bad_alloc when memory runs out).
std::string_view rewrite_in_chunks(const TableRewriter& rewriter, std::string_view bytes,
                                   std::string_view line_end, FileCounts& counts,
                                   TableRewriter::Buffers& buffers, ByteBuffer& out,
                                   const ChunkPlan& plan = {});

}  // namespace varnel
