// Building the application context on a thread of its own with a large
// stack, and the lines start-up failures leave on the standard error
// stream. No Qt: the entry's failure paths are tested without a display.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "app_config.h"
#include "result.h"

// The generated tables are large enough to need more stack than a default
// thread has.
inline constexpr std::size_t kContextStackBytes = 8u * 1024u * 1024u;

// Runs `work` on a new thread with `stackBytes` of stack and joins it
// (std::thread cannot set the stack size). Fails with the system's
// description when the thread cannot be started; `work` has then not run.
kavelt::Result<kavelt::Unit> runOnThreadWithStack(std::size_t stackBytes, const std::function<void()>& work);

using ContextBuilder = std::function<kavelt::Result<kavelt::config::AppConfig>()>;

// Runs `build` on a thread of its own with `stackBytes` of stack. A failure
// is the line the entry writes before it ends with 101.
kavelt::Result<kavelt::config::AppConfig> buildContextOnOwnThread(
    const ContextBuilder& build = kavelt::config::build_app_context,
    std::size_t stackBytes = kContextStackBytes);

// The line written when the application (its guard, host or first window)
// cannot be built.
std::string runFailureText(const std::string& error);
