// The library's one exception type, for the errors no caller can handle: a home
// directory that cannot be found or created, a watchdog thread that cannot be
// started, a failed read of git's output. The library throws it and never
// catches it; the text is a fixed phrase, ": " and the cause.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kiv {

class FatalError : public std::runtime_error {
public:
    FatalError(std::string_view what, std::string_view cause)
        : std::runtime_error(std::string(what) + ": " + std::string(cause)) {}
};

}  // namespace kiv
