#include <kiv/sync/secret_scan.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace kiv {
namespace {

using sv = std::string_view;

constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
constexpr bool is_alpha(char c) noexcept { return is_upper(c) || is_lower(c); }
constexpr bool is_alnum(char c) noexcept { return is_alpha(c) || is_digit(c); }
constexpr bool is_hex(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
// What a token is made of: a prefix inside such a run is part of a longer
// word, not the start of a token.
constexpr bool is_word(char c) noexcept { return is_alnum(c) || c == '_' || c == '-'; }
constexpr bool is_b64(char c) noexcept { return is_alnum(c) || c == '+' || c == '/'; }

// Case-blind search for an ASCII needle: the needles are short and fixed,
// so the cost is linear in the haystack.
std::size_t ci_find(sv hay, sv needle, std::size_t from = 0) noexcept {
    if (needle.empty() || hay.size() < needle.size()) return sv::npos;
    const char first = lower(needle[0]);
    for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
        if (lower(hay[i]) != first) continue;
        std::size_t k = 1;
        while (k < needle.size() && lower(hay[i + k]) == lower(needle[k])) ++k;
        if (k == needle.size()) return i;
    }
    return sv::npos;
}
bool ci_has(sv hay, sv needle) noexcept { return ci_find(hay, needle) != sv::npos; }
bool ci_equal(sv a, sv b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}
bool ci_ends(sv text, sv end) noexcept { return text.size() >= end.size() && ci_equal(text.substr(text.size() - end.size()), end); }

// ---- values -------------------------------------------------------------

// Four or more of one character in a row: "xxxx", "0000", "****".
bool has_repeat(sv v, std::size_t n) noexcept {
    std::size_t run = 1;
    for (std::size_t i = 1; i < v.size(); ++i) {
        run = v[i] == v[i - 1] ? run + 1 : 1;
        if (run >= n) return true;
    }
    return false;
}

// "abcdefgh", "12345678": a run of characters each one above the last.
bool has_ascending_run(sv v, std::size_t n) noexcept {
    std::size_t run = 1;
    for (std::size_t i = 1; i < v.size(); ++i) {
        run = static_cast<unsigned char>(v[i]) == static_cast<unsigned char>(v[i - 1]) + 1 ? run + 1 : 1;
        if (run >= n) return true;
    }
    return false;
}

// "abc123abc123abc123": a value made of a short pattern said again.
bool periodic(sv v) noexcept {
    if (v.size() < 12) return false;
    for (std::size_t p = 1; p <= 16 && p * 2 <= v.size(); ++p) {
        std::size_t i = p;
        while (i < v.size() && v[i] == v[i - p]) ++i;
        if (i == v.size()) return true;
    }
    return false;
}

constexpr std::array placeholder_words{
    sv("example"), sv("xxxx"),    sv("your"),     sv("placeholder"), sv("redacted"), sv("dummy"),
    sv("sample"),  sv("changeme"), sv("change_me"), sv("change-me"), sv("replace"),  sv("insert"),
    sv("****"),    sv("...."),     sv("…"),        sv("<"),           sv(">"),        sv("todo"),
};

// The signatures of the examples the JWT and AWS documentation show.
constexpr std::array documented_values{
    sv("SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c"),
    sv("4twFt5NiznN84AWoo1d7KO1T_yoc0Z6XOpOVswacPZg"),
    sv("AKIAIOSFODNN7EXAMPLE"),
    sv("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"),
};

// A password-ish word that tutorials use as one.
constexpr std::array placeholder_passwords{
    sv("password"), sv("passwd"), sv("pass"),   sv("secret"), sv("changeit"), sv("admin"), sv("root"),
    sv("test"),     sv("default"), sv("hunter2"), sv("pwd"),  sv("letmein"),  sv("qwerty"), sv("null"),
    sv("none"),     sv("true"),   sv("false"),  sv("123456"), sv("12345678"), sv("pa55word"), sv("p@ssw0rd"),
};

bool placeholder_password(sv v) noexcept {
    if (placeholder_value(v)) return true;
    for (sv w : placeholder_passwords)
        if (ci_equal(v, w)) return true;
    // "password123", "mysecret": a word that names what belongs there.
    return ci_has(v, "password") || ci_has(v, "secret") || ci_has(v, "passw") || ci_has(v, "anonymous");
}

int classes(sv v) noexcept {
    bool u = false, l = false, d = false;
    for (char c : v) u |= is_upper(c), l |= is_lower(c), d |= is_digit(c);
    return int(u) + int(l) + int(d);
}

// "${DB_PASSWORD}", "$TOKEN", "{{ .Values.token }}", "%TOKEN%", "#{token}",
// "@token@", "<token>": a value filled in elsewhere.
bool interpolated(sv v) noexcept {
    if (v.empty()) return true;
    const char c = v.front();
    if (c == '$' || c == '%' || c == '<' || c == '@' || c == '{' || c == '[' || c == '!' || c == '*') return true;
    return v.find("${") != sv::npos || v.find("{{") != sv::npos || v.find("$(") != sv::npos ||
           v.find("#{") != sv::npos || ci_has(v, "env(") || ci_has(v, "enc[") || ci_has(v, "vault:");
}

// A name or a path, not a credential: "process.env.TOKEN", "required",
// "~/.ssh/id_rsa", "/run/secrets/db".
bool name_or_path(sv v) noexcept {
    if (std::all_of(v.begin(), v.end(), [](char c) { return is_alpha(c) || c == '_' || c == '.' || c == '-'; }))
        return true;
    if (v.starts_with('/') || v.starts_with("./") || v.starts_with("../") || v.starts_with("~/") || v.starts_with('\\'))
        return true;
    if (v.size() > 2 && is_alpha(v[0]) && v[1] == ':' && (v[2] == '\\' || v[2] == '/')) return true;
    // A number, a date, a version: "1219328376.07815", "2027-01-02".
    if (std::all_of(v.begin(), v.end(), [](char c) { return is_digit(c) || c == '.' || c == '-' || c == ':'; }))
        return true;
    return v.find_first_of("()[] ") != sv::npos;
}

// ---- base64 -------------------------------------------------------------

int b64_value(char c) noexcept {
    if (is_upper(c)) return c - 'A';
    if (is_lower(c)) return c - 'a' + 26;
    if (is_digit(c)) return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// The bytes of a base64 run (either alphabet), at most `cap` of them;
// padding and what follows end it.
std::string b64_decode(sv text, std::size_t cap) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = b64_value(c);
        if (v < 0) break;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
            if (out.size() >= cap) break;
        }
    }
    return out;
}

// ---- private keys -----------------------------------------------------------

bool private_label(sv label) noexcept { return label.ends_with("PRIVATE KEY") || label.ends_with("PRIVATE KEY BLOCK"); }

