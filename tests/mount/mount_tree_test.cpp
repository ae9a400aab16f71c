// What the mount shows of a source tree: names, hidden and passed-through
// files, attributes, the info attribute, the damage log, and that listing
// never decodes audio.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>

#include "mount_harness.h"
#include "tool_harness.h"

namespace wdftest {
namespace {

namespace fs = std::filesystem;

// The names in a folder without "." and "..", sorted because readdir promises no order. A folder
// that cannot be opened yields one made-up name with the error text, so that a comparison fails
// and shows the reason.
std::vector<std::string> Listing(const std::string &folder) {
    std::vector<std::string> names;
    DIR *dir = ::opendir(folder.c_str());
    if (dir == nullptr) return {"<cannot list: " + std::string(std::strerror(errno)) + ">"};
    while (const dirent *d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // Sorts by byte value, capitals before small letters: "song.WDF.wav" comes before "song.wav".
    // The expected lists in the tables have to follow the same order.
    std::sort(names.begin(), names.end());
    return names;
}

// Brackets around each name make spaces inside names visible in a failure message.
std::string Text(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &n : names) out += "[" + n + "] ";
    return out;
}

// What Create puts under a name. The name and its extension do not affect the content, so a row
// can give a WDF file any name.
enum class Kind { Wdf, Wav, Text, Fifo, Folder, LinkToWdf, DanglingLink };

struct SourceEntry {
    const char *name;
    Kind kind;
};

// One source folder, the options it is mounted with, and the complete listing expected at the root
// of the mount.
struct NamingRow {
    const char *what;
    std::vector<SourceEntry> entries;
    std::vector<std::string> options;
    std::vector<std::string> shown;  // sorted
};

// Makes one entry of a source folder; seed varies the audio. It returns void because ASSERT_EQ
// needs that, and a failed assertion leaves only this function, not the calling test.
void Create(const fs::path &dir, const SourceEntry &e, uint32_t seed) {
    const std::string path = (dir / e.name).string();
    switch (e.kind) {
        case Kind::Wdf: WriteHostFile(path, MakeEncodedWdf(2, 44100, 16, 2, 4096, seed)); break;
        case Kind::Wav: WriteWav(path, 2, 44100, 16, MakePcm(16, 2, 4096, seed)); break;
        case Kind::Text: WriteHostFile(path, Bytes{'n', 'o', 't', 'e', '\n'}); break;
        case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
        case Kind::Folder:
            fs::create_directory(path);
            WriteHostFile(path + "/inner.wdf", MakeEncodedWdf(1, 22050, 16, 1, 4096, seed));
            break;
        // The target is a WDF file in the same folder, so it appears in the mount as well, as
        // ".link-target.wav". The target's name is fixed: a second link in one row would overwrite
        // it.
        case Kind::LinkToWdf:
            WriteHostFile((dir / ".link-target.bin").string(), MakeEncodedWdf(2, 44100, 16, 1, 4096, seed));
            fs::create_symlink(".link-target.bin", path);
            break;
        case Kind::DanglingLink: fs::create_symlink("no-such-file", path); break;
    }
}

const NamingRow kNamingRows[] = {
    {"WDF files by content, whatever their names, as .wav; other files hidden",
     {{"side-a.WAV", Kind::Wdf},
      {"tape.wdf", Kind::Wdf},
      {"noext", Kind::Wdf},
      {".dot.wdf", Kind::Wdf},
      {"notes.txt", Kind::Text},
      {"real.wav", Kind::Wav},
      {".tape.wdf.part-Ab12Cd", Kind::Wdf},
      {"pipe", Kind::Fifo},
      {"tape1", Kind::Folder},
      {"link", Kind::LinkToWdf},
      {"dangling", Kind::DanglingLink}},
     {},
     {".dot.wav", ".link-target.wav", "link.wav", "noext.wav", "side-a.wav", "tape.wav", "tape1"}},
    {"WDF files that would take one name take their full names",
     {{"song.wdf", Kind::Wdf}, {"song.WDF", Kind::Wdf}, {"song", Kind::Wdf}, {"other.wdf", Kind::Wdf}},
     {},
     {"other.wav", "song.WDF.wav", "song.wav", "song.wdf.wav"}},
    {"--all passes other files through; a WDF file yields their names",
     {{"take.wdf", Kind::Wdf}, {"take.wav", Kind::Wav}, {"notes.txt", Kind::Text}, {"pipe", Kind::Fifo}},
     {"--all"},
     {"notes.txt", "take.wav", "take.wdf.wav"}},
    {"a hidden file takes no name from a WDF file",
     {{"take.wdf", Kind::Wdf}, {"take.wav", Kind::Wav}},
     {},
     {"take.wav"}},
    {"a folder keeps its name; the WDF file takes its full name",
     {{"take.wav", Kind::Folder}, {"take.wdf", Kind::Wdf}},
     {},
     {"take.wav", "take.wdf.wav"}},
};

TEST(MountedNames, FollowTheSourceTree) {
    SKIP_WITHOUT_FUSE();
    // Counts on across the rows, so no two entries are made from the same seed.
    uint32_t seed = 1;
    for (const NamingRow &row : kNamingRows) {
        SCOPED_TRACE(row.what);
        TempDir source;
        for (const SourceEntry &e : row.entries) Create(source.path(), e, seed++);
        Mount mount(source.path().string(), row.options);
        ASSERT_TRUE(mount.ok()) << mount.error();
        // The whole list is compared, so a name too many fails just as a missing one does.
        EXPECT_EQ(Listing(mount.root()), row.shown) << Text(Listing(mount.root()));
        // Listing a folder and looking up a name are separate requests to the daemon, so each
        // listed name must also be found by itself.
        for (const std::string &name : row.shown) {
            struct stat st {};
            EXPECT_EQ(::stat(mount.path(name).c_str(), &st), 0) << name << ": " << std::strerror(errno);
        }
    }
}

TEST(MountedNames, FoldersMirrorTheTreeAndFilesHoldWhatTheirSourcesDo) {
    SKIP_WITHOUT_FUSE();
    TempDir source;
    fs::create_directories(source.path() / "tape1" / "side b");
    // The WAV file is built in a folder of its own, gone when the lambda returns, so that only the
    // bytes remain for comparison.
    const Bytes wav = [] {
        TempDir dir;
        WriteWav(dir.file("x.wav"), 1, 8000, 16, MakePcm(16, 1, 3000, 9));
        return ReadHostFile(dir.file("x.wav"));
    }();
    WriteHostFile((source.path() / "tape1" / "side b" / "song.WDF").string(), MakeEncodedWdf(2, 44100, 16, 3, 4096, 4));
    WriteHostFile((source.path() / "tape1" / "cover.wav").string(), wav);
    Mount mount(source.path().string(), {"--all"});
    ASSERT_TRUE(mount.ok()) << mount.error();
    // The passed-through file keeps its name, and inner folders follow the same naming rules as
    // the root.
    EXPECT_EQ(Listing(mount.path("tape1")), (std::vector<std::string>{"cover.wav", "side b"}));
    EXPECT_EQ(Listing(mount.path("tape1/side b")), (std::vector<std::string>{"song.wav"}));
    const std::optional<Bytes> decoded = DecodedByTool((source.path() / "tape1" / "side b" / "song.WDF").string());
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(ReadHostFile(mount.path("tape1/side b/song.wav")) == *decoded);
    EXPECT_TRUE(ReadHostFile(mount.path("tape1/cover.wav")) == wav);
}

// Modes without their write bits, owners and times as the source's;
// nothing can be written; statfs answers.
TEST(MountedAttributes, MirrorTheSourceWithoutWriteBits) {
    SKIP_WITHOUT_FUSE();
    TempDir source;
    struct Row {
        const char *name;
        mode_t mode;
        mode_t shown;
        time_t mtime;
    };
    // The shown mode is the source's mode with the bits 0222 cleared: 0750 becomes 0550.
    const Row rows[] = {{"a.wdf", 0644, 0444, 1000000000}, {"b.wdf", 0750, 0550, 1500000000}, {"c.wdf", 0600, 0400, 1234567890}};
    for (const Row &row : rows) {
        const std::string path = source.file(row.name);
        WriteHostFile(path, MakeEncodedWdf(1, 22050, 16, 1, 4096, 1));
        ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
        // The access time lies 10 seconds before the modification time, so swapped times would be
        // noticed, and the nanoseconds show that the fraction survives. This has to come after the
        // file is written, since writing sets a new modification time.
        const timespec times[2] = {{row.mtime - 10, 0}, {row.mtime, 123456789}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    fs::create_directory(source.path() / "folder");
    // Set explicitly, because the mode that create_directory gives depends on the umask.
    ASSERT_EQ(::chmod((source.path() / "folder").c_str(), 0775), 0);
    Mount mount(source.path().string());
    ASSERT_TRUE(mount.ok()) << mount.error();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        struct stat src {}, shown {};
        ASSERT_EQ(::stat(source.file(row.name).c_str(), &src), 0);
        ASSERT_EQ(::stat(mount.path(WavName(row.name)).c_str(), &shown), 0);
        EXPECT_EQ(shown.st_mode, S_IFREG | row.shown);
        EXPECT_EQ(shown.st_uid, src.st_uid);
        EXPECT_EQ(shown.st_gid, src.st_gid);
        EXPECT_EQ(shown.st_mtim.tv_sec, row.mtime);
        EXPECT_EQ(shown.st_mtim.tv_nsec, 123456789);
        // The change time cannot be set by a program, so it is compared with what stat says of the
        // source, as is the access time.
        EXPECT_EQ(shown.st_atim.tv_sec, src.st_atim.tv_sec);
        EXPECT_EQ(shown.st_ctim.tv_sec, src.st_ctim.tv_sec);
        errno = 0;
        EXPECT_LT(::open(mount.path(WavName(row.name)).c_str(), O_WRONLY), 0);
        // Either error is right: the missing write bits can refuse an ordinary user, while root
        // passes them and meets the read-only mount.
        EXPECT_TRUE(errno == EROFS || errno == EACCES) << std::strerror(errno);
    }
    struct stat folder {};
    ASSERT_EQ(::stat(mount.path("folder").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode, S_IFDIR | 0555);
    errno = 0;
    EXPECT_LT(::open(mount.path("new.wav").c_str(), O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_NE(::mkdir(mount.path("new-folder").c_str(), 0755), 0);
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(mount.root().c_str(), &vfs), 0) << std::strerror(errno);
    EXPECT_NE(vfs.f_flag & ST_RDONLY, 0U);
    EXPECT_GT(vfs.f_blocks, 0U);
}

TEST(MountedAttributes, UserWdfInfoHoldsWhatWdfInfoJsonPrints) {
    SKIP_WITHOUT_FUSE();
    TempDir source;
    const Bytes pcm = MakePcm(16, 2, 4096, 3);
    WriteHostFile(source.file("clean.wdf"), MakeEncodedWdf(2, 44100, 16, 3, 4096, 2));
    WriteHostFile(source.file("damaged.wdf"),
                  MakeWdfFile(2, 44100, 16, {EncodeBlock(pcm, 2, 16), MakeBlock({"XXXX", 0, 0, 64, 0}, Bytes(64))}));
    Mount mount(source.path().string());
    ASSERT_TRUE(mount.ok()) << mount.error();
    for (const char *name : {"clean.wdf", "damaged.wdf"}) {
        SCOPED_TRACE(name);
        // The expected value comes from the tool run on the source file itself. Only its output is
        // checked, not its exit status, as one of the two files is damaged.
        ToolRun info = RunTool({"info", "--json", "--", source.file(name)});
        ASSERT_FALSE(info.out.empty());
        info.out.pop_back();  // its newline
        const std::string shown = mount.path(WavName(name));
        char names[256] = {};
        const ssize_t listed = ::listxattr(shown.c_str(), names, sizeof names);
        ASSERT_GT(listed, 0) << std::strerror(errno);
        // listxattr ends each name with a NUL byte. The 13 letters and dots of the name plus that
        // byte make 14, and the explicit length keeps the NUL in the string; a second attribute
        // would make the list longer.
        EXPECT_EQ(std::string(names, static_cast<size_t>(listed)), std::string("user.wdf.info", 14));
        // A size of 0 asks only for the length of the value; the second call then fetches exactly
        // that many bytes.
        const ssize_t size = ::getxattr(shown.c_str(), "user.wdf.info", nullptr, 0);
        ASSERT_GT(size, 0) << std::strerror(errno);
        std::string value(static_cast<size_t>(size), '\0');
        ASSERT_EQ(::getxattr(shown.c_str(), "user.wdf.info", value.data(), value.size()), size);
        EXPECT_EQ(value, info.out);
        errno = 0;
        EXPECT_LT(::getxattr(shown.c_str(), "user.other", nullptr, 0), 0);
        EXPECT_EQ(errno, ENODATA);
    }
}

// The damage of a file is logged once, however often it is listed, looked
// at and read; a clean file is never named.
TEST(DamageLog, NamesEachDamagedFileOnce) {
    SKIP_WITHOUT_FUSE();
    TempDir source;
    const Bytes pcm = MakePcm(16, 2, 4096, 3);
    WriteHostFile(source.file("damaged.wdf"),
                  MakeWdfFile(2, 44100, 16, {EncodeBlock(pcm, 2, 16), MakeBlock({"XXXX", 0, 0, 64, 0}, Bytes(64)),
                                             EncodeBlock(pcm, 2, 16)}));
    WriteHostFile(source.file("clean.wdf"), MakeEncodedWdf(2, 44100, 16, 3, 4096, 2));
    Mount mount(source.path().string());
    ASSERT_TRUE(mount.ok()) << mount.error();
    // Three rounds of listing, stat and reading give the daemon repeated occasions to log the same
    // damage again.
    for (int i = 0; i < 3; ++i) {
        Listing(mount.root());
        struct stat st {};
        ::stat(mount.path("damaged.wav").c_str(), &st);
        Bytes bytes;
        int err = 0;
        ASSERT_TRUE(ReadWhole(mount.path("damaged.wav"), &bytes, &err)) << std::strerror(err);
        ASSERT_TRUE(ReadWhole(mount.path("clean.wav"), &bytes, &err)) << std::strerror(err);
    }
    const std::string log = mount.log();
    size_t count = 0;
    // Each search starts one character past the last hit, so every occurrence is counted.
    for (size_t at = log.find("damaged.wdf: damaged"); at != std::string::npos; at = log.find("damaged.wdf: damaged", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1U) << log;
    // Blocks are counted from 0, so block 1 is the "XXXX" one. It starts after the 44-byte file
    // header and the first block: a 16-byte block header, 4096 / 4 = 1024 code bytes and 1024 / 4
    // = 256 more, hence 44 + 1296 = 1340.
    EXPECT_NE(log.find("block 1 at offset 1340 is rejected"), std::string::npos) << log;
    EXPECT_EQ(log.find("clean.wdf"), std::string::npos) << log;
}

// --fill-gaps needs the length of each skipped block's gap, which libwdf's
// block records do not give: the option is refused, not ignored.
TEST(FillGaps, IsRefusedWithItsReasonAndNothingIsMounted) {
    // The refusal comes before any mount is made, so the test needs the built-in support but no
    // working FUSE.
    if (!WDF_MOUNT_BUILT) GTEST_SKIP() << "this wdf was built without libfuse 3";
    TempDir source, mountpoint;
    WriteHostFile(source.file("a.wdf"), MakeEncodedWdf(2, 44100, 16, 1, 4096, 2));
    const ToolRun run = RunTool({"mount", "--fill-gaps", source.path().string(), mountpoint.path().string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("--fill-gaps is not available"), std::string::npos) << run.err;
    EXPECT_FALSE(IsMounted(mountpoint.path().string()));
}

// Reads one number from the JSON-like text in the root's user.wdf.stats attribute. UINT64_MAX
// stands for an attribute that cannot be read, or does not fit the buffer, and for a field that is
// not there; it cannot be mistaken for the small counts the tests expect.
uint64_t StatsField(const std::string &mountRoot, const std::string &field) {
    char value[512] = {};
    const ssize_t n = ::getxattr(mountRoot.c_str(), "user.wdf.stats", value, sizeof value - 1);
    if (n <= 0) return UINT64_MAX;
    const std::string text(value, static_cast<size_t>(n));
    const size_t at = text.find("\"" + field + "\":");
    // The 3 covers the two quotes and the colon: for decoded_blocks, 14 characters long, the
    // number starts 17 past the match. stoull stops at the first character that is no digit.
    return at == std::string::npos ? UINT64_MAX : std::stoull(text.substr(at + field.size() + 3));
}

// ls -l of a folder of a thousand files learns every size from the block
// headers: the daemon's counter of decoded blocks stays at 0 until a file
// is read.
TEST(Listing, ListingAThousandFilesDecodesNoAudio) {
    SKIP_WITHOUT_FUSE();
    if (!HaveProgram("ls")) GTEST_SKIP() << "ls is not installed";
    TempDir source;
    const Bytes file = MakeEncodedWdf(2, 44100, 16, 4, 4096, 7);
    for (int i = 0; i < 1000; ++i) WriteHostFile(source.file("take" + std::to_string(i) + ".wdf"), file);
    Mount mount(source.path().string());
    ASSERT_TRUE(mount.ok()) << mount.error();
    const ProgramRun ls = RunProgram({"ls", "-l", mount.root()});
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_EQ(std::count(ls.out.begin(), ls.out.end(), '\n'), 1001) << ls.out.substr(0, 300);  // with "total"
    // The 44-byte WAV header and four blocks of 4096 PCM bytes make 16428. The spaces around it
    // below match it as a whole column.
    const std::string size = std::to_string(44 + 4 * 4096);
    EXPECT_NE(ls.out.find(" " + size + " "), std::string::npos) << ls.out.substr(0, 300);
    // Lists a second time, so the counter covers a repeated listing too.
    ASSERT_EQ(RunProgram({"ls", "-l", mount.root()}).status, 0);
    EXPECT_EQ(StatsField(mount.root(), "decoded_blocks"), 0U);
    Bytes bytes;
    int err = 0;
    ASSERT_TRUE(ReadWhole(mount.path("take7.wav"), &bytes, &err));
    // One file of four blocks has been read, so the counter must stand at exactly 4. This also
    // proves that the 0 above came from a counter that really counts.
    EXPECT_EQ(StatsField(mount.root(), "decoded_blocks"), 4U);
}

}  // namespace
}  // namespace wdftest
