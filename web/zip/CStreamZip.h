#pragma once
// CStreamZip: a ZIP archive written on the fly, as an HTTP/1.1 chunked body, over a connection's
// socket. Nothing is compressed and nothing is buffered beyond one staging buffer and one read
// slice of the current file: each entry goes out as its local header, its data (read in
// slices of at most kFileChunk bytes, checksummed and sent straight from the read buffer with the
// chunk framing in front) and a data descriptor with the CRC-32 and sizes; Finish writes the
// central directory and the end record, then the stream's last chunk. Every piece is a chunk of
// its own; pieces that follow each other go out in one gathered send where the staging buffer
// holds their framing (the local header with the first slice, the last slice with the
// descriptor, as many central headers as fit). Small entries (files up to kReadLimit, folders)
// are gathered whole in a batch buffer of kBatchSize bytes and their completions run at once;
// the batch leaves in front of the next send, made when the next entry does not fit, by a
// large file or by Finish, so a folder of small files costs one send per kBatchSize bytes. The
// central directory of such an archive is built in the batch buffer too (behind what it holds
// still, when at least kStagingSize bytes are free), as many headers a send as it holds.
// A failure of that send is reported to whichever completion the send belongs to; a refused
// entry sends the batch on its own, since its caller ends the connection.
//
// Archives whose data passes 4 GiB, or that hold 65535 entries or more, get ZIP64 records
// exactly where the 32-bit fields cannot hold a value (the offset extra field of the central
// headers concerned, the ZIP64 end record and its locator); every other archive is the plain
// format, byte for byte.
//
// A file's bytes are read where the page cache holds them, on the worker, and otherwise by the
// pool for blocking work (net/CBlockingPool.h), so that a file coming from the disk holds up no
// worker: the step then goes on in the read's completion.
//
// Threads and lifetime: a writer belongs to one connection. Each step runs in the completion of
// the previous send or read, so exactly one operation of the writer is in flight and nothing
// else touches the staging buffer, the entry list or the open file. The socket is not owned; it must outlive
// every send the writer started (a connection destroys its writer only in its own destructor,
// when no operation of its socket is pending); a read in the pool is counted in the connection
// as its sends are. The writer also counts its own sends and reads in its pendingCount, so its
// deferred destruction waits for them as well. The writer owns the open
// file and its read buffer; the file is closed when the entry ends, when a step fails, and in
// the destructor. While consecutive files share a folder, the writer also holds a descriptor of
// that folder (a look-up anchor); it goes with the archive's end or the writer.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/CDiskFile.h"
#include "base/ChunkFramer.h"
#include "base/FileDescriptor.h"
#include "base/fs/MappingFolders.h"
#include "net/CAsyncIO.h"
#include "net/CBlockingPool.h"
#include "net/CSocket.h"

namespace marlox {

class CStreamZip : public CAsyncIO {
public:
    // Bytes of one slice of a file.
    static constexpr uint32_t kFileChunk = 524288;
    // The largest file taken into an archive (1 GiB): its sizes always fit the 32-bit fields.
    static constexpr uint64_t kMaxEntrySize = 1073741824;
    static constexpr size_t kStagingSize = 4099;
    // Files up to this size need only a buffer of this size; larger ones one of kFileChunk.
    static constexpr uint64_t kReadLimit = 65536;
    // Bytes of small entries gathered before they are sent.
    static constexpr size_t kBatchSize = 65536;
    // The longest entry name: its central header with a ZIP64 offset field and the chunk framing
    // must fit the staging buffer (2 + 3 + 2 + 46 + 12 + 4034 = 4099).
    static constexpr size_t kMaxNameLength = 4034;

    // Called when an entry (or the archive) has been sent, or when sending it failed. A member
    // of the derived class, converted with ZipCompletionOf.
    using ZipCompletion = void (CStreamZip::*)(bool failed);
    template <class T>
    static constexpr ZipCompletion ZipCompletionOf(void (T::*completion)(bool)) {
        return static_cast<ZipCompletion>(completion);
    }

    struct ZipEntry {
        uint32_t crc = 0;
        uint32_t compressedSize = 0;
        uint32_t uncompressedSize = 0;
        uint16_t time = 0;
        uint16_t date = 0;
        uint64_t offset = 0;  // of the local header; 64-bit for archives beyond 4 GiB
        uint32_t externalAttributes = 0;
        // The name is kept in zipNames from nameAt on (one block for the whole central directory
        // instead of one allocation per entry: an archive of 200 000 files keeps 200 000 names).
        uint64_t nameAt = 0;
        uint16_t nameLength = 0;
    };

