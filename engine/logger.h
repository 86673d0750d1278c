#pragma once

#include <string_view>

namespace varnel {

// The logger that the engine reports through: one finished line of text per call.
// Implementations never let an error reach the caller. The rewrite pass calls it from a thread
// of its own, one call at a time, while the caller waits for the pass.
class Logger {
public:
    virtual ~Logger() = default;
    virtual void info(std::string_view message) = 0;
    virtual void error(std::string_view message) = 0;
};

}  // namespace varnel
