#include "engine/rewrite.h"

#include <exception>
#include <functional>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/byte_buffer.h"
#include "engine/file_memory.h"
#include "engine/ordered_pipeline.h"
#include "engine/platform.h"
#include "engine/safe_write.h"
#include "engine/script_names.h"
#include "engine/table_rewriter.h"
#include "engine/text_file.h"
#include "engine/walk.h"

namespace varnel {

namespace {

// One taken file between its opening and its writing.
struct PendingFile {
    std::string path;
    std::unique_ptr<InputFile> input;  // open, not yet read
    ByteBuffer read;
    TableRewriter::Buffers buffers;
    std::string_view old_bytes, new_bytes;
    FileCounts counts;
};

using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
struct IdentityHash {
    std::size_t operator()(const Identity& id) const {
        return std::hash<std::uint64_t>()(id.first * 0x9E3779B97F4A7C15ull ^ id.second);
    }
};

}  // namespace

ConversionTotals process_files(const std::string& dir_path, const ReplacementTable& replacements,
                               Logger& log, std::string_view line_end) {
    ConversionTotals totals;
    const TableRewriter rewriter(replacements);
    // Files are opened here in walk order, read and rewritten on several threads at once, and
    // written on one more thread, one at a time and in walk order: a write's wait for the disk
    // (a file that shrank frees blocks) overlaps the work on the files after it. Only reading
    // runs ahead, so an error still ends the pass with every file before it written and no file
    // after it changed.
    //
    // The writing thread replaces each file through a temporary file (see ReplaceBatch): the
    // new contents of a group of files are flushed to the disk together, then put in place in
    // walk order, so that a kill or a power cut leaves every file old or new. This thread uses
    // the batch only while the pipeline is idle.
    ReplaceBatch batch;
    const std::size_t preparers = OrderedPipeline::default_preparers();
    std::vector<PendingFile> files(2 * preparers + 2);
    OrderedPipeline pipeline(
        files.size(), preparers,
        [&](std::size_t slot) {
            PendingFile& file = files[slot];
            const std::unique_ptr<InputFile> input = std::move(file.input);
            within_memory(file.path, [&] {
                file.old_bytes = input->read_all(file.read);
                file.new_bytes =
                    rewriter.rewrite(file.old_bytes, line_end, file.counts, file.buffers);
            });
        },
        [&](std::size_t slot) {
            PendingFile& file = files[slot];
            // Every taken file is written, also when nothing changed, so its line ends become
            // the platform's. The bytes as read are the old content a failed in-place write puts
            // back. A file counts, and is logged, once its new content is in place.
            batch.replace(file.path, file.new_bytes, &file.old_bytes,
                          [&totals, &log, path = file.path, counts = file.counts] {
                              if (counts.changed == 0) return;
                              ++totals.files_done;
                              totals.lines_changed += counts.changed;
                              totals.words_replaced += counts.replaced;
                              log.info("Updated: " + path);
                          });
            if (file.old_bytes.size() >= large_file || file.new_bytes.size() >= large_file) {
                file.read.release();
                file.buffers.release();
            }
        });
    try {
        walk_tree walk(dir_path);
        bool large_in_flight = false;
        // The files opened since every file before them was last known to be in place. One
        // met again (through a link) may have been opened before its earlier visit's new
        // content took its name: it is opened again once every file before it is in place.
        std::unordered_set<Identity, IdentityHash> opened;
        while (auto folder = walk.next()) {
            for (const std::string& name : folder->files) {
                if (!is_nvgt_name(name)) continue;
                const std::size_t slot = pipeline.acquire();
                PendingFile& file = files[slot];
                file.input.reset();
                file.path = join_path(folder->path, name);
                file.input = std::make_unique<InputFile>(file.path);
                const bool large = file.input->size() >= large_file;
                const bool met_again =
                    !opened.insert({file.input->device(), file.input->inode()}).second;
                bool wait = large || large_in_flight || met_again || opened.size() > 65536;
                if (wait) pipeline.wait_idle();
                if (met_again || opened.size() > 65536) {
                    batch.put_in_place();
                    opened.clear();
                    file.input.reset();
                    file.input = std::make_unique<InputFile>(file.path);
                    opened.insert({file.input->device(), file.input->inode()});
                }
                if (large) {
                    // No other thread uses the buffers now.
                    for (PendingFile& other : files) {
                        other.read.release();
                        other.buffers.release();
                    }
                }
                large_in_flight = large;
                pipeline.submit(slot);
            }
        }
        pipeline.wait_idle();
        batch.finish();
    } catch (...) {
        // A failure of an earlier file, which the pipeline holds, is the error that ends the
        // pass; else this one. Either way every file before it goes in place and onto the disk
        // first (a failure there is an earlier file's, and is thrown instead).
        std::exception_ptr error = std::current_exception();
        try {
            pipeline.wait_idle();
        } catch (...) {
            error = std::current_exception();
        }
        batch.finish();
        std::rethrow_exception(error);
    }
    return totals;
}

ConversionTotals process_files(const std::string& dir_path, const ReplacementTable& replacements,
                               Logger& log) {
    return process_files(dir_path, replacements, log, PLATFORM_LINE_END);
}

}  // namespace varnel
