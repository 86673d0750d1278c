/*
 * Two worker classes share one pattern: work is queued under a mutex, done outside it, and
 * reported back through condition variables. Closer's threads pop descriptors from a queue and
 * close them unlocked, counting in-flight closes in closing_ so that wait_closed knows when every
 * close has finished. Committer's one thread takes the single job slot, runs the job unlocked, and
 * keeps the first exception for hand_over and wait_idle to rethrow. The destructors set stopping_
 * and wake the threads, which finish pending work before returning.
 */
#include "engine/batch_threads.h"

#include <unistd.h>

#include <utility>

#include "engine/threads.h"

namespace varnel {

Closer::Closer(std::size_t threads) : threads_(start_threads(threads, [this] { run(); })) {}

Closer::~Closer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

void Closer::close(FileDescriptor file) {
    if (threads_.empty()) return;  // closed here, by file's destructor
    {
        std::lock_guard lock(mutex_);
        // With 128 already queued, returning leaves file's destructor to close it on this thread,
        // so queued descriptors stay bounded.
        if (queue_.size() >= 128) return;
        queue_.push_back(file.release());
    }
    wake_.notify_one();
}

void Closer::wait_closed() {
    std::unique_lock lock(mutex_);
    closed_.wait(lock, [this] { return queue_.empty() && closing_ == 0; });
}

void Closer::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        // An empty queue here means stopping_ is set; the queue is drained first, so every file
        // given is closed before the destructor's joins return.
        if (queue_.empty()) return;
        const int fd = queue_.front();
        queue_.pop_front();
        ++closing_;
        lock.unlock();
        ::close(fd);
        lock.lock();
        --closing_;
        if (queue_.empty() && closing_ == 0) closed_.notify_all();
    }
}

Committer::Committer() : thread_(try_start_thread([this] { run(); })) {}

Committer::~Committer() {
    if (!started()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    to_work_.notify_all();
    thread_.join();
}

void Committer::hand_over(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !busy_; });
    if (error_) std::rethrow_exception(error_);
    job_ = std::move(job);
    busy_ = true;
    to_work_.notify_one();
}

void Committer::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !busy_; });
    if (error_) std::rethrow_exception(error_);
}

void Committer::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        to_work_.wait(lock, [this] { return busy_ || stopping_; });
        // On stopping, a job already handed over still runs before the thread returns.
        if (!busy_) return;
        std::function<void()> job = std::exchange(job_, nullptr);
        lock.unlock();
        std::exception_ptr error;
        try {
            job();
        } catch (...) {
            error = std::current_exception();
        }
        job = nullptr;  // what the job holds goes with it, here
        lock.lock();
        if (error && !error_) error_ = error;
        busy_ = false;
        idle_.notify_all();
    }
}

}  // namespace varnel