bool public_label(sv label) noexcept {
    constexpr std::array labels{sv("CERTIFICATE"),         sv("TRUSTED CERTIFICATE"), sv("X509 CRL"),
                                sv("CERTIFICATE REQUEST"), sv("NEW CERTIFICATE REQUEST"), sv("PUBLIC KEY"),
                                sv("RSA PUBLIC KEY"),      sv("PGP PUBLIC KEY BLOCK"), sv("PGP SIGNATURE"),
                                sv("DH PARAMETERS"),       sv("EC PARAMETERS"),       sv("PKCS7"),
                                sv("CMS"),                 sv("SSH2 PUBLIC KEY")};
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// The key material after a private key's header: base64 lines, possibly
// after "Proc-Type:"-like header lines, and lines as a JSON string writes
// them ("\n"). A header with nothing after it may be cut off, and counts;
// one followed by "..." or "<your key>" is an example.
bool key_material_follows(sv text, std::size_t at) noexcept {
    std::size_t material = 0;
    std::size_t i = at;
    const std::size_t stop = std::min(text.size(), at + 4096);
    bool only_space = true;
    while (i < stop) {
        const char c = text[i];
        if (c == '\\' && i + 1 < stop && (text[i + 1] == 'n' || text[i + 1] == 'r')) {
            i += 2;
            continue;
        }
        if (is_space(c) || c == '=') {
            ++i;
            continue;
        }
        only_space = false;
        if (is_b64(c)) {
            // A header line ("DEK-Info: AES-128-CBC,...") is skipped whole.
            std::size_t j = i;
            while (j < stop && (is_b64(text[j]) || text[j] == '-')) ++j;
            if (j < stop && text[j] == ':' && material == 0) {
                while (j < stop && text[j] != '\n') ++j;
                i = j;
                continue;
            }
            material += j - i;
            if (material >= 20) return true;
            i = j;
            continue;
        }
        break;  // "-----END", "...", "<", a quote: the material ends
    }
    return only_space && i >= text.size();
}

std::optional<std::size_t> pem_private_key(sv text) noexcept {
    for (auto at = text.find("-----BEGIN "); at != sv::npos; at = text.find("-----BEGIN ", at + 1)) {
        const std::size_t label_at = at + 11;
        const auto end = text.substr(label_at, 64).find("-----");
        if (end == sv::npos) continue;
        if (private_label(text.substr(label_at, end)) && key_material_follows(text, label_at + end + 5)) return at;
    }
    return std::nullopt;
}

// "LS0tLS1CRUdJTi" is "-----BEGIN " in base64, as a kubeconfig's
// client-key-data or a Kubernetes Secret carries a key.
std::optional<std::size_t> wrapped_private_key(sv text) {
    constexpr sv begin = "LS0tLS1CRUdJTi";
    for (auto at = text.find(begin); at != sv::npos; at = text.find(begin, at + 1)) {
        const std::string decoded = b64_decode(text.substr(at), 12 * 1024);
        if (pem_private_key(decoded)) return at;
        at += std::max<std::size_t>(decoded.size() * 4 / 3, 1) - 1;
    }
    return std::nullopt;
}

std::optional<std::size_t> putty_key(sv text) noexcept {
    const auto at = text.find("PuTTY-User-Key-File-");
    if (at == sv::npos) return std::nullopt;
    const auto lines = text.find("Private-Lines:", at);
    if (lines == sv::npos) return std::nullopt;
    return at;
}

// ---- tokens by prefix ---------------------------------------------------

enum class Alphabet : std::uint8_t {
    Hex, LowerHex, Alnum, Word, UrlSafe, UrlSafeDot, UrlPath, Base64, Base32Upper, Bech32Upper, Letters, UpperAlnum, Digits
};

bool in_alphabet(Alphabet a, char c) noexcept {
    switch (a) {
        case Alphabet::Hex: return is_hex(c);
        case Alphabet::LowerHex: return is_digit(c) || (c >= 'a' && c <= 'f');
        case Alphabet::Alnum: return is_alnum(c);
        case Alphabet::Word: return is_alnum(c) || c == '_';
        case Alphabet::UrlSafe: return is_word(c);
        case Alphabet::UrlSafeDot: return is_word(c) || c == '.';
        case Alphabet::UrlPath: return is_word(c) || c == '/';
        case Alphabet::Base64: return is_b64(c);
        case Alphabet::Base32Upper: return is_upper(c) || (c >= '2' && c <= '7');
        case Alphabet::Bech32Upper: return sv("QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L").find(c) != sv::npos;
        case Alphabet::Letters: return is_alpha(c);
        case Alphabet::UpperAlnum: return is_upper(c) || is_digit(c);
        case Alphabet::Digits: return is_digit(c);
    }
    return false;
}

// A provider's token: its fixed prefix, then `min` to `max` characters of
// its alphabet (max 0: no upper bound), ending where the alphabet ends.
struct TokenRule {
    sv rule;
    sv prefix;
    Alphabet alphabet;
    std::uint16_t min;
    std::uint16_t max = 0;
};

// Formats as providers document them (a maintained public rule list read as
// a list of formats).
constexpr TokenRule token_rules[] = {
    {"github-pat", "ghp_", Alphabet::Alnum, 36, 36},
    {"github-oauth", "gho_", Alphabet::Alnum, 36, 36},
    {"github-app-token", "ghu_", Alphabet::Alnum, 36, 36},
    {"github-app-token", "ghs_", Alphabet::Alnum, 36, 36},
    {"github-refresh-token", "ghr_", Alphabet::Alnum, 36, 36},
    {"github-fine-grained-pat", "github_pat_", Alphabet::Word, 60},
    {"gitlab-pat", "glpat-", Alphabet::UrlSafeDot, 20},
    {"gitlab-deploy-token", "gldt-", Alphabet::UrlSafe, 20},
    {"gitlab-runner-token", "glrt-", Alphabet::UrlSafeDot, 20},
    {"gitlab-pipeline-trigger-token", "glptt-", Alphabet::Hex, 40},
    {"gitlab-cicd-job-token", "glcbt-", Alphabet::UrlSafe, 20},
    {"gitlab-feature-flag-token", "glffct-", Alphabet::UrlSafe, 20},
    {"gitlab-feed-token", "glft-", Alphabet::UrlSafe, 20},
    {"gitlab-incoming-mail-token", "glimt-", Alphabet::UrlSafe, 25},
    {"gitlab-agent-token", "glagent-", Alphabet::UrlSafe, 50},
    {"gitlab-oauth-secret", "gloas-", Alphabet::UrlSafe, 64},
    {"gitlab-scim-token", "glsoat-", Alphabet::UrlSafe, 20},
    {"gitlab-runner-registration-token", "GR1348941", Alphabet::UrlSafe, 20},
    {"slack-bot-token", "xoxb-", Alphabet::UrlSafe, 20},
    {"slack-user-token", "xoxp-", Alphabet::UrlSafe, 20},
    {"slack-workspace-token", "xoxa-", Alphabet::UrlSafe, 12},
    {"slack-workspace-token", "xoxr-", Alphabet::UrlSafe, 12},
    {"slack-legacy-token", "xoxs-", Alphabet::UrlSafe, 20},
    {"slack-legacy-token", "xoxo-", Alphabet::UrlSafe, 20},
    {"slack-config-token", "xoxe-", Alphabet::UrlSafe, 20},
    {"slack-config-token", "xoxe.xox", Alphabet::UrlSafe, 20},
    {"slack-app-token", "xapp-", Alphabet::UrlSafe, 20},
    {"slack-webhook-url", "hooks.slack.com/services/", Alphabet::UrlPath, 40},
    {"slack-webhook-url", "hooks.slack.com/workflows/", Alphabet::UrlPath, 40},
    {"slack-webhook-url", "hooks.slack.com/triggers/", Alphabet::UrlPath, 40},
    {"discord-webhook-url", "discord.com/api/webhooks/", Alphabet::UrlPath, 60},
    {"discord-webhook-url", "discordapp.com/api/webhooks/", Alphabet::UrlPath, 60},
    {"aws-access-key-id", "AKIA", Alphabet::Base32Upper, 16, 16},
    {"aws-access-key-id", "ASIA", Alphabet::Base32Upper, 16, 16},
    {"aws-access-key-id", "ABIA", Alphabet::Base32Upper, 16, 16},
    {"aws-access-key-id", "ACCA", Alphabet::Base32Upper, 16, 16},
    {"aws-bedrock-key", "ABSK", Alphabet::Base64, 100},
    {"gcp-api-key", "AIza", Alphabet::UrlSafe, 35, 35},
    {"google-oauth-token", "ya29.", Alphabet::UrlSafe, 40},
    {"google-oauth-secret", "GOCSPX-", Alphabet::UrlSafe, 28},
    {"stripe-secret-key", "sk_live_", Alphabet::Alnum, 16},
    {"stripe-secret-key", "sk_test_", Alphabet::Alnum, 16},
    {"stripe-secret-key", "sk_prod_", Alphabet::Alnum, 16},
    {"stripe-restricted-key", "rk_live_", Alphabet::Alnum, 16},
    {"stripe-restricted-key", "rk_test_", Alphabet::Alnum, 16},
    {"stripe-restricted-key", "rk_prod_", Alphabet::Alnum, 16},
    {"stripe-webhook-secret", "whsec_", Alphabet::Alnum, 24},
    {"npm-access-token", "npm_", Alphabet::Alnum, 36, 36},
    {"pypi-upload-token", "pypi-AgEIcHlwaS5vcmc", Alphabet::UrlSafe, 50},
    {"openai-api-key", "sk-proj-", Alphabet::UrlSafe, 40},
    {"openai-api-key", "sk-svcacct-", Alphabet::UrlSafe, 40},
    {"openai-api-key", "sk-admin-", Alphabet::UrlSafe, 40},
    {"anthropic-api-key", "sk-ant-api03-", Alphabet::UrlSafe, 80},
    {"anthropic-admin-key", "sk-ant-admin01-", Alphabet::UrlSafe, 80},
    {"huggingface-token", "hf_", Alphabet::Letters, 34, 34},
    {"huggingface-org-token", "api_org_", Alphabet::Letters, 34, 34},
    {"digitalocean-pat", "dop_v1_", Alphabet::LowerHex, 64, 64},
    {"digitalocean-oauth-token", "doo_v1_", Alphabet::LowerHex, 64, 64},
    {"digitalocean-refresh-token", "dor_v1_", Alphabet::LowerHex, 64, 64},
    {"shopify-access-token", "shpat_", Alphabet::Hex, 32, 32},
    {"shopify-custom-token", "shpca_", Alphabet::Hex, 32, 32},
    {"shopify-private-app-token", "shppa_", Alphabet::Hex, 32, 32},
    {"shopify-shared-secret", "shpss_", Alphabet::Hex, 32, 32},
    {"mailgun-api-key", "key-", Alphabet::LowerHex, 32, 32},
    {"heroku-api-key", "HRKU-AA", Alphabet::UrlSafe, 58},
    {"vault-service-token", "hvs.", Alphabet::UrlSafe, 90},
    {"vault-batch-token", "hvb.", Alphabet::UrlSafe, 138},
    {"age-secret-key", "AGE-SECRET-KEY-1", Alphabet::Bech32Upper, 58, 58},
    {"square-access-token", "sq0atp-", Alphabet::UrlSafe, 22},
    {"square-oauth-secret", "sq0csp-", Alphabet::UrlSafe, 40},
    {"square-access-token", "EAAA", Alphabet::UrlSafe, 60},
    {"facebook-page-token", "EAAC", Alphabet::Alnum, 100},
    {"facebook-page-token", "EAAM", Alphabet::Alnum, 100},
    {"twilio-api-key", "SK", Alphabet::Hex, 32, 32},
    {"sendgrid-api-key", "SG.", Alphabet::UrlSafeDot, 60},
    {"sendinblue-api-key", "xkeysib-", Alphabet::UrlSafe, 70},
    {"atlassian-api-token", "ATATT3", Alphabet::UrlSafe, 150},
    {"databricks-token", "dapi", Alphabet::LowerHex, 32, 32},
    {"doppler-token", "dp.pt.", Alphabet::Alnum, 43},
    {"doppler-token", "dp.st.", Alphabet::UrlSafeDot, 40},
    {"dynatrace-token", "dt0c01.", Alphabet::UrlSafeDot, 80},
    {"easypost-key", "EZAK", Alphabet::Alnum, 54},
    {"easypost-test-key", "EZTK", Alphabet::Alnum, 54},
    {"flyio-token", "fo1_", Alphabet::UrlSafe, 43},
    {"flyio-token", "fm2_", Alphabet::Base64, 100},
    {"frameio-token", "fio-u-", Alphabet::UrlSafe, 64},
    {"grafana-cloud-token", "glc_", Alphabet::Base64, 32},
    {"grafana-service-account-token", "glsa_", Alphabet::Word, 41},
    {"grafana-api-key", "eyJrIjoi", Alphabet::Base64, 70},
    {"linear-api-key", "lin_api_", Alphabet::Alnum, 40},
    {"notion-token", "ntn_", Alphabet::Alnum, 46},
    {"notion-token", "secret_", Alphabet::Alnum, 43, 43},
    {"perplexity-key", "pplx-", Alphabet::Alnum, 48},
    {"planetscale-token", "pscale_tkn_", Alphabet::UrlSafeDot, 32},
    {"planetscale-oauth-token", "pscale_oauth_", Alphabet::UrlSafeDot, 32},
    {"planetscale-password", "pscale_pw_", Alphabet::UrlSafeDot, 32},
    {"postman-key", "PMAK-", Alphabet::UrlSafe, 59},
    {"prefect-key", "pnu_", Alphabet::Alnum, 36, 36},
    {"pulumi-token", "pul-", Alphabet::LowerHex, 40, 40},
    {"readme-key", "rdme_", Alphabet::Alnum, 70},
    {"rubygems-key", "rubygems_", Alphabet::LowerHex, 48, 48},
    {"scalingo-token", "tk-us-", Alphabet::UrlSafe, 48},
    {"sentry-user-token", "sntryu_", Alphabet::LowerHex, 64, 64},
    {"sentry-org-token", "sntrys_eyJpYXQiO", Alphabet::Base64, 60},
    {"shippo-token", "shippo_live_", Alphabet::Hex, 40, 40},
    {"shippo-token", "shippo_test_", Alphabet::Hex, 40, 40},
    {"artifactory-api-key", "AKCp", Alphabet::Alnum, 69},
    {"alibaba-access-key-id", "LTAI", Alphabet::Alnum, 20, 20},
    {"adobe-client-secret", "p8e-", Alphabet::Alnum, 32, 32},
    {"onepassword-service-token", "ops_eyJ", Alphabet::Base64, 250},
    {"clojars-token", "CLOJARS_", Alphabet::Alnum, 60, 60},
    {"duffel-token", "duffel_live_", Alphabet::UrlSafe, 43},
    {"duffel-token", "duffel_test_", Alphabet::UrlSafe, 43},
    {"flutterwave-secret-key", "FLWSECK_TEST-", Alphabet::Hex, 12},
    {"flutterwave-secret-key", "FLWSECK-", Alphabet::Hex, 12},
    {"infracost-token", "ico-", Alphabet::Alnum, 32, 32},
    {"mapbox-secret-token", "sk.eyJ", Alphabet::UrlSafeDot, 80},
    {"newrelic-user-key", "NRAK-", Alphabet::UpperAlnum, 27, 27},
    {"newrelic-insert-key", "NRII-", Alphabet::UrlSafe, 32},
    {"openshift-token", "sha256~", Alphabet::UrlSafe, 43, 43},
    {"octopus-deploy-key", "API-", Alphabet::UpperAlnum, 26, 26},
    {"settlemint-token", "sm_pat_", Alphabet::Alnum, 16},
    {"settlemint-token", "sm_aat_", Alphabet::Alnum, 16},
    {"settlemint-token", "sm_sat_", Alphabet::Alnum, 16},
    {"typeform-token", "tfp_", Alphabet::UrlSafeDot, 59},
    {"buildkite-token", "bkua_", Alphabet::LowerHex, 40, 40},
    {"cloudflare-origin-ca-key", "v1.0-", Alphabet::UrlSafe, 160},
    {"confluent-key", "cflt", Alphabet::UrlSafe, 60},
    {"render-key", "rnd_", Alphabet::Alnum, 32},
    {"supabase-token", "sbp_", Alphabet::LowerHex, 40, 40},
    {"sourcegraph-token", "sgp_", Alphabet::UrlSafe, 40},
    {"tailscale-key", "tskey-", Alphabet::UrlSafe, 30},
};

double min_entropy(const TokenRule& r) noexcept {
    if (r.alphabet == Alphabet::Digits) return 2.5;
    return r.min >= 20 ? 3.0 : 2.6;
}

// For each first byte, the rules whose prefix starts with it.
struct PrefixIndex {
    std::array<std::vector<std::uint16_t>, 256> by_first{};
    PrefixIndex() {
        for (std::size_t i = 0; i < std::size(token_rules); ++i)
            by_first[static_cast<unsigned char>(token_rules[i].prefix[0])].push_back(static_cast<std::uint16_t>(i));
    }
};

const PrefixIndex& prefix_index() {
    static const PrefixIndex index;
    return index;
}

// The token of `rule` at `at`, its body measured at most one past its
// bound so that the work at one place stays bounded.
bool token_at(sv text, std::size_t at, const TokenRule& r) noexcept {
    if (text.compare(at, r.prefix.size(), r.prefix) != 0) return false;
    const std::size_t body_at = at + r.prefix.size();
    const std::size_t cap = r.max ? r.max + 1u : std::max<std::size_t>(r.min * 2u, 300u);
    std::size_t end = body_at;
    while (end < text.size() && end - body_at < cap && in_alphabet(r.alphabet, text[end])) ++end;
    std::size_t len = end - body_at;
    if (len < r.min || (r.max && len > r.max)) return false;
    // An exact length ends at a word's end: a longer run is something else.
    if (r.max && end < text.size() && is_alnum(text[end])) return false;
    // A URL-safe body takes in the dashes of prose ("glpat-..." then "-"):
    // trailing ones are not part of it.
    sv body = text.substr(body_at, len);
    while (!body.empty() && (body.back() == '-' || body.back() == '.')) body.remove_suffix(1);
    if (body.size() < r.min) return false;
    if (placeholder_value(body)) return false;
    // A short prefix is a weak sign ("API-", "SK", "key-"): the body must
    // look generated too, with a digit among its letters. Uppercase-only
    // alphabets (AWS's) and letter-only ones are known by their prefix.
    if (r.prefix.size() <= 4 && r.alphabet != Alphabet::Letters && r.alphabet != Alphabet::Base32Upper &&
        r.alphabet != Alphabet::Bech32Upper && std::none_of(body.begin(), body.end(), is_digit))
        return false;
    return shannon_entropy(body) >= min_entropy(r);
}

std::size_t run_end(sv text, std::size_t at, bool (*in)(char) noexcept, std::size_t cap) noexcept {
    std::size_t end = at;
    while (end < text.size() && end - at < cap && in(text[end])) ++end;
    return end;
}

constexpr bool url_safe(char c) noexcept { return is_word(c); }

// header.payload.signature, each base64url, the first two JSON objects.
bool jwt_at(sv text, std::size_t at) noexcept {
    if (text.compare(at, 3, "eyJ") != 0) return false;
    const std::size_t a = run_end(text, at, url_safe, 4096);
    if (a - at < 12 || a >= text.size() || text[a] != '.') return false;
    if (text.compare(a + 1, 3, "eyJ") != 0) return false;
    const std::size_t b = run_end(text, a + 1, url_safe, 8192);
    if (b - a - 1 < 12 || b >= text.size() || text[b] != '.') return false;
    const std::size_t c = run_end(text, b + 1, url_safe, 4096);
    const sv signature = text.substr(b + 1, c - b - 1);
    if (signature.size() < 16 || placeholder_value(signature)) return false;
    return shannon_entropy(signature) >= 3.5;
}

// Discord's bot token: the bot's id in base64, a time stamp, an HMAC.
bool discord_bot_at(sv text, std::size_t at) noexcept {
    const std::size_t a = run_end(text, at, url_safe, 40);
    if (a - at < 23 || a - at > 28 || a >= text.size() || text[a] != '.') return false;
    const std::size_t b = run_end(text, a + 1, url_safe, 10);
    if (b - a - 1 < 6 || b - a - 1 > 7 || b >= text.size() || text[b] != '.') return false;
    const std::size_t c = run_end(text, b + 1, url_safe, 40);
    if (c - b - 1 < 27 || c - b - 1 > 38 || (c < text.size() && is_word(text[c]))) return false;
    const sv all = text.substr(at, c - at);
    return classes(text.substr(at, a - at)) == 3 && !placeholder_value(all) && shannon_entropy(all) >= 4.0;
}

// Telegram's bot token: the bot's number, ':', then 35 characters from 'A'.
bool telegram_at(sv text, std::size_t at) noexcept {
    const std::size_t a = run_end(text, at, [](char c) noexcept { return is_digit(c); }, 17);
    if (a - at < 5 || a - at > 16 || a + 1 >= text.size() || text[a] != ':' || text[a + 1] != 'A') return false;
    const std::size_t b = run_end(text, a + 2, url_safe, 40);
    if (b - a - 2 != 34) return false;
    const sv body = text.substr(a + 1, 35);
    return !placeholder_value(body) && shannon_entropy(body) >= 3.5;
}

std::optional<SecretFound> token_pass(sv text) {
    const PrefixIndex& index = prefix_index();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A bot's token follows "/bot" in Telegram's URLs.
        const bool after_bot = i >= 4 && is_digit(c) && text.compare(i - 4, 4, "/bot") == 0;
        if (i > 0 && is_word(text[i - 1]) && !after_bot) continue;
        if (!is_alnum(c) && c != '.' && c != '_') continue;
        for (const std::uint16_t r : index.by_first[static_cast<unsigned char>(c)])
            if (token_at(text, i, token_rules[r])) return SecretFound{token_rules[r].rule, i};
        if (c == 'e' && jwt_at(text, i)) return SecretFound{"jwt", i};
        if (is_digit(c) && telegram_at(text, i)) return SecretFound{"telegram-bot-token", i};
        if ((c == 'M' || c == 'N' || c == 'O') && discord_bot_at(text, i)) return SecretFound{"discord-bot-token", i};
    }
    return std::nullopt;
}

