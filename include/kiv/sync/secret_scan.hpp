// Whether a file's bytes hold a credential: provider tokens by their fixed
// prefixes, lengths and alphabets; private keys (PEM, base64-wrapped PEM,
// PuTTY); JWTs; connection URLs and Authorization headers with a password;
// and password, secret, token and key assignments in config files, with an
// entropy check. Documentation examples, placeholders and interpolations
// (${VAR}) are no credentials. Hand-written matchers over the bytes: time
// linear in the input, whatever it holds. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kiv {

/// A credential the scan found: the rule that saw it ("github-pat") and
/// where it starts in the text scanned (UTF-16 text is scanned decoded).
struct SecretFound {
    std::string_view rule;
    std::size_t offset = 0;
    bool operator==(const SecretFound&) const = default;
};

/// The first credential in `content`, or nothing. UTF-16 text (with a
/// byte-order mark, or plainly so) is decoded first.
[[nodiscard]] std::optional<SecretFound> find_secret(std::string_view content) noexcept;

/// True when `content` holds key material and all of it is public:
/// certificates, public keys (PEM or an OpenSSH ".pub" line), an armoured
/// or binary OpenPGP public keyring, a GnuPG keybox.
[[nodiscard]] bool only_public_keys(std::string_view content) noexcept;

/// True for a value no one would publish by mistake: a placeholder
/// ("xxxx", "your-token-here", "<token>", "changeme"), the documentation's
/// own examples ("...EXAMPLE"), one character repeated, a short repeating
/// pattern or an ascending run.
[[nodiscard]] bool placeholder_value(std::string_view value) noexcept;

/// Shannon entropy of the bytes of `text`, in bits per byte.
[[nodiscard]] double shannon_entropy(std::string_view text) noexcept;

}  // namespace kiv
