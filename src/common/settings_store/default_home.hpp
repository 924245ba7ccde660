// How the default home directory follows from the environment, on each
// platform, with the environment passed in: the store's own rule, which its
// tests drive with a stand-in environment. Pure functions. Internal.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

/// An environment lookup: the variable's raw bytes, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

/// LOCALAPPDATA\kiv, else USERPROFILE\AppData\Local\kiv; throws FatalError
/// when neither is usable.
[[nodiscard]] std::filesystem::path windows_default_home_dir(const EnvLookup& env);
/// $XDG_CONFIG_HOME/kiv when that is absolute, else $HOME/.config/kiv; throws
/// FatalError when neither is usable.
[[nodiscard]] std::filesystem::path xdg_default_home_dir(const EnvLookup& env);
}  // namespace kiv
