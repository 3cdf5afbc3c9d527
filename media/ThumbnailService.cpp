#include "media/ThumbnailService.h"

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <list>
#include <unordered_map>

#include "base/CHelperProcess.h"
#include "messages/Report.h"
#include "net/CAsyncIO.h"

namespace marlox {

namespace {

// One thumbnail queued or being made, and the jobs that wait for it.
struct Making {
    ThumbKey key;
    std::vector<ThumbJob*> jobs;
    int priority = 0;
    uint64_t order = 0;  // later submissions have larger numbers
};

// Remembered undecodable sources at most; the memory is forgotten past it (they are then
// tried again, and remembered again).
constexpr size_t kMaxRemembered = 100000;
// A job's reply waits in slices of this length, so that Stop never waits for a whole job.
constexpr int kReceiveSliceMs = 100;

// The thumbnails used last, in memory, so that the grid a browser shows again is answered on
// the worker at once, without a disk read or a thread in between. Bounded in bytes; only
// thumbnails up to kMaxRecentEntry bytes are kept (previews of large pictures come from the disk).
constexpr size_t kRecentBytes = 32u << 20;
constexpr size_t kMaxRecentEntry = 512u << 10;

class RecentThumbnails {
public:
    using Bytes = std::shared_ptr<const std::string>;

    Bytes Find(const std::string& name) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = index_.find(name);
        if (it == index_.end())
            return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }
    void Put(const std::string& name, Bytes bytes) {
        if (bytes->size() > kMaxRecentEntry)
            return;
        std::lock_guard<std::mutex> guard(lock_);
        if (auto it = index_.find(name); it != index_.end()) {
            bytes_ -= it->second->second->size();
            order_.erase(it->second);
            index_.erase(it);
        }
        bytes_ += bytes->size();
        order_.emplace_front(name, std::move(bytes));
        index_.emplace(name, order_.begin());
        while (bytes_ > kRecentBytes && !order_.empty()) {
            bytes_ -= order_.back().second->size();
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }

private:
    std::mutex lock_;
    std::list<std::pair<std::string, Bytes>> order_;  // most recently used first
    std::unordered_map<std::string, std::list<std::pair<std::string, Bytes>>::iterator> index_;
    size_t bytes_ = 0;
};

struct State {
    ThumbnailSettings settings;
    std::unique_ptr<ThumbnailCache> cache;
    RecentThumbnails recent;

    std::mutex lock;
    std::condition_variable lookupWake;
    std::condition_variable makeWake;
    ThumbJob* lookupsFirst = nullptr;  // jobs to look up, in order
    ThumbJob* lookupsLast = nullptr;
    std::map<std::string, std::shared_ptr<Making>> making;  // by key name
    std::vector<std::shared_ptr<Making>> queue;             // to make
    std::unordered_set<std::string> undecodable;            // by source name
    uint64_t order = 0;
    bool stopping = false;

