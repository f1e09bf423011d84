/*
 * Runs a client's clock synchronisation over its UDP devices and passes timing packets between the
 * synchronisers and the sending devices. performTimeSync opens a run with one pending synchroniser
 * per device; replies come in through timingPacketReceived and requests go out through send. Each
 * synchroniser reports success or failure, which takes it out of pending_, and the report that
 * empties the map lets timeSyncEnd average the results, shift the clock and tell the delegate.
 * syncMutex_ guards the run's state and is released before calls into synchronisers that may
 * report back, since those reports take it again.
 */
#include "zarp/transport/client_transmission_control.h"

#include <exception>

#include "zarp/transport/clock_source.h"
#include "zarp/transport/logger.h"
#include "zarp/transport/run_flags.h"

namespace zarp {

ClientTransmissionControl::ClientTransmissionControl(const std::set<UDPDevice*>& devices,
                                                     const std::string& serverAddress, int serverPort,
                                                     SingleNetworkTransmissionDeviceDelegate* delegate,
                                                     const std::string& interfaceName) {
  // This only logs; construction goes on with whatever was passed.
  if (!delegate || serverAddress.empty()) zlog("null", 1, "ClientTransmissionControl::ClientTransmissionControl");
  serverAddress_ = UDPDeviceFactory::makeSockaddr(serverAddress, uint16_t(serverPort), interfaceName);
  // Registers the channel key of the server's address for each usable device. Null devices and
  // devices without an ID are skipped in both loops.
  for (UDPDevice* d : devices)
    if (d && d->deviceID()) destinationKeys_.insert(UDPChannelDescriptor(d->deviceID(), serverAddress_).key());
  for (UDPDevice* d : devices) {
    if (!d || !d->deviceID()) continue;
    auto device = std::make_unique<SingleNetworkTransmissionDevice>(delegate, d->deviceID());
    device->destinationAddress = serverAddress_;
    // Keyed by the ID's value, so two devices with the same value leave one sender, the later one.
    devices_[d->deviceID()->id] = std::move(device);
  }
}

ClientTransmissionControl::~ClientTransmissionControl() {
  zlog("", 2, "ClientTransmissionControl::~ClientTransmissionControl");
  // Must come before stopDevices: a synchroniser's worker may still be sending through a device,
  // and this waits until none is.
  stopSynchronisers();
  stopDevices();
}

void ClientTransmissionControl::setDelegate(ClientTransmissionControlDelegate* delegate) {
  std::lock_guard<std::mutex> lock(syncMutex_);
  delegate_ = delegate;
}

// Works in three steps: copy the lists under the lock, cancel and wait without it, then clear
// them. Waiting with the lock held could deadlock, because a worker that is reporting its outcome
// needs syncMutex_ to finish.
void ClientTransmissionControl::stopSynchronisers() {
  std::vector<std::shared_ptr<KSYSynchroniserClient>> all;
  {
    std::lock_guard<std::mutex> lock(syncMutex_);
    all = synchronisers_;
    // Pending synchronisers are normally in synchronisers_ as well, so one may appear twice in the
    // copy and be cancelled and waited for twice.
    for (auto& p : pending_) all.push_back(p.second);
    // A run that ends from now on finds no delegate and notifies nobody.
    delegate_ = nullptr;
  }
  // All are cancelled before the first wait, so they wind down side by side instead of one after
  // another.
  for (auto& s : all) s->cancel();
  for (auto& s : all) s->waitIdle();
  std::lock_guard<std::mutex> lock(syncMutex_);
  pending_.clear();
  synchronisers_.clear();
}

SingleNetworkTransmissionDevice* ClientTransmissionControl::singleNetworkTransmissionDevice(const UDPDevice* d) {
  if (!d || !d->deviceID()) {
    zlog("null", 1, "ClientTransmissionControl::singleNetworkTransmissionDevice");
    return nullptr;
  }
  auto it = devices_.find(d->deviceID()->id);
  return it == devices_.end() ? nullptr : it->second.get();
}

// Filters out a null device and negative lengths before the base class does the accounting. A
// length of 0 passes.
void ClientTransmissionControl::dataHasBeenReceived(const UDPDeviceID* device, const sockaddr_in& from,
                                                    int32_t length) {
  const char* tag = "ClientTransmissionControl::dataHasBeenReceived";
  if (!device) {
    zlog("null", 1, tag);
    return;
  }
  if (length < 0) {
    zlog("dataLength less than 0!", 1, tag);
    return;
  }
  TransmissionControl::dataHasBeenReceived(device, from, length);
}

// Starts a run in two phases: every synchroniser is created and entered in pending_ under the
// lock, and they are started only after it is released. A run still in progress makes the call
// return without effect, unless debugZarpLocalRx is set, in which case the old run is cancelled
// and replaced.
void ClientTransmissionControl::performTimeSync(uint32_t deviceID) {
  const char* tag = "ClientTransmissionControl::performTimeSync";
  std::vector<std::pair<std::shared_ptr<KSYSynchroniserClient>, const UDPDeviceID*>> starting;
  {
    std::lock_guard<std::mutex> lock(syncMutex_);
    zlog("deviceID: " + std::to_string(deviceID) + ", ksySynSize: " + std::to_string(pending_.size()), 2, tag);
    if (!pending_.empty()) {
      zlog(
          "Illegal attempt to perform time sync while time sync is in progress -- port might be used by another "
          "process",
          1, tag);
      for (auto& p : pending_)
        zlog("---- Illegal attempt. objID: " + std::to_string(p.second->getObjID()) +
                 " (*iter).first->udpDeviceIDValue: " + std::to_string(p.first->id),
             1, "ZARP.performTimeSync");
      if (!debugZarpLocalRx.load()) return;
      zlog("debugZarpLocalRx.True. ksySynchronisers.clear()", 1, "ZARP.performTimeSync");
      for (auto& p : pending_) p.second->cancel();
      // The cancelled ones are still held by synchronisers_, so they can be waited for until they
      // are idle.
      pending_.clear();
    }
    // Results and the completed count belong to one run and start afresh. failedSyncs_ is not
    // reset and keeps adding up over runs.
    syncResults_.clear();
    completedSyncs_ = 0;
    runOpen_ = true;
    // Synchronisers of earlier runs are let go once they have ended and no
    // worker of theirs runs: one that completed early still sends the rest
    // of its requests through a device, and stopSynchronisers must find it
    // to wait for it before the device is deleted.
    std::vector<std::shared_ptr<KSYSynchroniserClient>> kept;
    for (auto& s : synchronisers_)
      if (s->inProgress() || !s->idle()) kept.push_back(s);
    synchronisers_.swap(kept);
    for (auto& entry : devices_) {
      auto sync = std::make_shared<KSYSynchroniserClient>(this);
      synchronisers_.push_back(sync);
      const UDPDeviceID* id = entry.second ? entry.second->udpDeviceID() : nullptr;
      if (!id) {
        zlog("null.second->udpDeviceID", 1, tag);
        continue;
      }
      zlog("AAAAA (*it).second->udpDeviceID: " + std::to_string(id->id), 2, tag);
      // Keyed by the address of the device's ID object, not by its value, so timingPacketReceived
      // finds the entry only when given that same object.
      pending_[id] = sync;
      starting.emplace_back(sync, id);
    }
  }
  // All entries are in pending_ by now. If each were started as it was added, a quick first one
  // could report, find the map empty and close the run before the others had joined.
  for (auto& s : starting) s.first->startSync(deviceID, serverAddress_, s.second);
}

void ClientTransmissionControl::timingPacketReceived(std::unique_ptr<TimingPacket> packet, const sockaddr_in& from,
                                                     const UDPDeviceID* device, uint32_t receiveTime,
                                                     uint64_t channelKey) {
  if (!device) return;
  const char* tag = "ClientTransmissionControl::timingPacketReceived";
  zlog("devicID: " + std::to_string(device->id), 2, tag);
  std::shared_ptr<KSYSynchroniserClient> sync;
  {
    std::lock_guard<std::mutex> lock(syncMutex_);
    auto it = pending_.find(device);
    if (it != pending_.end()) sync = it->second;
    if (!sync) zlog("udpDevice is not found", 2, tag);
    // With zarpLocalTx set, a packet from a device without a pending synchroniser gets one created
    // on the spot; otherwise the packet is dropped below.
    if (!sync && zarpLocalTx.load()) {
      sync = std::make_shared<KSYSynchroniserClient>(this);
      synchronisers_.push_back(sync);
      pending_[device] = sync;
      zlog("New KSYSynchroniserClient created", 2, "ClientTransmissionControl.timingPacketReceived");
    }
  }
  if (!sync) {
    zlog("no ksySynchroniser!!!", 2, tag);
    return;
  }
  zlog("ksySynchroniser perfrom sync", 2, tag);
  // Called without the lock, since the packet may complete the sync and timeSyncDidComplete takes
  // the same mutex. The local shared_ptr keeps the synchroniser alive even if that report removes
  // it from the map.
  sync->ingest(std::move(packet), from, device, receiveTime, channelKey);
}

void ClientTransmissionControl::send(std::unique_ptr<TimingPacket> packet, uint8_t, const sockaddr_in& to,
                                     const UDPDeviceID* device) {
  zlog("\U0001F92FTimingPacket", 2, "ClientTransmissionControl::send");
  const char* tag = "ClientTransmissionControl::send timing pkt";
  SingleNetworkTransmissionDevice* sender = nullptr;
  {
    // Covers the checks and the lookup only. The device is used after the lock is gone, so it has
    // to stay in devices_ until the send returns; for teardown, the destructor's order sees to
    // that.
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!packet) {
      zlog("Invalid timing packet", 1, tag);
      return;
    }
    if (!device) {
      zlog("No UDP device ID provided", 1, tag);
      return;
    }
    auto it = devices_.find(device->id);
    if (it == devices_.end() || !it->second) {
      zlog("no TXDevices found or invalid device!", 1, tag);
      return;
    }
    sender = it->second.get();
  }
  // The client's send runs with no lock held here.
  sender->sendTimingPacket(*packet, to);
}

