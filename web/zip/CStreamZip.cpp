#include "web/zip/CStreamZip.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "base/ResultCodes.h"
#include "base/fs/OwnFiles.h"
#include "messages/Report.h"
#include "net/CBlockingPool.h"
#include "web/zip/Crc32.h"

namespace marlox {

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr uint32_t kCentralHeaderSignature = 0x02014B50;
constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kZip64EndSignature = 0x06064B50;
constexpr uint32_t kZip64LocatorSignature = 0x07064B50;

constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kDescriptorSize = 12;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kZip64OffsetExtraSize = 12;  // tag, size, 64-bit offset
constexpr size_t kEndSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kZip64LocatorSize = 20;
// The end records with their framing and the end of the stream: CR LF, "62", CR LF, the records,
// CR LF, "0", CR LF, CR LF.
constexpr size_t kMaxEndRecordsLength = 2 + 2 + 2 + kZip64EndSize + kZip64LocatorSize + kEndSize + 7;

constexpr uint16_t kLocalVersionNeeded = 10;
constexpr uint16_t kCentralVersionMadeBy = 0x0017;
constexpr uint16_t kCentralVersionNeeded = 0x0014;
// Readers need version 4.5 for ZIP64 records.
constexpr uint16_t kZip64Version = 45;
// Bit 3: CRC and sizes follow in a data descriptor; bit 11: the name is UTF-8.
constexpr uint16_t kFlags = 0x0808;

// The values that mean "see the ZIP64 record".
constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr uint64_t kMax16 = 0xFFFFu;

// The MS-DOS attribute bits kept in the low byte of the external attributes.
constexpr uint32_t kDosAttributeMask = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                       FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE;

char* Put16(char* out, uint64_t value) {
    out[0] = static_cast<char>(value & 0xFF);
    out[1] = static_cast<char>((value >> 8) & 0xFF);
    return out + 2;
}
char* Put32(char* out, uint64_t value) {
    out = Put16(out, value & 0xFFFF);
    return Put16(out, (value >> 16) & 0xFFFF);
}
char* Put64(char* out, uint64_t value) {
    out = Put32(out, value & kMax32);
    return Put32(out, value >> 32);
}
char* PutBytes(char* out, std::string_view bytes) {
    std::memcpy(out, bytes.data(), bytes.size());
    return out + bytes.size();
}

bool NeedsZip64Offset(uint64_t offset) { return offset >= kMax32; }

}  // namespace

CStreamZip::CStreamZip(CSocket& connection) : connection_(connection) {}

CStreamZip::~CStreamZip() = default;

uint32_t CStreamZip::ExternalAttributes(uint32_t attributes) {
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    uint32_t mode = (folder ? 0x4000u : 0x8000u) | 0x0100u;
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0)
        mode |= 0x0080u;
    return (mode << 16) | (attributes & kDosAttributeMask);
}

void CStreamZip::DosDateTime(int64_t unixTime, uint16_t& date, uint16_t& time) {
    // 1980-01-01 00:00:00 and 2107-12-31 23:59:59 UTC: the range of the MS-DOS form.
    constexpr int64_t kFirst = 315532800;
    constexpr int64_t kLast = 4354819199;
    if (unixTime < kFirst)
        unixTime = kFirst;
    if (unixTime > kLast)
        unixTime = kLast;
    // The civil date of a day number, in the proleptic Gregorian calendar (counted from
    // 0000-03-01 so that the leap day ends each 4-, 100- and 400-year cycle); called for every
    // entry, it costs a few dozen instructions where gmtime_r costs several hundred.
    const int64_t day = unixTime / 86400;
    const int64_t second = unixTime % 86400;
    const int64_t shifted = day + 719468;
    const int64_t era = shifted / 146097;
    const int64_t dayOfEra = shifted - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;  // 0 for March
    const int64_t dayOfMonth = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    date = static_cast<uint16_t>((year - 1980) * 512 + month * 32 + dayOfMonth);
    time = static_cast<uint16_t>((second / 3600) * 2048 + (second % 3600 / 60) * 32 + second % 60 / 2);
}

