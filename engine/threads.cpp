/*
 * Starts threads where the system allows and treats a failure to start as "fewer threads", never
 * as an error. start_threads stops at the first thread that cannot start. run_on_threads runs body
 * on the caller as well and joins every helper when it leaves.
 */
#include "engine/threads.h"

#include <new>
#include <system_error>
#include <utility>

namespace varnel {

std::thread try_start_thread(std::function<void()> body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error&) {
        return std::thread();
    } catch (const std::bad_alloc&) {  // no memory for the thread's state is no thread either
        return std::thread();
    }
}

std::vector<std::thread> start_threads(std::size_t count, const std::function<void()>& body) {
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        std::thread thread = try_start_thread(body);
        // Stops at the first failure rather than retrying, so a process limit yields fewer
        // threads.
        if (!thread.joinable()) break;
        threads.push_back(std::move(thread));
    }
    return threads;
}

void run_on_threads(std::size_t helpers, const std::function<void()>& body) {
    // The destructor joins even when the caller's body throws; destroying a joinable std::thread
    // would call std::terminate.
    struct JoinAll {
        std::vector<std::thread> threads;
        ~JoinAll() {
            for (std::thread& thread : threads)
                thread.join();
        }
    } started{start_threads(helpers, body)};
    body();
}

}  // namespace varnel