void ClientTransmissionControl::timeSyncDidComplete(const UDPDeviceID* device, int64_t offset, int64_t rtt) {
  const char* tag = "ClientTransmissionControl::timeSyncDidComplete";
  if (!device) {
    zlog("Null UDPDeviceID", 1, tag);
    return;
  }
  zlog("***", 2, tag);
  std::shared_ptr<KSYSynchroniserClient> ended;  // let go after the lock
  {
    std::lock_guard<std::mutex> lock(syncMutex_);
    ++completedSyncs_;
    auto it = pending_.find(device);
    if (it != pending_.end()) {
      // Moved out of the map so that, if this is the last reference, the synchroniser is destroyed
      // after the lock is released.
      ended = std::move(it->second);
      pending_.erase(it);
      zlog("KSYSynchroniserClient deleted and removed from the map.", 2, tag);
    } else {
      zlog("No KSYSynchroniserClient found for the given UDPDeviceID.", 2, tag);
    }
    // Stored under the same lock as the removal, so whoever then finds pending_ empty also sees
    // this result.
    syncResults_.push_back({offset, rtt});
  }
  timeSyncEnd();
}

void ClientTransmissionControl::timeSyncDidFail(const UDPDeviceID* device) {
  // Once the client flag is cleared, a failure is ignored altogether: it is not counted and its
  // entry stays in pending_.
  if (!zarpClientFlag.load()) return;
  const char* tag = "ClientTransmissionControl::timeSyncDidFail";
  if (!device) {
    zlog("Null UDPDeviceID", 1, tag);
    return;
  }
  zlog("!!!", 2, tag);
  std::shared_ptr<KSYSynchroniserClient> ended;
  {
    std::lock_guard<std::mutex> lock(syncMutex_);
    ++failedSyncs_;
    // Searches by the ID's value, unlike the success path, which looks up the pointer. A different
    // ID object with the same value therefore still matches.
    auto it = pending_.begin();
    while (it != pending_.end() && it->first->id != device->id) ++it;
    if (it != pending_.end()) {
      ended = std::move(it->second);
      pending_.erase(it);
    } else {
      zlog("No KSYSynchroniserClient found for the given UDPDeviceID.", 1, tag);
    }
  }
  // No sample is stored for a failure, so the average is made from the successful devices alone.
  timeSyncEnd();
}

