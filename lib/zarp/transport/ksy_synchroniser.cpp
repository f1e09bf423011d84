/*
 * Estimates the offset between the local clock and a server's from timed requests and replies, or
 * answers such requests when zarpLocalTx is set. startSync opens a numbered sync, and its worker
 * sends the requests through the delegate and then waits for the time-out. ingest matches replies
 * to the recorded requests and gathers samples; enough of them, or the time-out, lead to endSync,
 * which reports the result. These steps share their state under mutex_ and release it before they
 * call the delegate.
 */
#include "zarp/transport/ksy_synchroniser.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "zarp/transport/clock_source.h"
#include "zarp/transport/logger.h"
#include "zarp/transport/run_flags.h"

namespace zarp {

namespace {
std::atomic<uint32_t> nextObjectId{1};

bool libraryRuns() { return zarpClientFlag.load(); }
bool dispatchRuns() { return ksyRunFlag.load() && zarpClientFlag.load(); }

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}
}  // namespace

KSYSynchroniserClient::~KSYSynchroniserClient() {
  destroyed_.store(true);
  zlog("~~~", 2, "KSYSynchroniserClient::~KSYSynchroniserClient");
}

uint32_t KSYSynchroniserClient::getObjID() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return objectId_;
}
bool KSYSynchroniserClient::inProgress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inProgress_;
}
bool KSYSynchroniserClient::succeeded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return succeeded_;
}
size_t KSYSynchroniserClient::sampleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return syncStats_.size();
}

// Each start takes a fresh id from a counter shared by all objects, so a worker or time-out of an
// earlier sync finds its id out of date and does nothing.
void KSYSynchroniserClient::startSync(uint32_t deviceValue, const sockaddr_in& server, const UDPDeviceID* device) {
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = objectId_ = nextObjectId.fetch_add(1);
    deviceValue_ = deviceValue;
    udpDevice_ = device;
    replyAddress_ = server;
    succeeded_ = false;
    inProgress_ = true;
    if (!libraryRuns()) return;
    syncStats_.clear();
    sent_.clear();
  }
  // The worker keeps its own reference to the count, because the last step of its run may come
  // after this object is gone.
  std::shared_ptr<WorkerCount> count = workers_;
  {
    // Counted before the thread starts, so a waitIdle called right after startSync already waits
    // for it.
    std::lock_guard<std::mutex> lock(count->mutex);
    ++count->running;
  }
  // One worker carries the sync's requests (8 ms apart) and its time-out; it
  // holds the synchroniser for as long as it runs.
  std::shared_ptr<KSYSynchroniserClient> self = shared_from_this();
  uint64_t start = ZARPClockSource::monotonicMs();
  auto finish = [](std::shared_ptr<WorkerCount> c) {
    std::lock_guard<std::mutex> lock(c->mutex);
    --c->running;
    c->idle.notify_all();
  };
  if (dispatchRuns()) {
    std::thread([self, count, id, start, finish]() mutable {
      self->work(id, start);
      // The reference goes before the count drops, so once waitIdle returns, the worker no longer
      // keeps the object alive. If it was the last reference, the destructor runs here.
      self.reset();
      finish(count);
    }).detach();
  } else {
    // Without the dispatch flag the whole sync runs in the caller's thread, and startSync returns
    // only when it has ended.
    work(id, start);
    finish(count);
  }
}

// Returns true once the monotonic clock reaches ms, and false on cancel or, if whileInProgress is
// set, when the sync ends. The loop looks at everything again after each wake-up, since a wait can
// end early.
bool KSYSynchroniserClient::waitUntil(uint64_t ms, bool whileInProgress) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (cancelled_ || (whileInProgress && !inProgress_)) return false;
    uint64_t now = ZARPClockSource::monotonicMs();
    if (now >= ms) return true;
    wake_.wait_for(lock, std::chrono::milliseconds(ms - now));
  }
}

void KSYSynchroniserClient::work(uint32_t id, uint64_t start) {
  for (uint32_t i = 0; i < packetsPerSync; ++i) {
    // Each request is due at a time counted from the start, so one slow send does not push back
    // the rest: at 8 ms spacing, request 3 is due 24 ms in.
    if (!libraryRuns() || !waitUntil(start + uint64_t(kRequestSpacingMs) * i, false)) break;
    sendTimingPacket(id);
  }
  // A sync that has ended needs its time-out no more.
  if (waitUntil(start + uint64_t(timeoutSeconds * 1000), true)) endSync(true, id);
}

