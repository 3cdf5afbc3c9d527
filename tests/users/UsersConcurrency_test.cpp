// Requests resolve and list paths in live users' trees without a lock while saves copy working
// copies over the live directory. Run under ThreadSanitizer in the TSan build.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"
#include "users/CUserProvider.h"
#include "users/VfsCursor.h"
#include "users/VfsWalker.h"

namespace marlox {
namespace {

// What a request does: find the user under the directory's lock, then resolve without it.
std::shared_ptr<CUser> SignIn(CUserProvider& directory, const char* name, const char* password) {
    std::lock_guard<std::mutex> lock(directory.Mutex());
    std::shared_ptr<CUser> user = directory.FindUserByName(name);
    if (!user || !user->CheckPassword(password))
        user = directory.GetDefaultUser();
    return user;
}

TEST(UsersConcurrency, ReadersResolveWhileSavesReplaceTheLiveTrees) {
    test::TempDir dir;
    dir.Write("one/Rock/a.mp3", "1");
    dir.Write("two/Rock/a.mp3", "2");
    dir.Write("two/Rock/b.mp3", "2");

    // Two working copies that map Music onto different folders; the third drops ann entirely.
    auto makeCopy = [&](const char* folder, bool withAnn) {
        auto copy = std::make_shared<CClassicUserProvider>();
        auto guest = copy->CreateUser();
        copy->SetDefaultUser(guest.get());
        if (withAnn) {
            auto ann = copy->CreateUser();
            ann->SetUserName("ann");
            ann->SetPassword("pw");
            VfsCursor::AddPathMapping(*ann->GetFileSystem(), "/Music", ("/" + dir.File(folder)).c_str(), 0);
            VfsCursor::AddPathMapping(*ann->GetFileSystem(), "/Music/Deep/Deeper", ("/" + dir.File(folder)).c_str(), 0);
        }
        return copy;
    };
    auto copyOne = makeCopy("one", true);
    auto copyTwo = makeCopy("two", true);
    auto copyNone = makeCopy("one", false);
    // Ids must match across the copies for the in-place update path: make two and none from one.
    CopyUserDirectory(*copyOne, *copyTwo);
    VfsCursor::RemovePathMapping(*copyTwo->FindUserByName("ann")->GetFileSystem(), "/Music");
    VfsCursor::AddPathMapping(*copyTwo->FindUserByName("ann")->GetFileSystem(), "/Music",
                              ("/" + dir.File("two")).c_str(), 0);

    auto live = std::make_shared<CClassicUserProvider>();
    CopyUserDirectory(*copyOne, *live);

    constexpr int kReaders = 3;
    constexpr int kReads = 1500;
    constexpr int kSaves = 300;
    std::atomic<int> readersDone{0};
    std::atomic<int> failures{0};
    std::atomic<int> resolved{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            for (int i = 0; i < kReads; ++i) {
                std::shared_ptr<CUser> user = SignIn(*live, "ann", "pw");
                if (!user) {
                    failures++;
                    continue;
                }
                std::shared_ptr<VfsNode> root = user->GetFileSystem();
                if (!root)
                    continue;  // the default user of a copy without ann has a tree; never null
                VfsCursor cursor;
                std::string path = (i + r) % 2 ? "/Music/Rock/a.mp3" : "/Music/Deep/Deeper/Rock/a.mp3";
                if (cursor.Resolve(path, *root)) {
                    const std::string& real = cursor.effective.realPath;
                    if (real != dir.File("one/Rock/a.mp3") && real != dir.File("two/Rock/a.mp3"))
                        failures++;
                    resolved++;
                }
                if (i % 10 == 0) {
                    VfsListing listing;
                    std::string folder = "/Music/Rock";
                    cursor.ListFolder(folder, *root, listing);
                    VfsWalker walker;
                    walker.StartWalk("/Music", root);
                    for (int n = 0; walker.CurrentItem() != nullptr && n < 50; ++n)
                        walker.NextItem();
                }
            }
            readersDone++;
        });
    }
    std::thread saver([&] {
        for (int i = 0; i < kSaves && readersDone.load() < kReaders; ++i) {
            const auto& source = i % 3 == 0 ? copyTwo : i % 3 == 1 ? copyNone : copyOne;
            CopyUserDirectory(*source, *live);
        }
        CopyUserDirectory(*copyOne, *live);
    });
    for (auto& reader : readers)
        reader.join();
    saver.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(resolved.load(), 0);
    EXPECT_EQ(live->GetUserCount(), 2);
}

}  // namespace
}  // namespace marlox
