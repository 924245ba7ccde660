#include "sync/repo/index_lock.hpp"

#include <utility>

namespace kiv::detail {

namespace fs = std::filesystem;

std::expected<IndexLock, std::error_code> IndexLock::take(const GitDirs& dirs) {
    // The index is the worktree's own: a linked worktree keeps it in its
    // git directory under the common one's "worktrees" folder.
    fs::path lock = dirs.git_dir / "index.lock";
    const auto made = create_new_file(lock);
    if (!made) return std::unexpected(made.error());
    return IndexLock(std::move(lock), dirs.git_dir / "index", *made);
}

IndexLock::IndexLock(IndexLock&& other) noexcept
    : lock_(std::move(other.lock_)), index_(std::move(other.index_)), identity_(other.identity_),
      kept_(std::exchange(other.kept_, -1)), held_(std::exchange(other.held_, false)) {}

IndexLock& IndexLock::operator=(IndexLock&& other) noexcept {
    if (this != &other) {
        release();
        lock_ = std::move(other.lock_);
        index_ = std::move(other.index_);
        identity_ = other.identity_;
        kept_ = std::exchange(other.kept_, -1);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

IndexLock::~IndexLock() { release(); }

void IndexLock::close() noexcept {
    if (kept_ >= 0) close_kept(std::exchange(kept_, -1));
}

// Someone may have removed the lock while kiv held it (by hand, or a
// clean-up after a kill) and a git of theirs taken it anew: that one is
// theirs, and stays. Ours is still open until here, so no new file can
// have its number.
void IndexLock::release() noexcept {
    if (std::exchange(held_, false) && identity_of(lock_) == identity_) {
        std::error_code ec;
        fs::remove(lock_, ec);
    }
    close();
}

std::expected<void, std::error_code> IndexLock::commit(const fs::path& replacement) {
    if (!held_) return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    if (identity_of(lock_) != identity_) {
        held_ = false;
        close();
        return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
    }
    std::error_code ec;
    fs::rename(replacement, lock_, ec);
    if (ec) {
        release();
        return std::unexpected(ec);
    }
    // The lock now holds the new index, and is still ours to move or remove.
    held_ = false;
    close();
    fs::rename(lock_, index_, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(lock_, ignored);
        return std::unexpected(ec);
    }
    return {};
}

}  // namespace kiv::detail
