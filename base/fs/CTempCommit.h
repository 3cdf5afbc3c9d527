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
// Before the first replacement in a folder in an hour, the temporary files that earlier
// replacements left behind (the process was killed in the middle) and that were last written
// more than a day ago are removed from that folder.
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

    static constexpr int64_t kStaleTemporaryAge = int64_t{24} * 60 * 60;

    // Begins replacing target (relative to folder; now: seconds since the epoch, for the sweep of
    // stale temporary files). On success file holds the temporary file open for writing. 0 or an
    // errno value: EISDIR for a folder, EXDEV for a link leading out, EINVAL for a target that
    // names no entry.
    int Begin(const CBeneathFolder& folder, std::string_view target, CDiskFile& file, int64_t now);
    // Closes file and renames the temporary file over the target. 0 or an errno value (the
    // temporary file is then removed).
    int Commit(CDiskFile& file);
    // Closes file and removes the temporary file.
    void Abandon(CDiskFile& file);
    bool Committed() const { return committed_; }
    // The name of the temporary file in the target's folder (empty before Begin).
    const std::string& TemporaryName() const { return temporary_; }

    // True for a name of the temporary-file form.
    static bool IsTemporaryName(std::string_view name);
    // Removes from the folder folderFd (any descriptor of it, O_PATH will do) every plain file
    // whose name has the temporary form and that was last written more than maxAge seconds before
    // now; returns how many went. Links, folders and every other name are left alone.
    static int RemoveStaleTemporaries(int folderFd, int64_t now, int64_t maxAge = kStaleTemporaryAge);

private:
    void remove_temporary();

    CBeneathFolder::Location place_;  // the target's folder and name
    std::string temporary_;
    bool committed_ = false;
};

}  // namespace marlox::fs
