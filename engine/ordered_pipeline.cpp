/*
 * Carries each slot through the pipeline under one mutex. submit() puts a slot on both the prepare
 * queue and the finish order. A preparing thread takes it from the prepare queue, and the
 * finishing thread takes only the front of the finish order, once that slot is prepared, so jobs
 * finish in submission order. state_, free_, unfinished_ and failure_ are shared and changed only
 * under mutex_, and three condition variables wake the preparers, the finisher and the caller.
 * With no threads, submit() runs both steps itself.
 */
#include "engine/ordered_pipeline.h"

#include <algorithm>
#include <utility>

#include "engine/threads.h"

namespace varnel {

OrderedPipeline::OrderedPipeline(std::size_t slots, std::size_t preparers,
                                 std::function<void(std::size_t)> prepare,
                                 std::function<void(std::size_t)> finish)
    : prepare_(std::move(prepare)),
      finish_(std::move(finish)),
      state_(slots, State::free),
      prepare_error_(slots) {
    // Pushed in descending order so acquire(), which takes from the back, hands out slot 0 first,
    // then 1, and so on.
    for (std::size_t slot = slots; slot-- > 0;)
        free_.push_back(slot);
    // Where threads cannot be started (a process limit), fewer preparing threads do, and without
    // a finishing thread and one preparing thread the jobs run in submit().
    std::thread finisher = try_start_thread([this] { finish_loop(); });
    if (!finisher.joinable()) return;
    threads_ = start_threads(std::max<std::size_t>(preparers, 1), [this] { prepare_loop(); });
    threads_.push_back(std::move(finisher));
    // One thread means only the finisher started and no preparer would ever feed it; stopping it
    // leaves threads_ empty, so submit() runs jobs inline.
    if (threads_.size() < 2) stop_threads();
}

void OrderedPipeline::stop_threads() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so a waiting thread cannot miss it between checking its predicate and
        // sleeping.
        stopping_ = true;
    }
    to_prepare_.notify_all();
    to_finish_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
    threads_.clear();
}

OrderedPipeline::~OrderedPipeline() {
    stop_threads();
}

std::size_t OrderedPipeline::default_preparers() {
    const unsigned cores = std::thread::hardware_concurrency();
    // Example: 8 cores give 6, clamped to 4; 3 cores give 1; 0 (count unknown) gives 1.
    return std::clamp<std::size_t>(cores > 2 ? cores - 2 : 1, 1, 4);
}

void OrderedPipeline::prepare_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        to_prepare_.wait(lock, [this] { return !prepare_queue_.empty() || stopping_ || failure_; });
        // After a failure nothing more is finished, so nothing more is worth preparing.
        if (failure_ || prepare_queue_.empty()) return;
        const std::size_t slot = prepare_queue_.front();
        prepare_queue_.pop_front();
        state_[slot] = State::preparing;
        // prepare_ runs unlocked so several slots prepare at once; the slot's preparing state
        // keeps it out of the finisher's hands meanwhile.
        lock.unlock();
        std::exception_ptr error;
        try {
            prepare_(slot);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        prepare_error_[slot] = error;
        state_[slot] = State::prepared;
        // Only the front of finish_order_ can unblock the finisher, so other slots wake nobody.
        if (!finish_order_.empty() && finish_order_.front() == slot) to_finish_.notify_one();
    }
}

void OrderedPipeline::finish_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        to_finish_.wait(lock, [this] {
            return (!finish_order_.empty() && state_[finish_order_.front()] == State::prepared) ||
                   (stopping_ && finish_order_.empty());
        });
        if (finish_order_.empty()) return;
        const std::size_t slot = finish_order_.front();
        finish_order_.pop_front();
        // Cleared so the slot's next job does not inherit this error; a prepare error skips
        // finish_ and becomes this job's failure.
        std::exception_ptr error = std::exchange(prepare_error_[slot], nullptr);
        if (!error) {
            state_[slot] = State::finishing;
            lock.unlock();
            try {
                finish_(slot);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
        }
        state_[slot] = State::free;
        free_.push_back(slot);
        --unfinished_;
        // The loop returns right after, so failure_ keeps the earliest failed job's error and
        // later jobs are never finished.
        if (error) failure_ = error;
        to_caller_.notify_all();
        if (failure_) {
            to_prepare_.notify_all();
            return;
        }
    }
}

void OrderedPipeline::throw_failure() {
    if (failure_) std::rethrow_exception(failure_);
}

std::size_t OrderedPipeline::acquire() {
    std::unique_lock lock(mutex_);
    // A failure ends the wait even with no free slot, and is thrown again on every later call.
    to_caller_.wait(lock, [this] { return !free_.empty() || failure_; });
    throw_failure();
    const std::size_t slot = free_.back();
    free_.pop_back();
    return slot;
}

void OrderedPipeline::submit(std::size_t slot) {
    // Inline mode: both steps run on the caller's thread in call order, and state_ and unfinished_
    // are left untouched.
    if (threads_.empty()) {
        std::exception_ptr error;
        try {
            prepare_(slot);
            finish_(slot);
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        free_.push_back(slot);
        if (error) failure_ = error;
        return;
    }
    {
        std::lock_guard lock(mutex_);
        state_[slot] = State::queued;
        ++unfinished_;
        prepare_queue_.push_back(slot);
        finish_order_.push_back(slot);
    }
    to_prepare_.notify_one();
}

void OrderedPipeline::wait_idle() {
    std::unique_lock lock(mutex_);
    to_caller_.wait(lock, [this] { return unfinished_ == 0 || failure_; });
    throw_failure();
}

}  // namespace varnel
