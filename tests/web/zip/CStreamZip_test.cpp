// The ZIP stream writer over a loopback connection: the engine sends on a socket, a blocking
// client reads the chunked stream and decodes it. Exact bytes of the small archives, slices of
// large files, attributes, refusals, archives verified by Python's zipfile, unzip and 7z,
// ZIP64 archives beyond 4 GiB and beyond 65535 entries, and a client that goes away.

#include "web/zip/CStreamZip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>

#include "messages/MessageCatalog.h"
#include "messages/Report.h"
#include "net/CBlockingPool.h"
#include "net/CNetwork.h"
#include "net/CSocket.h"
#include "tests/net/EngineFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/web/zip/ZipTestSupport.h"

namespace marlox {
namespace {

using test::Le16;
using test::Le32;
using test::Le64;

// How a scripted archive ended.
enum Outcome { RUNNING = -1, FINISHED = 0, FINISH_FAILED, ENTRY_FAILED, NOT_STARTED };

// Feeds the writer a fixed list of entries, one per completion, then finishes; the socket is
// closed whatever the outcome, so that the client sees the end of the stream.
class ScriptedZip : public CStreamZip {
public:
    struct Item {
        std::string realPath;
        std::string name;
        ZipItem expected = ZIP_ITEM_FILE;
        std::function<void()> before = nullptr;  // runs on the engine's thread just before the entry starts
    };
    ScriptedZip(CSocket& socket, std::vector<Item> items)
        : CStreamZip(socket), socket_(socket), items_(std::move(items)) {}

    void Start() { next_entry(false); }
    std::atomic<int> outcome{RUNNING};
    size_t started = 0;

private:
    void next_entry(bool failed) {
        if (failed)
            return End(ENTRY_FAILED);
        if (started == items_.size()) {
            Finish(&ScriptedZip::archive_done);
            return;
        }
        const Item& item = items_[started++];
        if (item.before)
            item.before();
        if (AddEntry(item.realPath.c_str(), item.name, &ScriptedZip::next_entry, item.expected))
            End(NOT_STARTED);
    }
    void archive_done(bool failed) { End(failed ? FINISH_FAILED : FINISHED); }
    void End(Outcome how) {
        socket_.CloseSocket();
        outcome.store(how);
    }

    CSocket& socket_;
    std::vector<Item> items_;
};

// What the client saw.
struct Received {
    std::string wire;     // raw bytes, when kept
    std::string archive;  // decoded body, when kept
    std::vector<uint64_t> sizes;
    bool ended = false;
    bool bad = false;
    uint64_t bytes = 0;
};

class CStreamZipTest : public test::EngineTest {
protected:
    static void SetUpTestSuite() {
        InitTrace();
        InitCatalogs();
    }
    void BeforeStart() override { CNetwork::SetStopWaitStep(std::chrono::milliseconds(10)); }

    // Runs the script over a fresh loopback connection. The client keeps the wire bytes and the
    // archive when keep is true; sink (if any) gets the archive bytes instead. stopAfter > 0
    // makes the client close after that many bytes.
    Received Run(std::vector<ScriptedZip::Item> items, bool keep = true,
                 const std::function<void(const char*, size_t)>& sink = nullptr, uint64_t stopAfter = 0,
                 Outcome* outcome = nullptr) {
        Received received;
        int fds[2] = {-1, -1};
        EXPECT_EQ(LoopbackPair(fds), 0);
        auto* socket = new CSocket;
        socket->Attach(fds[1]);
        auto* zip = new ScriptedZip(*socket, std::move(items));
        zip->Start();

        test::ChunkDecoder decoder([&](const char* data, size_t n) {
            if (keep)
                received.archive.append(data, n);
            if (sink)
                sink(data, n);
        });
        std::vector<char> buffer(1 << 20);
        for (;;) {
            pollfd descriptor{fds[0], POLLIN, 0};
            if (::poll(&descriptor, 1, 60000) <= 0)
                break;
            size_t want = buffer.size();
            if (stopAfter > 0 && stopAfter - received.bytes < want)
                want = static_cast<size_t>(stopAfter - received.bytes);
            ssize_t n = ::recv(fds[0], buffer.data(), want, 0);
            if (n <= 0)
                break;
            if (keep)
                received.wire.append(buffer.data(), static_cast<size_t>(n));
            decoder.Feed(buffer.data(), static_cast<size_t>(n));
            received.bytes += static_cast<uint64_t>(n);
            if (stopAfter > 0 && received.bytes >= stopAfter)
                break;
        }
        ::close(fds[0]);
        EXPECT_TRUE(test::WaitFor([&] { return zip->outcome.load() != RUNNING; }, std::chrono::seconds(20)));
        if (outcome != nullptr)
            *outcome = static_cast<Outcome>(zip->outcome.load());
        socket->RequestDestroy();
        zip->RequestDestroy();
        received.sizes = decoder.Sizes();
        received.ended = decoder.Ended();
        received.bad = decoder.Bad();
        return received;
    }

