#pragma once
// CTempCommit: the replacement of a file by new content that appears under the file's name
// only once it is complete. The content is written to a temporary file beside the target (a
// hidden name: ".marlox-upload-" and 16 lower-case hexadecimal digits, in the target's folder)
// and renamed over the target by Commit; an abandoned replacement (a failed or cut-off upload)
// leaves an existing target untouched and removes its temporary file.
//
// The target is located beneath a mapping's folder (CBeneathFolder): a link at its name that
// stays inside the folder is written through (the file it names is replaced), a link leading out
// of it is refused (EXDEV), unless the folder follows links. An existing target keeps its
// permission bits, never setuid, setgid or sticky: a replaced setuid file must not hand its
// special bits to content written by whoever uploads. Both the temporary file and the rename
// act relative to the descriptor of the target's folder, found once: a link swapped into the
// path meanwhile changes nothing.
//
// The temporary file is held under an exclusive advisory lock (flock) from its creation to its
// rename: a temporary file whose lock is free was left behind by a process that ended in the
// middle (killed), whichever process looks. Before the first replacement in a folder in an hour,
// such files that were last written more than kStaleTemporaryAge ago are removed from that
// folder; at start the server removes them from its shares whatever their age.
//
// Ownership and threads: one owner, one thread at a time. The object owns the descriptor of the
// target's folder; the temporary file's descriptor is handed to the caller's CDiskFile. The
// destructor removes the temporary file unless it was committed.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/CDiskFile.h"
#include "base/fs/CBeneathFolder.h"

namespace marlox::fs {

class CTempCommit {
public:
    CTempCommit() = default;
    ~CTempCommit();
    CTempCommit(const CTempCommit&) = delete;
    CTempCommit& operator=(const CTempCommit&) = delete;

    // Long enough for the moment between a temporary file's creation and its lock.
    static constexpr int64_t kStaleTemporaryAge = 60;

    // Begins replacing target (relative to folder; now: seconds since the epoch, for the sweep of
    // stale temporary files). On success file holds the temporary file open for writing. 0 or an
    // errno value: EISDIR for a folder, EXDEV for a link leading out, EINVAL for a target that
    // names no entry.
    int Begin(const CBeneathFolder& folder, std::string_view target, CDiskFile& file, int64_t now);
    // Writes file's content to the disk (fsync), renames the temporary file over the target,
    // closes file and flushes the folder, so that the new content survives a crash once this
    // returns. Blocks for as long as the disk takes: call it where waiting is allowed (the pool
    // for blocking work). 0 or an errno value (the temporary file is then removed, unless the
    // rename was done and only the final flush failed: Committed() says which).
    int Commit(CDiskFile& file);
    // Closes file and removes the temporary file.
    void Abandon(CDiskFile& file);
    bool Committed() const { return committed_; }
    // The name of the temporary file in the target's folder (empty before Begin).
    const std::string& TemporaryName() const { return temporary_; }

    // True for a name of the temporary-file form.
    static bool IsTemporaryName(std::string_view name);
    // Removes from the folder folderFd (any descriptor of it, O_PATH will do) every plain file
    // whose name has the temporary form, whose lock is free and that was last written at least
    // maxAge seconds before now; returns how many went. Links, folders, locked files and every
    // other name are left alone.
    static int RemoveStaleTemporaries(int folderFd, int64_t now, int64_t maxAge = kStaleTemporaryAge);

    // Removes the plain file path (not a link, not a folder) when no process holds its advisory
    // lock: the temporary file of a save that a killed run left behind (config.ini.tmp, whose
    // writer holds its lock). True when it went.
    static bool RemoveLeftover(const std::string& path);

private:
    void remove_temporary();

    CBeneathFolder::Location place_;  // the target's folder and name
    std::string temporary_;
    bool committed_ = false;
};

}  // namespace marlox::fs