    std::thread lookupThread;
    std::vector<std::thread> helperThreads;
};

State* g_state = nullptr;
std::atomic<uint64_t> g_helpersStarted{0};
std::atomic<uint64_t> g_made{0};

// The name of the source alone (what it is, not what is made of it).
std::string SourceName(const ThumbKey& key) {
    ThumbKey source = key;
    source.box = 0;
    source.format = 0;
    return source.Name();
}

void Complete(ThumbJob& job, ThumbOutcome outcome) {
    job.outcome = outcome;
    if (outcome != THUMB_OUTCOME_READY)
        job.bytes.clear();
    job.file.Reset();
    // The owner's count, taken by Submit, goes with the completion to the handler.
    CNetwork::PostPacket(job.target, job.userHandler, &job);
}

// A Making's jobs whose clients went away are answered GONE; true when one is left.
bool KeepWanted(Making& making, std::vector<ThumbJob*>& gone) {
    auto wanted = std::stable_partition(making.jobs.begin(), making.jobs.end(), [](ThumbJob* job) {
        return job->stillWanted == nullptr || job->stillWanted(*job);
    });
    gone.assign(wanted, making.jobs.end());
    making.jobs.erase(wanted, making.jobs.end());
    return !making.jobs.empty();
}

void LookupLoop(State& state) {
    std::unique_lock<std::mutex> guard(state.lock);
    for (;;) {
        state.lookupWake.wait(guard, [&] { return state.stopping || state.lookupsFirst != nullptr; });
        if (state.stopping)
            return;
        ThumbJob* job = state.lookupsFirst;
        state.lookupsFirst = job->nextJob;
        if (state.lookupsFirst == nullptr)
            state.lookupsLast = nullptr;
        job->nextJob = nullptr;
        if (state.undecodable.count(SourceName(job->key)) != 0) {
            guard.unlock();
            Complete(*job, THUMB_OUTCOME_NONE);
            guard.lock();
            continue;
        }
        const std::string name = job->key.Name();
        bool readAgain = true;
        for (;;) {
            if (auto it = state.making.find(name); it != state.making.end()) {
                // Made once: this job waits for the one in progress.
                it->second->jobs.push_back(job);
                it->second->priority = std::max(it->second->priority, job->priority);
                it->second->order = ++state.order;
                break;
            }
            guard.unlock();
            const bool hit = state.cache->Read(job->key, job->bytes);
            if (hit)
                state.recent.Put(name, std::make_shared<const std::string>(job->bytes));
            guard.lock();
            if (hit) {
                guard.unlock();
                Complete(*job, THUMB_OUTCOME_READY);
                guard.lock();
                break;
            }
            // A helper may have stored it meanwhile (the cache before the entry goes): then
            // the read above is tried again.
            if (state.making.count(name) != 0 || (readAgain && state.cache->Has(job->key))) {
                readAgain = false;
                continue;
            }
            auto making = std::make_shared<Making>();
            making->key = job->key;
            making->jobs.push_back(job);
            making->priority = job->priority;
            making->order = ++state.order;
            state.making.emplace(name, making);
            state.queue.push_back(std::move(making));
            state.makeWake.notify_one();
            break;
        }
    }
}

// What a helper answered, or why it did not.
struct HelperAnswer {
    ThumbOutcome outcome = THUMB_OUTCOME_FAILED;
    bool suspect = false;  // the helper crashed or hung on the file
    std::string bytes;
};

// reply: room for kThumbMaxOutput bytes.
HelperAnswer RunHelper(State& state, CHelperProcess& helper, const ThumbJob& job, char* reply) {
    HelperAnswer answer;
    if (!helper.Running()) {
        std::vector<std::string> arguments = {state.settings.helperPath, "--memory",
                                              std::to_string(state.settings.memoryMiB)};
        if (state.settings.testRequests)
            arguments.emplace_back("--test-requests");
        if (int error = helper.Start(state.settings.helperPath, arguments); error != 0) {
            MX_TRACE("thumbnailer %s cannot start: %s\n", state.settings.helperPath.c_str(), std::strerror(error));
            return answer;
        }
        g_helpersStarted.fetch_add(1, std::memory_order_relaxed);
    }
    ThumbRequest request;
    request.source = job.source;
    request.box = job.key.box;
    request.format = job.key.format;
    request.flags = job.testFlags;
    int error = helper.Send(&request, sizeof(request), job.file.Get());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(state.settings.timeoutMs);
    // One datagram into buffer (capacity bytes) before the deadline; received 0 when the
    // helper ended.
    auto receive = [&](char* buffer, size_t capacity, size_t& received) {
        for (;;) {
            const int result = helper.Receive(buffer, capacity, received, kReceiveSliceMs);
            if (result != ETIMEDOUT)
                return result;
            // Past the time limit the helper is replaced, but the file is not held against:
            // the helpers run only on idle processors, so a busy machine can starve a sound job;
            // a decoder caught in a loop meets its CPU limit (SIGXCPU) instead, which counts.
            if (std::chrono::steady_clock::now() >= deadline)
                return result;
            std::lock_guard<std::mutex> guard(state.lock);
            if (state.stopping)
                return result;
        }
    };
    size_t received = 0;
    ThumbReply header;
    if (error == 0)
        error = receive(reinterpret_cast<char*>(&header), sizeof(header), received);
    // A read of 0 bytes: the helper closed its end (it ended).
    bool ended = error == 0 && received == 0;
    if (error == 0 && received == sizeof(header) && header.magic == kThumbMagic && header.length <= kThumbMaxOutput) {
        size_t have = 0;
        while (error == 0 && have < header.length) {
            size_t chunk = 0;
            error = receive(reply + have, std::min<size_t>(kThumbChunk, header.length - have), chunk);
            if (error == 0 && chunk == 0)
                break;  // the helper ended in the middle (ended, below)
            have += chunk;
        }
        if (error == 0 && have == header.length) {
            if (header.status == THUMB_OK && header.length > 0) {
                answer.outcome = THUMB_OUTCOME_READY;
                answer.bytes.assign(reply, header.length);
            } else {
                answer.outcome = THUMB_OUTCOME_NONE;
            }
            return answer;
        }
        ended = error == 0;
    }
    // No answer: the helper ended, hung, or spoke nonsense. It is killed (if it still runs) and
    // reaped, and replaced at the next job.
    const pid_t pid = helper.Pid();
    helper.Kill();
    if (ended) {
        const int status = helper.WaitStatus();
        // Killed from outside (SIGKILL: the administrator, the out-of-memory killer) says
        // nothing of the file; a crash, a refused call or the CPU limit does.
        answer.suspect = !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        MX_TRACE("thumbnailer %d ended (status %d)\n", static_cast<int>(pid), status);
    }
    return answer;
}

void HelperLoop(State& state) {
    CHelperProcess helper;
    // Left uninitialised: only the pages an answer fills are ever touched (filled with zeros,
    // the two helpers' buffers took 8 MiB of memory from the start).
    std::unique_ptr<char[]> reply(new char[kThumbMaxOutput]);
    std::unique_lock<std::mutex> guard(state.lock);
    for (;;) {
        state.makeWake.wait(guard, [&] { return state.stopping || !state.queue.empty(); });
        if (state.stopping)
            return;
        // The highest priority, then the newest.
        auto best = std::max_element(state.queue.begin(), state.queue.end(), [](const auto& a, const auto& b) {
            return a->priority != b->priority ? a->priority < b->priority : a->order < b->order;
        });
        std::shared_ptr<Making> making = *best;
        state.queue.erase(best);
        std::vector<ThumbJob*> gone;
        const bool wanted = KeepWanted(*making, gone);
        const std::string name = making->key.Name();
        if (!wanted)
            state.making.erase(name);
        ThumbJob* leader = wanted ? making->jobs.front() : nullptr;
        guard.unlock();
        for (ThumbJob* job : gone)
            Complete(*job, THUMB_OUTCOME_GONE);
        HelperAnswer answer;
        if (leader != nullptr) {
            // The leader stays in the entry until the end: its file is in use.
            answer = RunHelper(state, helper, *leader, reply.get());
            if (answer.outcome == THUMB_OUTCOME_READY) {
                g_made.fetch_add(1, std::memory_order_relaxed);
                MX_TRACE("thumbnail %s made\n", name.c_str());
                (void)state.cache->Write(making->key, answer.bytes);
                state.recent.Put(name, std::make_shared<const std::string>(answer.bytes));
            }
        }
        guard.lock();
        if (leader == nullptr)
            continue;
        if (answer.outcome == THUMB_OUTCOME_NONE || answer.suspect) {
            if (state.undecodable.size() >= kMaxRemembered)
                state.undecodable.clear();
            state.undecodable.insert(SourceName(making->key));
        }
        std::vector<ThumbJob*> jobs = std::move(making->jobs);
        state.making.erase(name);
        guard.unlock();
        for (ThumbJob* job : jobs) {
            if (answer.outcome == THUMB_OUTCOME_READY)
                job->bytes = answer.bytes;
            Complete(*job, answer.outcome);
        }
        guard.lock();
    }
}

}  // namespace

bool ThumbnailService::Start(const ThumbnailSettings& settings) {
    Stop();
    auto state = std::make_unique<State>();
    state->settings = settings;
    state->settings.helpers = std::clamp(settings.helpers, 1, kMaxHelpers);
    state->cache = std::make_unique<ThumbnailCache>(settings.cacheFolder, settings.cacheBytes);
    if (!state->cache->Open())
        return false;
    g_state = state.release();
    g_state->lookupThread = std::thread(&LookupLoop, std::ref(*g_state));
    for (int i = 0; i < g_state->settings.helpers; ++i)
        g_state->helperThreads.emplace_back(&HelperLoop, std::ref(*g_state));
    return true;
}

void ThumbnailService::Stop() {
    State* state = g_state;
    if (state == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->stopping = true;
    }
    state->lookupWake.notify_all();
    state->makeWake.notify_all();
    state->lookupThread.join();
    for (std::thread& thread : state->helperThreads)
        thread.join();
    // Every job still held is answered; the helpers have ended with their threads.
    std::vector<ThumbJob*> left;
    for (ThumbJob* job = state->lookupsFirst; job != nullptr;) {
        ThumbJob* next = job->nextJob;
        job->nextJob = nullptr;
        left.push_back(job);
        job = next;
    }
    for (auto& [name, making] : state->making)
        left.insert(left.end(), making->jobs.begin(), making->jobs.end());
    for (ThumbJob* job : left)
        Complete(*job, THUMB_OUTCOME_FAILED);
    g_state = nullptr;
    delete state;
}

bool ThumbnailService::Running() { return g_state != nullptr; }

bool ThumbnailService::Find(const ThumbKey& key, std::string& bytes, ThumbOutcome& outcome) {
    State* state = g_state;
    if (state == nullptr)
        return false;
    if (const RecentThumbnails::Bytes recent = state->recent.Find(key.Name())) {
        bytes.assign(*recent);
        outcome = THUMB_OUTCOME_READY;
        return true;
    }
    std::lock_guard<std::mutex> guard(state->lock);
    if (state->undecodable.count(SourceName(key)) == 0)
        return false;
    bytes.clear();
    outcome = THUMB_OUTCOME_NONE;
    return true;
}

bool ThumbnailService::Submit(CAsyncIO& owner, ThumbJob& job, IoHandler handler) {
    State* state = g_state;
    if (state == nullptr)
        return false;
    job.target = &owner;
    job.userHandler = handler;
    job.outcome = THUMB_OUTCOME_FAILED;
    job.bytes.clear();
    job.nextJob = nullptr;
    auto pending = PendingOperation::Begin(owner);
    {
        std::lock_guard<std::mutex> guard(state->lock);
        if (state->stopping)
            return false;
        if (state->lookupsLast != nullptr)
            state->lookupsLast->nextJob = &job;
        else
            state->lookupsFirst = &job;
        state->lookupsLast = &job;
    }
    pending.HandOver();
    state->lookupWake.notify_one();
    return true;
}

uint64_t ThumbnailService::HelpersStarted() { return g_helpersStarted.load(std::memory_order_relaxed); }
uint64_t ThumbnailService::ThumbnailsMade() { return g_made.load(std::memory_order_relaxed); }

}  // namespace marlox