// Clearing the delegate stops later sends and reports, but a worker that copied the pointer
// earlier may still be using it. waitIdle is what waits for that worker to finish.
void KSYSynchroniserClient::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  delegate_ = nullptr;
  wake_.notify_all();
}

void KSYSynchroniserClient::waitIdle() {
  std::shared_ptr<WorkerCount> count = workers_;
  std::unique_lock<std::mutex> lock(count->mutex);
  count->idle.wait(lock, [&] { return count->running == 0; });
}

bool KSYSynchroniserClient::idle() const {
  std::lock_guard<std::mutex> lock(workers_->mutex);
  return workers_->running == 0;
}

void KSYSynchroniserClient::sendTimingPacket(uint32_t id) {
  zlog("\U0001F92FsendTimingPacket. ksyObjectId: " + std::to_string(id), 2, "KSYSynchroniserClient::sendTimingPacket");
  if (destroyed_.load()) {
    zlog("\U0001F419destroyed!.id:" + std::to_string(id), 2, "KSYSynchroniserClient::sendTimingPacket");
    return;
  }
  if (!libraryRuns()) return;
  KSYSynchroniserClientDelegate* delegate;
  sockaddr_in to;
  const UDPDeviceID* device;
  uint32_t value;
  size_t entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id != objectId_) {
      zlog("Invalid ksyID", 2, "KSYSynchroniserClient::sendTiming");
      return;
    }
    delegate = delegate_;
    to = replyAddress_;
    device = udpDevice_;
    value = deviceValue_;
    if (!delegate) {
      static LogRateLimit limit;
      zlogLimited(limit, "no delegate", 4, "KSYSynchroniserClient::sendTiming");
      return;
    }
    // The transport stamps T1 as it serialises: the request's T1 lies between
    // this reading and the one after the send.
    entry = sent_.size();
    // Recorded before the send, so a reply that arrives while send is still running finds its
    // request.
    sent_.push_back({ZARPClockSource::nowMs(), 0, true, false});
  }
  zlog("sendTimingPacket. request", 2, "KSYSynchroniserClient::sendTimingPacket");
  delegate->send(std::make_unique<TimingPacket>(value), 0, to, device);
  const uint32_t after = ZARPClockSource::nowMs();
  std::lock_guard<std::mutex> lock(mutex_);
  // The lock was released during the send, so a new sync may have begun and emptied the list. An
  // index is kept because the list can also grow and move its elements.
  if (id == objectId_ && entry < sent_.size()) {
    sent_[entry].after = after;
    sent_[entry].open = false;
  }
}

// With times 1000, 5010, 5012 and 1022 the offset is (4010 + 3990) / 2 = 4000, and the round trip
// is 22 - 2 = 20. The 64-bit copies let the differences go negative, and a negative round trip
// counts as 0.
KSYTimingSample KSYSynchroniserClient::sample(uint32_t t1, uint32_t t2, uint32_t t3, uint32_t t4) {
  int64_t a = t1, b = t2, c = t3, d = t4;
  int64_t offset = ((b - a) + (c - d)) / 2;
  int64_t rtt = (d - a) - (c - b);
  return {offset, rtt < 0 ? 0 : rtt};
}

