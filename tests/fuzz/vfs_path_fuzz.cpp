// libFuzzer target: the normalisation of virtual paths, their resolution in a user's tree, and
// the resolution of a path beneath a mapping's folder (by the kernel and by the walk that
// replaces it), which must never reach anything outside the folder.
//
// Input: one byte of options (bit 0: the walk instead of the kernel), then the path.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/FileDescriptor.h"
#include "base/fs/CBeneathFolder.h"
#include "users/VfsCursor.h"
#include "users/VfsNode.h"

namespace {

// A failed check names its line before the fuzzer keeps the input.
void Check(bool condition, unsigned line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "check failed at line %u\n", line);
        std::abort();
    }
}

// A share with links that stay inside it (relative and absolute) and links that lead out, and
// a file outside that nothing may reach. Made once per process.
struct Fixture {
    std::string root;
    std::string share;
    marlox::fs::CBeneathFolder folder;
    marlox::VfsNode tree;

    Fixture() {
        root = "/tmp/marlox-fuzz-paths-" + std::to_string(::getpid());
        share = root + "/share";
        for (const std::string& dir : {root, share, share + "/a", share + "/a/b", root + "/out"})
            ::mkdir(dir.c_str(), 0755);
        for (const std::string& file : {share + "/a/b/f.txt", root + "/out/secret"}) {
            if (std::FILE* out = std::fopen(file.c_str(), "w"))
                std::fclose(out);
        }
        (void)::symlink("a", (share + "/in").c_str());
        (void)::symlink("../out", (share + "/out").c_str());
        (void)::symlink((share + "/a/b").c_str(), (share + "/absin").c_str());
        (void)::symlink((root + "/out").c_str(), (share + "/absout").c_str());
        (void)::symlink("in/../../out/secret", (share + "/climb").c_str());
        char resolved[PATH_MAX];
        Check(::realpath(share.c_str(), resolved) != nullptr);
        share = resolved;
        Check(folder.Open(share) == 0);
        marlox::VfsCursor::AddPathMapping(tree, "/Share", share.c_str(), marlox::VFS_EXPLICIT);
        marlox::VfsCursor::AddPathMapping(tree, "/Virtual/Deep", nullptr, marlox::VFS_INHERIT);
    }
};

bool Inside(const std::string& path, const std::string& folder) {
    return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace marlox;
    static Fixture fixture;
    if (size == 0 || size > 1024)
        return 0;
    const std::string path(reinterpret_cast<const char*>(data) + 1, size - 1);

    // Normalisation: a fixed point, which IsNormalVfsPath recognises.
    const std::string normal = NormalizeVfsPath(path);
    Check(NormalizeVfsPath(normal) == normal);
    if (IsNormalVfsPath(path))
        Check(normal == path);

    // Resolution in the tree: a real path below the mapping stays below its folder.
    std::string resolved = path;
    VfsCursor cursor;
    if (cursor.Resolve(resolved, fixture.tree) && !cursor.effective.realPath.empty()) {
        Check(Inside(cursor.effective.realPath, fixture.share));
        for (std::string_view element : SplitVfsPath(cursor.effective.beneath))
            Check(element != "..");
    }

    // Beneath the share's folder: whatever opens is inside it.
    fs::CBeneathFolder::ForceWalkForTests((data[0] & 1) != 0);
    FileDescriptor opened;
    if (fixture.folder.OpenAt(path, O_PATH | O_CLOEXEC, opened) == 0) {
        char target[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(opened.Get());
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        Check(n > 0);
        Check(Inside(std::string(target, static_cast<size_t>(n)), fixture.share));
    }
    struct stat st;
    if (fixture.folder.Stat(path, st) == 0) {
        struct stat secret;
        Check(::stat((fixture.root + "/out/secret").c_str(), &secret) == 0);
        Check(st.st_ino != secret.st_ino || st.st_dev != secret.st_dev);
    }
    fs::CBeneathFolder::ForceWalkForTests(false);
    return 0;
}