    explicit CStreamZip(CSocket& connection);
    ~CStreamZip() override;

    // The kind of item a caller expects at a path (its listing said so). It only decides which
    // look-up comes first, so that a folder does not cost a failed open: the entry is whatever
    // the item turns out to be.
    enum ZipItem : uint8_t { ZIP_ITEM_FILE = 0, ZIP_ITEM_FOLDER };

    // Starts one entry: the file or folder at realPath stored under name (a folder's name
    // followed by "/"). completion(failed) runs once the local header, the data and the
    // descriptor were sent, or when a send or a read failed (a file that came short included).
    // Returns true, having sent nothing and with no completion to come, when the entry cannot be
    // started: the item cannot be queried or opened, a file is larger than kMaxEntrySize, the
    // name is empty or (with a folder's "/") longer than kMaxNameLength, a read done at once
    // fails, or the send cannot start.
    // With mapped (a path below a mapping's folder), the item is queried and opened beneath
    // that folder, never through a link leading out of it; realPath is then only its name.
    bool AddEntry(const char* realPath, std::string_view name, ZipCompletion completion,
                  ZipItem expected = ZIP_ITEM_FILE, const fs::MappedPath* mapped = nullptr);
    template <class T>
    bool AddEntry(const char* realPath, std::string_view name, void (T::*completion)(bool),
                  ZipItem expected = ZIP_ITEM_FILE, const fs::MappedPath* mapped = nullptr) {
        return AddEntry(realPath, name, ZipCompletionOf(completion), expected, mapped);
    }

    // Writes the central directory, the end record and the end of the chunked stream, then
    // calls completion(failed).
    void Finish(ZipCompletion completion);
    template <class T>
    void Finish(void (T::*completion)(bool)) {
        Finish(ZipCompletionOf(completion));
    }

    // The ZIP forms of an item's attributes and last-write time (seconds since the epoch, UTC).
    // Low byte: the MS-DOS attributes (read-only, hidden, system, folder, archive); high half:
    // a Unix mode, folder 0x4000 or file 0x8000, owner read, owner write unless read-only.
    static uint32_t ExternalAttributes(uint32_t attributes);
    // Times before 1980 are written as 1980-01-01 00:00:00 and times after 2107 as the last
    // moment of 2107, the range of the MS-DOS form.
    static void DosDateTime(int64_t unixTime, uint16_t& date, uint16_t& time);

    // --- Fields ---

