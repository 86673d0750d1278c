#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace varnel {

// The one way the engine starts a thread. Where a thread cannot be started (a limit on the
// processes of the user, or no memory for it), it is not an error: the caller then does
// the work on its own thread, so every user of these has a path that needs no thread at all.

// A thread running body, or a thread that is not joinable when none could be started.
std::thread try_start_thread(std::function<void()> body);

// Up to count threads, each running body; fewer, or none, where no more could be started.
std::vector<std::thread> start_threads(std::size_t count, const std::function<void()>& body);

// Runs body on the caller's thread and on up to helpers more, and returns once every run has
// ended (also when the caller's run throws). The runs share out the work among themselves.
void run_on_threads(std::size_t helpers, const std::function<void()>& body);

}  // namespace varnel