// The value is dropped when there is no statistics engine.
void ClientTransmissionControl::reportSyncStats(const UDPDeviceID*, uint64_t value) {
  if (StatsEngine* engine = statsEngine()) engine->submitSyncValue(value);
}

// Called after every report, but gets past the checks only for the one that ends the run. For
// example, if two devices report at once and both are removed before either gets here, both find
// pending_ empty; the first clears runOpen_ and the second returns.
void ClientTransmissionControl::timeSyncEnd() {
  const char* tag = "ClientTransmissionControl::timeSyncEnd";
  std::vector<KSYTimingSample> results;
  ClientTransmissionControlDelegate* delegate;
  {
    std::lock_guard<std::mutex> lock(syncMutex_);
    if (!pending_.empty()) {
      zlog("Not all syncs have finished yet", 1, tag);
      return;
    }
    // Two last reports racing each other close the run once.
    if (!runOpen_) return;
    runOpen_ = false;
    // Results and delegate are copied so that the averaging, the clock change and the callback run
    // unlocked. The delegate can then call back into this object, for instance to start another
    // run.
    results = syncResults_;
    delegate = delegate_;
  }
  KSYTimingSample average = KSYSynchroniserClient::calculateAverageTimeOffset(results);
  zlog(
      "***********************************THIS IS JUST A HACK FOR "
      "NOW!*******************************",
      2, tag);
  // Empty only when no device succeeded. One success among several failures still adjusts the
  // clock and counts as success.
  if (results.empty()) {
    zlog("*****************************\U0001F621 time sync failed! Try again. 0...***************************", 2,
         tag);
    if (delegate) delegate->timeSyncDidComplete(false);
    return;
  }
  uint32_t before = ZARPDebug::ZARPTime("BEFOR_ADJUSTING_THE_CLOCK.");
  // The offset is added to the clock, not set as its value. It happens before the delegate is
  // told, so the delegate already sees the adjusted time.
  ZARPClockSource::addOffsetMs(average.offset);
  uint32_t after = ZARPDebug::ZARPTime("AFTER_ADJUSTING_THE_CLOCK.");
  // Both readings are widened before subtracting, so a clock moved back shows as negative: 5000
  // before and 4990 after logs -10, where unsigned arithmetic would give a huge number.
  zlog("\u23F0\u23F0\u23F0****zarpTimeBefore(ms): " + std::to_string(before) + ", zarpTimeAfter(ms): " +
           std::to_string(after) + ", diff(ms): " + std::to_string(int64_t(after) - int64_t(before)),
       2, "ZARPDebug::ZARPTime");
  if (delegate) delegate->timeSyncDidComplete(true);
}

