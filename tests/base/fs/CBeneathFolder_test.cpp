/*
 * Exercises file operations confined to one opened folder, checking the errno value returned and
 * then what is really on disk. The fixture builds a shared folder beside an outside one in a
 * temporary directory, with links leading both ways, and its parameter picks how paths are
 * resolved. Tests cover refusals, links that stay inside, creation, renaming and copying, two
 * folders at once, and threads that change names during a call. The outside folder is compared
 * with its starting content after attempts to reach it. A last test covers reuse of opened mapping
 * folders by path.
 */
#include "base/fs/CBeneathFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/MappingFolders.h"
#include "tests/support/TestSupport.h"

namespace marlox::fs {
namespace {

// Reads by position, with the length gathered so far as the next offset, so the descriptor's own
// offset neither matters nor moves. It needs a seekable file. The loop ends at end of file or on
// an error, and then returns what was read until then.
std::string ReadAll(const FileDescriptor& fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::pread(fd.Get(), buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

// The target is stored as given, so a relative one is resolved from the folder holding the link:
// "../out" placed in the share means the share's sibling. A failed assertion here leaves only this
// helper; the calling test goes on.
void Link(const std::string& target, const std::string& name) { ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0); }

// Each test runs twice: with the kernel's resolution (openat2 RESOLVE_BENEATH, the walk deciding
// where the kernel refuses) and with the walk alone, as on a kernel without openat2.
class CBeneathFolderTest : public ::testing::TestWithParam<bool> {
protected:
    // The resolution mode is set before the folder is opened, so opening and later calls run under
    // the same mode. The links need not lead anywhere when made: symlink() does not check its
    // target.
    void SetUp() override {
        CBeneathFolder::ForceWalkForTests(GetParam());
        share_ = dir_.File("share");
        dir_.Write("share/f.txt", "f");
        dir_.Write("share/sub/g.txt", "g");
        dir_.Write("out/secret.txt", "secret");
        // Four ways out: an absolute system path, a relative folder, a relative file and an
        // absolute folder. The tests pick them by kind, since a link to a file is no use as a
        // middle part of a path.
        Link("/etc", share_ + "/etc");
        Link("../out", share_ + "/outrel");
        Link("../out/secret.txt", share_ + "/outfile");
        Link(dir_.File("out"), share_ + "/outabs");
        // These stay inside: a relative target, absolute targets that begin with the share's own
        // path, and one that climbs with ".." but ends in the share. The link named loop points to
        // itself, so resolving it can never finish.
        Link("sub/g.txt", share_ + "/rel_in");
        Link(share_ + "/sub", share_ + "/abs_in");
        Link(share_ + "/f.txt", share_ + "/abs_file_in");
        Link("sub/../f.txt", share_ + "/dotdot_in");
        Link("loop", share_ + "/loop");
        ASSERT_EQ(folder_.Open(share_), 0);
    }
    // The switch is static and outlives the fixture, so it is put back; otherwise a walk forced
    // here would carry over into tests that do not set it.
    void TearDown() override { CBeneathFolder::ForceWalkForTests(false); }

    // Turns a failure into text such as "error 21", so one string comparison covers both outcomes
    // and a mismatch prints the errno value.
    std::string Read(std::string_view relative) const {
        FileDescriptor fd;
        struct stat st;
        const int error = folder_.OpenForReading(relative, fd, st);
        return error == 0 ? ReadAll(fd) : "error " + std::to_string(error);
    }
    // The listing must be exactly one name, so an added, removed or renamed entry makes this
    // false, as does changed content. With a single expected name, the unspecified order of
    // directory_iterator does not matter.
    bool OutsideUntouched() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.File("out")))
            names.push_back(entry.path().filename().string());
        return names == std::vector<std::string>{"secret.txt"} && dir_.Read("out/secret.txt") == "secret";
    }

    // Members are destroyed in reverse order, so folder_ goes before the temporary directory it
    // was opened in.
    test::TempDir dir_;
    std::string share_;
    CBeneathFolder folder_;
};

