/*
 * Tests the thread helpers: start_threads and try_start_thread start threads that run a body.
 * run_on_threads runs the body on the caller and on each helper, then joins them. When no thread
 * can start, the helpers are expected to return none without an error, and run_on_threads to run
 * the body once, on the caller.
 */
#include "engine/threads.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/test_support.h"

namespace varnel {
namespace {

TEST(threads_test, every_thread_asked_for_starts_and_runs_its_body) {
    // An atomic counter, since the bodies run concurrently.
    std::atomic<int> ran = 0;
    std::vector<std::thread> threads = start_threads(3, [&] { ++ran; });
    EXPECT_EQ(threads.size(), 3u);
    std::thread one = try_start_thread([&] { ++ran; });
    EXPECT_TRUE(one.joinable());
    one.join();
    for (std::thread& thread : threads)
        thread.join();
    // Three from start_threads plus one from try_start_thread.
    EXPECT_EQ(ran, 4);
}

// The caller runs the body too, and nothing is left running once it returns.
TEST(threads_test, run_on_threads_runs_the_body_here_and_on_each_helper_then_joins_them) {
    std::atomic<int> ran = 0, running = 0;
    run_on_threads(3, [&] {
        ++running;
        // The sleep keeps the bodies overlapping, so running would still be above zero if the
        // helpers were not joined before the return.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++ran;
        --running;
    });
    // Three helpers plus the calling thread.
    EXPECT_EQ(ran, 4);
    EXPECT_EQ(running, 0);
}

// Under a process limit of nobody's no thread starts: the caller gets none, and no error.
TEST(threads_test, where_no_thread_can_start_none_is_returned_and_no_body_runs) {
    EXPECT_TRUE(test::passed(test::check_in_child(
        []() -> std::string {
            // A limit of zero processes; the check runs as nobody because root is not held to it.
            const rlimit none{0, 0};
            if (setrlimit(RLIMIT_NPROC, &none) != 0)
                return std::string("cannot limit the processes: ") + std::strerror(errno);
            std::atomic<int> ran = 0;
            std::thread one = try_start_thread([&] { ++ran; });
            // If a thread starts anyway, the case under test was never reached, and the test says
            // so rather than passing.
            if (one.joinable()) {
                one.join();
                return "a thread started under the limit: the case is not reached";
            }
            const std::vector<std::thread> threads = start_threads(3, [&] { ++ran; });
            if (!threads.empty())
                return std::to_string(threads.size()) + " threads started under the limit";
            if (ran != 0) return "a body ran without a thread";
            run_on_threads(3, [&] { ++ran; });
            // With no helper started, only the calling thread runs the body, so the count must be
            // exactly 1.
            if (ran != 1) return "run_on_threads ran its body " + std::to_string(ran) + " times";
            return std::string();
        },
        /*as_nobody=*/true)));
}

}  // namespace
}  // namespace varnel
