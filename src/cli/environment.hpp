// What the command settles in its environment before the library reads it:
// a relative KIV_HOME made absolute, so the settings never depend on the
// folder kiv was started in, and a home that cannot be found told as bad
// use, in one line. Called once, on the main thread, before any other thread.
#pragma once

#include <optional>
#include <string>

namespace kiv::cli {

/// Nothing when all is well; else why kiv cannot find its home folder.
[[nodiscard]] std::optional<std::string> settle_environment();

}  // namespace kiv::cli