bool CStreamZip::send_buffers(const IoBuffer* buffers, int count, IoHandler handler) {
    // At most three buffers come in (pump), the batch goes first. The batch stays untouched
    // until this send completes: the next entry starts only then.
    IoBuffer all[4];
    int used = 0;
    if (batched_ > 0)
        all[used++] = {batched_, batch_.get()};
    for (int i = 0; i < count; ++i)
        all[used++] = buffers[i];
    batched_ = 0;
    auto pending = PendingOperation::Begin(*this);
    if (connection_.SendBuffers(all, used, handler, this) != 0)
        return false;
    pending.HandOver();
    return true;
}

bool CStreamZip::batch(const IoBuffer* buffers, int count) {
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += buffers[i].length;
    if (total > kBatchSize - batched_)
        return false;
    if (!batch_)
        batch_ = std::make_unique<char[]>(kBatchSize);
    for (int i = 0; i < count; ++i) {
        std::memcpy(batch_.get() + batched_, buffers[i].data, buffers[i].length);
        batched_ += buffers[i].length;
    }
    post_batched();
    return true;
}

bool CStreamZip::pump_into_batch(size_t staged, size_t size) {
    if (!batch_)
        batch_ = std::make_unique<char[]>(kBatchSize);
    // The entry is laid out behind what the batch holds; it becomes part of the batch only once
    // whole, so a file that cannot be read leaves the batch as it was.
    char* const start = batch_.get() + batched_;
    staged += framer_.ChunkPrefix(size, stagingBuffer + staged);
    std::memcpy(start, stagingBuffer, staged);
    readStaged_ = staged;
    readLength_ = size;
    const int64_t got = read_file(start + staged, size, 0, IoHandlerOf(&CStreamZip::batch_read_event));
    if (got == CBlockingPool::kQueued)
        return true;
    // A file that shrank since it was opened fails the entry.
    if (got != static_cast<int64_t>(size))
        return false;
    add_read_to_batch();
    return true;
}

void CStreamZip::add_read_to_batch() {
    char* const start = batch_.get() + batched_;
    char* const data = start + readStaged_;
    crc_ = Crc32(crc_, data, readLength_);
    offsetSent_ += readLength_;
    entryOffset += readLength_;
    char* const end = put_descriptor(data + readLength_);
    batched_ += static_cast<size_t>(end - start);
    post_batched();
}

void CStreamZip::batch_read_event(IoPacket*, uint64_t bytes, bool failed) {
    auto completing = PendingOperation::Adopt(*this);
    if (failed || bytes != readLength_) {
        read_failed();
        return;
    }
    add_read_to_batch();
}

int64_t CStreamZip::read_file(void* buffer, uint64_t length, uint64_t offset, IoHandler handler) {
    // The job belongs to the connection, as the sends do, and is counted here too.
    auto pending = PendingOperation::Begin(*this);
    const int64_t got =
        CBlockingPool::ReadNow(connection_, readJob_, file_.Descriptor(), buffer, length, offset, handler, this);
    if (got == CBlockingPool::kQueued)
        pending.HandOver();
    return got;
}

void CStreamZip::read_failed() {
    // As for an entry refused at its start: what the batch holds goes out before the failure,
    // which ends the connection.
    if (batched_ > 0 && send_buffers(nullptr, 0, IoHandlerOf(&CStreamZip::read_failed_event)))
        return;
    complete_entry(true);
}

void CStreamZip::read_failed_event(IoPacket*, uint64_t, bool) {
    auto completing = PendingOperation::Adopt(*this);
    complete_entry(true);
}

