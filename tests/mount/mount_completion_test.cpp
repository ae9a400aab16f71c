// The shell completions of wdf mount and wdf umount, run in real shells:
// bash with bash-completion, and zsh through a pseudo-terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "mount_harness.h"

namespace wdftest {
namespace {

namespace fs = std::filesystem;

// WDF_SOURCE_DIR is set by the build, so the completions tested are those in the source tree, not
// installed ones.
std::string CompletionFile(const std::string &name) { return std::string(WDF_SOURCE_DIR) + "/completion/" + name; }

const char kBashCompletion[] = "/usr/share/bash-completion/bash_completion";

// A folder to complete in: two folders (no common start, so that zsh lists
// them) and a WDF file.
struct Workspace {
    TempDir dir;
    Workspace() {
        fs::create_directory(dir.file("tapes"));
        fs::create_directory(dir.file("reels"));
        WriteHostFile(dir.file("take.wdf"), MakeEncodedWdf(1, 8000, 8, 1, 1000, 1));
    }
};

// The words bash's completion offers for line (completing its last word),
// run in folder.
std::set<std::string> BashCompletes(const std::string &folder, const std::string &line) {
    // The script does by hand what bash does at a tab. It gets the folder as $1, the completion
    // file as $2 and the line as $3. Splitting drops a trailing space, so an empty word is added
    // for it: "wdf mount " becomes wdf, mount and '', with COMP_CWORD 2. _wdf then gets the
    // command, the current word and the word before it, and leaves its offers in COMPREPLY. A
    // failed cd or source exits with 3.
    const std::string script = "cd \"$1\" && source " + std::string(kBashCompletion) + " && source \"$2\" || exit 3\n"
                               "COMP_LINE=$3; COMP_POINT=${#COMP_LINE}; read -ra COMP_WORDS <<<\"$3\"\n"
                               "[[ $3 == *' ' ]] && COMP_WORDS+=('')\n"
                               "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                               "_wdf wdf \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                               "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    // The second "bash" becomes $0 of the script, so that folder, file and line land in $1 to $3.
    const ProgramRun run = RunProgram({"bash", "-c", script, "bash", folder, CompletionFile("wdf.bash"), line});
    EXPECT_EQ(run.status, 0) << line << ": " << run.err;
    std::set<std::string> words;
    std::istringstream in(run.out);
    for (std::string word; std::getline(in, word);) {
        // With nothing offered, printf still prints one empty line; skipping it gives an empty
        // set, which the exact row for --cache relies on.
        if (!word.empty()) words.insert(word);
    }
    return words;
}

// With fExact set, an empty offered means that nothing at all may be offered. Without it, words in
// neither list are let through.
struct Case {
    const char *line;
    std::set<std::string> offered;  // all of these
    std::set<std::string> absent;   // none of these
    bool fExact;                    // offered is the whole answer
};

// Within a comma list the offer is the whole word, earlier options included, because bash replaces
// the whole word: "allow_other,de" becomes "allow_other,default_permissions".
const Case kBashCases[] = {
    {"wdf ", {"mount", "umount", "decode"}, {}, false},
    {"wdf u", {"umount"}, {}, true},
    {"wdf mount --", {"--foreground", "--fill-gaps", "--all", "--cache", "--help"}, {}, true},
    {"wdf mount -", {"-o", "-h"}, {"-f", "--force"}, false},
    {"wdf mount ", {"tapes"}, {"take.wdf"}, false},
    {"wdf mount tapes ", {"tapes"}, {"take.wdf"}, false},
    {"wdf mount --fill-gaps tapes ", {"tapes"}, {"take.wdf"}, false},
    {"wdf mount -o allow_other,de", {"allow_other,default_permissions"}, {}, true},
    {"wdf mount -o a", {"allow_other", "allow_root", "auto_unmount"}, {}, true},
    {"wdf mount --cache ", {}, {"tapes", "take.wdf"}, true},
    {"wdf umount -", {"-z", "--lazy", "-h", "--help"}, {}, true},
    {"wdf umount ", {"tapes"}, {"take.wdf"}, false},
    // The other commands' -o still takes a file.
    {"wdf decode -o ", {"tapes", "take.wdf"}, {}, false},
};

TEST(Completion, BashKnowsMountAndUmountTheirOptionsAndFolders) {
    if (!HaveProgram("bash")) GTEST_SKIP() << "bash is not installed";
    if (!fs::exists(kBashCompletion)) GTEST_SKIP() << "bash-completion is not installed (" << kBashCompletion << ")";
    Workspace workspace;
    for (const Case &c : kBashCases) {
        SCOPED_TRACE(c.line);
        const std::set<std::string> words = BashCompletes(workspace.dir.path().string(), c.line);
        // The joined words serve only the failure messages.
        std::string shown;
        for (const std::string &w : words) shown += w + " ";
        for (const std::string &w : c.offered) EXPECT_EQ(words.count(w), 1U) << w << " not offered: " << shown;
        for (const std::string &w : c.absent) EXPECT_EQ(words.count(w), 0U) << w << " offered: " << shown;
        if (c.fExact) {
            EXPECT_EQ(words, c.offered) << shown;
        }
    }
}

// bash's umount also offers the folders where wdf mounts are.
TEST(Completion, BashUmountOffersTheMountPointsOfWdfMounts) {
    SKIP_WITHOUT_FUSE();
    if (!HaveProgram("bash")) GTEST_SKIP() << "bash is not installed";
    if (!fs::exists(kBashCompletion)) GTEST_SKIP() << "bash-completion is not installed (" << kBashCompletion << ")";
    Workspace workspace;
    // The mount has to stay up while the completion runs, since its folder is looked for among the
    // live mounts.
    Mount mount(workspace.dir.path().string());
    ASSERT_TRUE(mount.ok()) << mount.error();
    const std::set<std::string> words = BashCompletes(workspace.dir.path().string(), "wdf umount ");
    EXPECT_EQ(words.count(mount.root()), 1U);
    EXPECT_EQ(words.count("tapes"), 1U);
    // The same folder is not offered to wdf mount, so the offer above comes from the list of
    // mounts and not from the folders in the workspace.
    EXPECT_EQ(BashCompletes(workspace.dir.path().string(), "wdf mount ").count(mount.root()), 0U);
}

// What zsh lists for line followed by a tab, in folder: the listing with
// its group headings ("[option]", "[mount point]"), escapes removed.
std::string ZshLists(const std::string &folder, const std::string &line) {
    // An outer zsh drives an interactive one through a pseudo-terminal, because zsh shows its
    // listing only when a line is being edited. Both run with -f, without the user's startup
    // files, and compinit -D writes no dump file. The line and tab are sent with -n, without a
    // newline, so the command is completed but not run. Output is then gathered for at least 40 x
    // 0.05 = 2 seconds, and extendedglob is needed for the pattern that strips the escapes.
    const std::string script =
        "setopt extendedglob; zmodload zsh/zpty || exit 3\n"
        "zpty z 'zsh -f -i'\n"
        "zpty -w z \"PS1='>'; fpath=(${(q)2} \\$fpath); autoload -U compinit; compinit -u -D; cd ${(q)1}\"\n"
        "zpty -w z \"zstyle ':completion:*' format '[%d]'; LISTMAX=1000; unsetopt beep; print READY\"\n"
        "out=; while zpty -r -t z piece; do out+=$piece; [[ $out == *READY* ]] && break; sleep 0.05; done\n"
        "zpty -w -n z \"$3\"$'\\t'\n"
        "out=; for i in {1..40}; do sleep 0.05; while zpty -r -t z piece; do out+=$piece; done; done\n"
        "zpty -d z\n"
        "print -r -- \"${out//$'\\e'\\[[0-9;?]#[A-Za-z]/}\"\n";
    // zsh finds completions through the folders in fpath, so it is given the folder of _wdf, where
    // bash sources the file itself.
    const ProgramRun run = RunProgram({"zsh", "-f", "-c", script, "zsh", folder,
                                       fs::path(CompletionFile("_wdf")).parent_path().string(), line});
    EXPECT_EQ(run.status, 0) << line << ": " << run.err;
    return run.out;
}

// The listing is screen text with headings and descriptions, so entries are matched as substrings,
// not as whole words.
struct ZshCase {
    const char *line;
    std::vector<std::string> shown;   // each somewhere in the listing
    std::vector<std::string> hidden;  // none of these
};

// The slash in "tapes/" matters: the typed line is echoed into the output, and "wdf mount tapes "
// holds the bare name already.
const ZshCase kZshCases[] = {
    {"wdf ", {"mount", "umount", "unmount a folder mounted with wdf mount"}, {}},
    {"wdf mount --", {"[option]", "--foreground", "--fill-gaps", "--all", "--cache"}, {"--force"}},
    {"wdf mount ", {"[source folder]", "tapes/", "reels/"}, {"take.wdf"}},
    {"wdf mount tapes ", {"[mount point]", "tapes/"}, {"take.wdf"}},
    {"wdf mount -o ", {"allow_other", "default_permissions", "auto_unmount"}, {"tapes"}},
    {"wdf umount -", {"--lazy", "detach now"}, {}},
    {"wdf umount ", {"[folder]", "tapes/", "reels/"}, {"take.wdf"}},
};

TEST(Completion, ZshKnowsMountAndUmountTheirOptionsAndFolders) {
    if (!HaveProgram("zsh")) GTEST_SKIP() << "zsh is not installed";
    Workspace workspace;
    for (const ZshCase &c : kZshCases) {
        SCOPED_TRACE(c.line);
        const std::string listing = ZshLists(workspace.dir.path().string(), c.line);
        for (const std::string &s : c.shown) EXPECT_NE(listing.find(s), std::string::npos) << s << " not in:\n" << listing;
        for (const std::string &s : c.hidden) EXPECT_EQ(listing.find(s), std::string::npos) << s << " in:\n" << listing;
        // Errors inside the inner shell do not reach the exit status of the run; they only show up
        // as text in the listing.
        EXPECT_EQ(listing.find("command not found"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("bad option"), std::string::npos) << listing;
    }
}

}  // namespace
}  // namespace wdftest
