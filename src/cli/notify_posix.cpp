// Notifications on Linux through notify-send (libnotify-bin), which speaks
// the freedesktop notification protocol over the session's D-Bus: no
// library linked in for a feature many machines go without.
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include <kiv/git/run_git.hpp>
#include <kiv/text/shown.hpp>

#include "cli/notify.hpp"

namespace kiv::cli {
namespace {

// notify-send answers at once when the notification server does; a bus that
// hangs must not hold the watch longer than this.
constexpr std::chrono::seconds notify_limit{5};

bool is_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// A session bus to reach the notification server, and a display for it to
// show on: a login over ssh or a service on a server has neither, and
// notify-send there would only fail or wait for D-Bus activation.
bool desktop_session() {
    bool bus = is_set("DBUS_SESSION_BUS_ADDRESS");
    if (!bus)
        if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run == '/') {
            std::error_code ec;
            bus = std::filesystem::exists(std::filesystem::path(run) / "bus", ec);
        }
    return bus && (is_set("DISPLAY") || is_set("WAYLAND_DISPLAY"));
}

// The freedesktop protocol lets a server read the body as markup: a name
// from origin holding "<a href=...>" stays text.
std::string markup_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// notify-send reads an argument that starts with '-' as an option, even
// after "--" in some cases; kiv's own words never start so, but a message
// is not trusted to.
std::string not_an_option(std::string text) {
    if (text.starts_with('-')) text.insert(0, " ");
    return text;
}

}  // namespace

struct Desktop::State {};

Desktop::Desktop() = default;
Desktop::~Desktop() = default;

void Desktop::notify(const Notification& n) {
    if (!desktop_session()) return;
    const std::vector<std::string> argv{
        "notify-send",
        "--app-name=kiv",
        n.urgency == NoticeUrgency::Critical ? "--urgency=critical" : "--urgency=normal",
        not_an_option(shown_line(n.title, 100)),
        not_an_option(markup_escaped(shown_line(n.body, 400))),
    };
    // Missing, failing or slow, it is only a notification: the watch's own
    // lines and events have said it all already.
    static_cast<void>(run_command(argv, notify_limit));
}

}  // namespace kiv::cli