void ClientTransmissionControl::deleteVecToDeleteVectorsWhenRelease(const UDPDeviceID* device) {
  const char* tag = "ClientTransmissionControl::deleteVecToDeleteVectorsWhenRelease";
  zlog("", 2, tag);
  if (!device) {
    zlog("Null UDPDeviceID provided.", 1, tag);
    return;
  }
  auto it = devices_.find(device->id);
  if (it == devices_.end() || !it->second) {
    zlog("No TXDevices found!", 2, tag);
    return;
  }
  it->second->deleteVecToDeleteVectorsWhenRelease();
  // Erasing destroys the sending device. Later timing packets for this ID are logged and dropped
  // by send.
  devices_.erase(it);
}

// Counts successes since the last run was opened, whereas failedSyncs covers the object's whole
// life.
uint32_t ClientTransmissionControl::completedSyncs() {
  std::lock_guard<std::mutex> lock(syncMutex_);
  return completedSyncs_;
}
uint32_t ClientTransmissionControl::failedSyncs() {
  std::lock_guard<std::mutex> lock(syncMutex_);
  return failedSyncs_;
}
size_t ClientTransmissionControl::pendingSynchronisers() {
  std::lock_guard<std::mutex> lock(syncMutex_);
  return pending_.size();
}

// Takes one monotonic reading and derives both protocol times from it, so the three logged values
// describe the same instant.
uint32_t ZARPDebug::ZARPTime(const std::string& label) {
  uint64_t s = ZARPClockSource::monotonicNs();
  uint64_t z = ZARP_convert_to_zarp_time_ns(s);
  uint32_t m = ZARPClockSource::nsToMs(z);
  zlog("****" + label + " systemTime(ns): " + std::to_string(s) + ", zarpTime(ns): " + std::to_string(z) +
           ", zarpTime(ms): " + std::to_string(m),
       2, "ZARPDebug::ZARPTime");
  return m;
}

}  // namespace zarp