    static int LoopbackPair(int fds[2]) {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(listener);
            return -1;
        }
        fds[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fds[0], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(listener);
            return -1;
        }
        fds[1] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        return fds[1] >= 0 ? 0 : -1;
    }

    // Sets the last-write time of path (seconds since the epoch, UTC).
    static void SetTime(const std::string& path, int64_t seconds) {
        timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
        ASSERT_EQ(::utimes(path.c_str(), times), 0);
    }
    static void MakeSparse(const std::string& path, uint64_t size) {
        int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    }

    test::TempDir dir_;
};

// 2008-06-15 13:45:31 UTC: date (28 << 9 | 6 << 5 | 15) = 0x38CF, time (13 << 11 | 45 << 5 | 15) = 0x6DAF.
constexpr int64_t kJune2008 = 1213537531;

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

TEST_F(CStreamZipTest, FiveByteFileGivesTheDocumentedChunksAndBytes) {
    dir_.Write("x.txt", "hello");
    ::chmod(dir_.File("x.txt").c_str(), 0644);
    SetTime(dir_.File("x.txt"), kJune2008);
    Outcome outcome;
    Received r = Run({{dir_.File("x.txt"), "x.txt"}}, true, nullptr, 0, &outcome);
    EXPECT_EQ(outcome, FINISHED);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.sizes, (std::vector<uint64_t>{0x23, 5, 0xc, 0x33, 0x16}));
    EXPECT_EQ(r.wire.substr(0, 4), "23\r\n");
    EXPECT_EQ(r.wire.substr(r.wire.size() - 7), "\r\n0\r\n\r\n");

    // CRC-32 of "hello" is 0x3610A686; a writable regular file is 0x81800020.
    const std::string local = Bytes({0x50, 0x4B, 0x03, 0x04, 10, 0, 0x08, 0x08, 0, 0, 0xAF, 0x6D, 0xCF, 0x38, 0,
                                     0,    0,    0,    0,    0,  0, 0,    0,    0, 0, 0,    5,    0,    0,    0}) +
                              "x.txt";
    const std::string descriptor = Bytes({0x86, 0xA6, 0x10, 0x36, 5, 0, 0, 0, 5, 0, 0, 0});
    const std::string central =
        Bytes({0x50, 0x4B, 0x01, 0x02, 0x17, 0, 0x14, 0, 0x08, 0x08, 0, 0, 0xAF, 0x6D, 0xCF, 0x38,
               0x86, 0xA6, 0x10, 0x36, 5,    0, 0,    0, 5,    0,    0, 0, 5,    0,    0,    0,
               0,    0,    0,    0,    0,    0, 0x20, 0, 0x80, 0x81, 0, 0, 0,    0}) +
        "x.txt";
    const std::string end = Bytes({0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0, 1, 0, 1, 0, 51, 0, 0, 0, 52, 0, 0, 0, 0, 0});
    EXPECT_EQ(r.archive, local + "hello" + descriptor + central + end);
    EXPECT_EQ(test::BitwiseCrc32("hello"), 0x3610A686u);
}

