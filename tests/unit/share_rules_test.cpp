// What a commit of kiv's may take, and when a branch may not be shared.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <kiv/sync/share_rules.hpp>

namespace {

using kiv::HoldBack;
using kiv::ShareFacts;
using kiv::ShareRefusal;

TEST(ShareRules, EachCandidateFileHasItsVerdict) {
    const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
    const std::string token = "token: ghp_" + std::string(36, 'a') + "\n";
    const std::string markers = "a\n<<<<<<< your changes\nmine\n=======\ntheirs\n>>>>>>> origin/main\n";
    const std::string in_a_word = "xghp_" + std::string(36, 'a');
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
        {"an ssh key by name", {"id_ed25519.pub", 100, false, ""}, HoldBack::SecretName},
        {"credentials", {"aws/credentials", 100, false, ""}, HoldBack::SecretName},
        {".netrc", {".netrc", 100, false, ""}, HoldBack::SecretName},
        {"a private key's header in a note", {"notes/server.md", key.size(), false, key}, HoldBack::SecretContent},
        {"a PGP private key block",
         {"k.txt", 60, false, "-----BEGIN PGP PRIVATE KEY BLOCK-----\n"}, HoldBack::SecretContent},
        {"a public key is no secret",
         {"k.txt", 60, false, "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n"}, std::nullopt},
        {"an access token", {"config.yml", token.size(), false, token}, HoldBack::SecretContent},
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
