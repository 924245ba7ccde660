/*
 * Turns git's output into Change records, times and flags. The two parsers skip a record whose
 * fields don't fit and keep the rest, so bad output shortens the result without an error. Only
 * check_objects runs git, and it matches answers to names by position.
 */
#include "sync/front/restore_list.hpp"

#include <charconv>
#include <system_error>

#include <kiv/text/text.hpp>

namespace kiv::detail {

namespace fs = std::filesystem;

std::optional<std::chrono::sys_seconds> seconds_since_epoch(std::string_view text) {
    long long n = 0;
    // The whole text has to be the number: "1700000000" passes, while "", "17x" and a value too
    // big for long long give nothing.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return std::chrono::sys_seconds(std::chrono::seconds(n));
}

std::map<std::string, std::vector<Change>, std::less<>> parse_raw_diffs(std::string_view out) {
    std::map<std::string, std::vector<Change>, std::less<>> diffs;
    std::vector<Change>* current = nullptr;
    const auto tokens = split_fields(out, '\0');
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string_view token = tokens[i];
        if (!token.starts_with(':')) {
            // Map nodes stay put as others are added, so `current` holds until the next id.
            if (!token.empty()) current = &diffs[std::string(token)];
            continue;
        }
        if (i + 1 >= tokens.size()) break;
        const auto fields = split_fields(token.substr(1), ' ');
        // Taken before the record is checked, so a skipped record's path isn't read as a commit
        // id.
        const std::string_view path = tokens[++i];
        if (current == nullptr || fields.size() != 5 || fields[4].empty()) continue;
        // The new side is kept: ":100644 100755 a1 b2 M" gives mode 100755, blob b2, status M.
        current->push_back({std::string(fields[1]), std::string(fields[3]), fields[4][0], std::string(path)});
    }
    return diffs;
}

std::vector<Change> parse_ls_tree(std::string_view out) {
    std::vector<Change> files;
    for (const auto record : split_fields(out, '\0')) {
        // Cut at the first tab, since with -z a path may hold tabs itself.
        const std::size_t tab = record.find('\t');
        if (tab == std::string_view::npos) continue;
        const auto fields = split_fields(record.substr(0, tab), ' ');
        if (fields.size() != 3) continue;
        files.push_back({std::string(fields[0]), std::string(fields[2]), 'A', std::string(record.substr(tab + 1))});
    }
    return files;
}

bool is_kiv_message(std::string_view message) {
    // Git puts the branch before a stash message, so "On main: kiv: x" matches as "kiv: x" does;
    // "On kiv: x" doesn't.
    return message.starts_with("kiv: ") || message.find(": kiv: ") != std::string_view::npos;
}

std::expected<Readable, GitRunError> check_objects(const fs::path& top, const std::vector<std::string>& names,
                                                   std::chrono::nanoseconds limit) {
    std::string input = "HEAD\n";
    for (const auto& name : names) input += name + "\n";
    const auto out = git_bytes(top, {"cat-file", "--batch-check"}, limit, input);
    if (!out) return std::unexpected(out.error());
    const auto lines = split_fields(*out, '\n');
    // "<id> <type> <size>" for an object found; "<name> missing" (or
    // "ambiguous") otherwise.
    const auto found = [&](std::size_t i) { return i < lines.size() && split_fields(lines[i], ' ').size() == 3; };
    Readable readable;
    // Stays unset when HEAD names no commit yet.
    if (found(0)) readable.head = std::string(split_fields(lines[0], ' ')[0]);
    for (std::size_t i = 0; i < names.size(); ++i) readable.found.push_back(found(i + 1));
    return readable;
}

}  // namespace kiv::detail
