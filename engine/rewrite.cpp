#include "engine/rewrite.h"

#include <memory>
#include <vector>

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
    std::uint64_t device = 0, inode = 0;
    ByteBuffer read;
    TableRewriter::Buffers buffers;
    std::string_view old_bytes, new_bytes;
    FileCounts counts;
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
            // the platform's. The bytes as read are the old content a failed write puts back.
            write_file_whole(file.path, file.new_bytes, file.old_bytes);
            if (file.counts.changed > 0) {
                ++totals.files_done;
                totals.lines_changed += file.counts.changed;
                totals.words_replaced += file.counts.replaced;
                log.info("Updated: " + file.path);
            }
            if (file.old_bytes.size() >= large_file || file.new_bytes.size() >= large_file) {
                file.read.release();
                file.buffers.release();
            }
        });
    try {
        walk_tree walk(dir_path);
        bool large_in_flight = false;
        while (auto folder = walk.next()) {
            for (const std::string& name : folder->files) {
                if (!is_nvgt_name(name)) continue;
                const std::size_t slot = pipeline.acquire();
                PendingFile& file = files[slot];
                file.input.reset();
                file.path = join_path(folder->path, name);
                file.input = std::make_unique<InputFile>(file.path);
                const bool large = file.input->size() >= large_file;
                // A file met again (through a link) is read once its earlier write is done.
                bool wait = large || large_in_flight;
                for (std::size_t other = 0; other < files.size() && !wait; ++other) {
                    wait = other != slot && pipeline.pending(other) &&
                           files[other].device == file.input->device() &&
                           files[other].inode == file.input->inode();
                }
                if (wait) pipeline.wait_idle();
                if (large) {
                    // No other thread uses the buffers now.
                    for (PendingFile& other : files) {
                        other.read.release();
                        other.buffers.release();
                    }
                }
                large_in_flight = large;
                file.device = file.input->device();
                file.inode = file.input->inode();
                pipeline.submit(slot);
            }
        }
        pipeline.wait_idle();
    } catch (...) {
        // A failure of an earlier file is the error that ends the pass.
        pipeline.wait_idle();
        throw;
    }
    return totals;
}

ConversionTotals process_files(const std::string& dir_path, const ReplacementTable& replacements,
                               Logger& log) {
    return process_files(dir_path, replacements, log, PLATFORM_LINE_END);
}

}  // namespace varnel
