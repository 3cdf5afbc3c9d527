#pragma once
// ThumbnailService: thumbnails for the web side, made by a small pool of marlox-thumbnailer
// helpers (thumbnailer/main.cpp) and kept in the disk cache (media/ThumbnailCache.h).
//
// A request is a ThumbJob, a packet the web side owns: the open source file, its key and what
// to make. Submit counts it in its owner's pendingCount (as an I/O in flight) and queues it; the
// answer comes back as a completion on an engine worker, handler(job, 0, false) on the owner,
// like any I/O, and the four workers never wait for a thumbnail. The handler takes the count
// over first thing (PendingOperation::Adopt) and may submit the job again.
//
// Before a job, Find answers at once on the worker what needs no disk: a thumbnail among the
// ones used last (kept in memory, 32 MiB of them) or a source remembered as undecodable.
//
// The path of a job, off the workers:
// - the look-up thread: a source remembered as undecodable is answered at once (NONE); a
//   thumbnail in the cache is read and answered (READY); a job whose thumbnail is being made
//   already waits for that one (two requests at once make it once); otherwise it joins the
//   queue of things to make;
// - the helpers' threads (one per helper): the newest job of the highest priority first (the
//   pictures the browser asks for last are the ones on screen; the viewer's previews before
//   the grid's thumbnails); a job whose every client has gone (stillWanted says no) is dropped
//   before it starts (GONE). The file goes to the helper, the thumbnail to the cache and to
//   every job waiting for it.
// - a helper that dies (a crash, a refused system call, its CPU limit, SIGKILL) or does not
//   answer within the time limit (it is killed) is started anew for the next job; its job and
//   those waiting for it get FAILED (the web side answers a placeholder). A source that made a
//   helper crash, refuse a call or meet its CPU limit is remembered as undecodable; a helper
//   killed from outside (SIGKILL) or past the time limit says nothing of the file.
//
// Threads: Submit on any thread (the workers); Start and Stop on the main thread, before the
// engine starts and before it stops. Stop completes every job still queued with FAILED and
// joins the threads; a job's completion never comes after the engine stopped.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/FileDescriptor.h"
#include "media/ThumbProtocol.h"
#include "media/ThumbnailCache.h"
#include "net/CNetwork.h"

namespace marlox {

class CAsyncIO;

enum ThumbOutcome : uint8_t {
    THUMB_OUTCOME_READY = 0,  // bytes holds the thumbnail
    THUMB_OUTCOME_NONE,       // no thumbnail: not a kind made, or undecodable (404)
    THUMB_OUTCOME_FAILED,     // the helper failed on it or the server stops (a placeholder)
    THUMB_OUTCOME_GONE,       // dropped before it started: its client went away
};

struct ThumbJob : IoPacket {
    // --- Filled by the web side before Submit ---
    FileDescriptor file;  // the source, open for reading; the service closes it when done
    ThumbKey key;
    ThumbSource source = THUMB_SOURCE_IMAGE;
    int priority = 0;  // higher first
    uint32_t testFlags = THUMB_FLAG_NONE;
    // Asked on a helper's thread before the job starts: false when its client has gone.
    bool (*stillWanted)(ThumbJob& job) = nullptr;
    void* context = nullptr;  // for stillWanted
    std::string tag;          // the web side's own (the answer's entity tag); not touched here

    // --- The answer, read by the handler ---
    ThumbOutcome outcome = THUMB_OUTCOME_FAILED;
    std::string bytes;

    // --- The service's own ---
    IoHandler userHandler = nullptr;
    CAsyncIO* target = nullptr;
    ThumbJob* nextJob = nullptr;
};

struct ThumbnailSettings {
    std::string helperPath;  // marlox-thumbnailer
    std::string cacheFolder;
    uint64_t cacheBytes = ThumbnailCache::kDefaultLimitBytes;
    int helpers = 2;
    int timeoutMs = 15000;      // the wall-clock limit of one job
    uint32_t memoryMiB = 1024;  // the helper's address space
    bool testRequests = false;  // the helper obeys the test flags
};

class ThumbnailService {
public:
    static constexpr int kMaxHelpers = 16;

    // Starts the service (the threads; the helpers start with their first job). False when the
    // cache folder cannot be made: thumbnails are then not offered.
    static bool Start(const ThumbnailSettings& settings);
    static void Stop();
    static bool Running();

    // What is known without the disk: true with the thumbnail in bytes (READY), or NONE for an
    // undecodable source; false when a job must find out. Any thread; allocates only to copy.
    static bool Find(const ThumbKey& key, std::string& bytes, ThumbOutcome& outcome);

    // Queues job; its completion calls handler on owner with the outcome in the job. False
    // when the service does not run (nothing started, no completion to come).
    static bool Submit(CAsyncIO& owner, ThumbJob& job, IoHandler handler);
    template <class T>
    static bool Submit(T& owner, ThumbJob& job, void (T::*handler)(IoPacket*, uint64_t, bool)) {
        return Submit(owner, job, IoHandlerOf(handler));
    }

    // Diagnostics for tests: helpers started so far (replacements included), thumbnails made.
    static uint64_t HelpersStarted();
    static uint64_t ThumbnailsMade();
};

}  // namespace marlox
