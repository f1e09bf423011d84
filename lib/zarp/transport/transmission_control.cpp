/*
 * Routes outgoing frames and statistics packets to the sending devices, and turns incoming
 * statistics reports into queue removals and input for the statistics engine. A frame enters
 * through transmitDataFrame and is staged on the sole device; a later decoder report with the same
 * channel and sequence takes it out again. In local multi-unicast mode that removal waits until
 * the acknowledgement count equals the number of receivers. Received data also refreshes the
 * last-receive time and a bounded set of per-channel records. The acknowledgement counts and the
 * records each have their own mutex, while the device map is walked without a lock and so must not
 * change during traffic.
 */
#include "zarp/transport/transmission_control.h"

#include "zarp/transport/clock_source.h"
#include "zarp/transport/logger.h"
#include "zarp/transport/run_flags.h"

namespace zarp {

// Device threads are stopped before their objects are released. A derived class's members are
// already destroyed when this body runs, but statsEngine_ still exists until it ends. Running it
// after an explicit releaseDevices does no harm, since the map is then empty.
TransmissionControl::~TransmissionControl() {
  zlog("", 2, "TransmissionControl::~TransmissionControl");
  stopDevices();
  releaseDevices();
}

SingleNetworkTransmissionDevice* TransmissionControl::singleNetworkTransmissionDevice(const UDPDevice*) {
  return nullptr;
}

// Replaces and destroys an earlier engine, so pointers taken from statsEngine() before a second
// call become invalid.
void TransmissionControl::initStatsEngine(StatsEngineOwner* owner, uint32_t value, const std::string& name,
                                          int32_t number) {
  statsEngine_ = std::make_unique<StatsEngine>(owner, value, name, number);
}

// The payload either moves to the device or is released here, on each path that stages nothing.
// The first two checks return before the send is logged or timed.
void TransmissionControl::transmitDataFrame(const std::vector<uint8_t*>& packets, int32_t packetLength,
                                            std::unique_ptr<ChannelSequenceID> key, uint64_t txWindowNs,
                                            FramePayload payload, uint64_t muxWindowNs, bool requiresEncoder,
                                            float factor) {
  const char* tag = "TransmissionControl::transmitDataFrame";
  if (!key || packets.empty()) {
    zlog("Invalid input parameters", 1, tag);
    payload.release();
    return;
  }
  if (requiresEncoder && !payload.encoder) {
    zlog("Invalid input encoder", 1, tag);
    payload.release();
    return;
  }
  // The key's values are copied before it is handed on: the device may retire
  // and free it within one pass of its send loop.
  const ChannelSequenceID sent(key->channel(), key->sequence());
  // Staging needs exactly one map entry. With none or several the payload is released, yet the
  // code below still logs the send and updates the send time.
  if (devices_.size() == 1) {
    SingleNetworkTransmissionDevice* device = devices_.begin()->second.get();
    if (device) {
      device->stageDataFrame(packets, packetLength, txWindowNs, std::move(key), std::move(payload), muxWindowNs,
                             factor);
    } else {
      zlog("Transmission device is null", 1, tag);
      payload.release();
    }
  } else {
    zlog("sendPacketsAcrossTXDevices NOT USED!", 1, tag);
    payload.release();
  }
  // A factor of zero or less keeps the frame out of the statistics; otherwise the engine gets the
  // full packet count, so two packets are logged as 2.
  if (factor > 0 && statsEngine_) statsEngine_->logSendingInfo(&sent, int(packets.size()), throughput_, factor);
  updateLastSendTime();
}

void TransmissionControl::sendStatsImmediately(uint64_t, std::unique_ptr<TransmissionStatsPacket> packet) {
  const char* tag = "TransmissionControl::sendStatsImmediately";
  if (!packet) {
    zlog("statsPacket is null", 1, tag);
    return;
  }
  if (devices_.empty()) {
    zlog("No network transmission devices available", 1, tag);
    return;
  }
  if (devices_.size() == 1) {
    if (SingleNetworkTransmissionDevice* device = devices_.begin()->second.get())
      device->sendTransmissionStatsPacket(std::move(packet));
    else
      zlog("The network transmission device is null", 1, tag);
  }
  updateLastSendTime();
}

void TransmissionControl::removeFromTransmissionQueue(const ChannelSequenceID* key) {
  if (!key) {
    zlog("ChannelSequenceID is null", 1, "TransmissionControl::removeFromTransmissionQueue");
    return;
  }
  for (auto& entry : devices_) {
    if (entry.second)
      entry.second->removeFromSendingQueues(*key);
    else
      zlog("Encountered a null transmission device", 1, "TransmissionControl::removeFromTransmissionQueue");
  }
}

void TransmissionControl::updateMultiUnicastDestAddresses(const ChannelSequenceID* key) {
  if (!key) {
    zlog("channelSequenceID is null", 1, "TransmissionControl::updateMultiUnicastDestAddresses");
    return;
  }
  std::lock_guard<std::mutex> lock(ackMutex_);
  ++ackCounts_[key->key()];
}

// The match is exact and uses up the count. With three receivers the third acknowledgement gives
// true and erases the entry, so a repeat query gives false and a late fourth acknowledgement
// starts again at 1. Entries start at 1, so a receiver count of 0 never matches.
bool TransmissionControl::multiUnicastCanCallRemove(const ChannelSequenceID* key) {
  if (!key) {
    zlog("channelSequenceID is null", 1, "TransmissionControl::multiUnicastCanCallRemove");
    return false;
  }
  std::lock_guard<std::mutex> lock(ackMutex_);
  auto it = ackCounts_.find(key->key());
  if (it == ackCounts_.end() || uint32_t(it->second) != numOfReceivers_.load()) return false;
  ackCounts_.erase(it);
  return true;
}

void TransmissionControl::transmissionStatsPacketReceivedFromRemote(std::unique_ptr<TransmissionStatsPacket> s,
                                                                    std::unique_ptr<UDPChannelDescriptor> d) {
  const char* tag = "TransmissionControl::transmissionStatsPacketReceivedFromRemote";
  if (!s || !d) {
    zlog("Null pointer received", 1, tag);
    return;
  }
  // initStatsEngine must have run before reports arrive: without an engine the report is dropped
  // here, before its frame is taken out of the queues.
  if (!statsEngine_) {
    zlog("statsEngine is nullptr", 1, tag);
    return;
  }
  if (!s->decoderReport) return;
  // Copied out of the report because the key is still needed for the removal and the packet
  // lookup, and the report itself is moved away at the end.
  ChannelSequenceID key(s->lowNibble, s->sequence);
  if (zarpLocalTx.load() && localTxMode.load() == LocalTxMode::multiUnicast) {
    updateMultiUnicastDestAddresses(&key);
    if (multiUnicastCanCallRemove(&key)) removeFromTransmissionQueue(&key);
  } else {
    removeFromTransmissionQueue(&key);
  }
  // The figures are read after the removal, so they describe the devices with this acknowledgement
  // already applied.
  uint64_t delay = maxAckDelay();
  uint32_t acknowledged = acknowledgedFrameCount();
  uint32_t retired = retiredFrameCount();
  uint32_t queued = videoQueueLength();
  uint32_t remaining = remainingPackets(key.sequence(), key.channel());
  // Zero leaves the value the report came with. Other counts are narrowed to 16 bits.
  if (remaining != 0) s->remainingPackets = int16_t(remaining);
  float rate = sendRateMbps();
  statsEngine_->submitReceiving(std::move(s), std::move(d), delay, acknowledged, retired, queued, rate);
}

void TransmissionControl::dataHasBeenReceived(const UDPDeviceID* device, const sockaddr_in& from, int32_t) {
  if (!device) {
    zlog("udpDevice is null", 1, "TransmissionControl::dataHasBeenReceived");
    return;
  }
  UDPChannelDescriptor channel(device, from);
  addPerformanceMetricsForRecievedPacket(&channel);
  lastReceiveTime_.store(ZARPClockSource::monotonicMs());
}

// The list owns the records in order of first arrival and the table holds plain pointers into it.
// A known channel is not moved back, so eviction goes by age, not by last use. One call adds at
// most one record, so one removal restores the limit: the 21st channel pushes out the first.
void TransmissionControl::addPerformanceMetricsForRecievedPacket(const UDPChannelDescriptor* channel) {
  if (!channel) {
    zlog("udpChannel is null", 1, "TransmissionControl::addPerformanceMetricsForRecievedPacket");
    return;
  }
  const uint64_t key = channel->key();
  std::lock_guard<std::mutex> lock(metricsMutex_);
  if (!performanceTable_.count(key)) {
    performanceList_.emplace_back(key, std::make_unique<ChannelPerformanceMetrics>());
    performanceTable_[key] = performanceList_.back().second.get();
  }
  if (performanceList_.size() > kMaxPerformanceRecords) {
    // The evicted record's table entry goes with it: nothing may refer to
    // a freed record.
    auto it = performanceTable_.find(performanceList_.front().first);
    // After eraseChannelPerformanceMetrics a returning channel gets a second record under the same
    // key. Comparing pointers keeps the newer record's entry when the older one is evicted.
    if (it != performanceTable_.end() && it->second == performanceList_.front().second.get())
      performanceTable_.erase(it);
    performanceList_.pop_front();
  }
}

// The lock covers the lookup only. The returned record belongs to the list and is freed once it is
// evicted.
ChannelPerformanceMetrics* TransmissionControl::channelPerformanceMetrics(uint64_t key) {
  std::lock_guard<std::mutex> lock(metricsMutex_);
  auto it = performanceTable_.find(key);
  return it == performanceTable_.end() ? nullptr : it->second;
}

// Only the table entry goes. The record stays in the list, still counted by
// performanceRecordCount, until eviction, so a pointer handed out earlier is not freed here.
void TransmissionControl::eraseChannelPerformanceMetrics(uint64_t key) {
  std::lock_guard<std::mutex> lock(metricsMutex_);
  performanceTable_.erase(key);
}

size_t TransmissionControl::performanceRecordCount() {
  std::lock_guard<std::mutex> lock(metricsMutex_);
  return performanceList_.size();
}

void TransmissionControl::updateLastSendTime() { lastSendTime_.store(ZARPClockSource::monotonicMs()); }

// The map is ordered by its integer key, so the answer that stays is that of the highest key with
// a device: with devices 1 and 2, device 2's. The getters below work the same way.
uint64_t TransmissionControl::maxAckDelay() {
  uint64_t v = 0;
  for (auto& e : devices_)
    if (e.second) v = uint64_t(e.second->maxFrameDelayMs());
  return v;
}

uint32_t TransmissionControl::acknowledgedFrameCount() {
  uint32_t v = 0;
  for (auto& e : devices_)
    if (e.second) v = e.second->takeStoppedByFeedbackCount();
  return v;
}

uint32_t TransmissionControl::retiredFrameCount() {
  uint32_t v = 0;
  for (auto& e : devices_)
    if (e.second) v = e.second->takeCompletedCount();
  return v;
}

uint32_t TransmissionControl::remainingPackets(uint16_t sequence, uint8_t channel) {
  uint32_t v = 0;
  for (auto& e : devices_)
    if (e.second) v = e.second->takePacketCount(sequence, channel);
  return v;
}

uint32_t TransmissionControl::videoQueueLength() {
  uint32_t v = 0;
  for (auto& e : devices_)
    if (e.second) v = e.second->stagedVideoCount();
  return v;
}

float TransmissionControl::sendRateMbps() {
  float v = 0;
  for (auto& e : devices_)
    if (e.second) v = e.second->sendRateMbps();
  return v;
}

void TransmissionControl::stopDevices() {
  for (auto& e : devices_)
    if (e.second) e.second->stop();
}

// Call stopDevices first: clearing the map destroys the devices, and pointers to them become
// invalid.
void TransmissionControl::releaseDevices() {
  for (auto& e : devices_)
    if (e.second) e.second->deleteVecToDeleteVectorsWhenRelease();
  devices_.clear();
}

}  // namespace zarp