TEST_P(CBeneathFolderTest, EveryOperationRefusesALinkLeadingOut) {
    FileDescriptor fd;
    struct stat st;
    // The link is tried both as the last part of the path (etc, outfile) and as a middle part
    // (etc/passwd, outrel/secret.txt), as either position could lead out.
    for (const char* path : {"etc", "etc/passwd", "outrel/secret.txt", "outfile", "outabs/secret.txt"}) {
        EXPECT_EQ(folder_.OpenForReading(path, fd, st), EXDEV) << path;
        EXPECT_EQ(folder_.Stat(path, st), EXDEV) << path;
        EXPECT_EQ(folder_.OpenAt(path, O_PATH, fd), EXDEV) << path;
    }
    for (const char* path : {"etc", "outrel", "outabs"})
        EXPECT_EQ(folder_.OpenFolder(path, fd), EXDEV) << path;
    EXPECT_EQ(folder_.CreateExclusive("outrel/new.txt", 0644, fd), EXDEV);
    EXPECT_EQ(folder_.CreateExclusive("outabs/new.txt", 0644, fd), EXDEV);
    EXPECT_EQ(folder_.MakeFolder("outrel/d"), EXDEV);
    EXPECT_EQ(folder_.Unlink("outrel/secret.txt"), EXDEV);
    EXPECT_EQ(folder_.Unlink("outabs/secret.txt"), EXDEV);
    // Rename and copy take two paths, so the link is tried on both sides: as destination, which
    // would put a file outside, and as source, which would bring outside content in.
    EXPECT_EQ(folder_.Rename("f.txt", "outrel/f.txt"), EXDEV);
    EXPECT_EQ(folder_.Rename("outrel/secret.txt", "stolen.txt"), EXDEV);
    EXPECT_EQ(folder_.Copy("outfile", "copy.txt"), EXDEV);
    EXPECT_EQ(folder_.Copy("f.txt", "outrel/copy.txt"), EXDEV);
    CBeneathFolder::Location place;
    EXPECT_EQ(folder_.Locate("outfile", true, place), EXDEV);
    EXPECT_TRUE(OutsideUntouched());
    EXPECT_FALSE(std::filesystem::exists(share_ + "/copy.txt"));
    EXPECT_TRUE(std::filesystem::exists(share_ + "/f.txt"));
}