char* CStreamZip::put_descriptor(char* at) {
    ZipEntry& entry = zipEntries.back();
    entry.crc = crc_;
    entry.compressedSize = static_cast<uint32_t>(fileSize_);
    entry.uncompressedSize = static_cast<uint32_t>(fileSize_);
    at += framer_.ChunkPrefix(kDescriptorSize, at);
    at = Put32(at, entry.crc);
    at = Put32(at, entry.compressedSize);
    at = Put32(at, entry.uncompressedSize);
    entryOffset += kDescriptorSize;
    return at;
}

void CStreamZip::post_batched() {
    // The completion belongs to the connection, as the sends and reads do: its owner (the
    // connection's service) goes only with the connection, which must not go while the
    // completion is queued, or the completion would call back into a service that is gone.
    auto connectionHold = PendingOperation::Begin(connection_);
    auto pending = PendingOperation::Begin(*this);
    CNetwork::PostLocalPacket(this, IoHandlerOf(&CStreamZip::batched_event), &batchPacket_);
    pending.HandOver();
    connectionHold.HandOver();
}

void CStreamZip::batched_event(IoPacket* packet, uint64_t, bool) {
    // Released after everything the completion did, which may end the connection.
    const PendingOperation connectionHold = PendingOperation::Adopt(connection_);
    packet->Release();
    descriptor_sent_event(packet, 0, false);
}

bool CStreamZip::AddEntry(const char* realPath, std::string_view name, ZipCompletion completion, ZipItem expected,
                          const fs::MappedPath* mapped) {
    if (!start_entry(realPath, name, completion, expected, mapped != nullptr && mapped->IsBeneath() ? mapped : nullptr))
        return false;
    // The caller ends the connection after a refusal: the entries batched before it still go
    // out first, as they would have without the batch.
    if (batched_ > 0)
        send_buffers(nullptr, 0, IoHandlerOf(&CStreamZip::batch_sent_event));
    return true;
}

void CStreamZip::batch_sent_event(IoPacket*, uint64_t, bool) { auto completing = PendingOperation::Adopt(*this); }

int CStreamZip::open_beneath(const fs::MappedPath& mapped, const char* name, ZipItem expected, FileInfo& info,
                             bool& folder) {
    // One download walks one mapping's folder, usually: its handle is kept for the next item.
    if (!mapping_ || mapping_->FollowsLinks() != mapped.followLinks || mapping_->Path() != *mapped.folder) {
        int error = 0;
        mapping_ = fs::OpenMappingFolder(*mapped.folder, mapped.followLinks, error);
        beneathFolder_.clear();
        beneathFd_.Reset();
        beneathFailed_ = false;
        if (!mapping_)
            return error;
    }
    // As open_file does for paths: the second item of a folder opens the folder (beneath the
    // mapping), and its items are then looked up in it by their last element, never following a
    // link there; a link is resolved by its whole path, beneath the mapping.
    const size_t slash = mapped.relative.rfind('/');
    const std::string_view folderPart =
        slash == std::string_view::npos ? std::string_view() : mapped.relative.substr(0, slash);
    const std::string_view entry = mapped.relative.substr(slash == std::string_view::npos ? 0 : slash + 1);
    int at = -1;
    if (slash != std::string_view::npos && folderPart == beneathFolder_) {
        if (!beneathFd_.IsOpen() && !beneathFailed_)
            beneathFailed_ = mapping_->OpenAt(folderPart, O_PATH | O_DIRECTORY, beneathFd_) != 0;
        at = beneathFd_.Get();
    } else {
        beneathFolder_.assign(folderPart);
        beneathFd_.Reset();
        beneathFailed_ = false;
    }
    struct stat st;
    if (expected == ZIP_ITEM_FOLDER) {
        bool described = at >= 0 && fs::CBeneathFolder::StatEntry(at, entry, st) == 0;
        if (!described) {
            // A folder's files usually follow it: the folder is opened (beneath the mapping, as
            // its first file would open it) and described from that handle, and its files are
            // then looked up in it.
            FileDescriptor opened;
            described = mapping_->OpenFolderHandle(mapped.relative, opened, st) == 0;
            if (described) {
                beneathFolder_.assign(mapped.relative);
                beneathFd_ = std::move(opened);
                beneathFailed_ = false;
            }
        }
        if (described && fs::OwnFiles::IsOwn(st))
            return ERR_CANNOT_CREATE_FILE;  // a folder of the server's own, never archived
        if (described && S_ISDIR(st.st_mode)) {
            CDiskFile::InfoFromStat(st, name, info);
            folder = true;
            return 0;
        }
    }
    constexpr int kRead = O_RDONLY | O_NONBLOCK | O_NOCTTY;
    FileDescriptor fd;
    int opened = at >= 0 ? fs::CBeneathFolder::OpenEntry(at, entry, kRead, fd) : -1;
    if (opened != 0)
        opened = mapping_->OpenAt(mapped.relative, kRead, fd);
    if (opened == 0 && file_.Adopt(std::move(fd), CDiskFile::MODE_READ) == 0) {
        // The server's own files are never archived: as if missing.
        if (fs::OwnFiles::IsOwnOpenFile(file_.Descriptor(), file_.OpenedStat())) {
            file_.Close();
            return ERR_CANNOT_CREATE_FILE;
        }
        file_.OpenedInfo(name, info);
        return 0;
    }
    if (expected == ZIP_ITEM_FOLDER || mapping_->Stat(mapped.relative, st) != 0 || !S_ISDIR(st.st_mode) ||
        fs::OwnFiles::IsOwn(st))
        return ERR_CANNOT_CREATE_FILE;
    CDiskFile::InfoFromStat(st, name, info);
    folder = true;
    return 0;
}

