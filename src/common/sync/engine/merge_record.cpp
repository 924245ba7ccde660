/*
 * Keeps the record of merged files as NUL-ended fields, nine to a row, and reads it back from
 * disk. Reading checks each row by itself and drops a bad one without failing the rest, while
 * writing puts the fields down unchecked. The order of fields in the writer must match the indexes
 * the parser uses. Callers change a set of rows with with_rows and then write the whole record
 * anew.
 */
#include "sync/engine/merge_record.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <kiv/text/text.hpp>

#include "sync/repo/git_dir.hpp"
#include "sync/repo/own_file.hpp"

namespace kiv::detail {

namespace {

namespace fs = std::filesystem;

// Fields end with a NUL, so a path may hold any byte; nine to a row.
constexpr std::size_t fields_per_row = 9;

// The whole text must be the number: "12x", an empty field and a value too large for N all give
// nothing.
template <typename N>
std::optional<N> number(std::string_view text) {
    N n{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return n;
}

bool id_or_empty(std::string_view id) { return id.empty() || is_object_id(id); }

}  // namespace

std::vector<MergedFile> parse_merge_record(std::string_view text) {
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        const std::size_t end = text.find('\0');
        // A last field without its NUL was cut short, so it is dropped and its row stays
        // incomplete.
        if (end == std::string_view::npos) break;
        fields.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    std::vector<MergedFile> rows;
    // Only whole rows are read: with 20 fields, rows start at 0 and 9, and the last two fields are
    // left over.
    for (std::size_t i = 0; i + fields_per_row <= fields.size(); i += fields_per_row) {
        const auto* f = &fields[i];
        const auto size = number<std::uint64_t>(f[6]);
        const auto when = number<long long>(f[7]);
        if (f[0] != "M" && f[0] != "U" && f[0] != "C") continue;
        // A path is asked of git a line at a time.
        if (f[1].empty() || f[1].find('\n') != std::string_view::npos || !is_object_id(f[2]) || !is_object_id(f[3]) || !id_or_empty(f[4]) || !id_or_empty(f[5]) ||
            !id_or_empty(f[8]) || !size || !when)
            continue;
        MergedFile row;
        // The check of the letter above makes this cast sound: only M, U or C gets here, each the
        // value of a Kind.
        row.kind = static_cast<MergedFile::Kind>(f[0][0]);
        row.path = f[1];
        row.yours = f[2];
        row.merged = f[3];
        row.origin = f[4];
        row.head = f[5];
        row.stamp = {true, *size, SettleClock::time_point(std::chrono::duration_cast<SettleClock::duration>(
                                      std::chrono::nanoseconds(*when)))};
        row.entry = f[8];
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string merge_record_text(const std::vector<MergedFile>& rows) {
    std::string text;
    const auto field = [&text](std::string_view f) {
        text += f;
        text += '\0';
    };
    for (const auto& r : rows) {
        field(std::string(1, static_cast<char>(r.kind)));
        field(r.path);
        field(r.yours);
        field(r.merged);
        field(r.origin);
        field(r.head);
        field(std::to_string(r.stamp.size));
        // Written as nanoseconds since the clock's epoch, which the parser casts back to the
        // clock's own duration.
        field(std::to_string(
            std::chrono::duration_cast<std::chrono::nanoseconds>(r.stamp.written.time_since_epoch()).count()));
        field(r.entry);
    }
    return text;
}

std::vector<MergedFile> read_merge_record(const fs::path& file) {
    const auto text = read_own_file(file);
    return text ? parse_merge_record(*text) : std::vector<MergedFile>{};
}

bool write_merge_record(const fs::path& file, const std::vector<MergedFile>& rows) {
    if (rows.empty()) {
        std::error_code ec;
        fs::remove(file, ec);
        // Removing a file that is not there sets no error, so an empty record over none counts as
        // written.
        return !ec;
    }
    return write_own_file(file, merge_record_text(rows)).has_value();
}

std::vector<MergedFile> with_rows(std::vector<MergedFile> rows, const std::vector<MergedFile>& fresh) {
    std::erase_if(rows, [&](const MergedFile& r) {
        return std::any_of(fresh.begin(), fresh.end(), [&](const MergedFile& f) { return f.path == r.path; });
    });
    // Fresh rows go after the kept ones, which hold their order, so the latest stand at the end.
    rows.insert(rows.end(), fresh.begin(), fresh.end());
    return rows;
}

}  // namespace kiv::detail
