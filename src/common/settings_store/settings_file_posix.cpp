#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "posix/descriptor.hpp"
#include "settings_store/settings_file.hpp"
#include <kiv/settings_store/settings_store.hpp>
#include "settings_store/store_internal.hpp"

namespace kiv {
namespace {

using detail::Descriptor;
using detail::errno_code;
using detail::write_all;

}  // namespace

std::filesystem::path default_home_dir() {
    return xdg_default_home_dir(detail::environment_variable);
}

namespace detail {

std::optional<std::string> environment_variable(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::optional<std::filesystem::path> environment_path(std::string_view name) {
    auto v = environment_variable(name);
    if (!v) return std::nullopt;
    return std::filesystem::path(std::move(*v));
}

std::uint32_t default_settings_permissions() noexcept { return S_IRUSR | S_IWUSR; }

// mkdir's mode is narrowed by the umask (to 0777 under umask 000 with
// create_directories), so each folder made here is set to 0700 itself.
std::error_code create_private_directories(const std::filesystem::path& dir) {
    std::filesystem::path made;
    for (const auto& part : dir) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) == 0) {
            if (::chmod(made.c_str(), 0700) != 0) return errno_code();
            continue;
        }
        if (errno != EEXIST) return errno_code();
    }
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return errno_code();
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    return {};
}

std::expected<SettingsFile, std::error_code> read_settings_file(const std::filesystem::path& path,
                                                                std::size_t max_size) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer that never
    // comes. O_NOCTTY: a terminal planted here must not become ours.
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return std::unexpected(errno_code());
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_code());
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    // A device or a FIFO can yield bytes without end, or none for ever.
    if (!S_ISREG(st.st_mode))
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));

    SettingsFile file{{}, static_cast<std::uint32_t>(st.st_mode & 07777), false};
    const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    if (size > max_size) {
        file.oversized = true;
        return file;
    }
    // One byte past the size the file had, to notice one that grew meanwhile;
    // the buffer never grows past max_size + 1, whatever the file does.
    std::string& text = file.text;
    text.resize(size + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) {
            if (used > max_size) break;
            text.resize(std::min(2 * used, max_size + 1));
        }
        const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno_code());
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > max_size) {
        file.oversized = true;
        std::string().swap(text);
    } else {
        text.resize(used);
    }
    return file;
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                  std::string_view bytes,
                                                  std::uint32_t permissions) {
    std::string name = ".";
    name.append(target.filename().string()).append(".XXXXXX");
    std::string tmpl = target.parent_path() / name;
    Descriptor fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(errno_code());
    const bool ok = write_all(fd.get(), bytes) &&
                    ::fchmod(fd.get(), static_cast<mode_t>(permissions)) == 0 &&
                    ::fsync(fd.get()) == 0;
    const auto ec = errno_code();
    if (!fd.close() || !ok || ::rename(tmpl.c_str(), target.c_str()) != 0) {
        const auto failure = ok ? errno_code() : ec;
        ::unlink(tmpl.c_str());
        return std::unexpected(failure);
    }
    // Make the rename itself durable; failing that the file is still whole.
    const Descriptor dir(::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return {};
}

}  // namespace detail
}  // namespace kiv
