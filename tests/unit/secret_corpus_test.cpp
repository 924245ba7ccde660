// The secret scan measured on a corpus: credentials of many providers, each
// in a realistic note or config file, and the look-alikes such files hold
// (placeholders, documentation examples, interpolations, public keys). The
// values are random in each provider's format, from a seeded generator, so
// no real credential is in here and every run sees the same corpus.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <kiv/sync/secret_scan.hpp>
#include <kiv/sync/share_rules.hpp>

namespace {

// splitmix64: the same numbers on every platform and library.
class Gen {
public:
    explicit Gen(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::string of(std::string_view alphabet, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[next() % alphabet.size()]);
        return s;
    }
    std::string bytes(std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(next() & 0xFF));
        return s;
    }

private:
    std::uint64_t state_;
};

constexpr std::string_view alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view hex = "0123456789abcdef";
constexpr std::string_view upper_hex = "0123456789ABCDEF";
constexpr std::string_view url_safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
constexpr std::string_view b64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view base32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view bech32 = "QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L";
constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view digits = "0123456789";
constexpr std::string_view upper_alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view password_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#%^&*-_+";

std::string base64(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                       std::uint8_t(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out.push_back(b64_chars[(n >> k) & 63]);
    }
    if (i < bytes.size()) {
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out.push_back(b64_chars[(n >> 18) & 63]);
        out.push_back(b64_chars[(n >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? b64_chars[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string wrapped(std::string_view text, std::size_t width, std::string_view newline = "\n") {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += width) out += std::string(text.substr(i, width)) + std::string(newline);
    return out;
}

std::string pem(Gen& g, std::string_view label, std::string_view newline = "\n") {
    return "-----BEGIN " + std::string(label) + "-----" + std::string(newline) +
           wrapped(base64(g.bytes(600)), 64, newline) + "-----END " + std::string(label) + "-----" +
           std::string(newline);
}

std::string utf16(std::string_view text, bool little) {
    std::string out = little ? std::string("\xFF\xFE", 2) : std::string("\xFE\xFF", 2);
    for (char c : text) {
        if (little) out += std::string{c, '\0'};
        else out += std::string{'\0', c};
    }
    return out;
}

std::string password(Gen& g) { return g.of(letters, 3) + g.of(digits, 2) + g.of(password_chars, 9); }

struct Sample {
    std::string provider;
    std::string path;
    std::string content;
};

std::vector<Sample> secrets(Gen& g) {
    const std::string uuid = g.of(hex, 8) + "-" + g.of(hex, 4) + "-4" + g.of(hex, 3) + "-a" + g.of(hex, 3) + "-" +
                             g.of(hex, 12);
    const std::string heroku_uuid = g.of(hex, 8) + "-" + g.of(hex, 4) + "-" + g.of(hex, 4) + "-" + g.of(hex, 4) +
                                    "-" + g.of(hex, 12);
    const std::string pw = password(g);
    return {
        {"github", "notes/ci.md", "# CI\nThe new token for the release job: ghp_" + g.of(alnum, 36) + "\nRotate it in May.\n"},
        {"github", "config/hub.yml", "github.com:\n- user: dana\n  oauth_token: gho_" + g.of(alnum, 36) + "\n  protocol: https\n"},
        {"github", "scripts/release.sh", "#!/bin/sh\ncurl -H \"Authorization: token github_pat_" + g.of(alnum, 22) + "_" +
                                            g.of(alnum, 59) + "\" https://api.github.com/user\n"},
        {"github", ".github/notes.txt", "app installation token ghs_" + g.of(alnum, 36) + " expires in an hour\n"},
        {"gitlab", "notes/gitlab.md", "personal token: glpat-" + g.of(url_safe, 20) + "\n"},
        {"gitlab", "runner/config.toml", "[[runners]]\n  name = \"laptop\"\n  url = \"https://gitlab.com\"\n  token = \"glrt-" +
                                            g.of(url_safe, 20) + "\"\n  executor = \"docker\"\n"},
        {"gitlab", "deploy/README.md", "Deploy with the token gldt-" + g.of(alnum, 20) + " (read only).\n"},
        {"gitlab", "ci/trigger.sh", "curl -X POST -F token=glptt-" + g.of(hex, 40) + " -F ref=main https://gitlab.example.org/api/v4/projects/7/trigger/pipeline\n"},
        {"slack", "bot/settings.ini", "[slack]\nbot_token = xoxb-" + g.of(digits, 12) + "-" + g.of(digits, 13) + "-" +
                                         g.of(alnum, 24) + "\n"},
        {"slack", "notes/slack.md", "my user token xoxp-" + g.of(digits, 12) + "-" + g.of(digits, 12) + "-" +
                                       g.of(digits, 13) + "-" + g.of(hex, 32) + "\n"},
        {"slack", "bot/socket.yaml", "app_level: xapp-1-A" + g.of(upper_alnum, 10) + "-" + g.of(digits, 13) + "-" +
                                         g.of(hex, 64) + "\n"},
        {"slack", "alerts/hook.json", "{\"url\": \"https://hooks.slack.com/services/T" + g.of(upper_alnum, 8) + "/B" +
                                          g.of(upper_alnum, 10) + "/" + g.of(alnum, 24) + "\"}\n"},
        {"aws", "notes/aws.md", "AWS for the backup bucket\nid AKIA" + g.of(base32, 16) + "\n"},
        {"aws", "notes/aws-secret.md", "aws console, backup user\n" + g.of(alnum, 12) + "/" + g.of(alnum, 13) + "+" +
                                           g.of(alnum, 13) + "\n"},
        {"aws", "cloud/aws.ini", "[default]\naws_access_key_id = ASIA" + g.of(base32, 16) + "\naws_secret_access_key = " +
                                     g.of(alnum, 20) + "/" + g.of(alnum, 19) + "\nregion = eu-west-1\n"},
        {"google", "web/maps.js", "const mapsKey = 'AIza" + g.of(url_safe, 35) + "';\n"},
        {"google", "oauth/client.json", "{\"installed\":{\"client_id\":\"1234-abc.apps.googleusercontent.com\",\"client_secret\":\"GOCSPX-" +
                                            g.of(url_safe, 28) + "\"}}\n"},
        {"stripe", "shop/config.php", "<?php\n$stripe = new StripeClient('sk_live_" + g.of(alnum, 24) + "');\n"},
        {"stripe", "shop/notes.md", "restricted key for reports: rk_live_" + g.of(alnum, 24) + "\n"},
        {"stripe", "shop/webhooks.yml", "endpoint_secret: whsec_" + g.of(alnum, 32) + "\n"},
        {"npm", "web/.npmrc", "//registry.npmjs.org/:_authToken=npm_" + g.of(alnum, 36) + "\n"},
        {"npm", "legacy/.npmrc", "registry=https://registry.npmjs.org/\n//registry.npmjs.org/:_authToken=" + uuid + "\n"},
        {"pypi", "py/.pypirc", "[pypi]\nusername = __token__\npassword = pypi-AgEIcHlwaS5vcmc" + g.of(url_safe, 70) + "\n"},
        {"openai", "ai/notes.md", "OPENAI key sk-proj-" + g.of(url_safe, 74) + "T3BlbkFJ" + g.of(url_safe, 74) + "\n"},
        {"openai", "ai/old.py", "openai.api_key = \"sk-" + g.of(alnum, 20) + "T3BlbkFJ" + g.of(alnum, 20) + "\"\n"},
        {"anthropic", "ai/claude.toml", "[anthropic]\nkey = \"sk-ant-api03-" + g.of(url_safe, 93) + "AA\"\n"},
        {"huggingface", "ml/notes.md", "hub login with hf_" + g.of(letters, 34) + "\n"},
        {"digitalocean", "infra/do.md", "doctl auth init -t dop_v1_" + g.of(hex, 64) + "\n"},
        {"shopify", "shop/admin.rb", "ShopifyAPI::Context.setup(api_key: 'x', access_token: 'shpat_" + g.of(hex, 32) + "')\n"},
        {"shopify", "shop/app.txt", "shared secret shpss_" + g.of(hex, 32) + "\n"},
        {"telegram", "bot/telegram.cfg", "bot = " + g.of(digits, 10) + ":A" + g.of(url_safe, 34) + "\n"},
        {"telegram", "bot/notify.sh", "curl https://api.telegram.org/bot" + g.of(digits, 9) + ":A" + g.of(url_safe, 34) +
                                         "/sendMessage -d chat_id=42\n"},
        {"discord", "bot/discord.md", "bot token: M" + g.of(alnum, 25) + "." + g.of(url_safe, 6) + "." + g.of(url_safe, 38) + "\n"},
        {"discord", "alerts/discord.json", "{\"hook\": \"https://discord.com/api/webhooks/" + g.of(digits, 18) + "/" +
                                               g.of(url_safe, 68) + "\"}\n"},
        {"mailgun", "mail/settings.yaml", "mailgun:\n  domain: mg.example.org\n  api_key: key-" + g.of(hex, 32) + "\n"},
        {"heroku", "deploy/heroku.md", "heroku token HRKU-AA" + g.of(url_safe, 58) + "\n"},
        {"heroku", "deploy/ci.conf", "HEROKU_API_KEY=" + heroku_uuid + "\n"},
        {"vault", "infra/vault.md", "root token was hvs." + g.of(url_safe, 95) + "\n"},
        {"age", "keys/backup-age.txt", "# created: 2026-11-02\n# public key: age1" + g.of("qpzry9x8gf2tvdw0s3jn54khce6mua7l", 58) +
                                           "\nAGE-SECRET-KEY-1" + g.of(bech32, 58) + "\n"},
        {"datadog", "monitoring/agent.conf", "DD_API_KEY=" + g.of(hex, 32) + "\nDD_SITE=datadoghq.eu\n"},
        {"datadog", "monitoring/datadog.yaml", "datadog_app_key: " + g.of(hex, 40) + "\n"},
        {"square", "pay/square.md", "sandbox: sq0atp-" + g.of(url_safe, 22) + "\n"},
        {"square", "pay/config.json", "{\"accessToken\": \"EAAA" + g.of(url_safe, 60) + "\"}\n"},
        {"twilio", "sms/twilio.md", "api key SK" + g.of(hex, 32) + " for the alerts\n"},
        {"twilio", "sms/settings.ini", "[twilio]\naccount_sid = AC" + g.of(hex, 32) + "\nauth_token = " + g.of(hex, 32) + "\n"},
        {"sendgrid", "mail/sendgrid.yml", "sendgrid: SG." + g.of(url_safe, 22) + "." + g.of(url_safe, 43) + "\n"},
        {"azure", "cloud/storage.md", "DefaultEndpointsProtocol=https;AccountName=backups;AccountKey=" + base64(g.bytes(64)) +
                                          ";EndpointSuffix=core.windows.net\n"},
        {"azure", "cloud/app.json", "{\"clientId\": \"" + uuid + "\", \"clientSecret\": \"" + g.of(alnum, 3) + "8Q~" +
                                        g.of(url_safe, 34) + "\"}\n"},
        {"azure", "cloud/sas.txt", "https://backups.blob.core.windows.net/db?sv=2022-11-02&ss=b&srt=co&sp=rl&se=2027-03-01T00:00:00Z&sig=" +
                                       g.of(alnum, 30) + "%2B" + g.of(alnum, 12) + "%3D\n"},
        {"kubernetes", "k8s/kubeconfig.yaml", "apiVersion: v1\nkind: Config\nusers:\n- name: admin\n  user:\n    client-key-data: " +
                                                  base64(pem(g, "RSA PRIVATE KEY")) + "\n"},
        {"kubernetes", "k8s/db-secret.yaml", "apiVersion: v1\nkind: Secret\nmetadata:\n  name: db\ntype: Opaque\ndata:\n  dbpass: " +
                                                 base64(g.of(alnum, 18)) + "\n"},
        {"putty", "keys/deploy-key.txt", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: deploy\nPublic-Lines: 2\n" +
                                             wrapped(base64(g.bytes(51)), 64) + "Private-Lines: 1\n" +
                                             base64(g.bytes(48)) + "\nPrivate-MAC: " + g.of(hex, 64) + "\n"},
        {"openssh", "notes/server.md", "login key for the NAS:\n\n" + pem(g, "OPENSSH PRIVATE KEY")},
        {"pem", "notes/tls.md", "the site's key\n" + pem(g, "EC PRIVATE KEY")},
        {"gcp", "cloud/service-account.json", "{\"type\": \"service_account\", \"private_key_id\": \"" + g.of(hex, 40) +
                                                  "\", \"private_key\": \"" + pem(g, "PRIVATE KEY", "\\n") + "\"}\n"},
        {"jwt", "notes/session.md", "session: eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJ" + g.of(url_safe, 60) + "." +
                                        g.of(url_safe, 43) + "\n"},
        {"docker", "docker/config.json", "{\"auths\": {\"registry.example.org\": {\"auth\": \"" +
                                             base64("dana:" + g.of(alnum, 20)) + "\"}}}\n"},
        {"basic-auth", "api/requests.http", "GET https://api.example.org/v1/items\nAuthorization: Basic " +
                                                base64("deploy:" + g.of(alnum, 16)) + "\n"},
        {"password-ini", "app/settings.ini", "[database]\nhost = db.internal\nuser = app\npassword = " + password(g) + "\n"},
        {"password-yaml", "app/config.yaml", "database:\n  host: db\n  password: \"" + password(g) + "\"\n"},
        {"password-compose", "docker-compose.yml", "services:\n  db:\n    image: postgres:16\n    environment:\n      POSTGRES_PASSWORD: " +
                                                        password(g) + "\n"},
        {"password-compose-list", "compose.yaml", "services:\n  db:\n    environment:\n      - MYSQL_ROOT_PASSWORD=" + password(g) + "\n"},
        {"password-properties", "src/main/resources/application.properties", "spring.datasource.url=jdbc:postgresql://db/app\n"
                                                                               "spring.datasource.password=" + password(g) + "\n"},
        {"password-tfvars", "infra/prod.tfvars", "region = \"eu-west-1\"\ndb_password = \"" + password(g) + "\"\n"},
        {"password-env", "app/app.conf", "DB_PASS=" + pw + "\nDB_HOST=db\n"},
        {"postgres", "notes/db.md", "prod: postgres://app:" + password(g) + "@db.internal:5432/app\n"},
        {"mongodb", "app/mongo.yml", "uri: mongodb+srv://admin:" + g.of(alnum, 16) + "@cluster0.ab1cd.mongodb.net/app\n"},
        {"mysql", "app/db.txt", "mysql://root:" + g.of(alnum, 14) + "@127.0.0.1:3306/shop\n"},
        {"redis", "app/cache.conf", "REDIS_URL=redis://:" + g.of(alnum, 24) + "@cache.internal:6379/0\n"},
        {"amqp", "app/queue.md", "broker amqp://worker:" + g.of(alnum, 18) + "@mq.internal:5672/\n"},
        {"atlassian", "notes/jira.md", "jira api token ATATT3" + g.of(url_safe, 186) + "\n"},
        {"databricks", "data/notes.md", "token dapi" + g.of(hex, 32) + "\n"},
        {"grafana", "monitoring/grafana.md", "sa token glsa_" + g.of(alnum, 32) + "_" + g.of(hex, 8) + "\n"},
        {"linear", "tools/linear.md", "lin_api_" + g.of(alnum, 40) + "\n"},
        {"notion", "tools/notion.md", "integration: ntn_" + g.of(digits, 11) + g.of(alnum, 35) + "\n"},
        {"postman", "tools/postman.md", "PMAK-" + g.of(hex, 24) + "-" + g.of(hex, 34) + "\n"},
        {"sentry", "monitoring/sentry.md", "user token sntryu_" + g.of(hex, 64) + "\n"},
        {"newrelic", "monitoring/newrelic.md", "NRAK-" + g.of(upper_alnum, 27) + "\n"},
        {"doppler", "tools/doppler.md", "dp.pt." + g.of(alnum, 43) + "\n"},
        {"pulumi", "infra/pulumi.md", "PULUMI_ACCESS_TOKEN is pul-" + g.of(hex, 40) + "\n"},
        {"perplexity", "ai/pplx.md", "pplx-" + g.of(alnum, 48) + "\n"},
        {"alibaba", "cloud/aliyun.md", "access key LTAI" + g.of(alnum, 20) + "\n"},
        {"mailchimp", "mail/mailchimp.md", "list api " + g.of(hex, 32) + "-us14\n"},
        {"cloudflare", "infra/cloudflare.conf", "CLOUDFLARE_API_TOKEN=" + g.of(url_safe, 40) + "\n"},
        {"algolia", "web/search.env.js", "export const algoliaAdminKey = \"" + g.of(alnum, 32) + "\";\n"},
        {"planetscale", "data/pscale.md", "pscale_pw_" + g.of(url_safe, 43) + "\n"},
        {"flyio", "deploy/fly.md", "fly token fo1_" + g.of(url_safe, 43) + "\n"},
        {"dynatrace", "monitoring/dt.md", "dt0c01." + g.of(upper_alnum, 24) + "." + g.of(upper_alnum, 64) + "\n"},
        {"rubygems", "ruby/credentials.md", "rubygems_" + g.of(hex, 48) + "\n"},
        {"tailscale", "infra/tailscale.md", "auth key tskey-auth-" + g.of(alnum, 12) + "-" + g.of(alnum, 30) + "\n"},
        {"supabase", "data/supabase.md", "sbp_" + g.of(hex, 40) + "\n"},
        {"shippo", "shop/shippo.md", "shippo_live_" + g.of(hex, 40) + "\n"},
        {"easypost", "shop/easypost.md", "EZAK" + g.of(alnum, 54) + "\n"},
        {"github-utf16le", "notes/token.txt", utf16("token ghp_" + g.of(alnum, 36) + "\r\n", true)},
        {"stripe-utf16be", "notes/stripe.txt", utf16("sk_live_" + g.of(alnum, 24) + "\r\n", false)},
    };
}

std::vector<Sample> look_alikes(Gen& g) {
    const std::string cert = pem(g, "CERTIFICATE");
    return {
        {"placeholder token", "README.md", "Set `GITHUB_TOKEN=ghp_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx` in your shell.\n"},
        {"aws documentation key", "docs/aws.md", "Example: AKIAIOSFODNN7EXAMPLE\n"},
        {"aws documentation secret", "docs/aws-cli.md", "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n"},
        {"npm interpolation", "package.json", "{\"scripts\": {\"publish\": \"npm publish --token=$npm_package_config_token\"}}\n"},
        {"env example", ".env.example", "API_KEY=your-api-key-here\nDB_PASSWORD=\n"},
        {"credentials howto", "credentials-howto.md", "# Credentials\nAsk Sam for the vault; never paste a token here.\n"},
        {"ssh public key", "id_rsa.pub", "ssh-rsa " + base64(g.bytes(270)) + " dana@laptop\n"},
        {"ca certificate", "certs/ca.pem", cert},
        {"public keyring", "keys/release.asc", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n" + wrapped(base64(g.bytes(300)), 64) +
                                                   "-----END PGP PUBLIC KEY BLOCK-----\n"},
        {"conflict markers in prose", "notes/git.md", "When git stops, it writes <<<<<<< before your lines, ======= between, "
                                                      "and >>>>>>> after theirs.\n"},
        {"compose interpolation", "docker-compose.yml", "services:\n  db:\n    environment:\n      POSTGRES_PASSWORD: ${DB_PASSWORD}\n"},
        {"code reading the environment", "app/settings.py", "TOKEN = os.environ[\"TOKEN\"]\npassword = getpass.getpass()\n"},
        {"bearer placeholder", "docs/api.md", "curl -H 'Authorization: Bearer <token>' https://api.example.org\n"},
        {"url placeholder", "docs/db.md", "postgres://user:password@localhost/db\n"},
        {"url default credentials", "compose.yaml", "DATABASE_URL: postgres://postgres:postgres@db:5432/dev\n"},
        {"url with placeholders", "docs/mongo.md", "mongodb+srv://<user>:<password>@cluster0.mongodb.net/test\n"},
        {"url interpolated", "app/db.conf", "url = \"mysql://app:${MYSQL_PASSWORD}@db/app\"\n"},
        {"jwt documentation example", "docs/jwt.md",
         "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
         "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c\n"},
        {"abbreviated private key", "docs/tls.md", "-----BEGIN RSA PRIVATE KEY-----\n...\n-----END RSA PRIVATE KEY-----\n"},
        {"private key placeholder", "docs/ssh.md", "-----BEGIN OPENSSH PRIVATE KEY-----\n<your key here>\n-----END OPENSSH PRIVATE KEY-----\n"},
        {"commit ids", "CHANGELOG.md", "- " + g.of(hex, 40) + " fix the build\n- " + g.of(hex, 40) + " notes\n"},
        {"uuids", "data/items.json", "[{\"id\": \"" + g.of(hex, 8) + "-" + g.of(hex, 4) + "-" + g.of(hex, 4) + "-" +
                                         g.of(hex, 4) + "-" + g.of(hex, 12) + "\", \"name\": \"lamp\"}]\n"},
        {"lock file integrity", "web/lock.json", "\"integrity\": \"sha512-" + base64(g.bytes(64)) + "\"\n"},
        {"password file path", "k8s/app.yaml", "password_file: /run/secrets/db_password\n"},
        {"secret name", "k8s/deploy.yaml", "env:\n- name: DB\n  valueFrom:\n    secretKeyRef:\n      secret_name: prod-db\n"},
        {"key id", "cloud/keys.yaml", "api_key_id: " + g.of(digits, 12) + "\n"},
        {"public key value", "app/jwt.yaml", "public_key: " + base64(g.bytes(48)) + "\n"},
        {"token url", "app/oauth.ini", "token_url = https://oauth2.googleapis.com/token\n"},
        {"setext heading", "notes/plan.md", "Plan\n=======\n\nFirst the roof.\n"},
        {"ansible vault", "group_vars/all.yml", "db_password: !vault |\n  $ANSIBLE_VAULT;1.1;AES256\n  " + g.of(hex, 64) + "\n"},
        {"key path", "ssh/config.yaml", "ssh_key_path: ~/.ssh/id_ed25519\n"},
        {"inline image", "site/index.html", "<img src=\"data:image/png;base64," + base64(g.bytes(1500)) + "\">\n"},
        {"stripe placeholder", "docs/pay.md", "stripe.api_key = 'sk_test_xxxxxxxxxxxxxxxxxxxxxxxx'\n"},
        {"slack placeholder", "docs/slack.md", "SLACK_BOT_TOKEN=xoxb-your-token-here\n"},
        {"slack documentation webhook", "docs/hooks.md",
         "https://hooks.slack.com/services/T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX\n"},
        {"kubernetes secret of a placeholder", "k8s/secret.yaml", "apiVersion: v1\nkind: Secret\ndata:\n  password: cGFzc3dvcmQ=\n"},
        {"kubeconfig certificate", "k8s/kubeconfig.yaml", "users:\n- name: admin\n  user:\n    client-certificate-data: " +
                                                            base64(cert) + "\n"},
        {"basic auth documentation", "docs/http.md", "Authorization: Basic dXNlcjpwYXNzd29yZA==\n"},
        {"docker config with a helper", "docker/config.json", "{\"auths\": {\"https://index.docker.io/v1/\": {}}, \"credsStore\": \"desktop\"}\n"},
        {"env template", ".env.template", "SECRET_KEY=changeme\n"},
        {"tfvars reference", "infra/main.tf", "password = random_password.db.result\ndb_password = var.db_password\n"},
        {"properties interpolation", "application.properties", "spring.datasource.password=${DB_PASS}\n"},
        {"prose about tokens", "notes/security.md", "Rotate the API token every 90 days; the password policy wants 12 characters.\n"},
        {"placeholder in angle brackets", "docs/setup.md", "api_key: <YOUR_API_KEY>\n"},
        {"md5 in a log", "logs/build.txt", "request id=" + g.of(hex, 32) + " took 12ms\n"},
        {"a constant", "src/token.h", "constexpr int TOKEN_LENGTH = 32;\nconst char* token_kind = \"bearer\";\n"},
        {"go.sum", "go.sum", "example.org/mod v1.2.3 h1:" + base64(g.bytes(32)) + "\n"},
        {"utf-16 note", "notes/ps.txt", utf16("Directory: C:\\Users\\dana\r\nMode LastWriteTime Name\r\n", true)},
        {"token prefix in prose", "notes/github.md", "Tokens that start with ghp_ are classic ones.\n"},
        {"password in prose", "notes/wifi.md", "The guest password: ask at the desk\n"},
        {"a keyboard shortcut", "notes/editor.md", "Command palette\nKey: Ctrl+Shift+P\n"},
        {"a cache key", ".github/workflows/ci.yml", "      - uses: actions/cache@v4\n        with:\n          key: npm-cache-v2\n"},
        {"an upper-case identifier after a prefix", "docs/api.md", "See API-DOCUMENTATIONREFERENCEGUID for details.\n"},
        {"a key of the registry in Pascal", "src/reg.pas", "  SubKey:='\\Software\\notes\\settings2';\n"},
        {"a time stamp under a pass's name", "t/state.pl", "    last_pass_time => '1219328376.07815',\n"},
        {"a default argument in C++", "src/pass.h", "    KeyConversionMode key_conversion = KeyConversionMode::kKeepNumbers);\n"},
        {"a C++ type", "src/pass.h", "typename PassT::Result\nrun(PassT& pass);\n"},
        {"a string that holds a colon", "src/names.py", "NAMES = [\n    \"passwd:gecos\",\n    \"passwd:shell\",\n]\n"},
        {"a certificate bundle's lines", "certs/bundle.crt", "# aws and others\n" + pem(g, "CERTIFICATE") +
                                                                  "MIIB" + g.of(alnum, 60) + "\n" + g.of(alnum, 20) + "/" +
                                                                  g.of(alnum, 19) + "\n-----END CERTIFICATE-----\n"},
    };
}

TEST(SecretCorpus, RecallAndFalsePositivesOnRealisticFiles) {
    Gen g(0x6b69762d636f7270ull);
    const auto found = [](const Sample& s) {
        return kiv::hold_back({s.path, s.content.size(), false, s.content}).has_value();
    };
    const auto held = secrets(g);
    std::set<std::string> providers;
    std::size_t caught = 0;
    for (const Sample& s : held) {
        providers.insert(s.provider.substr(0, s.provider.find('-')));
        if (found(s)) ++caught;
        else std::cout << "missed: " << s.provider << " in " << s.path << '\n';
    }
    const auto harmless = look_alikes(g);
    std::size_t wrong = 0;
    for (const Sample& s : harmless) {
        if (!found(s)) continue;
        ++wrong;
        const auto why = kiv::find_secret(s.content);
        std::cout << "held back: " << s.provider << " in " << s.path << " ("
                  << (why ? std::string(why->rule) : std::string("by name or markers")) << ")\n";
    }
    ASSERT_GE(held.size(), 70u);
    ASSERT_GE(providers.size(), 40u);
    ASSERT_GE(harmless.size(), 40u);
    const double recall = double(caught) / double(held.size());
    const double fp_rate = double(wrong) / double(harmless.size());
    RecordProperty("recall", std::to_string(recall));
    RecordProperty("false_positive_rate", std::to_string(fp_rate));
    std::cout << "secret corpus: " << held.size() << " secrets of " << providers.size() << " providers, "
              << harmless.size() << " look-alikes; recall " << recall << ", false-positive rate " << fp_rate
              << std::endl;
    EXPECT_GE(recall, 0.95);
    EXPECT_LE(fp_rate, 0.05);
}

}  // namespace
