/*
 * Renders a failed git run as diagnostic text by visiting the error's kind, with details only for
 * the kinds that carry them.
 */
#include <kiv/git/git_run_error.hpp>

#include <kiv/text/text.hpp>

namespace kiv {

std::string diagnostic(const GitRunError& error) {
    struct Visitor {
        std::string operator()(const GitRunError::SpawnFailed&) const { return "SpawnFailed"; }
        std::string operator()(const GitRunError::Timeout&) const { return "Timeout"; }
        std::string operator()(const GitRunError::Nonzero& e) const {
            return "Nonzero { stderr: " + quote_text(e.stderr_text) + " }";
        }
        std::string operator()(const GitRunError::Io& e) const {
            // The second parenthesis closes "Io(": ENOENT gives "Io(No such file or directory (os
            // error 2))".
            return "Io(" + e.error.message() + " (os error " + std::to_string(e.error.value()) +
                   "))";
        }
    };
    // Visitor has no catch-all, so a new kind needs its own overload to compile.
    return std::visit(Visitor{}, error.kind);
}

}  // namespace kiv