TEST_F(CStreamZipTest, NoEntryGivesTheEndRecordAsTheOnlyChunk) {
    Received r = Run({});
    const std::string end = Bytes({0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(r.wire, "16\r\n" + end + "\r\n0\r\n\r\n");
}

// Files around the slice size: the data chunks, and the CRC and sizes of descriptor and central
// header against a bitwise CRC of the source.
TEST_F(CStreamZipTest, LargeFilesAreSentInSlicesOfAtMost524288Bytes) {
    struct Case {
        uint64_t size;
        std::vector<uint64_t> dataChunks;
    };
    const Case cases[] = {
        {524287, {524287}}, {524288, {524288}}, {524289, {524288, 1}}, {1572865, {524288, 524288, 524288, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string content(c.size, '\0');
        for (uint64_t i = 0; i < c.size; ++i)
            content[i] = static_cast<char>((i * 7919) >> 5);
        dir_.Write("big.bin", content);
        Received r = Run({{dir_.File("big.bin"), "big.bin"}});
        std::vector<uint64_t> expected{30 + 7};
        expected.insert(expected.end(), c.dataChunks.begin(), c.dataChunks.end());
        expected.insert(expected.end(), {12, 46 + 7, 22});
        EXPECT_EQ(r.sizes, expected);
        ASSERT_TRUE(r.ended);
        const uint32_t crc = test::BitwiseCrc32(content);
        const std::string& a = r.archive;
        ASSERT_EQ(a.size(), 37 + c.size + 12 + 53 + 22);
        EXPECT_TRUE(a.compare(37, c.size, content) == 0);
        const size_t descriptor = 37 + c.size;
        EXPECT_EQ(Le32(a, descriptor), crc);
        EXPECT_EQ(Le32(a, descriptor + 4), c.size);
        EXPECT_EQ(Le32(a, descriptor + 8), c.size);
        const size_t central = descriptor + 12;
        EXPECT_EQ(Le32(a, central), 0x02014B50u);
        EXPECT_EQ(Le32(a, central + 16), crc);
        EXPECT_EQ(Le32(a, central + 20), c.size);
        EXPECT_EQ(Le32(a, central + 24), c.size);
        EXPECT_EQ(Le32(a, central + 42), 0u);
        EXPECT_EQ(Le32(a, central + 53 + 16), central);  // the central directory's offset
    }
}

// The central directory of small entries is built behind what the batch still holds, or on its
// own when less than kStagingSize bytes are left: a file whose size puts the batch on either side
// of that limit. The archive is the same chunk for chunk either way.
TEST_F(CStreamZipTest, CentralDirectoryAfterSmallEntriesWhateverTheBatchHolds) {
    dir_.Write("t.txt", "tiny");
    constexpr size_t kTiny = 3;
    int behindTheBatch = 0;
    int onItsOwn = 0;
    for (uint64_t size = 61000; size <= 61300; size += 20) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        for (uint64_t i = 0; i < size; ++i)
            content[i] = static_cast<char>((i * 131) >> 3);
        dir_.Write("s.bin", content);
        std::vector<ScriptedZip::Item> items{{dir_.File("s.bin"), "s.bin"}};
        char name[32];
        for (size_t i = 0; i < kTiny; ++i) {
            std::snprintf(name, sizeof name, "t%04zu.txt", i);
            items.push_back({dir_.File("t.txt"), name});
        }
        Received r = Run(std::move(items));
        ASSERT_TRUE(r.ended);
        // Every entry fits one batch: the wire up to the first central header is what it held.
        const size_t held = r.wire.find("PK\x01\x02") - 6;  // CR LF, "33", CR LF
        (CStreamZip::kBatchSize - held >= CStreamZip::kStagingSize ? behindTheBatch : onItsOwn)++;
        // Local header, data, descriptor for each entry; then one central header each, the end.
        std::vector<uint64_t> expected{30 + 5, size, 12};
        for (size_t i = 0; i < kTiny; ++i)
            expected.insert(expected.end(), {30 + 9, 4, 12});
        expected.push_back(46 + 5);
        expected.insert(expected.end(), kTiny, 46 + 9);
        expected.push_back(22);
        EXPECT_EQ(r.sizes, expected);
        const std::string& a = r.archive;
        const size_t end = a.size() - 22;
        ASSERT_EQ(Le32(a, end), 0x06054B50u);
        const size_t central = 35 + size + 12 + kTiny * (39 + 4 + 12);
        EXPECT_EQ(Le32(a, end + 16), central);
        EXPECT_EQ(Le32(a, central), 0x02014B50u);
        EXPECT_EQ(Le32(a, central + 16), test::BitwiseCrc32(content));
        EXPECT_EQ(a.substr(end - 9, 9), "t0002.txt");
        const std::string archive = dir_.File("central.zip");
        {
            std::ofstream out(archive, std::ios::binary | std::ios::trunc);
            out << a;
        }
        test::CommandResult unzip = test::RunCommand("unzip -tq " + test::ShellQuote(archive));
        EXPECT_EQ(unzip.status, 0) << unzip.output.substr(0, 2000);
    }
    EXPECT_GT(behindTheBatch, 0);
    EXPECT_GT(onItsOwn, 0);
}

TEST_F(CStreamZipTest, FolderEntryHasNoDataAndFolderAttributesBeforeItsContent) {
    dir_.Write("2008/a.jpg", "jpeg");
    ::chmod(dir_.File("2008").c_str(), 0755);
    Received r = Run({{dir_.File("2008"), "2008"}, {dir_.File("2008/a.jpg"), "2008/a.jpg"}});
    // The folder's name gets its "/" (35 = 30 + 5, 51 = 46 + 5).
    EXPECT_EQ(r.sizes, (std::vector<uint64_t>{35, 12, 40, 4, 12, 51, 56, 22}));
    const std::string& a = r.archive;
    EXPECT_EQ(a.substr(30, 5), "2008/");
    EXPECT_EQ(Le16(a, 26), 5u);
    EXPECT_EQ(Le32(a, 35), 0u);  // descriptor: CRC 0, sizes 0
    EXPECT_EQ(Le32(a, 39), 0u);
    EXPECT_EQ(Le32(a, 43), 0u);
    const size_t central = 35 + 12 + 40 + 4 + 12;
    EXPECT_EQ(a.substr(central + 46, 5), "2008/");
    EXPECT_EQ(Le32(a, central + 38), 0x41800010u);
    EXPECT_EQ(Le32(a, central + 16), 0u);
    EXPECT_EQ(Le32(a, central + 20), 0u);
    EXPECT_EQ(Le32(a, central + 51 + 38), 0x81800020u);
    EXPECT_EQ(Le32(a, central + 51 + 42), 47u);
}

// The kind the caller expects changes no byte: a file expected as a folder, a folder expected as
// a file, a missing item and a FIFO give what they give without the expectation.
TEST_F(CStreamZipTest, ExpectedKindChangesNothingButTheFirstLookUp) {
    dir_.Write("2008/a.jpg", "jpeg");
    ASSERT_EQ(::mkfifo(dir_.File("pipe").c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string path;
        std::string name;
        Outcome outcome;
    };
    const Case cases[] = {
        {"file", dir_.File("2008/a.jpg"), "a.jpg", FINISHED},
        {"folder", dir_.File("2008"), "2008", FINISHED},
        {"missing", dir_.File("missing"), "missing", NOT_STARTED},
        {"fifo", dir_.File("pipe"), "pipe", NOT_STARTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome asFile = RUNNING;
        Outcome asFolder = RUNNING;
        Received file = Run({{c.path, c.name, CStreamZip::ZIP_ITEM_FILE}}, true, nullptr, 0, &asFile);
        Received folder = Run({{c.path, c.name, CStreamZip::ZIP_ITEM_FOLDER}}, true, nullptr, 0, &asFolder);
        EXPECT_EQ(asFile, c.outcome);
        EXPECT_EQ(asFolder, c.outcome);
        EXPECT_EQ(folder.wire, file.wire);
        if (c.outcome == FINISHED) {
            const std::string stored = c.name + (std::string(c.what) == "folder" ? "/" : "");
            ASSERT_GE(file.archive.size(), 30 + stored.size());
            EXPECT_EQ(Le16(file.archive, 26), stored.size());
            EXPECT_EQ(file.archive.substr(30, stored.size()), stored);
        } else {
            EXPECT_TRUE(file.wire.empty());
        }
    }
}

// Files of one folder are looked up in it after the first two; a folder replaced between two
// entries still gives a valid archive: the file the old folder holds, else the one the path
// names now, else the entry is refused as a missing file always is.
TEST_F(CStreamZipTest, FolderReplacedDuringTheArchiveGivesAValidArchive) {
    dir_.Write("sub/a.txt", "old a");
    dir_.Write("sub/b.txt", "old b");
    dir_.Write("sub/d.txt", "old d");
    auto replace = [this] {
        std::filesystem::rename(dir_.File("sub"), dir_.File("old"));
        dir_.Write("sub/c.txt", "new c");
        dir_.Write("sub/d.txt", "new d");
    };
    Outcome outcome = RUNNING;
    Received r = Run({{dir_.File("sub/a.txt"), "a.txt"},
                      {dir_.File("sub/b.txt"), "b.txt"},
                      {dir_.File("sub/c.txt"), "c.txt", CStreamZip::ZIP_ITEM_FILE, replace},
                      {dir_.File("sub/d.txt"), "d.txt"}},
                     true, nullptr, 0, &outcome);
    EXPECT_EQ(outcome, FINISHED);
    EXPECT_TRUE(r.ended);
    const std::string& a = r.archive;
    const size_t entrySize = 30 + 5 + 5 + 12;
    ASSERT_GE(a.size(), 4 * entrySize);
    const char* expected[] = {"old a", "old b", "new c", "old d"};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(a.substr(i * entrySize + 30 + 5, 5), expected[i]) << i;
    dir_.Write("replaced.zip", a);
    test::CommandResult unzip = test::RunCommand("unzip -tq " + test::ShellQuote(dir_.File("replaced.zip")));
    EXPECT_EQ(unzip.status, 0) << unzip.output;

    // Gone from the old folder and from the path: refused before any byte of the entry.
    std::filesystem::remove_all(dir_.File("old"));
    std::filesystem::remove_all(dir_.File("sub"));
    dir_.Write("sub/a.txt", "a");
    dir_.Write("sub/b.txt", "b");
    auto remove = [this] {
        std::filesystem::rename(dir_.File("sub"), dir_.File("old"));
        std::filesystem::remove_all(dir_.File("old"));
        std::filesystem::create_directory(dir_.File("sub"));
    };
    Received gone = Run({{dir_.File("sub/a.txt"), "a.txt"},
                         {dir_.File("sub/b.txt"), "b.txt"},
                         {dir_.File("sub/a.txt"), "again.txt", CStreamZip::ZIP_ITEM_FILE, remove}},
                        true, nullptr, 0, &outcome);
    EXPECT_EQ(outcome, NOT_STARTED);
    EXPECT_EQ(gone.archive.size(), 2 * (30 + 5 + 1 + 12));
}

TEST_F(CStreamZipTest, ExternalAttributesFollowReadOnlyHiddenAndFolder) {
    struct Case {
        const char* name;
        bool folder;
        mode_t mode;
        uint32_t expected;
    };
    const Case cases[] = {
        {"plain.txt", false, 0644, 0x81800020u}, {"locked.txt", false, 0444, 0x81000021u},
        {".hidden", false, 0644, 0x81800022u},   {"dir", true, 0755, 0x41800010u},
        {"lockeddir", true, 0555, 0x41000011u},  {".hiddendir", true, 0700, 0x41800012u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.folder)
            std::filesystem::create_directory(dir_.File(c.name));
        else
            dir_.Write(c.name, "x");
        ASSERT_EQ(::chmod(dir_.File(c.name).c_str(), c.mode), 0);
        Received r = Run({{dir_.File(c.name), c.name}});
        const size_t n = std::strlen(c.name) + (c.folder ? 1 : 0);
        const size_t central = 30 + n + (c.folder ? 0 : 1) + 12;
        ASSERT_GE(r.archive.size(), central + 46);
        EXPECT_EQ(Le32(r.archive, central + 38), c.expected);
        ::chmod(dir_.File(c.name).c_str(), 0755);
    }
}

TEST_F(CStreamZipTest, DosTimeAndDateInUtcWithinTheFormatsRange) {
    struct Case {
        int64_t unixTime;
        uint16_t date;
        uint16_t time;
    };
    const Case cases[] = {
        {kJune2008, 0x38CF, 0x6DAF},
        {kJune2008 - 1, 0x38CF, 0x6DAF},  // 13:45:30: seconds are halved
        {315532800, 0x0021, 0x0000},      // 1980-01-01 00:00:00
        {0, 0x0021, 0x0000},              // 1970: the earliest MS-DOS date instead
        {-86400, 0x0021, 0x0000},
        {4354819199, 0xFF9F, 0xBF7D},                // 2107-12-31 23:59:59
        {4354819200 + 86400 * 365, 0xFF9F, 0xBF7D},  // beyond 2107: the last moment
        {951782400, 0x285D, 0x0000},                 // 2000-02-29
        {951868799, 0x285D, 0xBF7D},                 // 2000-02-29 23:59:59
        {1709164800, 0x585D, 0x0000},                // 2024-02-29
        {4107542399, 0xF05C, 0xBF7D},                // 2100-02-28 23:59:59, not a leap year
        {4107542400, 0xF061, 0x0000},                // 2100-03-01
        {1704067199, 0x579F, 0xBF7D},                // 2023-12-31 23:59:59
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unixTime);
        uint16_t date = 0, time = 0;
        CStreamZip::DosDateTime(c.unixTime, date, time);
        EXPECT_EQ(date, c.date);
        EXPECT_EQ(time, c.time);
    }
}

TEST_F(CStreamZipTest, DosTimeAndDateAgreeWithTheCalendarOfTheCLibrary) {
    // A step of 3 days, 3 hours, 25 minutes and 45 seconds visits every month, hour and
    // parity of seconds over the whole range.
    int checked = 0;
    for (int64_t t = 315532800; t <= 4354819199; t += 3 * 86400 + 12345) {
        const auto seconds = static_cast<time_t>(t);
        struct tm calendar {};
        ASSERT_NE(gmtime_r(&seconds, &calendar), nullptr);
        const auto date = static_cast<uint16_t>((calendar.tm_year + 1900 - 1980) * 512 + (calendar.tm_mon + 1) * 32 +
                                                calendar.tm_mday);
        const auto time = static_cast<uint16_t>(calendar.tm_hour * 2048 + calendar.tm_min * 32 + calendar.tm_sec / 2);
        uint16_t gotDate = 0, gotTime = 0;
        CStreamZip::DosDateTime(t, gotDate, gotTime);
        ASSERT_EQ(gotDate, date) << t;
        ASSERT_EQ(gotTime, time) << t;
        ++checked;
    }
    EXPECT_GT(checked, 10000);
}

TEST_F(CStreamZipTest, EntriesThatCannotStartSendNothing) {
    dir_.Write("ok.txt", "ok");
    MakeSparse(dir_.File("huge.bin"), CStreamZip::kMaxEntrySize + 1);
    struct Case {
        const char* what;
        std::string path;
        std::string name;
        Outcome outcome = NOT_STARTED;
    };
    const Case cases[] = {
        {"missing", dir_.File("missing.txt"), "missing.txt"},
        {"above 1 GiB", dir_.File("huge.bin"), "huge.bin"},
        {"name too long", dir_.File("ok.txt"), std::string(CStreamZip::kMaxNameLength + 1, 'n')},
        {"empty name", dir_.File("ok.txt"), ""},
        {"folder name too long with its slash", dir_.Path(), std::string(CStreamZip::kMaxNameLength, 'n')},
        // A kernel attribute file claims 4096 bytes and reads as a few: a small file cut short
        // after it was opened, whose entry was about to be read into the batch. Its file system
        // cannot read without waiting, so the read is done by the pool for blocking work, and
        // the entry fails in its completion instead of at its start.
        {"file shorter than its size", "/sys/kernel/mm/transparent_hugepage/enabled", "enabled", ENTRY_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome outcome;
        Received r = Run({{c.path, c.name}}, true, nullptr, 0, &outcome);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(r.wire, "");
        // After a good entry, the failing one adds nothing to the stream.
        Received after = Run({{dir_.File("ok.txt"), "ok.txt"}, {c.path, c.name}}, true, nullptr, 0, &outcome);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(after.sizes, (std::vector<uint64_t>{36, 2, 12}));
        EXPECT_FALSE(after.ended);
    }
    EXPECT_EQ(test::CountDescriptorsOf(dir_.Path()), 0);
}

// The longest name fits the staging buffer with its framing, in the local and the central
// header; the archive opens in the standard tools.
TEST_F(CStreamZipTest, LongestNameFitsTheStagingBuffer) {
    const std::string name = std::string(CStreamZip::kMaxNameLength - 4, 'L') + ".txt";
    dir_.Write("f.txt", "long name");
    std::string archive = dir_.File("long.zip");
    Received r = Run({{dir_.File("f.txt"), name}});
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.sizes, (std::vector<uint64_t>{30 + name.size(), 9, 12, 46 + name.size(), 22}));
    {
        std::ofstream out(archive, std::ios::binary);
        out << r.archive;
    }
    test::CommandResult unzip = test::RunCommand("unzip -tq " + test::ShellQuote(archive));
    EXPECT_EQ(unzip.status, 0) << unzip.output;
}

// A tree with folders, empty and multi-slice files, a read-only file and UTF-8 names, archived
// entry by entry; three independent readers must find the same names and bytes.
TEST_F(CStreamZipTest, MixedTreeVerifiesWithZipfileUnzipAnd7z) {
    dir_.Write("tree/readme.txt", "read me\n");
    dir_.Write("tree/empty.txt", "");
    dir_.Write("tree/one.bin", "1");
    std::string big(524288 * 2 + 12345, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 2654435761u >> 24);
    dir_.Write("tree/sub/big.bin", big);
    dir_.Write("tree/sub/deeper/\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt", "utf-8 name");
    dir_.Write("tree/locked.txt", "read only");
    ::chmod(dir_.File("tree/locked.txt").c_str(), 0444);
    std::filesystem::create_directories(dir_.File("tree/empty folder"));

    std::vector<ScriptedZip::Item> items;
    const std::filesystem::path root = dir_.File("tree");
    items.push_back({root.string(), "tree"});
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths)
        items.push_back({path.string(), "tree/" + std::filesystem::relative(path, root).string()});

    const std::string archive = dir_.File("mixed.zip");
    Received r = Run(items);
    ASSERT_TRUE(r.ended);
    ASSERT_FALSE(r.bad);
    {
        std::ofstream out(archive, std::ios::binary);
        out << r.archive;
    }
    test::CommandResult python = test::VerifyWithPython(archive, root.string(), "tree");
    EXPECT_EQ(python.status, 0) << python.output;
    test::CommandResult unzip = test::RunCommand("unzip -tq " + test::ShellQuote(archive));
    EXPECT_EQ(unzip.status, 0) << unzip.output;
    test::CommandResult sevenZip = test::RunCommand("7z t -bd " + test::ShellQuote(archive));
    EXPECT_EQ(sevenZip.status, 0) << sevenZip.output;

    // Both extract folders as folders with their content. (Debian's unzip takes the names of
    // archives made on MS-DOS as code page 437 whatever the UTF-8 flag says; 7z honours it.)
    const std::string out = dir_.File("out");
    test::CommandResult extract =
        test::RunCommand("unzip -q " + test::ShellQuote(archive) + " -d " + test::ShellQuote(out));
    EXPECT_EQ(extract.status, 0) << extract.output;
    EXPECT_TRUE(dir_.Read("out/tree/sub/big.bin") == big);
    EXPECT_TRUE(std::filesystem::is_directory(dir_.File("out/tree/empty folder")));
    const std::string out7 = dir_.File("out7");
    extract = test::RunCommand("7z x -bd -o" + test::ShellQuote(out7) + " " + test::ShellQuote(archive));
    EXPECT_EQ(extract.status, 0) << extract.output;
    EXPECT_EQ(dir_.Read("out7/tree/sub/deeper/\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt"), "utf-8 name");
    EXPECT_TRUE(dir_.Read("out7/tree/sub/big.bin") == big);
    ::chmod(dir_.File("tree/locked.txt").c_str(), 0644);
}

// Four sparse files of exactly 1 GiB (the largest accepted) and a small one: the fifth local
// header and the central directory lie beyond 4 GiB, so the archive needs ZIP64 records, and
// only there.
TEST_F(CStreamZipTest, ArchiveBeyond4GiBGetsZip64RecordsAndVerifies) {
    std::vector<ScriptedZip::Item> items;
    std::filesystem::create_directories(dir_.File("big"));
    for (int i = 0; i < 4; ++i) {
        std::string name = "zero" + std::to_string(i) + ".bin";
        MakeSparse(dir_.File("big/" + name), CStreamZip::kMaxEntrySize);
        items.push_back({dir_.File("big/" + name), name});
    }
    // The fifth entry (a small file with a name of the same length) starts beyond 4 GiB.
    dir_.Write("big/tail.txt", std::string(CStreamZip::kMaxEntrySize % 1000 + 7, 't'));
    const uint64_t tailSize = CStreamZip::kMaxEntrySize % 1000 + 7;
    items.push_back({dir_.File("big/tail.txt"), "tail0.bin"});
    const std::string archive = dir_.File("big.zip");
    std::string tail;  // the last 64 KiB of the archive: central directory and end records
    uint64_t total = 0;
    {
        test::SparseWriter writer(archive);
        Received r = Run(items, false, [&](const char* data, size_t n) {
            writer.Write(data, n);
            total += n;
            tail.append(data, n);
            if (tail.size() > 65536)
                tail.erase(0, tail.size() - 65536);
        });
        ASSERT_TRUE(r.ended);
        ASSERT_FALSE(r.bad);
    }
    const uint64_t entrySize = 30 + 9 + CStreamZip::kMaxEntrySize + 12;
    const uint64_t centralOffset = 4 * entrySize + 30 + 9 + tailSize + 12;
    const uint64_t centralSize = 4 * (46 + 9) + (46 + 9 + 12);
    ASSERT_EQ(total, centralOffset + centralSize + 56 + 20 + 22);

    const std::string_view t(tail);
    const size_t central = t.size() - (centralSize + 56 + 20 + 22);
    // Entries 0-3 keep 32-bit offsets; entry 4 (offset 4 * entrySize > 4 GiB) has the extra field.
    size_t at = central;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(Le32(t, at), 0x02014B50u);
        const uint64_t offset = static_cast<uint64_t>(i) * entrySize;
        if (i < 4) {
            EXPECT_EQ(Le16(t, at + 4), 0x17u);
            EXPECT_EQ(Le16(t, at + 6), 0x14u);
            EXPECT_EQ(Le16(t, at + 30), 0u);
            EXPECT_EQ(Le32(t, at + 42), offset);
            at += 46 + 9;
        } else {
            EXPECT_EQ(Le16(t, at + 6), 45u);
            EXPECT_EQ(Le16(t, at + 30), 12u);
            EXPECT_EQ(Le32(t, at + 42), 0xFFFFFFFFu);
            EXPECT_EQ(Le16(t, at + 46 + 9), 1u);  // ZIP64 extended information
            EXPECT_EQ(Le16(t, at + 46 + 9 + 2), 8u);
            EXPECT_EQ(Le64(t, at + 46 + 9 + 4), offset);
            at += 46 + 9 + 12;
        }
    }
    ASSERT_EQ(Le32(t, at), 0x06064B50u);  // ZIP64 end of central directory
    EXPECT_EQ(Le64(t, at + 4), 44u);
    EXPECT_EQ(Le64(t, at + 24), 5u);
    EXPECT_EQ(Le64(t, at + 32), 5u);
    EXPECT_EQ(Le64(t, at + 40), centralSize);
    EXPECT_EQ(Le64(t, at + 48), centralOffset);
    ASSERT_EQ(Le32(t, at + 56), 0x07064B50u);  // locator
    EXPECT_EQ(Le64(t, at + 56 + 8), centralOffset + centralSize);
    EXPECT_EQ(Le32(t, at + 56 + 16), 1u);
    const size_t end = at + 76;
    ASSERT_EQ(Le32(t, end), 0x06054B50u);
    EXPECT_EQ(Le16(t, end + 8), 5u);  // the count and size fit and stay
    EXPECT_EQ(Le32(t, end + 12), centralSize);
    EXPECT_EQ(Le32(t, end + 16), 0xFFFFFFFFu);

    test::CommandResult unzip = test::RunCommand("unzip -tq " + test::ShellQuote(archive));
    EXPECT_EQ(unzip.status, 0) << unzip.output;
    test::CommandResult sevenZip = test::RunCommand("7z t -bd " + test::ShellQuote(archive));
    EXPECT_EQ(sevenZip.status, 0) << sevenZip.output;
    EXPECT_NE(sevenZip.output.find("Files: 5"), std::string::npos) << sevenZip.output;
}

// 65535 entries and more: the 16-bit counts hold the marker 0xFFFF and the ZIP64 end record
// carries the true count. 65534 entries stay in the plain format.
TEST_F(CStreamZipTest, ManyEntriesGetZip64CountsAndVerify) {
    std::filesystem::create_directories(dir_.File("d"));
    struct Case {
        size_t count;
        bool zip64;
    };
    for (const Case& c : {Case{65534, false}, Case{65536, true}}) {
        SCOPED_TRACE(c.count);
        std::vector<ScriptedZip::Item> items;
        items.reserve(c.count);
        char name[32];
        for (size_t i = 0; i < c.count; ++i) {
            std::snprintf(name, sizeof name, "d%05zu", i);
            items.push_back({dir_.File("d"), name});
        }
        const std::string archive = dir_.File("many.zip");
        Received r = Run(std::move(items));
        ASSERT_TRUE(r.ended);
        const std::string& a = r.archive;
        const size_t end = a.size() - 22;
        ASSERT_EQ(Le32(a, end), 0x06054B50u);
        const uint64_t centralSize = c.count * (46 + 7);
        if (c.zip64) {
            EXPECT_EQ(Le16(a, end + 8), 0xFFFFu);
            EXPECT_EQ(Le16(a, end + 10), 0xFFFFu);
            ASSERT_EQ(Le32(a, end - 76), 0x06064B50u);
            EXPECT_EQ(Le64(a, end - 76 + 32), c.count);
            EXPECT_EQ(Le64(a, end - 76 + 40), centralSize);
        } else {
            EXPECT_EQ(Le16(a, end + 8), c.count);
            EXPECT_EQ(Le16(a, end + 10), c.count);
            // No ZIP64 record: the last central header ends where the end record begins.
            EXPECT_EQ(Le32(a, end - 53), 0x02014B50u);
            EXPECT_EQ(a.substr(end - 7, 7), "d" + std::to_string(c.count - 1) + "/");
        }
        EXPECT_EQ(Le32(a, end + 12), centralSize);
        {
            std::ofstream out(archive, std::ios::binary | std::ios::trunc);
            out << a;
        }
        test::CommandResult unzip = test::RunCommand("unzip -tq " + test::ShellQuote(archive));
        EXPECT_EQ(unzip.status, 0) << unzip.output.substr(0, 2000);
        test::CommandResult python = test::RunCommand(
            "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); print(len(z.infolist()))' " +
            test::ShellQuote(archive));
        EXPECT_EQ(python.output, std::to_string(c.count) + "\n");
    }
}

// Files out of the page cache are read by the pool for blocking work, into the same archive byte
// for byte as from the cache: small files gathered in the batch, a file of one slice, one of
// several slices, an empty file and a folder.
TEST_F(CStreamZipTest, FilesOutOfThePageCacheAreReadInThePoolIntoTheSameArchive) {
    const std::vector<std::pair<std::string, size_t>> files{
        {"d/s1.txt", 3000}, {"d/s2.txt", 10}, {"m.bin", 100000}, {"b.bin", 1300000}, {"e.txt", 0}};
    std::vector<ScriptedZip::Item> items{{dir_.File("d"), "d", CStreamZip::ZIP_ITEM_FOLDER}};
    for (const auto& [name, size] : files) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>((i * 40503) >> 7);
        dir_.Write(name, content);
        items.push_back({dir_.File(name), name});
    }
    const Received warm = Run(items);
    ASSERT_TRUE(warm.ended);
    for (const auto& [name, size] : files)
        if (size > 0 && !test::DropFromPageCache(dir_.File(name)))
            GTEST_SKIP() << "this file system keeps the files' pages in memory";
    const uint64_t jobsBefore = CBlockingPool::JobsRun();
    const Received cold = Run(items);
    EXPECT_TRUE(cold.ended);
    EXPECT_EQ(cold.wire, warm.wire);
    EXPECT_GE(CBlockingPool::JobsRun() - jobsBefore, 4u);  // each file with data at least once
}

// A file cut short while its slices come from the disk fails its entry, whether the read that
// comes short is done at once or in the pool, and leaves nothing behind.
TEST_F(CStreamZipTest, FileCutShortWhileReadFromTheDiskFailsItsEntry) {
    constexpr uint64_t kSize = 64 << 20;
    constexpr uint64_t kCut = (32 << 20) + 1000;
    const std::string path = dir_.File("cut.bin");
    dir_.Write("cut.bin", std::string(kSize, 'c'));
    const int descriptorsBefore = test::CountOpenDescriptors();
    bool cut = false;
    bool dropped = false;
    // At the first bytes the writer is far from the cut (the socket buffers hold a few MiB).
    auto sink = [&](const char*, size_t) {
        if (cut)
            return;
        cut = true;
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(kCut)), 0);
        dropped = test::DropFromPageCache(path);
    };
    const uint64_t jobsBefore = CBlockingPool::JobsRun();
    Outcome outcome;
    const Received r = Run({{path, "cut.bin"}}, false, sink, 0, &outcome);
    if (!dropped)
        GTEST_SKIP() << "this file system keeps the file's pages in memory";
    EXPECT_EQ(outcome, ENTRY_FAILED);
    EXPECT_FALSE(r.ended);
    EXPECT_GT(r.bytes, 16u << 20);
    EXPECT_LT(r.bytes, kCut);
    EXPECT_GT(CBlockingPool::JobsRun(), jobsBefore);
    EXPECT_TRUE(test::WaitFor([] { return liveObjects.load() == 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(test::CountDescriptorsOf(path), 0);
    EXPECT_EQ(test::CountOpenDescriptors(), descriptorsBefore);
}

// The client goes away in the middle of a file: the send fails, the entry completes with
// failure, and neither the file's descriptor nor its mapping stays behind.
TEST_F(CStreamZipTest, ClientThatLeavesMidArchiveLeaksNothing) {
    std::string content(8 << 20, 'z');
    dir_.Write("leave.bin", content);
    const int descriptorsBefore = test::CountOpenDescriptors();
    for (uint64_t stopAfter : {uint64_t{10}, uint64_t{600000}, uint64_t{3000000}}) {
        SCOPED_TRACE(stopAfter);
        Outcome outcome;
        Received r = Run({{dir_.File("leave.bin"), "leave.bin"}, {dir_.File("leave.bin"), "again.bin"}}, false, nullptr,
                         stopAfter, &outcome);
        EXPECT_EQ(outcome, ENTRY_FAILED);
        EXPECT_FALSE(r.ended);
        EXPECT_TRUE(test::WaitFor([] { return liveObjects.load() == 0; }, std::chrono::seconds(20)));
        EXPECT_EQ(test::CountMappingsOf(dir_.File("leave.bin")), 0);
        EXPECT_EQ(test::CountDescriptorsOf(dir_.File("leave.bin")), 0);
    }
    EXPECT_EQ(test::CountOpenDescriptors(), descriptorsBefore);
}

}  // namespace
}  // namespace marlox