TEST_P(CBeneathFolderTest, LinksThatStayInsideWorkRelativeAndAbsolute) {
    EXPECT_EQ(Read("rel_in"), "g");
    EXPECT_EQ(Read("abs_in/g.txt"), "g");
    EXPECT_EQ(Read("abs_file_in"), "f");
    EXPECT_EQ(Read("dotdot_in"), "f");
    struct stat st;
    ASSERT_EQ(folder_.Stat("abs_in", st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // With false as the last argument the link itself is described. The call above, on the same
    // name, followed it and reported a folder.
    ASSERT_EQ(folder_.Stat("abs_in", st, false), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    FileDescriptor fd;
    EXPECT_EQ(folder_.OpenFolder("abs_in", fd), 0);
    ASSERT_EQ(folder_.CreateExclusive("abs_in/new.txt", 0644, fd), 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(share_ + "/sub/new.txt"));
    EXPECT_EQ(folder_.MakeFolder("abs_in/made"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(share_ + "/sub/made"));
    // A last link followed gives the entry it names; not followed, the link itself.
    CBeneathFolder::Location place;
    ASSERT_EQ(folder_.Locate("abs_file_in", true, place), 0);
    EXPECT_EQ(place.name, "f.txt");
    ASSERT_EQ(folder_.Locate("abs_file_in", false, place), 0);
    EXPECT_EQ(place.name, "abs_file_in");
    // Removing a link removes the link, never what it names.
    EXPECT_EQ(folder_.Unlink("outfile"), 0);
    EXPECT_EQ(folder_.Unlink("etc"), 0);
    EXPECT_FALSE(std::filesystem::is_symlink(share_ + "/outfile"));
    EXPECT_TRUE(OutsideUntouched());
    EXPECT_TRUE(std::filesystem::exists("/etc"));
    // The empty path names the opened folder itself, which is found but cannot be read as a file,
    // hence EISDIR and not EINVAL.
    EXPECT_EQ(Read(""), "error " + std::to_string(EISDIR));
    EXPECT_EQ(Read("loop"), "error " + std::to_string(ELOOP));
}

// The administrator's folder may itself be reached through a link; absolute links written
// with either name stay inside.
TEST_P(CBeneathFolderTest, TheMappedFolderMayBeALink) {
    Link(share_, dir_.File("alias"));
    Link(dir_.File("alias") + "/f.txt", share_ + "/via_alias");
    CBeneathFolder alias;
    ASSERT_EQ(alias.Open(dir_.File("alias")), 0);
    FileDescriptor fd;
    struct stat st;
    ASSERT_EQ(alias.OpenForReading("abs_file_in", fd, st), 0);
    EXPECT_EQ(ReadAll(fd), "f");
    ASSERT_EQ(alias.OpenForReading("via_alias", fd, st), 0);
    EXPECT_EQ(ReadAll(fd), "f");
    EXPECT_EQ(alias.OpenForReading("outfile", fd, st), EXDEV);
    CBeneathFolder file;
    EXPECT_EQ(file.Open(share_ + "/f.txt"), ENOTDIR);
}

TEST_P(CBeneathFolderTest, DotDotNulAbsoluteAndEmptyNamesAreRefused) {
    FileDescriptor fd;
    struct stat st;
    using namespace std::string_literals;
    // A ".." in the caller's path is refused even where it would stay inside, as in sub/../f.txt;
    // in a link's target it is accepted, as dotdot_in shows. The s suffix keeps the literal's
    // length, so "f.txt\0x" arrives as 7 characters and is not cut to a valid "f.txt" at the NUL.
    for (const std::string& path : {".."s, "sub/.."s, "sub/../f.txt"s, "/etc/passwd"s, "f.txt\0x"s, "a/../../x"s}) {
        EXPECT_EQ(folder_.OpenForReading(path, fd, st), EINVAL) << path;
        EXPECT_EQ(folder_.Stat(path, st), EINVAL) << path;
        EXPECT_EQ(folder_.CreateExclusive(path, 0644, fd), EINVAL) << path;
        EXPECT_EQ(folder_.Unlink(path), EINVAL) << path;
        EXPECT_EQ(folder_.MakeFolder(path), EINVAL) << path;
        EXPECT_EQ(folder_.Rename("f.txt", path), EINVAL) << path;
    }
    // Naming the folder itself is no name to create, remove or rename.
    for (const char* path : {"", ".", "sub/", "sub/."}) {
        EXPECT_EQ(folder_.CreateExclusive(path, 0644, fd), EINVAL) << path;
        EXPECT_EQ(folder_.Unlink(path), EINVAL) << path;
        EXPECT_EQ(folder_.MakeFolder(path), EINVAL) << path;
        EXPECT_EQ(folder_.RemoveFolder(path), EINVAL) << path;
        EXPECT_EQ(folder_.Rename(path, "x"), EINVAL) << path;
    }
    // O_CREAT is refused by OpenAt even for a plain name inside; new files are made through
    // CreateExclusive, which takes the mode.
    EXPECT_EQ(folder_.OpenAt("n.txt", O_WRONLY | O_CREAT, fd), EINVAL);
    EXPECT_TRUE(std::filesystem::is_directory(share_ + "/sub"));
}

TEST_P(CBeneathFolderTest, MakeUnlinkRemoveAndRename) {
    EXPECT_EQ(folder_.MakeFolder("d"), 0);
    EXPECT_EQ(folder_.MakeFolder("d"), EEXIST);
    EXPECT_EQ(folder_.MakeFolder("missing/d"), ENOENT);
    EXPECT_EQ(folder_.Unlink("d"), EISDIR);
    EXPECT_EQ(folder_.RemoveFolder("d"), 0);
    EXPECT_EQ(folder_.RemoveFolder("sub"), ENOTEMPTY);
    EXPECT_EQ(folder_.Unlink("missing.txt"), ENOENT);
    // Without a third argument Rename does not replace an existing target, and both files stay as
    // they were. Passing false allows the replacement, so sub/g.txt then holds "f". The next
    // rename goes through abs_in, which names sub, so the file ends up as sub/h.txt.
    EXPECT_EQ(folder_.Rename("f.txt", "sub/g.txt"), EEXIST);
    EXPECT_EQ(dir_.Read("share/sub/g.txt"), "g");
    EXPECT_EQ(folder_.Rename("f.txt", "sub/g.txt", false), 0);
    EXPECT_EQ(dir_.Read("share/sub/g.txt"), "f");
    EXPECT_EQ(folder_.Rename("sub/g.txt", "abs_in/h.txt"), 0);
    EXPECT_EQ(dir_.Read("share/sub/h.txt"), "f");
    EXPECT_EQ(folder_.Unlink("sub/h.txt"), 0);
    EXPECT_FALSE(std::filesystem::exists(share_ + "/sub/h.txt"));
    FileDescriptor fd;
    EXPECT_EQ(folder_.CreateExclusive("rel_in", 0644, fd), EEXIST);  // a link takes its name
    EXPECT_EQ(folder_.CreateExclusive("outfile", 0644, fd), EEXIST);
    EXPECT_TRUE(OutsideUntouched());
}

// An entry of a folder opened beneath: a plain file opens, a link (inside or out) is left to the
// whole-path open, which resolves it.
TEST_P(CBeneathFolderTest, AnEntryOfAnOpenedFolderNeverFollowsALink) {
    FileDescriptor sub;
    // The folder is opened by its whole path, where the link abs_in is resolved to sub. Only the
    // single-name calls after it refuse links.
    ASSERT_EQ(folder_.OpenAt("abs_in", O_PATH | O_DIRECTORY, sub), 0);
    FileDescriptor fd;
    ASSERT_EQ(CBeneathFolder::OpenEntry(sub.Get(), "g.txt", O_RDONLY, fd), 0);
    EXPECT_EQ(ReadAll(fd), "g");
    FileDescriptor root;
    ASSERT_EQ(folder_.OpenAt("", O_PATH | O_DIRECTORY, root), 0);
    struct stat st;
    ASSERT_EQ(CBeneathFolder::StatEntry(root.Get(), "sub", st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // rel_in stays inside and is still refused: a single-name call reports ELOOP for a link
    // without looking where it leads.
    for (const char* link : {"rel_in", "outfile", "etc"}) {
        EXPECT_EQ(CBeneathFolder::OpenEntry(root.Get(), link, O_RDONLY, fd), ELOOP) << link;
        EXPECT_EQ(CBeneathFolder::StatEntry(root.Get(), link, st), ELOOP) << link;
    }
    // An entry must be one plain name. A slash would bring in a path with middle parts, and "." or
    // ".." would name a folder other than an entry of this one.
    for (const char* bad : {"", ".", "..", "sub/g.txt"})
        EXPECT_EQ(CBeneathFolder::OpenEntry(root.Get(), bad, O_RDONLY, fd), EINVAL) << bad;
}

TEST_P(CBeneathFolderTest, CopyKeepsTheBytesAndOnlyThePermissionBits) {
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + i / 251);
    dir_.Write("share/big.bin", content);
    // Mode 04750 carries the set-user-ID bit, which the copy must drop while it keeps the owner's
    // 0700.
    ASSERT_EQ(::chmod((share_ + "/big.bin").c_str(), 04750), 0);
    ASSERT_EQ(folder_.Copy("big.bin", "sub/copy.bin"), 0);
    EXPECT_EQ(dir_.Read("share/sub/copy.bin"), content);
    struct stat st;
    ASSERT_EQ(::stat((share_ + "/sub/copy.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u);
    EXPECT_EQ(st.st_mode & 0700, 0700u);
    EXPECT_EQ(folder_.Copy("f.txt", "sub/copy.bin"), EEXIST);
    EXPECT_EQ(dir_.Read("share/sub/copy.bin"), content);
    EXPECT_EQ(folder_.Copy("sub", "sub2"), EISDIR);
    EXPECT_EQ(folder_.Copy("rel_in", "g-copy.txt"), 0);
    EXPECT_EQ(dir_.Read("share/g-copy.txt"), "g");
    // A source the kernel cannot copy from (a pipe) goes through the read-and-write loop.
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    FileDescriptor in(pipe[0]);
    FileDescriptor writeEnd(pipe[1]);
    ASSERT_EQ(::write(writeEnd.Get(), "piped", 5), 5);
    // The write end must be closed before copying: a pipe reports end of file only when no writer
    // is left, so the copy loop would otherwise wait forever after the five bytes.
    writeEnd.Reset();
    FileDescriptor out;
    ASSERT_EQ(folder_.CreateExclusive("piped.txt", 0644, out), 0);
    EXPECT_EQ(CBeneathFolder::CopyContent(in.Get(), out.Get()), 0);
    EXPECT_EQ(dir_.Read("share/piped.txt"), "piped");
}

// Between two mappings' folders: each path is resolved beneath its own folder.
TEST_P(CBeneathFolderTest, RenameAndCopyIntoAnotherFolder) {
    dir_.Write("other/keep.txt", "keep");
    CBeneathFolder other;
    ASSERT_EQ(other.Open(dir_.File("other")), 0);
    EXPECT_EQ(folder_.CopyInto("f.txt", other, "f-copy.txt"), 0);
    EXPECT_EQ(dir_.Read("other/f-copy.txt"), "f");
    // The copy before left f.txt in the share, so it can serve again below as the source of the
    // refused rename; this call moves sub/g.txt away.
    EXPECT_EQ(folder_.RenameInto("sub/g.txt", other, "g.txt"), 0);
    EXPECT_EQ(dir_.Read("other/g.txt"), "g");
    EXPECT_EQ(folder_.RenameInto("f.txt", other, "keep.txt"), EEXIST);
    EXPECT_EQ(other.RenameInto("keep.txt", folder_, "outrel/keep.txt"), EXDEV);
    EXPECT_EQ(other.CopyInto("keep.txt", folder_, "outabs/keep.txt"), EXDEV);
    EXPECT_EQ(folder_.CopyInto("outfile", other, "stolen.txt"), EXDEV);
    EXPECT_TRUE(OutsideUntouched());
    EXPECT_EQ(dir_.Read("other/keep.txt"), "keep");
}

TEST_P(CBeneathFolderTest, FollowingLinksIsTheFoldersChoice) {
    CBeneathFolder follows;
    ASSERT_EQ(follows.Open(share_, true), 0);
    FileDescriptor fd;
    struct stat st;
    ASSERT_EQ(follows.OpenForReading("outfile", fd, st), 0);
    EXPECT_EQ(ReadAll(fd), "secret");
    ASSERT_EQ(follows.OpenForReading("outabs/secret.txt", fd, st), 0);
    CBeneathFolder::Location place;
    ASSERT_EQ(follows.Locate("outfile", true, place), 0);
    EXPECT_EQ(place.name, "secret.txt");
    // Following links out does not loosen the rule for the caller's own path: ".." in it is still
    // refused.
    EXPECT_EQ(follows.OpenForReading("sub/../f.txt", fd, st), EINVAL);
}

// A second thread swaps a folder of the path for a link to the outside (rename exchange, so the
// name always exists): every operation acts inside or is refused, never outside.
TEST_P(CBeneathFolderTest, ALinkSwappedInDuringTheCallNeverLeadsOut) {
    dir_.Write("share/flip/g.txt", "inside");
    // The same file name exists on both sides with different text, so a read that went through the
    // link would return "outside" and fail the comparison.
    dir_.Write("out/g.txt", "outside");
    Link("../out", share_ + "/flop");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The swapping stops at the first of three limits: the count, the flag set by the main
        // thread, or five seconds.
        for (int i = 0; i < 200000 && !stop.load() && std::chrono::steady_clock::now() < end; ++i)
            ::renameat2(AT_FDCWD, (share_ + "/flip").c_str(), AT_FDCWD, (share_ + "/flop").c_str(), RENAME_EXCHANGE);
    });
    int inside = 0;
    int refused = 0;
    FileDescriptor fd;
    struct stat st;
    for (int i = 0; i < 3000; ++i) {
        const int error = folder_.OpenForReading("flip/g.txt", fd, st);
        if (error == 0) {
            ASSERT_EQ(ReadAll(fd), "inside");
            ++inside;
        } else {
            ++refused;
        }
        const std::string name = "flip/n" + std::to_string(i);
        // Results are not checked here because a refusal is a valid outcome whenever the link is
        // in place. What matters is that nothing is left outside, which the listing shows at the
        // end.
        if (folder_.CreateExclusive(name, 0644, fd) == 0)
            folder_.Unlink(name);
        folder_.MakeFolder("flip/d");
        folder_.RemoveFolder("flip/d");
    }
    stop = true;
    swapper.join();
    // This file was put outside by the test itself and must go first, since the check accepts
    // secret.txt as the only name there.
    std::filesystem::remove(dir_.File("out/g.txt"));
    EXPECT_TRUE(OutsideUntouched());
    EXPECT_GT(inside + refused, 0);
}

TEST_P(CBeneathFolderTest, OfTwoRacersOnOneNameExactlyOneWins) {
    for (int round = 0; round < 200; ++round) {
        dir_.Write("share/a1", "1");
        dir_.Write("share/a2", "2");
        // -1 is no errno value, so a result never written cannot pass for success or EEXIST. The
        // threads write separate elements, and these are read only after both joins.
        int results[2] = {-1, -1};
        std::thread first([&] { results[0] = folder_.Rename("a1", "t"); });
        std::thread second([&] { results[1] = folder_.Rename("a2", "t"); });
        first.join();
        second.join();
        ASSERT_EQ((results[0] == 0) + (results[1] == 0), 1) << round;
        ASSERT_EQ(results[0] == 0 ? results[1] : results[0], EEXIST);
        // The content shows whose file holds the name: "1" if the first rename won, "2" if the
        // second did. A loser that replaced the winner's file would be seen here.
        ASSERT_EQ(dir_.Read("share/t"), results[0] == 0 ? "1" : "2");
        FileDescriptor fds[2];
        int created[2] = {-1, -1};
        std::thread third([&] { created[0] = folder_.CreateExclusive("c", 0644, fds[0]); });
        std::thread fourth([&] { created[1] = folder_.CreateExclusive("c", 0644, fds[1]); });
        third.join();
        fourth.join();
        ASSERT_EQ((created[0] == 0) + (created[1] == 0), 1) << round;
        ASSERT_EQ(created[0] == 0 ? created[1] : created[0], EEXIST);
        // The loser's source is still there and the winner's is gone, so one of a1 and a2 is
        // missing and that result is ignored. Were t or c left behind, both racers would get
        // EEXIST in the next round.
        for (const char* name : {"t", "a1", "a2", "c"})
            folder_.Unlink(name);
    }
}

// The suffix in the test's name tells which way of resolving failed: false gives Kernel, true
// gives Walk.
INSTANTIATE_TEST_SUITE_P(KernelAndWalk, CBeneathFolderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Walk" : "Kernel"; });

TEST(MappingFoldersTest, AKeptHandleServesWhileItsNameNamesTheSameFolder) {
    test::TempDir dir;
    dir.Write("m/a.txt", "a");
    int error = -1;
    const MappingFolder first = OpenMappingFolder(dir.File("m"), false, error);
    ASSERT_TRUE(first);
    EXPECT_EQ(error, 0);
    // The same path and link choice give back the very same handle. Asking for links to be
    // followed must give another one, or a caller could receive a folder with the wrong rule.
    EXPECT_EQ(OpenMappingFolder(dir.File("m"), false, error), first);
    const MappingFolder follows = OpenMappingFolder(dir.File("m"), true, error);
    ASSERT_TRUE(follows);
    EXPECT_NE(follows, first);
    EXPECT_TRUE(follows->FollowsLinks());
    // The old folder is moved aside, not deleted, so it still exists and the new m cannot be given
    // its inode number. The path is unchanged but names another folder, so the kept handle must
    // not be returned.
    std::filesystem::rename(dir.File("m"), dir.File("old"));
    std::filesystem::create_directory(dir.File("m"));
    const MappingFolder again = OpenMappingFolder(dir.File("m"), false, error);
    ASSERT_TRUE(again);
    EXPECT_NE(again, first);
    std::filesystem::remove(dir.File("m"));
    // A handle kept from earlier calls does not hide that the name is gone: the result is empty
    // and the error is ENOENT.
    EXPECT_FALSE(OpenMappingFolder(dir.File("m"), false, error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_GE(KeptMappingFolderCount(), 1);
}

}  // namespace
}  // namespace marlox::fs
