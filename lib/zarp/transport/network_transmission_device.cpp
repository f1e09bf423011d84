/*
 * Paces frames out to a delegate from a thread of its own. Callers stage frames per channel under
 * stagingMutex_ and request a pass; the thread alternates sendLoop with a sleep that lasts until a
 * queued packet is due or a pass is requested. A channel whose backlog passes its limit is emptied
 * as a whole. Statistics and timing packets bypass the queues and go straight to the delegate.
 * Shutdown has a fixed order: the thread is joined first, and only then are payloads released.
 */
#include "zarp/transport/network_transmission_device.h"

#include <sys/prctl.h>

#include <algorithm>
#include <string>

#include "zarp/transport/clock_source.h"
#include "zarp/transport/interval_sleep.h"
#include "zarp/transport/logger.h"
#include "zarp/transport/run_flags.h"
#include "zarp/transport/sender_drops.h"

namespace zarp {

namespace {
// Starts at 1, since 0 is the id of a device without a send loop.
std::atomic<int32_t> nextObjectId{1};
}  // namespace

bool isValidChannelID(uint32_t channel) {
  // Accepts 0 to 5, 14 and 15; any other number is logged and refused.
  if (channel <= 5 || channel == 14 || channel == 15) return true;
  zlog("Invalid channedl ID:" + std::to_string(channel), 6, "isValidChannelID");
  return false;
}

SingleNetworkTransmissionDevice::SingleNetworkTransmissionDevice() = default;

// Both pointers are kept but not owned, so they must outlive the device. The thread starts last,
// when every member is constructed and the object id that run() reads is set.
SingleNetworkTransmissionDevice::SingleNetworkTransmissionDevice(SingleNetworkTransmissionDeviceDelegate* delegate,
                                                                 const UDPDeviceID* id)
    : udpDeviceID_(id), delegate_(delegate) {
  if (!delegate) return;
  singleTxDeviceObjectId_ = nextObjectId.fetch_add(1);
  thread_ = std::thread([this] { run(); });
}

SingleNetworkTransmissionDevice::~SingleNetworkTransmissionDevice() {
  zlog("", 2, "SingleNetworkTransmissionDevice::~SingleNetworkTransmissionDevice");
  // The send loop uses the queues, so it has to end before they are emptied.
  stop();
  // Whatever is still staged or queued is released with its payload.
  deleteVecToDeleteVectorsWhenRelease();
  // Locked only now because deleteVecToDeleteVectorsWhenRelease takes the same non-recursive
  // mutex.
  std::lock_guard<std::mutex> lock(stagingMutex_);
  for (Queue& q : sendingQueues_) {
    for (auto& entry : q) entry.second->payload().release();
    q.clear();
  }
}

void SingleNetworkTransmissionDevice::stop() {
  // Set before the wake-up, so the loop sees it as soon as it wakes. wakeSendLoop goes through the
  // mutex, so the signal cannot fall between the loop's check of its condition and its sleep.
  stop_.store(true);
  wakeSendLoop();
  // A thread cannot join itself, so a call from the send loop only sets the flag and returns. A
  // repeated call finds nothing left to join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Timer slack belongs to the calling thread, so it is set here and not in the constructor.
// Clearing either of the two global flags does not wake the wait; the loop notices at its next
// turn, which the idle limit keeps near.
void SingleNetworkTransmissionDevice::run() {
  const int32_t id = singleTxDeviceObjectId_;
  // The pass period is 50 us: the default timer slack would stretch it.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  while (!stop_.load(std::memory_order_acquire) && sendLoopRunFlag.load() && zarpClientFlag.load()) {
    sendLoop(id);
    waitForNextPass();
  }
}

// Packets go out on the pass period while any is due. Between frames, and
// while a frame's schedule spreads its packets wide, the thread sleeps until
// the next packet is due instead of waking every period for nothing: on a
// small device those empty passes cost a good share of a core.
void SingleNetworkTransmissionDevice::waitForNextPass() {
  std::unique_lock<std::mutex> lock(stagingMutex_);
  const uint64_t now = ZARPClockSource::monotonicNs();
  const uint64_t due = nextDueNs(now);
  const uint64_t periodNs = uint64_t(kPassPeriodUs) * 1000;
  // A request does not skip the sleep, it only keeps it to one period. With nothing requested, a
  // packet due in 30 us means a 50 us sleep, one due in 400 us a 400 us wait, and an empty queue
  // the 10 ms limit.
  if (passRequested_ || due <= now + periodNs) {
    passRequested_ = false;
    // Released before sleeping, or every caller that stages a frame would be blocked for the whole
    // period.
    lock.unlock();
    sleepForUs(kPassPeriodUs);
    return;
  }
  // Cannot underflow: due lies more than one period after now on this path.
  const uint64_t waitNs = std::min<uint64_t>(due - now, uint64_t(kIdlePassPeriodUs) * 1000);
  // The mutex is free during the wait. The condition also covers spurious wake-ups and a request
  // made just before the wait began.
  passWanted_.wait_for(lock, std::chrono::nanoseconds(waitNs),
                       [this] { return passRequested_ || stop_.load(std::memory_order_acquire); });
  // Cleared before the pass that serves it, so a frame staged during that pass raises it again.
  passRequested_ = false;
}

// Looks only at the sending queues. Staged frames do not count here; requestPass is what brings
// the loop round for them.
uint64_t SingleNetworkTransmissionDevice::nextDueNs(uint64_t nowNs) {
  uint64_t due = UINT64_MAX;
  for (const Queue& queue : sendingQueues_)
    for (const auto& entry : queue)
      if (entry.second) due = std::min(due, entry.second->nextDueNs(nowNs));
  return due;
}

// For callers that do not hold stagingMutex_; those that do call requestPass directly, since
// locking twice would deadlock.
void SingleNetworkTransmissionDevice::wakeSendLoop() {
  std::lock_guard<std::mutex> lock(stagingMutex_);
  requestPass();
}

void SingleNetworkTransmissionDevice::requestPass() {
  // The flag keeps a request made while the loop is not waiting, when the notification alone would
  // be lost. One notification is enough because only the send loop waits.
  passRequested_ = true;
  passWanted_.notify_one();
}

bool SingleNetworkTransmissionDevice::muxEnabled() {
  std::lock_guard<std::mutex> lock(stagingMutex_);
  return muxEnabled_;
}

void SingleNetworkTransmissionDevice::stageDataFrame(const std::vector<uint8_t*>& packets, int32_t packetLength,
                                                     uint64_t txWindowNs, std::unique_ptr<ChannelSequenceID> id,
                                                     FramePayload payload, uint64_t muxWindowNs,
                                                     float redundancyFactor) {
  // The payload belongs to this call by now, so each way out either stores it or releases it.
  if (!id) {
    payload.release();
    return;
  }
  // Read before the id is moved into the container below.
  const uint8_t channel = id->channel();
  std::lock_guard<std::mutex> lock(stagingMutex_);
  // Counted before the new frame is added, so none of the three includes it.
  const size_t video = staged(videoChannel).size();
  const size_t audio = staged(audioChannel).size();
  const size_t info = staged(transmissionInfoChannel).size();
  // A negative length becomes 0 instead of wrapping to a huge unsigned value.
  auto container = std::make_unique<PacketsContainer>(packets, uint32_t(packetLength < 0 ? 0 : packetLength),
                                                      txWindowNs, std::move(id), std::move(payload), muxWindowNs,
                                                      uint32_t(video), redundancyFactor, uint32_t(audio));
  if (muxWindowNs == 0) {
    triggerSpeedingUp_ = 15;
    muxEnabled_ = false;
  } else {
    // A zero transmit window would make the quotient infinite: the largest
    // trigger stands for it.
    float quotient = txWindowNs ? float(muxWindowNs) / float(txWindowNs) : 250.0f;
    // A mux window of 40 ms over a transmit window of 10 ms gives 4 + 5 = 9. The cap of 250 keeps
    // the sum at 255 or less, which still fits the uint8_t.
    triggerSpeedingUp_ = uint8_t(std::min(quotient, 250.0f)) + 5;
    muxEnabled_ = true;
  }
  const std::string bars = "||||||||||||||";
  // Backlog is only logged here, not acted on. Video and audio are reported when the new frame is
  // of that channel, transmission info with a frame of any channel.
  if (triggerSpeedingUp_ < video && channel == videoChannel)
    zlogLimited(backlogLogLimits_[0],
                "zarp video frames staged for sending:" + std::to_string(video) +
                    ", MW:" + std::to_string(muxWindowNs) + ", TW:" + std::to_string(txWindowNs) +
                    ", triggerSpeedingUp:" + std::to_string(triggerSpeedingUp_),
                4, bars);
  if (triggerSpeedingUp_ < audio && channel == audioChannel)
    zlogLimited(backlogLogLimits_[1], "zarp audio frames staged for sending:" + std::to_string(audio), 4, bars);
  if (triggerSpeedingUp_ < info)
    zlogLimited(backlogLogLimits_[2], "zarp info frames staged for sending:" + std::to_string(info), 4, "");
  // Done before the new frame is added, so that frame survives. If no pass takes frames away, 61
  // can pile up; the next call then drops all 61 and stages its own.
  if (video > kMaxStagedPerChannel) dropStagedChannel(videoChannel, "video", video);
  if (audio > kMaxStagedPerChannel) dropStagedChannel(audioChannel, "audio", audio);
  if (info > kMaxStagedPerChannel) dropStagedChannel(transmissionInfoChannel, "transmissionInfo", info);
  // Checked before staged(channel), which would create a map entry for the bad number. The
  // container already owns the payload, so the release goes through it.
  if (!isValidChannelID(channel)) {
    zlog("This is not vaild channelID -- where the hell did you get this channelIDx " + std::to_string(channel), 2,
         "SingleNetworkTransmissionDevice::addPacketContainerToStagedContainer");
    container->payload().release();  // refused: released, not leaked
    return;
  }
  staged(channel).push_back(std::move(container));
  requestPass();
}

// Runs under the caller's staging lock. The whole channel goes, not just the excess, and the loss
// is counted before the frames are released.
void SingleNetworkTransmissionDevice::dropStagedChannel(uint8_t channel, const char* what, size_t count) {
  zlogLimited(dropLogLimits_[channel == videoChannel   ? 0
                             : channel == audioChannel ? 1
                                                       : 2],
              std::string("zarp ") + what + " error code 60! no." + std::to_string(count), 4, "^^^^^^^^^^^^^^");
  countSenderDrops(channel, count);
  for (auto& c : staged(channel)) c->payload().release();
  staged(channel).clear();
}

// Sent on the caller's thread without the staging lock. The packet is freed once serialised, and
// an empty result is not sent.
void SingleNetworkTransmissionDevice::sendTransmissionStatsPacket(std::unique_ptr<TransmissionStatsPacket> packet) {
  if (!packet) return;
  std::vector<uint8_t> bytes = packet->serialise();
  packet.reset();
  if (delegate_ && !bytes.empty())
    delegate_->send(bytes.data(), uint32_t(bytes.size()), destinationAddress, udpDeviceID_);
}

int SingleNetworkTransmissionDevice::sendTimingPacket(const TimingPacket& packet, const sockaddr_in& destination) {
  // Returns 0 with no delegate or once the client flag is cleared; otherwise the delegate's result
  // is passed on.
  if (!delegate_ || !zarpClientFlag.load()) return 0;
  return delegate_->SendTimingPacket(packet, 0, destination, udpDeviceID_);
}

// Must be called under stagingMutex_. Payloads with an encoder and plain packet lists wait in
// separate queues, so one kind cannot push the other out.
void SingleNetworkTransmissionDevice::deferRelease(FramePayload payload) {
  if (payload.encoder)
    deferredEncoders_.push_back(std::move(payload));
  else
    deferredPacketLists_.push_back(std::move(payload));
}

void SingleNetworkTransmissionDevice::trimDeferred() {
  // The oldest go first: with 12 waiting, 2 are released and the newest 10 stay.
  while (deferredEncoders_.size() > kDeferredFrames) {
    deferredEncoders_.front().release();
    deferredEncoders_.pop_front();
  }
  while (deferredPacketLists_.size() > kDeferredFrames) {
    deferredPacketLists_.front().release();
    deferredPacketLists_.pop_front();
  }
}

void SingleNetworkTransmissionDevice::deleteVecToDeleteVectorsWhenRelease() {
  const char* tag = "SingleNetworkTransmissionDevice::deleteVecToDeleteVectorsWhenRelease";
  zlog("", 2, tag);
  // A pass still running would send from what is freed here.
  stop();
  // Taken after stop(), because the send loop needs this mutex to finish its wait; joining it with
  // the lock held would deadlock. The sending queues are left alone here and emptied by the
  // destructor.
  std::lock_guard<std::mutex> lock(stagingMutex_);
  for (FramePayload& p : deferredEncoders_) p.release();
  deferredEncoders_.clear();
  for (FramePayload& p : deferredPacketLists_) p.release();
  deferredPacketLists_.clear();
  zlog("\u26D1\uFE0F2. staged.size: " + std::to_string(stagedContainers_.size()), 2, tag);
  for (auto& channel : stagedContainers_)
    for (auto& c : channel.second) c->payload().release();
  stagedContainers_.clear();
}

size_t SingleNetworkTransmissionDevice::framesInFlight() {
  std::lock_guard<std::mutex> lock(stagingMutex_);
  // Payloads that only wait for their deferred release are not counted.
  size_t n = 0;
  for (const Queue& q : sendingQueues_) n += q.size();
  for (const auto& channel : stagedContainers_) n += channel.second.size();
  return n;
}

}  // namespace zarp
