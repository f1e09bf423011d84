// The send loop of a SingleNetworkTransmissionDevice and its thirty sending
// queues: queue 0 carries one frame per channel; while the mux window is on,
// queues 1 to 29 carry further frames of the same channels side by side.
#include <set>
#include <string>

#include "zarp/transport/clock_source.h"
#include "zarp/transport/logger.h"
#include "zarp/transport/network_transmission_device.h"
#include "zarp/transport/run_flags.h"

namespace zarp {

// Each pass of sendLoop collects the due packets under stagingMutex_, retires finished containers,
// refills the queues from the staged frames and then sends with the lock released. A container
// moves from its channel's staging list into a queue through enqueueContainer and stays there
// until its queue has finished or removeFromSendingQueues stops it. Its payload is then deferred
// instead of freed, because an unlocked send may still read it. The helpers take no lock
// themselves; sendLoop and removeFromSendingQueues hold it around them.
void SingleNetworkTransmissionDevice::sendLoop(int32_t objectId) {
  if (objectId != singleTxDeviceObjectId_) {
    zlog("\u274Cinvalid singleTxDeviceObjectId", 2, "SingleNetworkTransmissionDevice::sendLoop");
    return;
  }
  std::unique_lock<std::mutex> lock(stagingMutex_);
  if (!zarpClientFlag.load()) return;
  collected_.clear();
  std::array<bool, kQueueCount> allFinished{};
  std::array<std::vector<PacketsContainer*>, kQueueCount> finished;
  for (int q = 0; q < kQueueCount; ++q) allFinished[q] = collectDuePackets(sendingQueues_[q], collected_, finished[q]);
  bool refill = false;
  for (int q = 0; q < kQueueCount; ++q) {
    // An empty queue counts as finished and so asks for a refill too. A finished container stays
    // in its queue until the others there have finished as well.
    if (!allFinished[q]) continue;
    refill = true;
    for (PacketsContainer* c : finished[q]) retireContainer(sendingQueues_[q], c, false, true);
  }
  if (refill) refillSendingQueues();
  // The packets go out without the lock, so that staging and feedback do not
  // wait for the socket. Their buffers stay valid: retired payloads are
  // freed only by this thread, after its sends (below).
  std::vector<Collected> sending;
  sending.swap(collected_);
  lock.unlock();
  uint32_t sentBytes = 0;
  for (const Collected& c : sending) {
    // The flag is read before each packet, so clearing it ends the pass early, and sentBytes
    // covers only what the delegate was given.
    if (!zarpClientFlag.load() || !delegate_) break;
    delegate_->send(c.buffer, c.length, destinationAddress, udpDeviceID_);
    sentBytes += c.length;
  }
  lock.lock();
  if (sentBytes) accountSentBytes(sentBytes);
  trimDeferred();
  sending.clear();
  // Gives the emptied vector back to the member, so that the next pass can reuse its capacity.
  collected_.swap(sending);
}

bool SingleNetworkTransmissionDevice::collectDuePackets(Queue& queue, std::vector<Collected>& collected,
                                                        std::vector<PacketsContainer*>& finished) {
  if (queue.empty()) return true;
  const uint64_t now = ZARPClockSource::monotonicNs();
  bool all = true;
  for (auto& entry : queue) {
    PacketsContainer* c = entry.second.get();
    if (!c) continue;
    // Each container yields at most one packet per call, which interleaves the channels of a
    // queue.
    if (uint8_t* packet = c->nextPacket(now)) {
      collected.push_back({packet, c->packetLength()});
      if (c->sequenceID()->channel() == videoChannel && c->packetCount() > 0 && c->beyondSourceCount())
        noteVideoSendTime(c->sequenceID()->sequence());
    }
    if (c->isFinished())
      finished.push_back(c);
    else
      all = false;
  }
  return all;
}

// Removes the container from the queue and destroys it, but defers its payload. The statistics are
// recorded first, even if the queue turns out not to hold the container.
void SingleNetworkTransmissionDevice::retireContainer(Queue& queue, PacketsContainer* container, bool countAsStopped,
                                                      bool recordStatistics) {
  if (countAsStopped) ++stoppedByFeedbackCount_;
  const ChannelSequenceID* id = container->sequenceID();
  if (recordStatistics) {
    auto record = [&](std::unordered_map<uint16_t, uint32_t>& counts) {
      // The table is emptied once it holds more than 50 entries: the 51st is still added, the next
      // recording clears all and starts again with one.
      if (counts.size() > 50) counts.clear();
      counts[id->sequence()] = uint32_t(container->packetCount());
    };
    if (id->channel() == videoChannel) record(videoPacketCounts_);
    if (id->channel() == audioChannel) record(audioPacketCounts_);
    ++completedCount_;
  }
  auto it = queue.find(container->sequenceID());
  if (it == queue.end()) return;
  // Moved out before the erase, which would otherwise destroy the container while its payload is
  // still needed.
  std::unique_ptr<PacketsContainer> owned = std::move(it->second);
  queue.erase(it);
  deferRelease(std::move(owned->payload()));
  owned->clearPackets();
}

bool SingleNetworkTransmissionDevice::findAndRetire(Queue& queue, const ChannelSequenceID& id, bool countAsStopped) {
  if (!zarpClientFlag.load()) return false;
  for (auto& entry : queue) {
    if (entry.second && entry.first->key() == id.key()) {
      // This erases the entry the loop stands on, so the loop must not go on afterwards.
      retireContainer(queue, entry.second.get(), countAsStopped, false);
      return true;
    }
  }
  return false;
}

// Gives each queue at most one more container per waiting channel and skips channels it already
// holds. With the mux on, empty queues and three staged video frames, the frames go to queues 0, 1
// and 2. With the mux off only queue 0 is filled, while sendLoop still drains the others.
void SingleNetworkTransmissionDevice::refillSendingQueues() {
  std::set<uint8_t> waiting;
  for (const auto& channel : stagedContainers_)
    if (!channel.second.empty()) waiting.insert(channel.first);
  if (waiting.empty()) return;
  const int queues = muxEnabled_ ? kQueueCount : 1;
  for (int q = 0; q < queues; ++q) {
    std::set<uint8_t> present;
    for (const auto& entry : sendingQueues_[q]) present.insert(entry.first->channel());
    for (uint8_t channel : waiting) {
      if (present.count(channel)) continue;
      // The list is looked at again for each queue, because an earlier queue may have taken its
      // last frame.
      auto& list = staged(channel);
      if (!list.empty() && list.front()) enqueueContainer(sendingQueues_[q], list.front().get());
    }
  }
}

// Accepts only the front container of its channel's staging list, so frames leave staging in list
// order.
void SingleNetworkTransmissionDevice::enqueueContainer(Queue& queue, PacketsContainer* container) {
  if (container->isQueued()) return;
  auto& list = staged(container->sequenceID()->channel());
  if (list.empty() || list.front().get() != container) return;
  container->markQueued();
  std::unique_ptr<PacketsContainer> owned = std::move(list.front());
  list.erase(list.begin());
  // std::move is only a cast here: ownership leaves owned inside the assignment, after the key has
  // been read from it.
  queue[owned->sequenceID()] = std::move(owned);
}

// Stops one frame on feedback and returns whether a queue held it. For video the frame delay is
// recorded even when no queue does.
bool SingleNetworkTransmissionDevice::removeFromSendingQueues(const ChannelSequenceID& id) {
  std::lock_guard<std::mutex> lock(stagingMutex_);
  if (id.channel() == videoChannel) recordFrameDelay(id.sequence());
  for (Queue& q : sendingQueues_)
    if (findAndRetire(q, id, true)) {
      requestPass();  // the next staged frame may take the freed place at once
      return true;
    }
  return false;
}

}  // namespace zarp
