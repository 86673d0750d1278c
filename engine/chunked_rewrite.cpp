#include "engine/chunked_rewrite.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/file_memory.h"
#include "engine/threads.h"

namespace varnel {

std::size_t line_boundary_from(std::string_view text, std::size_t from) {
    if (from >= text.size()) return text.size();
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* lf = static_cast<const char*>(std::memchr(begin + from, '\n', text.size() - from));
    if (lf == nullptr) lf = end;
    // A CR before the LF ends the line itself, unless the LF follows it at once.
    const char* cr = static_cast<const char*>(std::memchr(begin + from, '\r', lf - (begin + from)));
    if (cr != nullptr && cr + 1 != lf) return static_cast<std::size_t>(cr + 1 - begin);
    return lf == end ? text.size() : static_cast<std::size_t>(lf + 1 - begin);
}

namespace {

// The chunks of one text in flight: each thread takes the next chunk, rewrites it into a slot's
// buffers, and whichever thread finds the next chunk in order rewritten joins it (and those
// ready after it) to the output. Chunk k uses slot k % slots, so a chunk is taken only once the
// chunk that last used its slot is joined.
class ChunkedRewrite {
public:
    ChunkedRewrite(const TableRewriter& rewriter, std::string_view text, std::string_view line_end,
                   ByteBuffer& out, const ChunkPlan& plan, std::size_t threads)
        : rewriter_(rewriter),
          text_(text),
          line_end_(line_end),
          out_(out),
          chunk_size_(std::max<std::size_t>(plan.chunk_size, 1)),
          slots_(2 * threads) {}

    // Runs on the caller's thread and on each thread started.
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] {
                return error_ || next_start_ == text_.size() || taken_ < joined_ + slots_.size();
            });
            if (error_ || next_start_ == text_.size()) return;
            const std::size_t index = taken_++;
            Slot& slot = slots_[index % slots_.size()];
            slot.start = next_start_;
            slot.end = line_boundary_from(text_, std::min(slot.start + chunk_size_, text_.size()));
            next_start_ = slot.end;
            // A chunk that holds a line far longer than a chunk waits for its turn to be joined,
            // so that at most one such chunk's buffers are held at once.
            if (is_long(slot)) {
                cv_.wait(lock, [&] { return error_ || joined_ == index; });
                if (error_) return;
            }
            lock.unlock();
            try {
                slot.result = rewriter_.rewrite(text_.substr(slot.start, slot.end - slot.start),
                                                line_end_, slot.counts, slot.buffers);
            } catch (...) {
                lock.lock();
                fail(std::current_exception());
                return;
            }
            lock.lock();
            slot.rewritten = true;
            join_ready(lock);
        }
    }

    // After every thread has returned: the new text, or the error that stopped the work.
    std::string_view result(FileCounts& counts) {
        if (error_) std::rethrow_exception(error_);
        counts = counts_;
        return joining_started_ ? std::string_view(data_, size_) : text_;
    }

private:
    struct Slot {
        TableRewriter::Buffers buffers;
        std::size_t start = 0, end = 0;
        std::string_view result;
        FileCounts counts;
        bool rewritten = false;
    };

    bool is_long(const Slot& slot) const { return slot.end - slot.start > 2 * chunk_size_; }

    void fail(std::exception_ptr error) {
        if (!error_) error_ = error;
        cv_.notify_all();
    }

    // Joins the rewritten chunks that come next in order, unless another thread is at it.
    void join_ready(std::unique_lock<std::mutex>& lock) {
        if (joining_) return;  // that thread joins this chunk too once it reaches it
        joining_ = true;
        while (!error_ && joined_ < taken_ && slots_[joined_ % slots_.size()].rewritten) {
            Slot& slot = slots_[joined_ % slots_.size()];
            lock.unlock();
            std::exception_ptr error;
            try {
                join(slot);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            if (error) {
                fail(error);
                break;
            }
            slot.rewritten = false;
            counts_.changed += slot.counts.changed;
            counts_.replaced += slot.counts.replaced;
            ++joined_;
            cv_.notify_all();
        }
        joining_ = false;
    }

    // Appends a chunk's new bytes to the output. While every chunk so far comes back as it was
    // read, no output is made: the text as read is the result.
    void join(Slot& slot) {
        const std::string_view chunk = text_.substr(slot.start, slot.end - slot.start);
        const bool as_read =
            slot.result.data() == chunk.data() && slot.result.size() == chunk.size();
        if (!joining_started_ && !as_read) {
            joining_started_ = true;
            // What an unchanged text needs at most; more only where values outgrow their keys.
            data_ = ready_room(out_, text_.size() * line_end_.size() + 1, text_.size());
            append(text_.substr(0, slot.start));
        }
        if (joining_started_) append(slot.result);
        if (is_long(slot)) slot.buffers.release();
    }

    void append(std::string_view bytes) {
        if (out_.capacity() - size_ < bytes.size()) data_ = out_.grow(size_ + bytes.size(), size_);
        if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
    }

    const TableRewriter& rewriter_;
    const std::string_view text_;
    const std::string_view line_end_;
    ByteBuffer& out_;
    const std::size_t chunk_size_;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Slot> slots_;
    std::size_t next_start_ = 0;  // where the next chunk to take begins
    std::size_t taken_ = 0;       // chunks taken
    std::size_t joined_ = 0;      // chunks joined, in order
    bool joining_ = false;        // a thread is joining chunks
    std::exception_ptr error_;
    FileCounts counts_;  // of the chunks joined

    // Touched only by the joining thread.
    bool joining_started_ = false;  // some chunk changed: the output holds the text so far
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace

std::string_view rewrite_in_chunks(const TableRewriter& rewriter, std::string_view bytes,
                                   std::string_view line_end, FileCounts& counts,
                                   TableRewriter::Buffers& buffers, ByteBuffer& out,
                                   const ChunkPlan& plan) {
    const std::size_t threads =
        plan.threads != 0 ? plan.threads : std::max(1u, std::thread::hardware_concurrency());
    // One chunk, or one thread: nothing to share.
    if (threads == 1 || line_boundary_from(bytes, plan.chunk_size) == bytes.size())
        return rewriter.rewrite(bytes, line_end, counts, buffers);
    ChunkedRewrite work(rewriter, bytes, line_end, out, plan, threads);
    run_on_threads(threads - 1, [&work] { work.work(); });
    return work.result(counts);
}

}  // namespace varnel
