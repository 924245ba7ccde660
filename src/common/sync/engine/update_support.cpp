#include "sync/engine/update_support.hpp"

#include <algorithm>
#include <utility>

#include <kiv/text/text.hpp>

#include "sync/engine/step_support.hpp"

namespace kiv::detail {

std::unexpected<PullError> failed(Session& s, GitRunError error, PullReport& report,
                                  PullStep step) {
    return recorded(s, git_failed(s, std::move(error), step, report));
}

// A command whose non-zero exit is a failure, with git's words.
std::expected<GitOutput, GitRunError> must(std::expected<GitOutput, GitRunError> out) {
    if (out && out->exit_code != 0)
        return std::unexpected(GitRunError{GitRunError::Nonzero{lossy_utf8(out->err), out->exit_code, 0}});
    return out;
}

// Objects by name, in one git: "<name> missing" leaves a gap.
std::expected<std::vector<std::optional<std::string>>, GitRunError> read_objects(
    Session& s, const std::vector<std::string>& names) {
    std::string input;
    for (const auto& n : names) input += n + "\n";
    auto out = must(s.output({"cat-file", "--batch"}, s.options().command_limit, input));
    if (!out) return std::unexpected(std::move(out.error()));
    std::vector<std::optional<std::string>> objects;
    std::string_view rest = out->out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::size_t eol = rest.find('\n');
        if (eol == std::string_view::npos) break;
        const std::string_view header = rest.substr(0, eol);
        rest.remove_prefix(eol + 1);
        if (header.ends_with(" missing") || header.ends_with(" ambiguous")) {
            objects.emplace_back(std::nullopt);
            continue;
        }
        const std::size_t space = header.rfind(' ');
        std::size_t size = 0;
        for (const char c : header.substr(space + 1)) size = size * 10 + static_cast<std::size_t>(c - '0');
        if (size > rest.size()) break;
        objects.emplace_back(std::string(rest.substr(0, size)));
        rest.remove_prefix(std::min(size + 1, rest.size()));
    }
    objects.resize(names.size());
    return objects;
}

}  // namespace kiv::detail
