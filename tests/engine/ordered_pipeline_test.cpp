#include "engine/ordered_pipeline.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "tests/engine/test_support.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

// Jobs numbered in submission order; each slot remembers its job's number.
struct Jobs {
    std::vector<int> job_of;
    std::mutex mutex;
    std::vector<int> prepared, finished;

    explicit Jobs(std::size_t slots) : job_of(slots, -1) {}
    void note(std::vector<int>& list, std::size_t slot) {
        std::lock_guard lock(mutex);
        list.push_back(job_of[slot]);
    }
};

// Milliseconds of preparing: of every four jobs, the first takes longest.
int job_number_delay(int job) {
    return (3 - job % 4) * 3;
}

TEST(ordered_pipeline_test, finishes_in_submission_order_whatever_order_the_preparing_ends_in) {
    Jobs jobs(8);
    {
        OrderedPipeline pipeline(
            jobs.job_of.size(), 4,
            [&](std::size_t slot) {
                // Early jobs take longest, so later ones are prepared first.
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(job_number_delay(jobs.job_of[slot])));
                jobs.note(jobs.prepared, slot);
            },
            [&](std::size_t slot) { jobs.note(jobs.finished, slot); });
        for (int job = 0; job < 40; ++job) {
            const std::size_t slot = pipeline.acquire();
            jobs.job_of[slot] = job;
            pipeline.submit(slot);
        }
        pipeline.wait_idle();
    }
    std::vector<int> expected(40);
    for (int job = 0; job < 40; ++job)
        expected[job] = job;
    EXPECT_EQ(jobs.finished, expected);
    EXPECT_NE(jobs.prepared, expected) << "the preparing never overlapped";
}

// A prepare error and a finish error are each the pipeline's error at their job's turn: every
// job before it is finished, none after it.
TEST(ordered_pipeline_test, first_failure_in_submission_order_stops_the_jobs_after_it) {
    for (const bool in_prepare : {true, false}) {
        SCOPED_TRACE(in_prepare ? "prepare fails" : "finish fails");
        Jobs jobs(6);
        OrderedPipeline pipeline(
            jobs.job_of.size(), 3,
            [&](std::size_t slot) {
                const int job = jobs.job_of[slot];
                // Job 7 fails late; job 9 fails at once, before job 7 has failed.
                if (job == 7) std::this_thread::sleep_for(20ms);
                if (in_prepare && (job == 7 || job == 9))
                    throw std::runtime_error("job " + std::to_string(job));
            },
            [&](std::size_t slot) {
                const int job = jobs.job_of[slot];
                if (!in_prepare && job == 7) throw std::runtime_error("job 7");
                jobs.note(jobs.finished, slot);
            });
        std::string error;
        try {
            for (int job = 0; job < 100; ++job) {
                const std::size_t slot = pipeline.acquire();
                jobs.job_of[slot] = job;
                pipeline.submit(slot);
            }
            pipeline.wait_idle();
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "job 7");
        EXPECT_EQ(jobs.finished, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
        // Later calls give the same error.
        EXPECT_THROW(pipeline.wait_idle(), std::runtime_error);
        EXPECT_THROW(pipeline.acquire(), std::runtime_error);
    }
}

TEST(ordered_pipeline_test, waiting_while_holding_a_slot_and_the_end_finish_every_submitted_job) {
    std::atomic<int> finished = 0;
    {
        OrderedPipeline pipeline(
            3, 2, [](std::size_t) { std::this_thread::sleep_for(5ms); },
            [&](std::size_t) { ++finished; });
        pipeline.submit(pipeline.acquire());
        const std::size_t held = pipeline.acquire();
        pipeline.wait_idle();  // the held slot was never submitted: nothing to wait for
        EXPECT_EQ(finished, 1);
        // The finished job's slot is free again: with the held one, every slot can be taken.
        const std::size_t second = pipeline.acquire();
        const std::size_t third = pipeline.acquire();
        EXPECT_EQ((std::set<std::size_t>{held, second, third}).size(), 3u);
        for (const std::size_t slot : {held, second, third})
            pipeline.submit(slot);
    }
    EXPECT_EQ(finished, 4);
}

// Where no thread can be started (here a process limit of nobody's), the jobs run in the caller,
// with the same order and the same error.
TEST(ordered_pipeline_test, without_threads_jobs_run_in_the_caller_in_order) {
    EXPECT_TRUE(test::passed(test::check_in_child(
        []() -> std::string {
            const rlimit none{0, 0};
            if (setrlimit(RLIMIT_NPROC, &none) != 0)
                return std::string("cannot limit the processes: ") + std::strerror(errno);
            try {
                std::thread probe([] {});
                probe.join();
                return "the process limit did not stop a thread: the case is not reached";
            } catch (const std::system_error&) {
            }
            std::vector<int> job_of(4, -1), finished;
            OrderedPipeline pipeline(
                job_of.size(), 3,
                [&](std::size_t slot) {
                    if (job_of[slot] == 5) throw std::runtime_error("job 5");
                },
                [&](std::size_t slot) { finished.push_back(job_of[slot]); });
            std::string error;
            try {
                for (int job = 0; job < 10; ++job) {
                    const std::size_t slot = pipeline.acquire();
                    job_of[slot] = job;
                    pipeline.submit(slot);
                }
                pipeline.wait_idle();
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
            if (error != "job 5") return test::text_mismatch("the error", error, "job 5");
            std::vector<std::string> got;
            for (const int job : finished)
                got.push_back(std::to_string(job));
            return test::lines_mismatch(got, {"0", "1", "2", "3", "4"});
        },
        /*as_nobody=*/true)));
}

}  // namespace
}  // namespace varnel
