#pragma once
// CFlashUpload: receives the file part of a multipart/form-data POST body and streams it to
// disk through the connection's 4096-byte header buffer, without keeping the request in memory.
//
// The file is written to a temporary file beside the target (a hidden name in the same folder)
// and renamed over the target only once the part's closing delimiter arrived; an upload that
// fails or is cut off leaves an existing target untouched and removes its temporary file. An
// existing target keeps its permission bits (never setuid, setgid or sticky); a symbolic link is
// written through (the file it names is replaced). Before the first upload into a folder in an
// hour, temporary files of earlier uploads that were cut off by the end of the process and are
// more than a day old are removed from it.
//
// Ownership and threads: the connection owns the receiver (its handlerObject) and deletes it
// with RequestDestroy; the receiver refers to the connection, whose socket and buffer it uses,
// for its whole life. Its receives run on the connection's socket with the receiver as target,
// one at a time, so its state is touched by one worker at a time and the connection reads no
// other request meanwhile. Body sizes are 64-bit.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/CDiskFile.h"
#include "net/CAsyncIO.h"

namespace marlox {

class CHTTP;

class CFlashUpload : public CAsyncIO {
public:
    CFlashUpload(CHTTP& connection, std::string target);
    // Closes the file; removes the temporary file when the upload did not complete.
    ~CFlashUpload() override;

    // Starts receiving the body: 0 under way, 1 cannot start (no target, the target is a
    // folder or its folder cannot take the temporary file, no or bad Content-Length, no
    // Content-Type, chunked body, not multipart/form-data). A non-null target replaces the one
    // given at construction.
    int Start(const char* newTarget = nullptr);

    // Receive handlers: while seeking the file part, and while writing and draining.
    void read_part_event(IoPacket* packet, uint64_t bytes, bool failed);
    void write_file_event(IoPacket* packet, uint64_t bytes, bool failed);

    // The boundary of a Content-Type value "multipart/form-data;" SPACES "boundary=" rest; false
    // when the value has another form.
    static bool ParseBoundary(std::string_view contentType, std::string& out);
    // The offset of the file data in data[begin, end): the first delimiter ("--" boundary)
    // directly followed (after 2 bytes) by a Content-Disposition line whose last parameter is
    // filename, one more header line, and the empty line. -1 when there is none yet.
    static int64_t FindFileData(const char* data, int64_t begin, int64_t end, std::string_view delimiter);
    // The offset of the first closing delimiter (a line break, "--", the boundary) in
    // data[0, length), at the start of its line break; -1 when there is none.
    static int64_t FindClosingDelimiter(const char* data, int64_t length, std::string_view boundary);

    // The temporary files of uploads that never finished (the process was killed in the
    // middle) stay behind under their hidden names. Removes from folder every plain file whose
    // name has that form (".marlox-upload-" and 16 lower-case hexadecimal digits) and that was
    // last written more than maxAge seconds before now; returns how many went. Links, folders
    // and every other name are left alone.
    static constexpr int64_t kStaleTemporaryAge = int64_t{24} * 60 * 60;
    static int RemoveStaleTemporaries(const std::string& folder, int64_t now, int64_t maxAge = kStaleTemporaryAge);
    // True for a name of the temporary-file form above.
    static bool IsTemporaryName(std::string_view name);

    std::string target;
    std::string boundary;
    uint32_t delimiterLength = 0;
    bool done = false;
    // Bytes of the request still expected, counted from the start of the connection's buffer.
    int64_t remaining = 0;
    CDiskFile file;
    CHTTP& connection;

private:
    // Runs a receive into the free part of the buffer with handler; false when it cannot start.
    bool receive_more(void (CFlashUpload::*handler)(IoPacket*, uint64_t, bool));
    // The scan of the buffered body: begins writing when the file data is there, else receives
    // more. False on failure (reported).
    bool seek_file_data();
    void begin_writing(int64_t dataStart);
    // The writing loop after bytes more arrived in the buffer.
    void write_loop(uint64_t bytes);
    bool write_out(int64_t count);
    bool commit();
    void fail();

    std::string finalTarget_;  // the file the rename replaces (the target, or the file its link names)
    std::string tempPath_;
    bool committed_ = false;
};

}  // namespace marlox