void KSYSynchroniserClient::ingest(std::unique_ptr<TimingPacket> packet, const sockaddr_in& from,
                                   const UDPDeviceID* device, uint32_t receiveTime, uint64_t channelHash) {
  if (!packet) return;
  const char* tag = "ZARP.KSYSynchroniserClient::ingest";
  if (zarpLocalTx.load()) {
    if (packet->timingHeader.mode != 0) return;  // only requests are answered
    KSYSynchroniserClientDelegate* delegate;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Answers are rate-limited: a flood of requests gets no flood back.
      uint64_t now = ZARPClockSource::monotonicMs();
      // The count starts again with the first request at least a second after the window opened.
      // Refused requests raise the count but do not extend the window.
      if (now - responseWindowStartMs_ >= 1000) {
        responseWindowStartMs_ = now;
        responsesInWindow_ = 0;
      }
      if (++responsesInWindow_ > kResponsesPerSecond) return;
      delegate = delegate_;
    }
    zlog("Tx.device.Ingest\u23F0.SendResponsePkt\u23F0", 2, tag);
    if (delegate) delegate->send(std::make_unique<TimingPacket>(*packet, receiveTime), 0, from, device);
    return;
  }
  // A reply counts only when it says so, comes from the server and answers
  // a request of this sync.
  if (packet->timingHeader.mode != 1) return;
  const uint32_t t1 = packet->t1, t2 = packet->t2, t3 = packet->t3, t4 = receiveTime;
  bool complete = false;
  uint32_t id;
  KSYTimingSample s;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sameAddress(from, replyAddress_)) return;
    // A response to a request whose send has not returned yet left no later
    // than it arrived.
    auto match = std::find_if(sent_.begin(), sent_.end(), [t1, t4](const SentRequest& r) {
      return !r.answered && uint32_t(t1 - r.before) <= uint32_t((r.open ? t4 : r.after) - r.before);
    });
    if (match == sent_.end()) return;
    match->answered = true;
    if (t2 > t4 && t2 > t3) zlog("error. the timestamp of the response must be later that originating request", 1, tag);
    s = sample(t1, t2, t3, t4);
    syncStats_.push_back(s);
    complete = syncStats_.size() >= samplesToComplete;
    id = objectId_;
  }
  zlog("T1: " + std::to_string(t1) + " T2: " + std::to_string(t2) + "  T3: " + std::to_string(t3) +
           " T4: " + std::to_string(t4) + " off: " + std::to_string(s.offset) + " rtt: " + std::to_string(s.rtt) +
           ", udp: " + std::to_string(device ? device->id : 0) +
           ", udpChannelHashValue: " + std::to_string(channelHash),
       2, tag);
  // Called after the lock is released, because endSync takes the same mutex. Later replies may
  // also get here, and endSync ignores them once the sync is over.
  if (complete) endSync(false, id);
}

void KSYSynchroniserClient::endSync(bool timedOut, uint32_t id) {
  KSYSynchroniserClientDelegate* delegate;
  const UDPDeviceID* device;
  bool complete;
  KSYTimingSample average{0, 0};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id != objectId_) {
      zlog("invalid ksyObjectId, ksyObjectId: " + std::to_string(id) +
               ",  this->getObjID(): " + std::to_string(objectId_),
           2, "KSYSynchroniserClient::endSync");
      return;
    }
    if (!libraryRuns()) return;
    zlog(std::string("timedOut(has_sync_failed): ") + (timedOut ? "true" : "false") +
             " ,ksyObjectId:" + std::to_string(id),
         2, "KSYSynchroniserClient::endSync");
    // The last reply and the time-out can race; whichever comes first clears the flag, and the
    // other leaves here, so a sync is reported once at most.
    if (!inProgress_) return;
    succeeded_ = !timedOut;
    inProgress_ = false;
    wake_.notify_all();  // the worker need not wait for the time-out
    delegate = delegate_;
    device = udpDevice_;
    if (!delegate) return;
    // A time-out is a failure even if some samples came in.
    complete = !timedOut && !syncStats_.empty();
    if (complete) {
      average = calculateAverageTimeOffset(syncStats_);
      averageOffset_ = average.offset;
      averageRtt_ = average.rtt;
    }
  }
  // The report is the last thing done with this object: the delegate may
  // drop it.
  if (!libraryRuns()) return;
  if (complete)
    delegate->timeSyncDidComplete(device, average.offset, average.rtt);
  else
    delegate->timeSyncDidFail(device);
}

// Averages only the samples whose round trip is within 5 % of the shortest, as a long trip makes
// the offset less certain. Round trips of 40, 42 and 43 give a limit of 42, so the third is left
// out. Below 20 the margin is 0 and only samples equal to the shortest count.
KSYTimingSample KSYSynchroniserClient::calculateAverageTimeOffset(std::vector<KSYTimingSample> samples) {
  const char* tag = "KSYSynchroniserClient::calculateAverageTimeOffset";
  zlog("***", 2, tag);
  if (samples.empty()) {
    zlog("Empty syncStats vector", 1, tag);
    return {0, 0};
  }
  if (samples.size() == 1) return samples[0];
  std::stable_sort(samples.begin(), samples.end(),
                   [](const KSYTimingSample& a, const KSYTimingSample& b) { return a.rtt < b.rtt; });
  const int64_t m = samples[0].rtt;
  const int64_t limit = m + m / 20;
  int64_t offsets = 0, rtts = 0, n = 0;
  for (const KSYTimingSample& s : samples) {
    if (s.rtt < m || s.rtt > limit) continue;
    offsets += s.offset;
    rtts += s.rtt;
    ++n;
  }
  // The shortest sample always passes its own limit, so n is at least 1.
  return {offsets / n, rtts / n};
}

}  // namespace zarp
