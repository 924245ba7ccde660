// What a commit of kiv's may take, and when a branch may not be shared.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <kiv/sync/share.hpp>
#include <kiv/sync/share_rules.hpp>

namespace {

using kiv::HoldBack;
using kiv::ShareFacts;
using kiv::ShareRefusal;

TEST(ShareRules, EachCandidateFileHasItsVerdict) {
    const std::string key =
        "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
        "QyNTUxOQAAACDqXk3vd1Gz2yS8fQp0cRm5o7Lw9nHt4JbV6sXe1aKiUgAAAJgk3fG7JN3x\n-----END OPENSSH PRIVATE KEY-----\n";
    const std::string token = "token: ghp_R7f2Kq9xLm3Vb8Nc1Zt6Yw4Hs0Dj5Pg2Ea9U\n";
    const std::string markers = "a\n<<<<<<< your changes\nmine\n=======\ntheirs\n>>>>>>> origin/main\n";
    const std::string in_a_word = "xghp_" + std::string(36, 'a');
    // The rows hold views: every text they name outlives the table.
    const std::string placeholder = "token: ghp_" + std::string(36, 'x') + "\n";
    struct Case {
        const char* name;
        kiv::CandidateFile file;
        std::optional<HoldBack> verdict;
    };
    const Case cases[] = {
        {"a tracked edit", {"notes/todo.md", 120, false, "- milk\n"}, std::nullopt},
        {".env", {".env", 40, false, "A=1\n"}, HoldBack::SecretName},
        {".env in a folder, in capitals", {"app/.ENV.local", 40, false, "A=1\n"}, HoldBack::SecretName},
        {"a key file", {"deploy/server.pem", 1700, false, ""}, HoldBack::SecretName},
        {"an ssh key by name", {"id_ed25519", 100, false, ""}, HoldBack::SecretName},
        {"an ssh public key", {"id_ed25519.pub", 100, false, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 me@laptop\n"},
         std::nullopt},
        {"credentials", {"aws/credentials", 100, false, ""}, HoldBack::SecretName},
        {".netrc", {".netrc", 100, false, ""}, HoldBack::SecretName},
        {"a private key's header in a note", {"notes/server.md", key.size(), false, key}, HoldBack::SecretContent},
        {"a PGP private key block",
         {"k.txt", 60, false, "-----BEGIN PGP PRIVATE KEY BLOCK-----\n"}, HoldBack::SecretContent},
        {"a public key is no secret",
         {"k.txt", 60, false, "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n"}, std::nullopt},
        {"an access token", {"config.yml", token.size(), false, token}, HoldBack::SecretContent},
        {"a placeholder token", {"config.yml", placeholder.size(), false, placeholder},
         std::nullopt},
        {"a token in a 60 MB file under LFS, read in pieces",
         {"video.mp4", 60'000'000, true, "", HoldBack::SecretContent}, HoldBack::SecretContent},
        {"a token's prefix in prose", {"notes.md", 30, false, "prefix ghp_ means GitHub\n"}, std::nullopt},
        {"a token's prefix inside a word", {"notes.md", in_a_word.size(), false, in_a_word},
         std::nullopt},
        {"a 60 MB file", {"video.mp4", 60'000'000, false, ""}, HoldBack::TooLarge},
        {"a 60 MB file under LFS", {"video.mp4", 60'000'000, true, ""}, std::nullopt},
        {"exactly the limit", {"data.bin", kiv::large_file_limit, false, ""}, std::nullopt},
        {"conflict markers", {"notes.md", markers.size(), false, markers}, HoldBack::ConflictMarkers},
        {"markers with CRLF", {"notes.md", 40, false, "<<<<<<< HEAD\r\nx\r\n=======\r\ny\r\n>>>>>>> b\r\n"},
         HoldBack::ConflictMarkers},
        {"a heading underlined with '='", {"notes.md", 20, false, "Title\n=======\ntext\n"}, std::nullopt},
        {"markers not at a line's start", {"notes.md", 40, false, "quote: <<<<<<< and >>>>>>> here\n"},
         std::nullopt},
        {"a tutorial that names each marker in prose",
         {"git.md", 90, false, "git writes\n<<<<<<< where yours start, then\n'=======' and '>>>>>>>' after\n"},
         std::nullopt},
        {"markers out of order", {"notes.md", 40, false, ">>>>>>> b\n=======\n<<<<<<< HEAD\n"}, std::nullopt},
        {"no middle marker", {"notes.md", 40, false, "<<<<<<< HEAD\nx\n>>>>>>> b\n"}, std::nullopt},
        {"a diff3 block", {"notes.md", 60, false, "<<<<<<< HEAD\nx\n||||||| base\nw\n=======\ny\n>>>>>>> b\n"},
         HoldBack::ConflictMarkers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kiv::hold_back(c.file), c.verdict);
    }
    EXPECT_EQ(kiv::hold_back({"small.bin", 2000, false, ""}, 1000), HoldBack::TooLarge);
}

TEST(ShareRules, AnEditorsLockOrSwapFileHoldsBackTheFileBesideIt) {
    struct Case {
        const char* name;
        const char* file;
        std::vector<std::string> beside;
        bool open;
    };
    const Case cases[] = {
        {"LibreOffice", "report.odt", {"report.odt", ".~lock.report.odt#"}, true},
        {"vim", "todo.md", {"todo.md", ".todo.md.swp"}, true},
        {"vim's second swap file", "todo.md", {".todo.md.swo"}, true},
        {"Emacs's auto-save", "todo.md", {"#todo.md#"}, true},
        {"Emacs's lock", "todo.md", {".#todo.md"}, true},
        {"Office, a short name", "a.docx", {"~$a.docx"}, true},
        {"Office, a long name", "quarterly.docx", {"~$arterly.docx"}, true},
        {"another file's swap file", "todo.md", {".other.md.swp"}, false},
        {"nothing beside it", "todo.md", {"todo.md", "notes.md"}, false},
        {"an Office file of a shorter name", "quarterly.docx", {"~$ly.docx"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kiv::open_in_editor(c.file, c.beside), c.open);
    }
    for (const char* name : {".~lock.report.odt#", ".todo.md.swp", "~$a.docx", "#todo.md#", ".#todo.md"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(kiv::is_editor_file(name));
    }
    for (const char* name : {"todo.md", "#", "~$", ".gitignore", "issue#12.md"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(kiv::is_editor_file(name));
    }
}

TEST(ShareRules, ANameSecretsGoByHoldsBackUnlessItIsAnExampleOrPublic) {
    const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIEAgAAuTANBgkqhkiG9w0BAQUFADBaMQsw\n-----END CERTIFICATE-----\n";
    const std::string pub = "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE8xOUetsCa8EfOlDEBAfREhJqspDo\n-----END PUBLIC KEY-----\n";
    const std::string keyring = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQINBFit2ioBEADhWpZ8/wvZ6hUTiXOwQHXMAlaFHcPH9hAtr4F1y2+OYdbtMuth\n-----END PGP PUBLIC KEY BLOCK-----\n";
    const std::string binary_keyring = std::string("\x99\x02\x0d\x04\x58\xad\xda\x2a", 8);
    const std::string private_pem = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj\n-----END PRIVATE KEY-----\n";
    struct Case {
        const char* path;
        std::string content;
        bool held;
    };
    const Case cases[] = {
        {".env", "", true},
        {"app/.env.local", "", true},
        {"prod.env", "", true},
        {".env.example", "API_TOKEN=\n", false},
        {".env.sample", "", false},
        {".env.template", "", false},
        {"id_rsa", "", true},
        {"id_rsa.pub", "ssh-rsa AAAAB3NzaC1yc2E me@laptop\n", false},
        {"id_ed25519-cert.pub", "", false},
        {"credentials", "", true},
        {"credentials.json", "{}", true},
        {"gcp-credentials.json", "{}", true},
        {"credentials-howto.md", "# how we keep credentials\n", false},
        {"ca.pem", cert, false},
        {"server.pem", private_pem, true},
        {"server.pem", "", true},
        {"signing.key", pub, false},
        {"signing.key", "", true},
        {"archive-keyring.gpg", binary_keyring, false},
        {"release.asc", keyring, false},
        {"notes.gpg", "\x85\x01\x0c\x03", true},
        {"secring.gpg", binary_keyring, true},
        {"server.ppk", "", true},
        {".netrc", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " holding " + std::to_string(c.content.size()) + " bytes");
        EXPECT_EQ(kiv::hold_back({c.path, c.content.size(), false, c.content}) == HoldBack::SecretName, c.held);
    }
}

TEST(ShareRules, LeftoversAndKivsOwnCopiesAreToldFromWork) {
    for (const char* name : {"notes.md~", "notes.md.orig", "patch.rej", "notes.bak", "NOTES.BAK", ".DS_Store",
                             "Thumbs.db", "desktop.ini", ".notes.md.kate-swp", "upload.tmp", ".notes.md.swp",
                             ".notes.md.swo", "#notes.md#", ".~lock.report.odt#", ".#notes.md",
                             "notes_BACKUP_4711.md", "notes_REMOTE_4711.md"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(kiv::is_leftover(name));
        EXPECT_FALSE(kiv::is_kiv_copy(name));
    }
    for (const char* name : {"notes.md", "~", "backup.md", "orig.txt", "tmp", "Thumbs.db.md", "notes_BACKUP_.md",
                             "daily (copy).md"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(kiv::is_leftover(name));
        EXPECT_FALSE(kiv::is_kiv_copy(name));
    }
    for (const char* name : {"daily (your copy).md", "daily (your copy 2).md", "Makefile (your copy)",
                             "a.b (your copy 12).tar"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(kiv::is_kiv_copy(name));
    }
    for (const char* name : {"daily (your copy).md.orig", " (your copy).md", "daily (your copy x).md",
                             "daily (your copy) draft.md"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(kiv::is_kiv_copy(name));
    }
}

// kiv's commits carry its trailer in their last paragraph and its subject;
// a person's message that quotes either in its body is no commit of kiv's.
TEST(ShareRules, KivsCommitsAreToldByTheirTrailerAndSubject) {
    const struct {
        const char* name;
        std::string message;
        bool kivs;
    } messages[] = {
        {"kiv's own", kiv::commit_message({"notes.md", "todo.md"}, "laptop"), true},
        {"kiv's own, one file", kiv::commit_message({"notes.md"}, ""), true},
        {"with a trailer of the person's after", "kiv: 1 file from laptop\n\nnotes.md\n\nSynced-by: kiv on laptop\n"
                                                   "Signed-off-by: Ann <ann@example.org>\n", true},
        {"the person's", "fix the list\n", false},
        {"the trailer quoted in the body", "about kiv\n\nSynced-by: kiv on laptop\n\nit says so\n", false},
        {"the trailer in the subject alone", "Synced-by: kiv on laptop\n", false},
    };
    for (const auto& m : messages) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(kiv::is_kivs_commit(m.message), m.kivs);
    }
    const struct {
        const char* subject;
        bool kivs;
    } subjects[] = {
        {"kiv: 3 files from laptop", true}, {"kiv: 1 file from this machine", true},
        {"kiv: 2 file from laptop", false}, {"kiv: 1 files from laptop", false},
        {"kiv: notes from laptop", false},  {"kiv: 3 files from ", false},
        {"fix the list", false},
    };
    for (const auto& c : subjects) {
        SCOPED_TRACE(c.subject);
        EXPECT_EQ(kiv::is_kivs_subject(c.subject), c.kivs);
    }
}

TEST(ShareRules, EachRepositoryStateThatStopsSharingIsSaid) {
    const ShareFacts ready{true, "main", true, "origin", "refs/heads/main", std::nullopt, std::nullopt,
                           std::nullopt, false};
    const auto with = [&](auto change) {
        ShareFacts f = ready;
        change(f);
        return f;
    };
    struct Case {
        const char* name;
        ShareFacts facts;
        std::optional<ShareRefusal> refusal;
        const char* words;
    };
    using enum ShareRefusal;
    const Case cases[] = {
        {"ready", ready, std::nullopt, ""},
        {"no upstream configured", with([](ShareFacts& f) { f.upstream_remote.reset(); f.upstream_merge.reset(); }),
         std::nullopt, ""},
        {"push settings that name origin",
         with([](ShareFacts& f) { f.push_remote = "origin"; f.push_default = "fork"; }), std::nullopt, ""},
        {"not opted in", with([](ShareFacts& f) { f.opted_in = false; }), NotOptedIn,
         "sharing is off for 'main'; 'kiv share on' turns it on"},
        {"a detached HEAD", with([](ShareFacts& f) { f.branch.clear(); }), DetachedHead,
         "no branch is checked out, so there is nothing kiv may share"},
        {"no counterpart on origin", with([](ShareFacts& f) { f.on_origin = false; }), NotOnOrigin,
         "origin has no branch 'main', and kiv makes none: push it once yourself"},
        {"an upstream on another remote", with([](ShareFacts& f) { f.upstream_remote = "fork"; }), OtherUpstream,
         "'main' follows 'fork refs/heads/main', not origin's 'main'; kiv pushes a branch only to its namesake"
         " on origin"},
        {"an upstream of another name", with([](ShareFacts& f) { f.upstream_merge = "refs/heads/dev"; }),
         OtherUpstream,
         "'main' follows 'origin refs/heads/dev', not origin's 'main'; kiv pushes a branch only to its namesake"
         " on origin"},
        {"a push remote", with([](ShareFacts& f) { f.push_remote = "fork"; }), OtherPushRemote,
         "branch.main.pushRemote sends 'main' to 'fork', not origin; kiv shares only with origin"},
        {"a push default", with([](ShareFacts& f) { f.push_default = "fork"; }), OtherPushDefault,
         "remote.pushDefault sends pushes to 'fork', not origin; kiv shares only with origin"},
        {"a merge under way", with([](ShareFacts& f) { f.operation = "merge"; }), OperationUnderWay,
         "your merge is under way; kiv shares once it is finished"},
        {"kiv's own rebase under way",
         with([](ShareFacts& f) {
             f.operation = "rebase";
             f.own_rebase = true;
         }),
         OperationUnderWay, "kiv's rebase, stopped on a conflict, is under way; kiv shares once it is finished"},
        {"conflicts in the index", with([](ShareFacts& f) { f.unmerged = true; }), Unmerged,
         "conflicts stand in the index; kiv shares once you have resolved them"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refusal = kiv::refuse_share(c.facts);
        EXPECT_EQ(refusal, c.refusal);
        if (refusal) {
            EXPECT_EQ(kiv::share_refusal_text(*refusal, c.facts), c.words);
        }
    }
}

}  // namespace

// Which changes that collide with what arrived the watch may leave to
// kiv's next commit, saying nothing: only those that commit surely takes.
TEST(ShareRules, OnlyChangesKivsCommitTakesAreLeftToIt) {
    const auto with = [](kiv::ShareCandidate c, bool new_files = false) {
        kiv::ShareLook look;
        look.setting = {true, new_files};
        look.files = {kiv::ShareCandidate{.path = "other.md"}, std::move(c)};
        return look;
    };
    const struct {
        const char* name;
        kiv::ShareLook look;
        bool taken;
    } rows[] = {
        {"a tracked file", with({.path = "todo.md"}), true},
        {"a deletion", with({.path = "todo.md", .deleted = true}), true},
        {"a tracked file open in an editor", with({.path = "todo.md", .open_in_editor = true}), false},
        {"a new file, new files off", with({.path = "todo.md", .tracked = false}), false},
        {"a new file, new files on", with({.path = "todo.md", .tracked = false}, true), true},
        {"held back", with({.path = "todo.md", .held = HoldBack::ConflictMarkers}), false},
        {"staged by the person", with({.path = "todo.md", .staged = true}), false},
        {"left out by the person", with({.path = "todo.md", .left_out = true}), false},
        {"a copy of kiv's", with({.path = "todo.md", .tracked = false, .kiv_copy = true}, true), false},
        {"unchanged as the look saw it", with({.path = "notes.md"}), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kiv::commits_take(row.look, {"todo.md"}), row.taken);
    }
    kiv::ShareLook off = with({.path = "todo.md"});
    off.setting.on = false;
    EXPECT_FALSE(kiv::commits_take(off, {"todo.md"}));
    EXPECT_FALSE(kiv::commits_take(with({.path = "todo.md"}), {}));
}