bool CStreamZip::start_entry(const char* realPath, std::string_view name, ZipCompletion completion, ZipItem expected,
                             const fs::MappedPath* mapped) {
    file_.Close();
    slice_ = nullptr;
    if (name.empty())
        return true;
    // A file is opened first and described by what the open saw (one look-up of its path); an
    // item that does not open as a file is looked up again and taken when it is a folder. An
    // expected folder is looked up first, and opened as a file only when it is not one.
    FileInfo info;
    bool folder = false;
    if (mapped != nullptr) {
        if (open_beneath(*mapped, realPath, expected, info, folder) != 0)
            return true;
    } else if (expected == ZIP_ITEM_FOLDER && CDiskFile::GetFileInfo(realPath, info) == 0 &&
               (info.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        folder = true;
    } else if (open_file(realPath) == 0) {
        file_.OpenedInfo(realPath, info);
    } else {
        if (expected == ZIP_ITEM_FOLDER || CDiskFile::GetFileInfo(realPath, info) != 0 ||
            (info.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            return true;
        folder = true;
    }
    // A folder's entry name ends with "/": unzip and Python's zipfile recognise folders by that
    // alone, and without it they extract the folder as an empty file and lose its content.
    const size_t nameLength = name.size() + (folder ? 1 : 0);
    fileSize_ = folder ? 0 : file_.OpenedSize();
    sliceSize_ = folder ? 0 : kFileChunk;
    if (nameLength > kMaxNameLength || fileSize_ > kMaxEntrySize) {
        file_.Close();
        return true;
    }
    crc_ = 0;
    offsetSent_ = 0;
    entryCompletion_ = completion;

    ZipEntry entry;
    entry.externalAttributes = ExternalAttributes(info.attributes);
    DosDateTime(info.lastWriteTime, entry.date, entry.time);
    entry.offset = entryOffset;
    entry.nameAt = zipNames.size();
    zipNames.append(name);
    if (folder)
        zipNames.push_back('/');
    entry.nameLength = static_cast<uint16_t>(zipNames.size() - entry.nameAt);
    zipEntries.push_back(entry);
    const ZipEntry& added = zipEntries.back();

    const size_t headerLength = kLocalHeaderSize + nameLength;
    char* at = stagingBuffer + framer_.ChunkPrefix(headerLength, stagingBuffer);
    at = Put32(at, kLocalHeaderSignature);
    at = Put16(at, kLocalVersionNeeded);
    at = Put16(at, kFlags);
    at = Put16(at, 0);  // stored
    at = Put16(at, added.time);
    at = Put16(at, added.date);
    at = Put32(at, 0);  // CRC-32, compressed and uncompressed size: in the descriptor
    at = Put32(at, 0);
    at = Put32(at, 0);
    at = Put16(at, nameLength);
    at = Put16(at, 0);  // extra field length
    at = PutBytes(at, NameOf(added));
    entryOffset += headerLength;
    staged_ = static_cast<size_t>(at - stagingBuffer);

    if (!pump()) {
        file_.Close();
        slice_ = nullptr;
        return true;
    }
    return false;
}

int CStreamZip::open_file(const char* realPath) {
    const char* slash = std::strrchr(realPath, '/');
    const std::string_view folder =
        slash == nullptr ? std::string_view() : std::string_view(realPath, slash == realPath ? 1 : slash - realPath);
    if (folder.empty() || folder != folderPath_) {
        folder_.Close();
        folderFailed_ = false;
        folderPath_.assign(folder);
        return file_.Open(realPath, CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ);
    }
    // The second file of the folder: from here on, its files are looked up in it.
    if (!folder_.IsOpen() && !folderFailed_) {
        folder_ = CDiskFile::OpenFolder(folderPath_.c_str());
        folderFailed_ = !folder_.IsOpen();
    }
    if (file_.OpenInFolder(folder_, realPath, CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ) ==
        0)
        return 0;
    // The folder may have been renamed or replaced since: a file it does not hold is looked up
    // by its whole name, as without the folder.
    if (!folder_.IsOpen())
        return ERR_CANNOT_CREATE_FILE;
    return file_.Open(realPath, CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ);
}

void CStreamZip::data_pump_event(IoPacket*, uint64_t, bool failed) {
    auto completing = PendingOperation::Adopt(*this);
    if (failed || !pump())
        complete_entry(true);
}

bool CStreamZip::pump() {
    size_t staged = staged_;
    staged_ = 0;
    const uint64_t left = fileSize_ - offsetSent_;
    const uint64_t slice = left < sliceSize_ ? left : sliceSize_;
    if (slice > 0 && slice == fileSize_ && fileSize_ <= kReadLimit &&
        batched_ + staged + ChunkFramer::kMaxPrefix + slice + ChunkFramer::kMaxPrefix + kDescriptorSize <= kBatchSize)
        return pump_into_batch(staged, static_cast<size_t>(slice));
    if (slice == 0)
        return send_slice(staged, 0);
    // Slices are read into the writer's buffer, which stays untouched until their send has
    // completed (one send in flight). Mapping them instead would cost a page fault every few
    // pages and a TLB shoot-down on every worker at each unmapping, and a file cut short
    // meanwhile would fault in the reader instead of failing the entry.
    const size_t need = fileSize_ <= kReadLimit ? kReadLimit : kFileChunk;
    if (readCapacity_ < need) {
        readBuffer_ = std::make_unique<char[]>(need);
        readCapacity_ = need;
    }
    readStaged_ = staged;
    readLength_ = static_cast<size_t>(slice);
    const int64_t got = read_file(readBuffer_.get(), slice, offsetSent_, IoHandlerOf(&CStreamZip::slice_read_event));
    if (got == CBlockingPool::kQueued)
        return true;
    // A file that shrank since it was opened fails the entry.
    if (got != static_cast<int64_t>(slice))
        return false;
    return send_slice(staged, readLength_);
}

void CStreamZip::slice_read_event(IoPacket*, uint64_t bytes, bool failed) {
    auto completing = PendingOperation::Adopt(*this);
    if (failed || bytes != readLength_) {
        read_failed();
        return;
    }
    if (!send_slice(readStaged_, readLength_))
        complete_entry(true);
}

bool CStreamZip::send_slice(size_t staged, size_t slice) {
    // Staging holds at most: a local header chunk with the longest name (4071 bytes), the framing
    // of a slice (9) and the descriptor chunk (17).
    IoBuffer buffers[3];
    int count = 0;
    if (slice > 0) {
        slice_ = readBuffer_.get();
        crc_ = Crc32(crc_, slice_, slice);
        offsetSent_ += slice;
        entryOffset += slice;
        staged += framer_.ChunkPrefix(slice, stagingBuffer + staged);
        buffers[count++] = {staged, stagingBuffer};
        buffers[count++] = {slice, slice_};
        if (offsetSent_ < fileSize_)
            return send_buffers(buffers, count, IoHandlerOf(&CStreamZip::data_pump_event));
    }

    // All data is in this send or sent already (or a folder): the descriptor ends the entry.
    const size_t descriptorStart = staged;
    const auto end = static_cast<size_t>(put_descriptor(stagingBuffer + staged) - stagingBuffer);
    if (count == 0)
        buffers[count++] = {end, stagingBuffer};
    else
        buffers[count++] = {end - descriptorStart, stagingBuffer + descriptorStart};
    // A small entry is whole in these buffers (its only slice follows its local header).
    if (fileSize_ <= kReadLimit && batch(buffers, count))
        return true;
    return send_buffers(buffers, count, IoHandlerOf(&CStreamZip::descriptor_sent_event));
}

// Completion of the send that ended with an entry's descriptor.
void CStreamZip::descriptor_sent_event(IoPacket*, uint64_t, bool failed) {
    auto completing = PendingOperation::Adopt(*this);
    file_.Close();
    slice_ = nullptr;
    complete_entry(failed);
}

void CStreamZip::complete_entry(bool failed) {
    if (failed) {
        file_.Close();
        slice_ = nullptr;
    }
    ZipCompletion completion = entryCompletion_;
    entryCompletion_ = nullptr;
    if (completion != nullptr)
        (this->*completion)(failed);
}

void CStreamZip::Finish(ZipCompletion completion) {
    folder_.Close();
    folderPath_.clear();
    centralPosition_ = 0;
    centralSize_ = 0;
    archiveCompletion_ = completion;
    central_pump();
}

void CStreamZip::central_pump_event(IoPacket*, uint64_t, bool failed) {
    auto completing = PendingOperation::Adopt(*this);
    if (failed) {
        complete_archive(true);
        return;
    }
    central_pump();
}

void CStreamZip::central_pump() {
    // As many central headers as the buffer holds with their framing (at least one: the longest
    // takes 4099 bytes), then the end records when they fit too. An archive of small entries has
    // its batch buffer: the headers follow the entries batched last, and a folder of small files
    // has its directory sent in a few sends of kBatchSize bytes instead of one per 4 KiB.
    const bool inBatch = batch_ && kBatchSize - batched_ >= kStagingSize;
    char* const start = inBatch ? batch_.get() + batched_ : stagingBuffer;
    char* const limit = inBatch ? batch_.get() + kBatchSize : stagingBuffer + kStagingSize;
    char* at = start;
    while (centralPosition_ < zipEntries.size()) {
        const ZipEntry& entry = zipEntries[centralPosition_];
        const bool zip64 = NeedsZip64Offset(entry.offset);
        const size_t extraLength = zip64 ? kZip64OffsetExtraSize : 0;
        const std::string_view entryName = NameOf(entry);
        const size_t headerLength = kCentralHeaderSize + entryName.size() + extraLength;
        // CR LF, at most 4 hexadecimal digits, CR LF.
        if (at != start && static_cast<size_t>(limit - at) < 8 + headerLength)
            break;
        at += framer_.ChunkPrefix(headerLength, at);
        at = Put32(at, kCentralHeaderSignature);
        at = Put16(at, zip64 ? kZip64Version : kCentralVersionMadeBy);
        at = Put16(at, zip64 ? kZip64Version : kCentralVersionNeeded);
        at = Put16(at, kFlags);
        at = Put16(at, 0);  // stored
        at = Put16(at, entry.time);
        at = Put16(at, entry.date);
        at = Put32(at, entry.crc);
        at = Put32(at, entry.compressedSize);
        at = Put32(at, entry.uncompressedSize);
        at = Put16(at, entryName.size());
        at = Put16(at, extraLength);
        at = Put16(at, 0);  // comment length
        at = Put16(at, 0);  // disk number start
        at = Put16(at, 0);  // internal attributes
        at = Put32(at, entry.externalAttributes);
        at = Put32(at, zip64 ? kMax32 : entry.offset);
        at = PutBytes(at, entryName);
        if (zip64) {
            // The ZIP64 extended information field holds only the fields set to all ones.
            at = Put16(at, 0x0001);
            at = Put16(at, 8);
            at = Put64(at, entry.offset);
        }
        ++centralPosition_;
        centralSize_ += headerLength;
    }

    IoHandler handler = IoHandlerOf(&CStreamZip::central_pump_event);
    if (centralPosition_ == zipEntries.size() && static_cast<size_t>(limit - at) >= kMaxEndRecordsLength) {
        at += build_end_records(at);
        handler = IoHandlerOf(&CStreamZip::archive_sent_event);
    }
    // In the batch, the headers are part of it; send_buffers sends it whole.
    const IoBuffer buffer{static_cast<size_t>(at - start), start};
    if (inBatch)
        batched_ += buffer.length;
    if (!send_buffers(&buffer, inBatch ? 0 : 1, handler)) {
        MX_TRACE("%x error write StreamZip A\n", TraceId());
        complete_archive(true);
    }
}

size_t CStreamZip::build_end_records(char* out) {
    const uint64_t count = zipEntries.size();
    const uint64_t centralOffset = entryOffset;
    const bool zip64 = count >= kMax16 || centralSize_ >= kMax32 || centralOffset >= kMax32;
    const size_t recordsLength = kEndSize + (zip64 ? kZip64EndSize + kZip64LocatorSize : 0);
    char* at = out + framer_.ChunkPrefix(recordsLength, out);
    if (zip64) {
        at = Put32(at, kZip64EndSignature);
        at = Put64(at, kZip64EndSize - 12);  // size of the rest of the record
        at = Put16(at, kZip64Version);
        at = Put16(at, kZip64Version);
        at = Put32(at, 0);  // this disk
        at = Put32(at, 0);  // disk of the central directory
        at = Put64(at, count);
        at = Put64(at, count);
        at = Put64(at, centralSize_);
        at = Put64(at, centralOffset);
        at = Put32(at, kZip64LocatorSignature);
        at = Put32(at, 0);                             // disk of the ZIP64 end record
        at = Put64(at, centralOffset + centralSize_);  // its offset
        at = Put32(at, 1);                             // disks in all
    }
    at = Put32(at, kEndSignature);
    at = Put16(at, 0);
    at = Put16(at, 0);
    at = Put16(at, count < kMax16 ? count : kMax16);
    at = Put16(at, count < kMax16 ? count : kMax16);
    at = Put32(at, centralSize_ < kMax32 ? centralSize_ : kMax32);
    at = Put32(at, centralOffset < kMax32 ? centralOffset : kMax32);
    at = Put16(at, 0);  // comment length
    at = PutBytes(at, framer_.Terminator());
    return static_cast<size_t>(at - out);
}

void CStreamZip::archive_sent_event(IoPacket*, uint64_t, bool failed) {
    auto completing = PendingOperation::Adopt(*this);
    complete_archive(failed);
}

void CStreamZip::complete_archive(bool failed) {
    ZipCompletion completion = archiveCompletion_;
    archiveCompletion_ = nullptr;
    if (completion != nullptr)
        (this->*completion)(failed);
}

}  // namespace marlox