    std::vector<ZipEntry> zipEntries;
    std::string zipNames;  // the entries' names, one after the other
    std::string_view NameOf(const ZipEntry& entry) const {
        return std::string_view(zipNames).substr(entry.nameAt, entry.nameLength);
    }
    // Chunk framing and ZIP headers are built here before each send.
    char stagingBuffer[kStagingSize];
    // Archive bytes written before the central directory (headers, data, descriptors).
    uint64_t entryOffset = 0;

private:
    void data_pump_event(IoPacket* packet, uint64_t bytes, bool failed);
    void central_pump_event(IoPacket* packet, uint64_t bytes, bool failed);
    void descriptor_sent_event(IoPacket* packet, uint64_t bytes, bool failed);
    void archive_sent_event(IoPacket* packet, uint64_t bytes, bool failed);
    // The completion of an entry that went into the batch.
    void batched_event(IoPacket* packet, uint64_t bytes, bool failed);
    // The completion of the batch sent alone, after a refused entry.
    void batch_sent_event(IoPacket* packet, uint64_t bytes, bool failed);
    // AddEntry without its final step: true when the entry cannot be started.
    bool start_entry(const char* realPath, std::string_view name, ZipCompletion completion, ZipItem expected,
                     const fs::MappedPath* mapped);
    // The record of the item below a mapping's folder, opening it when it is a file: 0 and
    // folder set, or non-zero when it cannot be queried (a link leading out of the folder).
    int open_beneath(const fs::MappedPath& mapped, const char* name, ZipItem expected, FileInfo& info, bool& folder);
    // The data pump proper: sends what is staged (the local header of a new entry) followed by
    // the next slice of the file, and by the descriptor when nothing is left to send. False when
    // the slice cannot be read or the send cannot start.
    bool pump();
    void central_pump();
    // Ends the current entry, or the archive, with the completion remembered for it.
    void complete_entry(bool failed);
    void complete_archive(bool failed);
    // Copies the buffers (one whole entry) into the batch and posts the entry's completion;
    // false, having done nothing, when they do not fit.
    bool batch(const IoBuffer* buffers, int count);
    // pump for a small file whose whole entry fits behind what the batch holds: the staged local
    // header, the file read straight into the batch, and the descriptor. False, the batch
    // unchanged, when the file cannot be read whole.
    bool pump_into_batch(size_t staged, size_t size);
    // Reads length bytes of the open file at offset into buffer: their count when the page cache
    // held them, else CBlockingPool::kQueued with handler to come (counted in pendingCount), or
    // CBlockingPool::kFailed.
    int64_t read_file(void* buffer, uint64_t length, uint64_t offset, IoHandler handler);
    // The completion of a slice read in the pool: sends it as pump would have.
    void slice_read_event(IoPacket* packet, uint64_t bytes, bool failed);
    // Sends the staged bytes with the slice just read (slice bytes of the read buffer; none for
    // a folder or an empty file), and the descriptor when the entry ends with it.
    bool send_slice(size_t staged, size_t slice);
    // The completion of a small file read into the batch in the pool, and the step both paths
    // end with: the entry laid out behind the batch (readStaged_ bytes, then readLength_ of
    // the file) joins it with its descriptor.
    void batch_read_event(IoPacket* packet, uint64_t bytes, bool failed);
    void add_read_to_batch();
    // A read that failed in the pool (or came short) fails the entry, after what the batch holds.
    void read_failed();
    void read_failed_event(IoPacket* packet, uint64_t bytes, bool failed);
    // Ends the current entry: records its CRC and sizes and writes its descriptor, in a chunk of
    // its own, at `at`; returns the end of what it wrote.
    char* put_descriptor(char* at);
    // Posts the completion of the entry just batched.
    void post_batched();
    // Starts a gathered send counted in pendingCount, the batch in front; false when it cannot
    // start.
    bool send_buffers(const IoBuffer* buffers, int count, IoHandler handler);
    size_t build_end_records(char* out);

    // Opens the file realPath for the entry, looking up only its last element when the file
    // before it was in the same folder (a folder of several files costs one look-up of its path
    // and one descriptor more, instead of one look-up of every file's whole path). The folder is
    // the one the path led to when its second file was opened: while a download runs, a folder
    // renamed away still gives the files it holds, and a file it does not hold is looked up by
    // its whole path.
    int open_file(const char* realPath);

    CDiskFile file_;
    fs::MappingFolder mapping_;  // the handle of the last mapping folder items were opened beneath
    std::string beneathFolder_;  // the folder below it of the last file opened
    FileDescriptor beneathFd_;   // that folder, opened beneath the mapping once two files shared it
    bool beneathFailed_ = false;
    FileDescriptor folder_;               // the folder of the last files opened, when two shared it
    std::string folderPath_;              // the folder of the last file opened
    bool folderFailed_ = false;           // folderPath_ could not be opened: its files are opened by path
    std::unique_ptr<char[]> readBuffer_;  // the current slice; kReadLimit or kFileChunk bytes
    size_t readCapacity_ = 0;
    std::unique_ptr<char[]> batch_;  // kBatchSize bytes once a small entry came
    size_t batched_ = 0;
    IoPacket batchPacket_;   // posts the completion of a batched entry
    BlockingJob readJob_;    // a read of the file in the pool
    size_t readStaged_ = 0;  // while a read is on: the bytes staged in front of it
    size_t readLength_ = 0;  // and its length
    CSocket& connection_;
    ChunkFramer framer_;  // every piece of the archive is one chunk of the body
    size_t staged_ = 0;   // bytes at the start of stagingBuffer that the next pump sends first
    uint32_t crc_ = 0;    // zlib form: the CRC-32 of the bytes so far (0 for none)
    const void* slice_ = nullptr;
    uint64_t offsetSent_ = 0;
    uint64_t fileSize_ = 0;
    uint32_t sliceSize_ = 0;  // kFileChunk for a file, 0 for a folder
    ZipCompletion entryCompletion_ = nullptr;
    size_t centralPosition_ = 0;
    uint64_t centralSize_ = 0;
    ZipCompletion archiveCompletion_ = nullptr;
};

}  // namespace marlox
