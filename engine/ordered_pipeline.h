#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace varnel {

// Runs each job in two steps on threads of its own: prepare, on any of several threads and for
// several jobs at once, then finish, on one thread, one job at a time and in the order the jobs
// were submitted. A job lives in one of a fixed number of slots that the caller fills: it takes
// a free slot, fills it and submits it, and the slot is free again once its job has finished.
//
// An error thrown by a job's prepare step is thrown again at its turn to finish, so errors come
// in submission order. The first failed job stops the pipeline: no later job is finished, and
// the caller gets that error from its next acquire() or wait_idle().
class OrderedPipeline {
public:
    OrderedPipeline(std::size_t slots, std::size_t preparers,
                    std::function<void(std::size_t slot)> prepare,
                    std::function<void(std::size_t slot)> finish);
    // Finishes the jobs submitted (unless one has failed), then stops the threads. An error of a
    // job finished here is lost: call wait_idle() first to get it.
    ~OrderedPipeline();
    OrderedPipeline(const OrderedPipeline&) = delete;
    OrderedPipeline& operator=(const OrderedPipeline&) = delete;

    // A free slot, waiting for one. Throws the error of a failed job.
    std::size_t acquire();
    // Queues the job of a slot from acquire().
    void submit(std::size_t slot);
    // Waits until every submitted job has finished. Throws the error of a failed job.
    void wait_idle();

    // How many preparing threads suit this machine, leaving a core to the caller and one to
    // the finishing thread; at least one.
    static std::size_t default_preparers();

private:
    enum class State { free, queued, preparing, prepared, finishing };

    void stop_threads();
    void prepare_loop();
    void finish_loop();
    void throw_failure();

    std::function<void(std::size_t)> prepare_;
    std::function<void(std::size_t)> finish_;
    std::mutex mutex_;
    std::condition_variable to_prepare_;  // preparing threads wait here
    std::condition_variable to_finish_;   // the finishing thread waits here
    std::condition_variable to_caller_;   // acquire() and wait_idle() wait here
    std::vector<State> state_;
    std::vector<std::exception_ptr> prepare_error_;
    std::vector<std::size_t> free_;
    std::deque<std::size_t> prepare_queue_;
    std::deque<std::size_t> finish_order_;
    std::size_t unfinished_ = 0;  // jobs submitted and not yet finished
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> threads_;
};

}  // namespace varnel