// Legacy OpenAI keys: "sk-", 20 characters, "T3BlbkFJ" ("openai" in
// base64), 20 more.
std::optional<SecretFound> openai_legacy(sv text) noexcept {
    for (auto at = text.find("T3BlbkFJ"); at != sv::npos; at = text.find("T3BlbkFJ", at + 1)) {
        std::size_t start = at;
        while (start > 0 && at - start < 200 && is_word(text[start - 1])) --start;
        if (text.compare(start, 3, "sk-") == 0) return SecretFound{"openai-api-key", start};
    }
    return std::nullopt;
}

// Azure AD client secrets: three characters, a digit, "Q~", 31 to 34 more.
std::optional<SecretFound> azure_client_secret(sv text) noexcept {
    const auto in = [](char c) noexcept { return is_alnum(c) || c == '_' || c == '~' || c == '.' || c == '-'; };
    for (auto at = text.find("Q~"); at != sv::npos; at = text.find("Q~", at + 1)) {
        if (at < 4 || !is_digit(text[at - 1])) continue;
        const std::size_t start = at - 4;
        if (start > 0 && in(text[start - 1])) continue;
        bool head = true;
        for (std::size_t k = start; k < at - 1; ++k) head &= in(text[k]) && text[k] != '-';
        if (!head) continue;
        std::size_t end = at + 2;
        while (end < text.size() && end - at < 40 && in(text[end])) ++end;
        const std::size_t len = end - at - 2;
        if (len < 31 || len > 34) continue;
        const sv body = text.substr(at + 2, len);
        if (!placeholder_value(body) && shannon_entropy(body) >= 3.0) return SecretFound{"azure-ad-client-secret", start};
    }
    return std::nullopt;
}

