#pragma once

// Internal to the safe write: the threads on which a batch closes replaced files and puts its
// groups in place while the caller writes the next.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/posix_file.h"

namespace varnel {

// Closes files on threads of their own. The last close of a replaced file frees its blocks,
// which can wait for the disk (a discard on a disk mounted with online discard, about a
// millisecond a file): that wait need not hold up the files after it.
class Closer {
public:
    // Fewer threads, or none: then files are closed where they are given.
    explicit Closer(std::size_t threads);
    ~Closer();
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;

    // Closes file; here when many wait, so that the open files stay few.
    void close(FileDescriptor file);
    // Returns once every file given is closed.
    void wait_closed();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable closed_;
    std::deque<int> queue_;
    std::size_t closing_ = 0;  // taken from the queue, not yet closed
    bool stopping_ = false;
    std::vector<std::thread> threads_;  // last: they start once everything above is made
};

// Runs jobs one after another on a thread of its own, in the order they are handed over, at
// most one waiting while one runs. The first job's error is kept and thrown by every later call.
class Committer {
public:
    Committer();
    // Runs the job handed over, then stops.
    ~Committer();
    Committer(const Committer&) = delete;
    Committer& operator=(const Committer&) = delete;

    // False where no thread could be had: the caller then runs its jobs itself.
    bool started() const { return thread_.joinable(); }
    // Hands job over once the one before it has run. Throws an earlier job's error; job is then
    // dropped without running.
    void hand_over(std::function<void()> job);
    // Waits until every job handed over has run. Throws the first error.
    void wait_idle();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable to_work_;
    std::condition_variable idle_;
    std::function<void()> job_;
    bool busy_ = false;
    bool stopping_ = false;
    std::exception_ptr error_;
    std::thread thread_;  // last: it starts once everything above is made
};

}  // namespace varnel
