#include "engine/rewrite.h"

#include <exception>
#include <functional>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/byte_buffer.h"
#include "engine/chunked_rewrite.h"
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

// Slots per preparing thread, and two more: enough that the preparing threads never wait for
// the writing thread to free one.
constexpr std::size_t slots_per_preparer = 2;
constexpr std::size_t extra_slots = 2;

// One taken file between its opening and its writing.
struct PendingFile {
    std::string path;
    std::unique_ptr<InputFile> input;  // open, not yet read
    bool large = false;                // runs alone, its rewrite split across threads
    ByteBuffer read;
    TableRewriter::Buffers buffers;
    ByteBuffer joined;  // a large file's new bytes, joined from its chunks
    std::string_view old_bytes, new_bytes;
    FileCounts counts;

    // Gives back the room grown for this file.
    void release() {
        read.release();
        buffers.release();
        joined.release();
    }
};

// The files opened since every file before them was last known to be in place. A file met again
// (through a link) may have been opened before its earlier visit's new content took its name.
class OpenedFiles {
public:
    // Past this many, every file opened so far is put in place and the set starts afresh, so it
    // never grows with the tree.
    static constexpr std::size_t max_kept = 65536;

    // Notes the file; true when it was noted before, since the last clear().
    bool note(const InputFile& file) { return !ids_.insert({file.device(), file.inode()}).second; }
    bool full() const { return ids_.size() > max_kept; }
    void clear() { ids_.clear(); }

private:
    using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
    struct IdentityHash {
        std::size_t operator()(const Identity& id) const {
            return std::hash<std::uint64_t>()(id.first * 0x9E3779B97F4A7C15ull ^ id.second);
        }
    };
    std::unordered_set<Identity, IdentityHash> ids_;
};

// The pass over one tree. Files are opened on the caller's thread in walk order, read and
// rewritten on several threads at once, and written on one more thread, one at a time and in
// walk order: a write's wait for the disk (a file that shrank frees blocks) overlaps the work on
// the files after it. Only reading runs ahead, so an error still ends the pass with every file
// before it written and no file after it changed.
//
// The writing thread replaces each file through a temporary file (see ReplaceBatch): the new
// contents of a group of files are flushed to the disk together, then put in place in walk
// order, so that a kill or a power cut leaves every file old or new. The caller's thread uses
// the batch only while the pipeline is idle.
class RewritePass {
public:
    RewritePass(const ReplacementTable& replacements, Logger& log, std::string_view line_end)
        : rewriter_(replacements),
          log_(log),
          line_end_(line_end),
          files_(slots_per_preparer * OrderedPipeline::default_preparers() + extra_slots),
          pipeline_(
              files_.size(), OrderedPipeline::default_preparers(),
              [this](std::size_t slot) { prepare(files_[slot]); },
              [this](std::size_t slot) { write(files_[slot]); }) {}

    // Takes the next file in walk order.
    void take(const std::string& path) {
        const std::size_t slot = pipeline_.acquire();
        PendingFile& file = files_[slot];
        open(file, path);
        const bool met_again = opened_.note(*file.input);
        const bool start_afresh = met_again || opened_.full();
        if (file.large || large_in_flight_ || start_afresh) pipeline_.wait_idle();
        if (start_afresh) open_again_once_earlier_files_are_in_place(file);
        if (file.large) give_back_every_slots_room();
        large_in_flight_ = file.large;
        pipeline_.submit(slot);
    }

    // Every taken file in place and on the disk.
    ConversionTotals finish() {
        pipeline_.wait_idle();
        batch_.finish();
        return totals_;
    }

    // After an error: a failure of an earlier file, which the pipeline holds, is the error that
    // ends the pass; else this one. Either way every file before it goes in place and onto the
    // disk first (a failure there is an earlier file's, and is thrown instead).
    [[noreturn]] void end_with(std::exception_ptr error) {
        try {
            pipeline_.wait_idle();
        } catch (...) {
            error = std::current_exception();
        }
        batch_.finish();
        std::rethrow_exception(error);
    }

private:
    void open(PendingFile& file, const std::string& path) {
        file.input.reset();
        file.path = path;
        file.input = std::make_unique<InputFile>(file.path);
        file.large = file.input->size() >= large_file;
    }

    // The pipeline is idle: every file before this one has its new content written, and now
    // takes its name. Opened again, this one is read as it then stands.
    void open_again_once_earlier_files_are_in_place(PendingFile& file) {
        batch_.put_in_place();
        opened_.clear();
        open(file, file.path);
        opened_.note(*file.input);
    }

    // A large file runs alone and no slot keeps buffers grown for another; the pipeline is idle,
    // so no other thread uses them now.
    void give_back_every_slots_room() {
        for (PendingFile& other : files_)
            other.release();
    }

    // On a preparing thread: the file's bytes and its new bytes.
    void prepare(PendingFile& file) {
        const std::unique_ptr<InputFile> input = std::move(file.input);
        within_memory(file.path, [&] {
            if (file.large) ready_room(file.read, input->size() + 1, input->size());
            file.old_bytes = input->read_all(file.read);
            file.new_bytes = file.large ? rewrite_in_chunks(rewriter_, file.old_bytes, line_end_,
                                                            file.counts, file.buffers, file.joined)
                                        : rewriter_.rewrite(file.old_bytes, line_end_, file.counts,
                                                            file.buffers);
        });
    }

    // On the writing thread, in walk order. Every taken file is written, also when nothing
    // changed, so its line ends become the platform's. The bytes as read are the old content a
    // failed in-place write puts back. A file counts, and is logged, once its new content is in
    // place.
    void write(PendingFile& file) {
        batch_.replace(file.path, file.new_bytes, &file.old_bytes,
                       [this, path = file.path, counts = file.counts] { count(path, counts); });
        if (file.old_bytes.size() >= large_file || file.new_bytes.size() >= large_file)
            file.release();
    }

    void count(const std::string& path, const FileCounts& counts) {
        if (counts.changed == 0) return;
        ++totals_.files_done;
        totals_.lines_changed += counts.changed;
        totals_.words_replaced += counts.replaced;
        log_.info("Updated: " + path);
    }

    ConversionTotals totals_;
    const TableRewriter rewriter_;
    Logger& log_;
    const std::string_view line_end_;
    ReplaceBatch batch_;
    std::vector<PendingFile> files_;
    OpenedFiles opened_;
    bool large_in_flight_ = false;  // the file submitted last runs alone
    OrderedPipeline pipeline_;      // last: its threads stop before what they use goes
};

}  // namespace

ConversionTotals process_files(const std::string& dir_path, const ReplacementTable& replacements,
                               Logger& log, std::string_view line_end) {
    RewritePass pass(replacements, log, line_end);
    try {
        walk_tree walk(dir_path);
        while (auto folder = walk.next())
            for (const std::string& name : folder->files)
                if (is_nvgt_name(name)) pass.take(join_path(folder->path, name));
        return pass.finish();
    } catch (...) {
        pass.end_with(std::current_exception());
    }
}

ConversionTotals process_files(const std::string& dir_path, const ReplacementTable& replacements,
                               Logger& log) {
    return process_files(dir_path, replacements, log, PLATFORM_LINE_END);
}

}  // namespace varnel
