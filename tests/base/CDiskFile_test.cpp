/*
 * Runs CDiskFile, CDiskFolderReader and FileDescriptor against real files, links and pipes in a
 * temporary folder. Opens return 0 or one common refusal code, so finer causes are read from
 * OutOfDescriptors, and those of a failed mapping from GetLastResult. Several tests open file_
 * again without closing it, which relies on Open letting go of the file it held. POSIX calls set
 * up the cases and cross-check the results independently of the classes.
 */
#include "base/CDiskFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/FileDescriptor.h"
#include "base/ResultCodes.h"
#include "tests/support/TestSupport.h"

namespace marlox {
namespace {

// Members are destroyed in reverse order, so file_ goes before the folder it has files in.
class CDiskFileTest : public ::testing::Test {
protected:
    test::TempDir dir_;
    CDiskFile file_;
};

TEST_F(CDiskFileTest, OnlyTheTwoCreationKindsOpen) {
    const std::string name = dir_.File("a.txt");
    dir_.Write("a.txt", "abc");
    // The file exists and is readable, so only the creation value can cause these refusals.
    for (uint32_t creation : {0u, 3u, 4u, 0xFFFFFFFFu})
        EXPECT_EQ(file_.Open(name.c_str(), CDiskFile::MODE_READ, creation, CDiskFile::SHARE_READ),
                  ERR_CANNOT_CREATE_FILE)
            << creation;
    EXPECT_FALSE(file_.IsOpen());
    EXPECT_EQ(file_.Open(name.c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ), 0);
    EXPECT_EQ(file_.Size(), 3u);
}

TEST_F(CDiskFileTest, OpenExistingNeedsTheFileAndCreateAlwaysTruncates) {
    const std::string name = dir_.File("b.txt");
    // Nothing has written b.txt yet, so opening an existing file has to fail here and must not
    // create it.
    EXPECT_EQ(file_.Open(name.c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ),
              ERR_CANNOT_CREATE_FILE);
    EXPECT_EQ(file_.Open(dir_.Path().c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ),
              ERR_CANNOT_CREATE_FILE);  // a folder is not a file
    EXPECT_EQ(file_.Open("", CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ),
              ERR_CANNOT_CREATE_FILE);
    dir_.Write("b.txt", "old content");
    ASSERT_EQ(file_.Open(name.c_str(), CDiskFile::MODE_WRITE, CDiskFile::CREATE_ALWAYS, CDiskFile::SHARE_READ), 0);
    // Size is asked before the first write, so the 0 comes from the truncation at open and not
    // from the shorter new content.
    EXPECT_EQ(file_.Size(), 0u);
    EXPECT_EQ(file_.Write("new", 3), 3u);
    EXPECT_EQ(file_.Close(), 0);
    EXPECT_EQ(dir_.Read("b.txt"), "new");
}

// An open refused for want of a descriptor says so, for a name and in a folder; a missing file,
// or the next open that succeeds, does not.
TEST_F(CDiskFileTest, AnOpenWithoutAFreeDescriptorSaysSo) {
    const std::string name = dir_.File("c.txt");
    dir_.Write("c.txt", "c");
    // The folder is opened while descriptors are still free, since this takes one itself;
    // OpenInFolder below then fails for its own descriptor only.
    const FileDescriptor folder = CDiskFile::OpenFolder(dir_.Path().c_str());
    ASSERT_TRUE(folder.IsOpen());
    EXPECT_EQ(
        file_.Open(dir_.File("missing").c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ),
        ERR_CANNOT_CREATE_FILE);
    // The same refusal code as in the block below, but with descriptors to spare: the flag is what
    // separates a missing file from a shortage.
    EXPECT_FALSE(file_.OutOfDescriptors());
    {
        test::NoFreeDescriptors exhausted;
        EXPECT_EQ(file_.Open(name.c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ),
                  ERR_CANNOT_CREATE_FILE);
        EXPECT_TRUE(file_.OutOfDescriptors());
        file_.Open(dir_.File("missing").c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ);
        // Without a descriptor the open fails before the name is looked up, so even a missing file
        // reports the shortage.
        EXPECT_TRUE(file_.OutOfDescriptors());  // not known to be missing
        EXPECT_EQ(file_.OpenInFolder(folder, name.c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING,
                                     CDiskFile::SHARE_READ),
                  ERR_CANNOT_CREATE_FILE);
        EXPECT_TRUE(file_.OutOfDescriptors());
    }
    EXPECT_EQ(file_.Open(name.c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ), 0);
    // The flag describes the latest open only, so a success clears it.
    EXPECT_FALSE(file_.OutOfDescriptors());
}

// A named pipe without a writer (or reader) would hold a plain open forever; it is refused at
// once, like a folder, for reading and for writing. A plain file's descriptor is left blocking
// (file sends read it with sendfile, whose read side must wait for the disk).
TEST_F(CDiskFileTest, ANamedPipeIsRefusedWithoutWaitingAndAFileStaysBlocking) {
    const std::string pipe = dir_.File("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Both directions are tried because a blocking open waits in either one: a reader waits for a
    // writer and a writer for a reader.
    for (uint32_t mode : {uint32_t{CDiskFile::MODE_READ}, uint32_t{CDiskFile::MODE_WRITE}}) {
        EXPECT_EQ(file_.Open(pipe.c_str(), mode, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ),
                  ERR_CANNOT_CREATE_FILE)
            << mode;
        EXPECT_FALSE(file_.IsOpen());
    }
    EXPECT_EQ(file_.Open("/dev/null", CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ),
              ERR_CANNOT_CREATE_FILE);  // a device is not a file either
    const std::string name = dir_.File("plain.txt");
    dir_.Write("plain.txt", "abc");
    for (uint32_t creation : {uint32_t{CDiskFile::OPEN_EXISTING}, uint32_t{CDiskFile::CREATE_ALWAYS}}) {
        ASSERT_EQ(
            file_.Open(name.c_str(), CDiskFile::MODE_READ | CDiskFile::MODE_WRITE, creation, CDiskFile::SHARE_READ), 0);
        // The descriptor stays non-blocking; a plain file's writes and reads still complete whole.
        char back[4] = {};
        // Works on the descriptor directly at offset 0. In the first round this overwrites "abc";
        // in the second the file was just truncated, so the bytes read back can only be the ones
        // written here.
        EXPECT_EQ(::pwrite(file_.Descriptor(), "xyz", 3, 0), 3) << creation;
        // Asks for 4 bytes of a 3-byte file: the read returns 3, and the fourth byte of the buffer
        // stays 0 and ends the string.
        EXPECT_EQ(::pread(file_.Descriptor(), back, sizeof(back), 0), 3) << creation;
        EXPECT_STREQ(back, "xyz") << creation;
    }
}

// OpenedSize is the size Open saw: later growth shows in Size only; a truncating open sees 0.
TEST_F(CDiskFileTest, OpenedSizeIsTheSizeAtOpen) {
    const std::string name = dir_.File("grow.txt");
    dir_.Write("grow.txt", "12345");
    // All bits set stands for "no file", because 0 is a valid size of an open file.
    EXPECT_EQ(file_.OpenedSize(), ~uint64_t{0});  // nothing open
    ASSERT_EQ(file_.Open(name.c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ), 0);
    EXPECT_EQ(file_.OpenedSize(), 5u);
    dir_.Write("grow.txt", "123456789");
    // Size asks the open file again and sees 9 bytes, while OpenedSize keeps the 5 recorded by
    // Open.
    EXPECT_EQ(file_.Size(), 9u);
    EXPECT_EQ(file_.OpenedSize(), 5u);
    ASSERT_EQ(file_.Open(name.c_str(), CDiskFile::MODE_READ | CDiskFile::MODE_WRITE, CDiskFile::CREATE_ALWAYS,
                         CDiskFile::SHARE_READ),
              0);
    EXPECT_EQ(file_.OpenedSize(), 0u);
    EXPECT_EQ(file_.Size(), 0u);
    file_.Close();
    EXPECT_EQ(file_.OpenedSize(), ~uint64_t{0});
}

TEST_F(CDiskFileTest, ANameLongerThan4095Utf16UnitsCannotBeOpened) {
    // Too long for the conversion, whatever the file system allows.
    std::string name(4096, 'a');
    EXPECT_EQ(file_.Open(name.c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ),
              ERR_CANNOT_CREATE_FILE);
}

TEST_F(CDiskFileTest, PathKindsFollowLinksAndTellMissingFromUnknown) {
    dir_.Write("sub/plain.txt", "abc");
    ASSERT_EQ(::symlink(dir_.File("sub").c_str(), dir_.File("to-sub").c_str()), 0);
    ASSERT_EQ(::symlink(dir_.File("gone").c_str(), dir_.File("dangling").c_str()), 0);
    struct Case {
        std::string name;
        CDiskFile::PathKind kind;
    };
    // Links are followed: a link to a folder counts as a folder, and one whose target is gone
    // counts as missing. Only when the host refuses the question itself, as for a name of 5001
    // bytes, is the answer unknown, so that a failed lookup is not taken for proof of absence.
    const Case cases[] = {
        {dir_.File("sub"), CDiskFile::PATH_FOLDER},
        {dir_.File("to-sub"), CDiskFile::PATH_FOLDER},
        {dir_.File("sub/plain.txt"), CDiskFile::PATH_OTHER},
        {dir_.File("sub/missing"), CDiskFile::PATH_MISSING},
        {dir_.File("dangling"), CDiskFile::PATH_MISSING},
        // An element that is a file, not a folder: nothing there either.
        {dir_.File("sub/plain.txt/x"), CDiskFile::PATH_MISSING},
        {"", CDiskFile::PATH_MISSING},
        // The host cannot answer: the name is longer than any path it takes.
        {"/" + std::string(5000, 'a'), CDiskFile::PATH_UNKNOWN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CDiskFile::QueryPathKind(c.name.c_str()), c.kind) << c.name.substr(0, 80);
}

// Opening in a folder gives what opening the whole name gives: the file, or the same refusal.
TEST_F(CDiskFileTest, OpeningInTheFolderOfANameGivesWhatOpenGives) {
    dir_.Write("sub/plain.txt", "abc");
    dir_.Write("sub/inner/x", "x");
    ASSERT_EQ(::mkfifo(dir_.File("sub/pipe").c_str(), 0600), 0);
    FileDescriptor folder = CDiskFile::OpenFolder(dir_.File("sub").c_str());
    ASSERT_TRUE(folder.IsOpen());
    // A file, a missing name and an empty name each give a descriptor that is not open, so callers
    // test IsOpen instead of a result code.
    EXPECT_FALSE(CDiskFile::OpenFolder(dir_.File("sub/plain.txt").c_str()).IsOpen());
    EXPECT_FALSE(CDiskFile::OpenFolder(dir_.File("missing").c_str()).IsOpen());
    EXPECT_FALSE(CDiskFile::OpenFolder("").IsOpen());
    struct Case {
        std::string name;
        int result;
    };
    const Case cases[] = {
        {dir_.File("sub/plain.txt"), 0},
        {dir_.File("sub/missing.txt"), ERR_CANNOT_CREATE_FILE},
        {dir_.File("sub/inner"), ERR_CANNOT_CREATE_FILE},  // a folder
        {dir_.File("sub/pipe"), ERR_CANNOT_CREATE_FILE},
        {dir_.File("sub/"), ERR_CANNOT_CREATE_FILE},  // no last element
        {"plain.txt", ERR_CANNOT_CREATE_FILE},        // no folder in the name
        {std::string(4096, 'a'), ERR_CANNOT_CREATE_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 80));
        // A name without a slash would be looked up by Open in the working directory, which has
        // nothing to do with this folder, so only OpenInFolder is asked about it.
        if (c.name.find('/') != std::string::npos) {
            EXPECT_EQ(file_.Open(c.name.c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ),
                      c.result);
        }
        EXPECT_EQ(file_.OpenInFolder(folder, c.name.c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING,
                                     CDiskFile::SHARE_READ),
                  c.result);
        // A refused open also leaves nothing open: the first case ends with an open file, and the
        // second has to end without one.
        EXPECT_EQ(file_.IsOpen(), c.result == 0);
        if (c.result == 0) {
            char back[4] = {};
            EXPECT_EQ(file_.Read(back, 3), 3u);
            EXPECT_STREQ(back, "abc");
            EXPECT_EQ(file_.OpenedSize(), 3u);
        }
    }
    // Without a folder descriptor, the whole name is looked up.
    FileDescriptor none;
    EXPECT_EQ(file_.OpenInFolder(none, dir_.File("sub/plain.txt").c_str(), CDiskFile::MODE_READ,
                                 CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ),
              0);

    // A name too long for open(2) (4096 bytes or more, fewer UTF-16 units than the limit) is
    // refused in its folder as well, though the folder could reach the file.
    const std::string element = [] {
        std::string e;
        for (int i = 0; i < 100; ++i)
            e += "\xC3\xA9";  // U+00E9: two bytes, one unit
        return e;
    }();
    // Made and removed element by element: the whole name is too long for the host.
    std::string deepName = dir_.Path();
    // Keeps a descriptor of every level, index 0 being the temporary folder itself, so that each
    // next step can be taken relative to its parent.
    std::vector<FileDescriptor> levels;
    levels.emplace_back(::open(dir_.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(levels.back().IsOpen());
    // Each round adds 201 bytes, a slash and the element. From a start of 20 bytes, 21 rounds give
    // 4241 bytes but only about 2140 units, well below the limit of 4095.
    while (deepName.size() < 4200) {
        ASSERT_EQ(::mkdirat(levels.back().Get(), element.c_str(), 0700), 0);
        levels.emplace_back(::openat(levels.back().Get(), element.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(levels.back().IsOpen());
        deepName += "/" + element;
    }
    FileDescriptor created(::openat(levels.back().Get(), "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(created.IsOpen());
    created.Close();
    deepName += "/f";
    EXPECT_EQ(file_.Open(deepName.c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ),
              ERR_CANNOT_CREATE_FILE);
    // The descriptor handed in is the folder that really holds f, so a lookup of the last element
    // alone would succeed; the length of the whole name has to be what refuses it.
    EXPECT_EQ(file_.OpenInFolder(levels.back(), deepName.c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING,
                                 CDiskFile::SHARE_READ),
              ERR_CANNOT_CREATE_FILE);
    EXPECT_EQ(::unlinkat(levels.back().Get(), "f", 0), 0);
    // A folder can be removed only when it is empty, so this goes from the deepest level up. Each
    // one is removed through its parent at i - 1, and the loop stops before index 0, the temporary
    // folder.
    for (size_t i = levels.size() - 1; i > 0; --i)
        EXPECT_EQ(::unlinkat(levels[i - 1].Get(), element.c_str(), AT_REMOVEDIR), 0);
}

TEST_F(CDiskFileTest, ReadAndWriteReturnTheBytesTransferred) {
    const std::string name = dir_.File("c.bin");
    ASSERT_EQ(file_.Open(name.c_str(), CDiskFile::MODE_READ | CDiskFile::MODE_WRITE, CDiskFile::CREATE_ALWAYS,
                         CDiskFile::SHARE_NONE),
              0);
    EXPECT_EQ(file_.Write("0123456789", 10), 10u);
    EXPECT_EQ(file_.Size(), 10u);
    file_.Close();
    ASSERT_EQ(file_.Open(name.c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ), 0);
    char buffer[16] = {};
    EXPECT_EQ(file_.Read(buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    // Of 10 bytes 4 are already read, so a request for 16 returns the remaining 6. A short count
    // is a normal result, and 0 follows at the end.
    EXPECT_EQ(file_.Read(buffer, 16), 6u);  // only what is left
    EXPECT_EQ(file_.Read(buffer, 16), 0u);  // end of file
    // Read and Write have no separate error value: a file opened without the needed mode, or no
    // open file, gives 0 bytes.
    EXPECT_EQ(file_.Write("x", 1), 0u);     // not opened for writing
    file_.Close();
    EXPECT_EQ(file_.Read(buffer, 1), 0u);
    EXPECT_EQ(file_.Write("x", 1), 0u);
}

TEST_F(CDiskFileTest, ClosingTwiceAndClosedFilesReportTheirErrors) {
    dir_.Write("d.txt", "abc");
    EXPECT_EQ(file_.Size(), ~uint64_t{0});
    // Closing without an open file is an error with its own code and not a silent success, and the
    // same goes for a mapping that does not exist.
    EXPECT_EQ(file_.Close(), ERR_CANNOT_CLOSE_FILE_HANDLE);
    EXPECT_EQ(file_.CloseMapping(), ERR_CANNOT_CLOSE_FILE_MAPPING);
    ASSERT_EQ(
        file_.Open(dir_.File("d.txt").c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ),
        0);
    EXPECT_EQ(file_.CloseMapping(), ERR_CANNOT_CLOSE_FILE_MAPPING);  // no mapping yet
    ASSERT_NE(file_.MapAll(), nullptr);
    EXPECT_EQ(file_.CloseMapping(), 0);
    EXPECT_EQ(file_.CloseMapping(), ERR_CANNOT_CLOSE_FILE_MAPPING);
    EXPECT_EQ(file_.Close(), 0);
    EXPECT_EQ(file_.Close(), ERR_CANNOT_CLOSE_FILE_HANDLE);
    EXPECT_EQ(file_.Size(), ~uint64_t{0});
    // Cleared first so that the code read below must have been set by this MapAll and not by an
    // earlier call.
    SetLastResult(0);
    EXPECT_EQ(file_.MapAll(), nullptr);
    EXPECT_EQ(GetLastResult(), ERR_CANNOT_MAP_FILE);
}

TEST_F(CDiskFileTest, AnEmptyFileCannotBeMapped) {
    dir_.Write("empty.txt", "");
    ASSERT_EQ(file_.Open(dir_.File("empty.txt").c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING,
                         CDiskFile::SHARE_READ),
              0);
    SetLastResult(0);
    // A length of 0 asks for everything from the offset to the end, and in an empty file that is
    // nothing, so the map fails.
    EXPECT_EQ(file_.Map(0, 0, 0), nullptr);
    EXPECT_EQ(GetLastResult(), ERR_CANNOT_MAP_FILE);
    EXPECT_EQ(file_.CloseMapping(), ERR_CANNOT_CLOSE_FILE_MAPPING);  // the failed map left none
    EXPECT_EQ(file_.Close(), 0);
}

TEST_F(CDiskFileTest, ViewsMapTheRequestedBytesAtAnyOffset) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Three full pages and a partial one, so that views can start on a page boundary, between two,
    // and in the last incomplete page.
    std::string content(3 * page + 100, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + i % 23);
    dir_.Write("e.bin", content);
    ASSERT_EQ(
        file_.Open(dir_.File("e.bin").c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ),
        0);
    // A length of 0 means up to the end of the file. With pages of 4096 bytes the file has 12,388
    // bytes, so offset 8195 leaves 4193, which is page + 97. The system maps only from page
    // boundaries, so for the offsets 7 and 2 * page + 3 the returned pointer has to lie inside the
    // mapped page.
    struct Row {
        uint64_t offset;
        uint32_t length;
        size_t expected;  // bytes of the view
    } rows[] = {
        {0, 0, content.size()},
        {page, 0, content.size() - page},
        {page, 10, 10},
        {7, 5, 5},  // not page-aligned
        {2 * page + 3, 0, page + 97},
        {content.size() - 1, 1, 1},
        {0, static_cast<uint32_t>(content.size()), content.size()},
    };
    for (const Row& row : rows) {
        // The offset is passed as its low and high 32 bits. There is no Unmap between the rows, so
        // each call has to replace the view before it.
        const void* view =
            file_.Map(static_cast<uint32_t>(row.offset), static_cast<uint32_t>(row.offset >> 32), row.length);
        ASSERT_NE(view, nullptr) << row.offset;
        ASSERT_EQ(file_.MappedLength(), row.expected) << row.offset;
        EXPECT_EQ(std::memcmp(view, content.data() + row.offset, row.expected), 0) << row.offset;
    }
    // An offset at the end has no byte left to map, and a length is never shortened to fit: one
    // byte too many fails the whole call. In the last row the low half is 0, so ignoring the high
    // half would map the entire file.
    struct Bad {
        uint64_t offset;
        uint32_t length;
    } bad[] = {
        {content.size(), 0},
        {content.size() + page, 0},
        {0, static_cast<uint32_t>(content.size()) + 1},  // runs past the end
        {page, static_cast<uint32_t>(content.size())},
        {uint64_t{1} << 32, 0},  // offsetHigh counts
    };
    for (const Bad& row : bad) {
        SetLastResult(0);
        EXPECT_EQ(file_.Map(static_cast<uint32_t>(row.offset), static_cast<uint32_t>(row.offset >> 32), row.length),
                  nullptr)
            << row.offset << " " << row.length;
        EXPECT_EQ(GetLastResult(), ERR_CANNOT_MAP_FILE);
        // The last good row left a view of the whole file, so a 0 here shows that a failed map
        // also gives up the earlier view.
        EXPECT_EQ(file_.MappedLength(), 0u);
    }
    file_.Unmap();
    EXPECT_EQ(file_.Close(), 0);
}

TEST_F(CDiskFileTest, AWriterWithoutSharingKeepsASecondOneOut) {
    const std::string name = dir_.File("f.txt");
    ASSERT_EQ(file_.Open(name.c_str(), CDiskFile::MODE_WRITE, CDiskFile::CREATE_ALWAYS, CDiskFile::SHARE_NONE), 0);
    ASSERT_EQ(file_.Write("first", 5), 5u);
    CDiskFile second;
    // CREATE_ALWAYS would empty the file, so the conflict has to be noticed before anything is
    // truncated; the size of 5 below confirms it.
    EXPECT_EQ(second.Open(name.c_str(), CDiskFile::MODE_WRITE, CDiskFile::CREATE_ALWAYS, CDiskFile::SHARE_NONE),
              ERR_CANNOT_CREATE_FILE);
    EXPECT_EQ(file_.Size(), 5u);  // the refused open did not truncate it
    // Readers are let in.
    EXPECT_EQ(second.Open(name.c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ), 0);
    second.Close();
    file_.Close();
    // The same call as the refused one now succeeds: closing the first writer is what ends its
    // claim.
    EXPECT_EQ(second.Open(name.c_str(), CDiskFile::MODE_WRITE, CDiskFile::CREATE_ALWAYS, CDiskFile::SHARE_NONE), 0);
}

TEST_F(CDiskFileTest, CreatedFilesGetTheRequestedMode) {
    const std::string name = dir_.File("g.txt");
    // A umask that takes bits from group and others does not touch 0600, so the expected mode
    // holds under the usual settings.
    ASSERT_EQ(file_.Open(name.c_str(), CDiskFile::MODE_WRITE, CDiskFile::CREATE_ALWAYS, CDiskFile::SHARE_READ, 0600),
              0);
    file_.Close();
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    // st_mode also carries the file type, so the permission bits are masked out before the
    // comparison.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CDiskFileTest, FileInfoDescribesFilesAndFolders) {
    dir_.Write("h.txt", "12345");
    dir_.Write(".hidden", "");
    FileInfo info;
    ASSERT_EQ(CDiskFile::GetFileInfo(dir_.File("h.txt").c_str(), info), 0);
    EXPECT_EQ(info.size, 5u);
    // Compared as a whole value: a plain, visible, writable file carries this one attribute and no
    // other. The checks below test single bits, because further attributes may be set beside them.
    EXPECT_EQ(info.attributes, FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_GT(info.lastWriteTime, 0);
    ASSERT_EQ(CDiskFile::GetFileInfo(dir_.Path().c_str(), info), 0);
    EXPECT_TRUE(info.attributes & FILE_ATTRIBUTE_DIRECTORY);
    ASSERT_EQ(CDiskFile::GetFileInfo(dir_.File(".hidden").c_str(), info), 0);
    EXPECT_TRUE(info.attributes & FILE_ATTRIBUTE_HIDDEN);
    ::chmod(dir_.File("h.txt").c_str(), 0444);
    ASSERT_EQ(CDiskFile::GetFileInfo(dir_.File("h.txt").c_str(), info), 0);
    EXPECT_TRUE(info.attributes & FILE_ATTRIBUTE_READONLY);
    EXPECT_NE(CDiskFile::GetFileInfo(dir_.File("missing").c_str(), info), 0);
    EXPECT_NE(CDiskFile::GetFileInfo(nullptr, info), 0);
}

// Every entry once, "." and ".." left out, with the type the listing reports (links and special
// files unknown), and each entry's record asked relative to the open folder equal to the one
// asked by full path: a name at the host's 255-byte limit, a hidden file, a link followed, a
// dangling link that cannot be queried.
TEST_F(CDiskFileTest, AFolderReaderGivesEachEntryOnceAndItsRecordRelativeToTheFolder) {
    const std::string longName(255, 'n');
    dir_.Write("list/file.txt", "12345");
    dir_.Write("list/" + longName, "1");
    dir_.Write("list/.hidden", "");
    dir_.Write("list/sub/x", "");
    ASSERT_EQ(::mkfifo(dir_.File("list/pipe").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(dir_.File("list/file.txt").c_str(), dir_.File("list/link").c_str()), 0);
    ASSERT_EQ(::symlink(dir_.File("nowhere").c_str(), dir_.File("list/dangling").c_str()), 0);
    // Links are listed as unknown whatever they point to, so a caller has to ask GetFileInfo to
    // learn what is behind one.
    const std::map<std::string, CDiskFolderReader::EntryType> expected = {
        {"file.txt", CDiskFolderReader::ENTRY_FILE},   {longName, CDiskFolderReader::ENTRY_FILE},
        {".hidden", CDiskFolderReader::ENTRY_FILE},    {"sub", CDiskFolderReader::ENTRY_FOLDER},
        {"pipe", CDiskFolderReader::ENTRY_UNKNOWN},    {"link", CDiskFolderReader::ENTRY_UNKNOWN},
        {"dangling", CDiskFolderReader::ENTRY_UNKNOWN}};

    CDiskFolderReader reader(dir_.File("list").c_str());
    ASSERT_TRUE(reader.IsOpen());
    std::map<std::string, CDiskFolderReader::EntryType> seen;
    const char* name;
    CDiskFolderReader::EntryType type;
    while (reader.Next(name, type)) {
        // emplace reports false when the name is already in the map, which is how an entry given
        // twice shows up. The map keeps its own copy of the name, independent of the reader's
        // pointer.
        EXPECT_TRUE(seen.emplace(name, type).second) << name << " twice";
        FileInfo relative;
        FileInfo full;
        const int fullResult = CDiskFile::GetFileInfo(dir_.File("list/" + std::string(name)).c_str(), full);
        // The results are compared even when both fail, as they do for the dangling link; after
        // that there is no record to compare, so the loop moves on.
        ASSERT_EQ(reader.GetFileInfo(name, relative), fullResult) << name;
        if (fullResult != 0)
            continue;
        EXPECT_EQ(relative.attributes, full.attributes) << name;
        EXPECT_EQ(relative.size, full.size) << name;
        EXPECT_EQ(relative.lastWriteTime, full.lastWriteTime) << name;
        // Equal sizes and times could be a coincidence; the same inode shows that both ways
        // reached the same file.
        EXPECT_EQ(relative.inode, full.inode) << name;
    }
    // Next returns false at the end and also has to stop on an error, so Failed is needed to know
    // that the listing is complete.
    EXPECT_FALSE(reader.Failed());
    EXPECT_EQ(seen, expected);
    FileInfo info;
    EXPECT_NE(reader.GetFileInfo("dangling", info), 0);
    ASSERT_EQ(reader.GetFileInfo("link", info), 0);
    EXPECT_EQ(info.size, 5u);
    ASSERT_EQ(reader.GetFileInfo(".hidden", info), 0);
    EXPECT_EQ(info.attributes, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN);
    EXPECT_NE(reader.GetFileInfo("", info), 0);
    // After the end further calls keep returning false; the reader does not start over.
    EXPECT_FALSE(reader.Next(name, type));
}

TEST_F(CDiskFileTest, AFolderReaderOfAFileOrAMissingFolderIsNotOpen) {
    dir_.Write("plain", "x");
    // A reader that could not open its folder stays usable: Next ends at once and GetFileInfo
    // returns an error, even for "plain", which exists in the temporary folder.
    for (const std::string& path : {dir_.File("plain"), dir_.File("missing"), std::string()}) {
        CDiskFolderReader reader(path.c_str());
        EXPECT_FALSE(reader.IsOpen()) << path;
        const char* name;
        CDiskFolderReader::EntryType type;
        EXPECT_FALSE(reader.Next(name, type)) << path;
        FileInfo info;
        EXPECT_NE(reader.GetFileInfo("plain", info), 0) << path;
    }
}

// ---- FileDescriptor, the owner every descriptor of the tree goes through ----

bool DescriptorOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptorTest, ClosesOnDestructionAndResetButNotAfterRelease) {
    // A pipe is a cheap source of two real descriptors. Each number is checked right after its
    // close, before another open could be given the same number.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        FileDescriptor owner(fds[0]);
        EXPECT_TRUE(owner.IsOpen());
        EXPECT_EQ(owner.Get(), fds[0]);
    }
    EXPECT_FALSE(DescriptorOpen(fds[0]));

    FileDescriptor owner(fds[1]);
    // Release hands the duty to close over to the caller. The Reset after it must leave the
    // descriptor open, and only after Reset(released) does the owner close it again.
    const int released = owner.Release();
    EXPECT_EQ(released, fds[1]);
    EXPECT_FALSE(owner.IsOpen());
    owner.Reset();  // holds none: closes nothing
    EXPECT_TRUE(DescriptorOpen(released));
    owner.Reset(released);
    owner.Reset();
    EXPECT_FALSE(DescriptorOpen(released));
}

TEST(FileDescriptorTest, MovingHandsTheDescriptorOnAndAssignmentClosesTheOldOne) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FileDescriptor first(fds[0]);
    FileDescriptor second(std::move(first));
    EXPECT_FALSE(first.IsOpen());  // NOLINT(bugprone-use-after-move): moved-from state is defined
    EXPECT_EQ(second.Get(), fds[0]);
    FileDescriptor third(fds[1]);
    // The assignment closes fds[1], which third held, and takes over fds[0]. The source is left
    // empty, so fds[0] is closed once and not by both owners.
    third = std::move(second);
    EXPECT_FALSE(DescriptorOpen(fds[1]));
    EXPECT_EQ(third.Get(), fds[0]);
    EXPECT_TRUE(DescriptorOpen(fds[0]));
}

TEST(FileDescriptorTest, CloseReportsTheErrorOfCloseAndReleasesEitherWay) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FileDescriptor good(fds[0]);
    EXPECT_EQ(good.Close(), 0);
    EXPECT_FALSE(good.IsOpen());
    EXPECT_EQ(good.Close(), 0);  // nothing held
    EXPECT_FALSE(DescriptorOpen(fds[0]));
    // Closes the descriptor without the owner knowing, so that its own close fails with EBADF.
    ASSERT_EQ(::close(fds[1]), 0);
    FileDescriptor stale(fds[1]);  // already closed behind the owner's back
    errno = 0;
    EXPECT_EQ(stale.Close(), -1);
    EXPECT_EQ(errno, EBADF);
    // The number is given up even after a failed close: it may soon belong to another file, which
    // a second attempt would then close.
    EXPECT_FALSE(stale.IsOpen());
}

}  // namespace
}  // namespace marlox