// Mailchimp: 32 hex digits, "-us" and the data centre's number.
std::optional<SecretFound> mailchimp_key(sv text) noexcept {
    for (auto at = text.find("-us"); at != sv::npos; at = text.find("-us", at + 1)) {
        if (at < 32 || at + 3 >= text.size() || !is_digit(text[at + 3])) continue;
        const std::size_t start = at - 32;
        bool hex = true;
        for (std::size_t k = start; k < at; ++k) hex &= is_hex(text[k]);
        if (!hex || (start > 0 && is_word(text[start - 1]))) continue;
        const sv body = text.substr(start, 32);
        if (!placeholder_value(body) && shannon_entropy(body) >= 3.0) return SecretFound{"mailchimp-api-key", start};
    }
    return std::nullopt;
}

// ---- connection URLs -------------------------------------------------------

// "postgres://app:s3cret@db/app": a password in a URL's user part.
std::optional<SecretFound> url_password(sv text) noexcept {
    for (auto at = text.find("://"); at != sv::npos; at = text.find("://", at + 1)) {
        std::size_t scheme = at;
        while (scheme > 0 && at - scheme < 24 &&
               (is_alnum(text[scheme - 1]) || text[scheme - 1] == '+' || text[scheme - 1] == '.' ||
                text[scheme - 1] == '-'))
            --scheme;
        if (scheme == at) continue;
        std::size_t end = at + 3;
        while (end < text.size() && end - at < 300 && text[end] != '@' && text[end] != '/' && !is_space(text[end]) &&
               text[end] != '"' && text[end] != '\'' && text[end] != '`' && text[end] != '?' && text[end] != '#')
            ++end;
        if (end >= text.size() || text[end] != '@') continue;
        const sv user_info = text.substr(at + 3, end - at - 3);
        const auto colon = user_info.find(':');
        if (colon == sv::npos) continue;
        const sv user = user_info.substr(0, colon);
        const sv password = user_info.substr(colon + 1);
        if (password.size() < 4 || interpolated(password) || placeholder_password(password)) continue;
        // "postgres:postgres", "guest:guest": the image's own default;
        // "user:...", "username:...": the documentation's.
        if (ci_equal(user, password) || ci_equal(user, "user") || ci_equal(user, "username")) continue;
        // "cvs://:pserver:anoncvs@host": a method and a user, no password.
        if (password.find(':') != sv::npos) continue;
        return SecretFound{"url-password", scheme};
    }
    return std::nullopt;
}

// ---- lines --------------------------------------------------------------

sv trim(sv s) noexcept {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The words a key's name holds that say its value is a credential.
constexpr std::array secret_key_words{
    sv("password"), sv("passwd"), sv("passphrase"), sv("pwd"), sv("secret"), sv("token"), sv("apikey"),
    sv("api_key"), sv("api-key"), sv("accesskey"), sv("access_key"), sv("privatekey"), sv("private_key"),
    sv("credential"), sv("auth"), sv("key"), sv("pass"), sv("sas"), sv("dsn"),
};
constexpr std::array password_key_words{sv("password"), sv("passwd"), sv("passphrase"), sv("pwd"), sv("pass")};

// A key whose name says what its value is, and it is not a credential.
constexpr std::array harmless_key_ends{
    sv("id"),      sv("name"),   sv("url"),   sv("uri"),     sv("host"),   sv("user"),    sv("username"),
    sv("email"),   sv("file"),   sv("path"),  sv("dir"),     sv("length"), sv("size"),    sv("type"),
    sv("version"), sv("region"), sv("endpoint"), sv("format"), sv("prefix"), sv("expiry"), sv("expires"),
    sv("ttl"),     sv("header"), sv("enabled"), sv("policy"), sv("count"),  sv("algorithm"), sv("method"),
    sv("mode"),    sv("field"),  sv("alias"), sv("label"),   sv("location"), sv("store"), sv("storetype"),
    sv("filter"),  sv("class"),  sv("provider"), sv("factory"), sv("handler"), sv("impl"), sv("mapper"),
    sv("time"),    sv("date"),   sv("timeout"), sv("result"),
};

// `word` as a part of a name of its own: "UserPass", "db_pass", "api-key"
// but not "bypass" or "keyboard". Short words would be found in too many.
bool has_component(sv key, sv word) noexcept {
    for (auto at = ci_find(key, word); at != sv::npos; at = ci_find(key, word, at + 1)) {
        const bool starts = at == 0 || !is_alpha(key[at - 1]) || (is_lower(key[at - 1]) && is_upper(key[at]));
        const std::size_t end = at + word.size();
        const bool ends = end == key.size() || !is_lower(key[end]) || (is_lower(key[end - 1]) && is_upper(key[end]));
        if (starts && ends) return true;
    }
    return false;
}

// What a key of a config file is written with: no markup, no code.
bool key_like(sv key) noexcept {
    return std::none_of(key.begin(), key.end(), [](char c) {
        return sv("<>(){};,&\"'=|#!*?+\\`").find(c) != sv::npos || static_cast<unsigned char>(c) < 0x20;
    });
}

bool secret_key(sv key) noexcept {
    if (key.empty() || key.size() > 80 || !key_like(key)) return false;
    if (ci_has(key, "public") || ci_has(key, "publishable") || ci_has(key, "pubkey") || ci_has(key, "keyboard") ||
        ci_has(key, "monkey") || ci_has(key, "keyword") || ci_has(key, "csrf"))
        return false;
    for (sv end : harmless_key_ends) {
        if (!ci_ends(key, end)) continue;
        // "api_key_id" ends in "id", but "passwd" is no "...wd" id.
        const std::size_t before = key.size() - end.size();
        if (before == 0 || !is_alpha(key[before - 1]) || is_upper(key[before])) return false;
    }
    for (sv word : secret_key_words)
        if (word.size() <= 4 ? has_component(key, word) : ci_has(key, word)) return true;
    return false;
}

bool password_key(sv key) noexcept {
    for (sv word : password_key_words)
        if (word.size() <= 4 ? has_component(key, word) : ci_has(key, word)) return true;
    return false;
}

// "entry^.sp_pwdp", "config.db.password", "self->token", "Foo::KEY": a
// reference in code, each part a name.
bool code_reference(sv v) noexcept {
    bool joined = false;
    std::size_t parts = 0;
    for (std::size_t i = 0; i < v.size();) {
        if (!is_alpha(v[i]) && v[i] != '_') return false;
        while (i < v.size() && (is_alnum(v[i]) || v[i] == '_')) ++i;
        ++parts;
        const std::size_t sep = i;
        while (i < v.size() && (v[i] == '.' || v[i] == '^' || v[i] == '>' || v[i] == ':' || v[i] == '-')) ++i;
        const sv between = v.substr(sep, i - sep);
        if (between.empty()) continue;
        if (between != "." && between != "^." && between != "->" && between != "::") return false;
        joined = true;
    }
    return joined && parts >= 2;
}

// "Tgnutls_x509_privkey_t", "prod_db_main": a name made of short words.
bool snake_name(sv v) noexcept {
    std::size_t underscores = 0, segment = 0;
    for (char c : v) {
        if (c == '_') {
            ++underscores;
            segment = 0;
        } else if (!is_alnum(c) || ++segment > 12) {
            return false;
        }
    }
    return underscores >= 2;
}

// The value of an assignment, its quotes taken off; nothing when the rest
// of the line is more than one word (prose) or a block starts there.
std::optional<sv> assigned_value(sv rest) noexcept {
    rest = trim(rest);
    if (rest.empty()) return std::nullopt;
    const char q = rest.front();
    if (q == '"' || q == '\'' || q == '`') {
        const auto close = rest.find(q, 1);
        if (close == sv::npos) return std::nullopt;
        return rest.substr(1, close - 1);
    }
    std::size_t end = 0;
    while (end < rest.size() && !is_space(rest[end]) && rest[end] != ',' && rest[end] != ';') ++end;
    const sv value = rest.substr(0, end);
    sv after = trim(rest.substr(end));
    if (!after.empty() && after.front() != '#' && !after.starts_with("//") && after.front() != ';' &&
        after.front() != ',' && after.front() != '}')
        return std::nullopt;
    return value;
}

// "user:password" in base64, as Docker's config and Basic auth carry it: the
// password decides.
std::optional<bool> decoded_pair(sv value) {
    if (value.size() < 8 || value.size() > 512) return std::nullopt;
    for (char c : value)
        if (!is_b64(c) && c != '=') return std::nullopt;
    const std::string decoded = b64_decode(value, 512);
    const auto colon = decoded.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    for (char c : decoded)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return std::nullopt;
    const sv password = sv(decoded).substr(colon + 1);
    return password.size() >= 4 && !placeholder_password(password) &&
           !ci_equal(sv(decoded).substr(0, colon), password) && !interpolated(password);
}

// The text a base64 value stands for, when it is printable text.
std::optional<std::string> printable_b64(sv value) {
    if (value.size() < 8 || value.size() % 4 != 0 || value.size() > 1024) return std::nullopt;
    for (char c : value)
        if (!is_b64(c) && c != '=') return std::nullopt;
    std::string plain = b64_decode(value, 1024);
    for (char c : plain)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return std::nullopt;
    return plain;
}

bool secret_value(sv key, sv value) {
    if (interpolated(value) || name_or_path(value) || code_reference(value) || snake_name(value)) return false;
    // "x = x + 1", "a.loop=a.loop+1": the key's own name again is code.
    const auto last = key.find_last_of(" .");
    if (!key.empty() && (value.starts_with(key) || value.starts_with(key.substr(last == sv::npos ? 0 : last + 1))))
        return false;
    if (value.find("://") != sv::npos) return false;  // a URL: url_password judges it
    if (const auto pair = decoded_pair(value)) return *pair;
    // "cGFzc3dvcmQ=" is "password" as a Kubernetes Secret writes it.
    if (const auto plain = printable_b64(value); plain && placeholder_password(*plain)) return false;
    if (password_key(key)) {
        if (value.size() < 6 || placeholder_password(value)) return false;
        if (std::all_of(value.begin(), value.end(), [](char c) { return is_digit(c); })) return false;
        return shannon_entropy(value) >= 2.3;
    }
    // Random enough to be generated: a short value needs upper and lower
    // case and digits ("Ctrl+Shift+P" and "npm-cache-v2" are not keys).
    if (value.size() < 12 || placeholder_value(value) || classes(value) < (value.size() < 20 ? 3 : 2)) return false;
    return shannon_entropy(value) >= 3.0;
}

// Each "key": value of a line of JSON, however many the line holds.
bool secret_json_pair(sv line) {
    for (std::size_t at = line.find("\":"); at != sv::npos; at = line.find("\":", at + 1)) {
        const auto open = line.substr(0, at).rfind('"');
        if (open == sv::npos || at - open > 80) continue;
        const sv key = line.substr(open + 1, at - open - 1);
        if (!secret_key(key)) continue;
        // Only the spaces before the value: trimming the line's end at each
        // pair would cost its length each time.
        sv rest = line.substr(at + 2);
        while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
        if (rest.empty() || rest.front() != '"') continue;
        const auto close = rest.find('"', 1);
        if (close == sv::npos) continue;
        if (secret_value(key, rest.substr(1, close - 1))) return true;
    }
    return false;
}

// "KEY=value", "key: value", "key = \"value\"", "\"key\": \"value\"",
// "export KEY=value", "- KEY=value", "<add key=\"Password\" value=...>".
bool secret_assignment(sv line) {
    line = trim(line);
    for (sv lead : {sv("- "), sv("export "), sv("set "), sv("setx ")})
        if (line.starts_with(lead)) line = trim(line.substr(lead.size()));
    // Both separators are tried: "//registry/:_authToken=..." is split at
    // '=', "password: a=b" at ':'.
    for (const char sep : {'=', ':'}) {
        const auto at = line.find(sep);
        if (at == sv::npos || at == 0) continue;
        // "://" is a URL's, "::" and ":=" code's; '=' is tried on its own.
        if (sep == ':' && (line.compare(at, 3, "://") == 0 || line.compare(at, 2, "::") == 0 ||
                           line.compare(at, 2, ":=") == 0))
            continue;
        sv key = trim(line.substr(0, at));
        sv rest = line.substr(at + 1);
        if (sep == '=' && !key.empty() && (key.back() == ':' || key.back() == '?' || key.back() == '+'))
            key.remove_suffix(1);                                  // ":=", "?=", "+="
        if (sep == '=' && !rest.empty() && rest.front() == '>') rest.remove_prefix(1);  // "=>"
        // A quote opened before the separator and not closed: "passwd:dir"
        // and 'token=abc&x=y' are one string, not an assignment.
        if (!key.empty() && (key.front() == '"' || key.front() == '\'') && key.back() != key.front()) continue;
        while (!key.empty() && (key.front() == '"' || key.front() == '\'')) key.remove_prefix(1);
        while (!key.empty() && (key.back() == '"' || key.back() == '\'')) key.remove_suffix(1);
        // The whole key counts: "AWS secret key", "DB password".
        if (key.size() > 60 || !secret_key(key)) continue;
        const auto value = assigned_value(rest);
        if (value && secret_value(key, *value)) return true;
    }
    return secret_json_pair(line);
}

// "Authorization: Basic dXNlcjpzM2NyZXQ=", "Authorization: Bearer ...".
bool authorization_header(sv line) {
    const auto at = ci_find(line, "authorization");
    if (at == sv::npos) return false;
    for (sv scheme : {sv("basic "), sv("bearer "), sv("token ")}) {
        const auto s = ci_find(line, scheme, at);
        if (s == sv::npos) continue;
        sv rest = line.substr(s + scheme.size());
        std::size_t end = 0;
        while (end < rest.size() && !is_space(rest[end]) && rest[end] != '"' && rest[end] != '\'') ++end;
        const sv value = rest.substr(0, end);
        if (interpolated(value) || placeholder_value(value)) return false;
        if (scheme == "basic ") {
            const auto pair = decoded_pair(value);
            return pair && *pair;
        }
        return value.size() >= 16 && classes(value) >= 2 && shannon_entropy(value) >= 3.2;
    }
    return false;
}

// Azure's storage connection strings and SAS signatures.
bool azure_key_in(sv line) {
    for (sv name : {sv("AccountKey="), sv("SharedAccessKey="), sv("sig=")}) {
        for (auto at = line.find(name); at != sv::npos; at = line.find(name, at + 1)) {
            if (name == "sig=" && (at == 0 || (line[at - 1] != '?' && line[at - 1] != '&'))) continue;
            std::size_t end = at + name.size();
            while (end < line.size() && end - at < 1024 && (is_b64(line[end]) || line[end] == '%' || line[end] == '='))
                ++end;
            const sv value = line.substr(at + name.size(), end - at - name.size());
            if (value.size() >= 40 && !placeholder_value(value) && shannon_entropy(value) >= 3.5) return true;
        }
    }
    return false;
}

// An AWS secret access key standing alone: 40 base64 characters of all
// three kinds, in a text that speaks of AWS.
bool aws_secret_in(sv line) noexcept {
    for (std::size_t i = 0; i < line.size();) {
        if (!is_b64(line[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < line.size() && is_b64(line[end])) ++end;
        const sv run = line.substr(i, end - i);
        if (run.size() == 40 && (end == line.size() || line[end] != '=') && classes(run) == 3 &&
            !placeholder_value(run) && shannon_entropy(run) >= 4.0)
            return true;
        i = end;
    }
    return false;
}

std::optional<SecretFound> line_pass(sv text) {
    // "aws" as a word of its own: in base64 it comes by chance.
    bool speaks_of_aws = false;
    for (auto at = ci_find(text, "aws"); at != sv::npos && !speaks_of_aws; at = ci_find(text, "aws", at + 1))
        speaks_of_aws = (at == 0 || !is_alnum(text[at - 1])) && (at + 3 == text.size() || !is_alpha(text[at + 3]));
    bool in_base64_block = false;
    const bool k8s_secret = text.find("kind: Secret") != sv::npos;
    bool in_data = false;
    for (std::size_t at = 0; at < text.size();) {
        const auto nl = text.find('\n', at);
        const std::size_t end = nl == sv::npos ? text.size() : nl;
        const sv line = text.substr(at, end - at);
        const std::size_t start = at;
        at = end + 1;
        const sv t = trim(line);
        if (t.empty()) continue;
        if (t == "data:" || t == "stringData:") {
            in_data = true;
            continue;
        }
        // A Kubernetes Secret's values are credentials whatever they are
        // called.
        if (in_data && k8s_secret && !line.empty() && is_space(line[0])) {
            const auto colon = t.find(':');
            if (colon != sv::npos && colon > 0) {
                const auto value = assigned_value(t.substr(colon + 1));
                const auto pair = value ? decoded_pair(*value) : std::nullopt;
                const std::string plain = value ? b64_decode(*value, 256) : std::string();
                if (value && value->size() >= 8 && !interpolated(*value) && !placeholder_value(*value) &&
                    (pair ? *pair : !placeholder_password(plain)))
                    return SecretFound{"kubernetes-secret", start};
            }
        } else if (!line.empty() && !is_space(line[0])) {
            in_data = false;
        }
        if (secret_assignment(t)) return SecretFound{"secret-assignment", start};
        if (authorization_header(t)) return SecretFound{"authorization-header", start};
        if (azure_key_in(t)) return SecretFound{"azure-storage-key", start};
        // The last line of a PEM block or of wrapped base64 is no key of its own.
        if (speaks_of_aws && !in_base64_block && aws_secret_in(t)) return SecretFound{"aws-secret-access-key", start};
        in_base64_block = t.size() >= 60 && std::all_of(t.begin(), t.end(), [](char c) { return is_b64(c) || c == '='; });
    }
    return std::nullopt;
}

std::optional<SecretFound> scan_text(sv text) {
    if (const auto at = pem_private_key(text)) return SecretFound{"private-key", *at};
    if (const auto at = wrapped_private_key(text)) return SecretFound{"private-key-base64", *at};
    if (const auto at = putty_key(text)) return SecretFound{"putty-private-key", *at};
    if (auto found = token_pass(text)) return found;
    if (auto found = openai_legacy(text)) return found;
    if (auto found = azure_client_secret(text)) return found;
    if (auto found = mailchimp_key(text)) return found;
    if (auto found = url_password(text)) return found;
    return line_pass(text);
}

// ---- UTF-16 -------------------------------------------------------------

enum class Utf16 { No, Little, Big };

// A byte-order mark, or, without one, NUL in one half of nearly every pair
// and in the other half almost never: text in UTF-16 as PowerShell writes it.
Utf16 utf16_kind(sv text) noexcept {
    if (text.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(text[0]), b1 = static_cast<unsigned char>(text[1]);
        if (b0 == 0xFF && b1 == 0xFE) return Utf16::Little;
        if (b0 == 0xFE && b1 == 0xFF) return Utf16::Big;
    }
    const std::size_t pairs = std::min<std::size_t>(text.size(), 4096) / 2;
    if (pairs < 4) return Utf16::No;
    std::size_t even = 0, odd = 0;
    for (std::size_t i = 0; i < pairs; ++i) {
        even += text[2 * i] == '\0';
        odd += text[2 * i + 1] == '\0';
    }
    if (odd * 10 >= pairs * 7 && even * 20 < pairs) return Utf16::Little;
    if (even * 10 >= pairs * 7 && odd * 20 < pairs) return Utf16::Big;
    return Utf16::No;
}

// ASCII as itself, anything else as one byte no rule takes: every format
// the rules know is ASCII.
std::string utf16_to_ascii(sv text, Utf16 kind) {
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const auto lo = static_cast<unsigned char>(kind == Utf16::Little ? text[i] : text[i + 1]);
        const auto hi = static_cast<unsigned char>(kind == Utf16::Little ? text[i + 1] : text[i]);
        out.push_back(hi == 0 && lo < 0x80 ? static_cast<char>(lo) : '\x7f');
    }
    return out;
}

}  // namespace

double shannon_entropy(std::string_view text) noexcept {
    if (text.empty()) return 0;
    std::array<std::size_t, 256> counts{};
    for (char c : text) ++counts[static_cast<unsigned char>(c)];
    double bits = 0;
    const double n = static_cast<double>(text.size());
    for (std::size_t count : counts) {
        if (count == 0) continue;
        const double p = static_cast<double>(count) / n;
        bits -= p * std::log2(p);
    }
    return bits;
}

bool placeholder_value(std::string_view value) noexcept {
    if (value.empty()) return true;
    for (sv word : placeholder_words)
        if (ci_has(value, word)) return true;
    for (sv doc : documented_values)
        if (value.find(doc) != sv::npos) return true;
    return has_repeat(value, 6) || has_ascending_run(value, 6) || periodic(value);
}

std::optional<SecretFound> find_secret(std::string_view content) noexcept {
    try {
        // Text that looks like UTF-16 is read decoded, and as it is too: a
        // file may hold both, as one appended to by two programs does.
        if (const Utf16 kind = utf16_kind(content); kind != Utf16::No)
            if (auto found = scan_text(utf16_to_ascii(content, kind))) return found;
        return scan_text(content);
    } catch (...) {
        // Out of memory while decoding: the safe side is to hold it back.
        return SecretFound{"unreadable", 0};
    }
}

bool only_public_keys(std::string_view content) noexcept {
    // A binary OpenPGP keyring starts with a public key packet (tag 6);
    // a GnuPG keybox has "KBXf" in its first record.
    if (!content.empty()) {
        const auto first = static_cast<unsigned char>(content[0]);
        const int tag = (first & 0x40) ? (first & 0x3F) : ((first >> 2) & 0x0F);
        if ((first & 0x80) && tag == 6) return true;
        if (content.size() >= 12 && content.substr(8, 4) == "KBXf") return true;
    }
    const sv t = trim(content);
    bool any = false;
    for (auto at = t.find("-----BEGIN "); at != sv::npos; at = t.find("-----BEGIN ", at + 1)) {
        const auto end = t.substr(at + 11, 64).find("-----");
        if (end == sv::npos || !public_label(t.substr(at + 11, end))) return false;
        any = true;
    }
    if (any) return !pem_private_key(t) && !putty_key(t);
    // An OpenSSH public key line, or several (authorized_keys).
    for (sv kind : {sv("ssh-"), sv("ecdsa-sha2-"), sv("sk-ssh-"), sv("sk-ecdsa-")})
        if (t.starts_with(kind)) return t.find("PRIVATE") == sv::npos;
    return false;
}

}  // namespace kiv
