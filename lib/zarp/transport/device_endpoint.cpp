/*
 * Joins a transmission control, a connection watchdog, a table of encoders and a table of decoders
 * into one connection. A bundle to send takes its channel's next number, is serialised and coded,
 * and goes to the control with the memory behind its packets. A received packet is sorted by type;
 * code symbols find their decoder by channel and sequence number, and a finished block is answered
 * with statistics before the delegate gets it. The watchdog works through callbacks set up in the
 * constructor, and sync results are passed back to it. The receiving steps test the run flag as
 * they go, so clearing it cuts them short.
 */
#include "zarp/transport/device_endpoint.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "zarp/transport/clock_source.h"
#include "zarp/transport/logger.h"
#include "zarp/transport/run_flags.h"

namespace zarp {

namespace {
bool libraryRuns() { return zarpClientFlag.load(); }
const char* kIngestTag = "SingleDeviceEndPoint::ingestUDPPacketUnsafe";
}  // namespace

// Without a control the constructor returns early and leaves control_ and watchdog_ null. The
// other methods test for this, so such an endpoint can be held and destroyed but neither sends nor
// connects.
SingleDeviceEndPoint::SingleDeviceEndPoint(ClientTransmissionControl* control, uint32_t deviceID,
                                           SingleDeviceEndPointDelegate* delegate, const ConnectionTiming& timing)
    : deviceID_(deviceID), delegate_(delegate) {
  zlog("constructor", 2, "SingleDeviceEndPoint::SingleDeviceEndPoint");
  if (!control) {
    zlog("transmissionControl is null", 1, "SingleDeviceEndPoint::InitSingleDeviceEndPoint");
    return;
  }
  control_ = control;
  WatchDogCallbacks callbacks;
  callbacks.beginNewConnection = [this] { performTimeSync(); };
  callbacks.sendHeartbeat = [this] { sendHeartbeatUnsafe(); };
  callbacks.connectionActiveChanged = [this](bool connected) { handshakerConnectionChanged(connected); };
  callbacks.refreshLastReceiveTime = [this] { refreshLastReceived(); };
  callbacks.refreshLastSendTime = [this] { refreshLastSent(); };
  control_->setDelegate(this);
  watchdog_ = std::make_unique<ConnectionWatchDog>(timing, !zarpLocalTx.load(), int64_t(control_->lastReceiveTimeMs()),
                                                   int64_t(control_->lastSendTimeMs()), std::move(callbacks), this);
  // Its callbacks reach the watchdog through this endpoint: it runs only
  // once held.
  watchdog_->start();
}

// The watchdog's callbacks capture this endpoint and the control holds a pointer to it, so both
// are cut off before the decoders and the other members go.
SingleDeviceEndPoint::~SingleDeviceEndPoint() {
  const char* tag = "SingleDeviceEndPoint::~SingleDeviceEndPoint";
  zlog("1", 2, tag);
  stopWatchDog();
  if (control_) control_->setDelegate(nullptr);
  zlog("2", 2, tag);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& e : decoders_) e.second.decoder->releaseAll();
  decoders_.clear();
  zlog("DONE!", 2, tag);
}

void SingleDeviceEndPoint::stopWatchDog() {
  if (watchdog_) watchdog_->stop();
}

StreamEncoder* SingleDeviceEndPoint::addStreamEncoder(const StreamID& id) {
  std::lock_guard<std::mutex> lock(encodersMutex_);
  // Number and type share one 16-bit key: stream 1 of type 2 is 0x0102, or 258. The pointer
  // returned stays valid until the endpoint is destroyed, since encoders are added or moved aside
  // but not erased.
  auto& slot = encoders_[uint16_t(id.streamNumber << 8 | id.streamType)];
  // An encoder replaced under the same name may still be in its owner's
  // hands: it is kept, not freed.
  if (slot) replacedEncoders_.push_back(std::move(slot));
  slot = std::make_unique<StreamEncoder>(id);
  return slot.get();
}

void SingleDeviceEndPoint::sendBundle(uint8_t channel, uint32_t timestamp, uint64_t txWindowNs,
                                      const std::vector<StreamEncoder*>& streams, uint64_t muxWindowNs) {
  // Tested before the bundle takes a frame number, so dropped bundles leave no gap in the
  // channel's count.
  if (debugZarpLocalRx.load()) {
    zlog("\U0001F921\U0001F921\U0001F921debugZarpLocalRx.TRUE.NO sendBundle!!!", 255,
         "SingleDeviceEndPoint::sendBundle");
    return;
  }
  sendBundleUnsafe(channel, timestamp, txWindowNs, streams, muxWindowNs);
}

void SingleDeviceEndPoint::pacingCheck(uint64_t& last, uint64_t tw, uint64_t mw, uint16_t s, bool video) {
  const uint64_t now = ZARPClockSource::monotonicNs();
  const uint64_t d = now - last;
  if (d < tw - 7000000 || d > tw + 7000000) {
    ++offPaceBundles_[video ? 0 : 1];
    if (video)
      zlogLimited(pacingLogLimits_[0],
                  "deviceID: " + std::to_string(deviceID_) + " , frameID: " + std::to_string(s) +
                      " , txWi:" + std::to_string(tw / 1000000) + " ms, muxWi:" + std::to_string(mw / 1000000) +
                      " ms, timeDiffVideo: " + std::to_string(d / 1000000),
                  4, "!!!!!!!!!!!!video!!!!!!!!!!!!!! ZARP.Tx warning");
    else
      zlogLimited(pacingLogLimits_[1],
                  "deviceID: " + std::to_string(deviceID_) + " , frameID: " + std::to_string(s) +
                      " , txWi: " + std::to_string(tw / 1000000) + "ms, muxWi:" + std::to_string(mw / 1000000) +
                      " ms, timeDiffAudio: " + std::to_string(d / 1000000),
                  4, "!!!!!!!!!!!!audio!!!!!!!!!!! ZARP.Tx warning");
  }
  // Updated whether or not the bundle was on pace, so each interval runs from the bundle just
  // before it and not from an ideal schedule.
  last = now;
}

void SingleDeviceEndPoint::sendBundleUnsafe(uint8_t c, uint32_t t, uint64_t tw,
                                            const std::vector<StreamEncoder*>& encoders, uint64_t mw) {
  const char* tag = "SingleDeviceEndPoint::sendBundleUnsafe";
  const uint8_t slot = c & 15;
  // The first bundle of a channel is number 1, and 65535 is followed by 0. Reading and storing are
  // separate steps, so sends on one channel have to follow each other to get different numbers. A
  // bundle given up further down has still used its number.
  uint16_t s = frameCounted_[slot].exchange(true) ? uint16_t(frameCounters_[slot].load() + 1) : uint16_t(1);
  frameCounters_[slot].store(s);
  std::vector<Stream*> streams;
  bool hasVideo = false, hasAudio = false;
  for (StreamEncoder* e : encoders) {
    if (!e || !e->currentStream) continue;
    streams.push_back(e->currentStream);
    hasVideo |= e->currentStream->id.streamType == t_video;
    hasAudio |= e->currentStream->id.streamType == t_audio;
  }
  StreamBundle bundle(c, s, t, StreamBundle::kKind, streams);
  if (s == 1 || s == 200 || s == 1000) {
    std::string rest = "deviceID:" + std::to_string(deviceID_) + ", frameID:" + std::to_string(s) +
                       ", timestamp:" + std::to_string(t) + "ms" + ", txWi:" + std::to_string(tw / 1000000) +
                       ", muxWi:" + std::to_string(mw / 1000000);
    if (c == videoChannel) zlog("video." + rest, 4, "\u2705Send.StreamBundle");
    if (c == audioChannel) zlog("audio." + rest, 4, "\u2705Send.StreamBundle");
  }
  // Pace is judged only where channel and content agree: a bundle on the video channel without a
  // video stream is not measured and leaves the last send time untouched.
  if (c == videoChannel && hasVideo) pacingCheck(lastVideoSendTime_, tw, mw, s, true);
  if (c == audioChannel && hasAudio) pacingCheck(lastAudioSendTime_, tw, mw, s, false);
  auto encoder = std::make_unique<SeagullEncoder>();
  std::vector<uint8_t> buffer = bundle.serialise();
  if (buffer.empty()) {
    zlog("Err. no contigBuffer don't send!", 1, tag);
    return;
  }
  SeagullCodeSymbolPacket frame(buffer.data(), int32_t(buffer.size()),
                                BasicPacketHeader(StreamBundle::kKind, c, deviceID_), SeagullCodeSymbolHeader(s));
  uint32_t packetLength = 0;
  float factor = 0;
  std::vector<uint8_t*> packets = encoder->encode(&frame, packetLength, factor);
  auto key = std::make_unique<ChannelSequenceID>(c, s);
  if (!control_) {
    zlog("Error: transmissionControl is null", 1, tag);
    return;
  }
  FramePayload payload;
  payload.encoder = std::move(encoder);
  control_->transmitDataFrame(packets, int32_t(packetLength), std::move(key), tw, std::move(payload), mw, true, factor);
}

void SingleDeviceEndPoint::presetFrameCounter(uint8_t channel, uint16_t next) {
  const uint8_t slot = channel & 15;
  // One less is stored because the next send adds one: a preset of 0 stores 65535, which wraps to
  // 0. The flag has to be set as well, or a channel not yet used would start at 1 regardless.
  frameCounters_[slot].store(uint16_t(next - 1));
  frameCounted_[slot].store(true);
}

void SingleDeviceEndPoint::sendHeartbeatUnsafe() {
  const char* tag = "SingleDeviceEndPoint::sendHeartbeatUnsafe";
  zlog("Sending heartbeat...", 2, tag);
  if (!control_) {
    zlog("transmissionControl is nullptr", 1, tag);
    return;
  }
  std::vector<uint8_t> wire = HeartBeatPacket(deviceID_).serialise();
  FramePayload payload;
  payload.buffers.emplace_back(new uint8_t[wire.size()]);
  std::copy(wire.begin(), wire.end(), payload.buffers.back().get());
  // The pointer names the heap block and not the payload object, so it remains good when the
  // payload is moved away below.
  std::vector<uint8_t*> packets{payload.buffers.back().get()};
  // The buffer passes to transmission control; only the packet object is
  // freed here.
  control_->transmitDataFrame(packets, int32_t(wire.size()), std::make_unique<ChannelSequenceID>(14, 0), 10000000,
                              std::move(payload), 0, false, 1.0f);
}

void SingleDeviceEndPoint::ingestUDPPacket(std::unique_ptr<ZARPPacket> packet, const sockaddr_in& from,
                                           const UDPDeviceID* device, int32_t length, uint32_t receiveTime) {
  const char* tag = "SingleDeviceEndPoint::ingestUDPPacket";
  if (!packet) {
    zlog("Packet is null", 1, tag);
    return;
  }
  if (!device) {
    zlog("UDPDeviceID is null", 1, tag);
    return;
  }
  ingestUDPPacketUnsafe(std::move(packet), from, device, length, receiveTime);
}

bool SingleDeviceEndPoint::fromSessionPeer(const UDPDeviceID* device, const sockaddr_in& from) const {
  // A local transmitter outside unicast hears receivers it cannot know in
  // advance; they have passed the key and the device id already.
  if (zarpLocalTx.load() && localTxMode.load() != LocalTxMode::unicast) return true;
  return control_->destinationKeys().count(UDPChannelDescriptor(device, from).key()) > 0;
}

void SingleDeviceEndPoint::ingestUDPPacketUnsafe(std::unique_ptr<ZARPPacket> p, const sockaddr_in& from,
                                                 const UDPDeviceID* device, int32_t length, uint32_t receiveTime) {
  if (!libraryRuns() || !control_) {
    zlog("Failed", 1, kIngestTag);
    return;
  }
  // Where a handler takes ownership, p lets go of the packet and a typed pointer to the same
  // object takes over, so it is not freed twice. In the other branches p still frees it.
  if (auto* symbol = dynamic_cast<SeagullCodeSymbolPacket*>(p.get())) {
    p.release();
    // A symbol counts as received only once a decoder has taken it. The run flag is tested again
    // afterwards because a completed bundle may have gone through the delegate in the meantime.
    if (!ingestCodeSymbol(std::unique_ptr<SeagullCodeSymbolPacket>(symbol), from, device)) return;
    if (libraryRuns()) control_->dataHasBeenReceived(device, from, length);
    return;
  }
  // Control packets count only from the session's peers, and count before
  // they are handled: one that brings the link up (a receiver's heartbeat
  // at a local transmitter, a timing request answered) must find the
  // receive time fresh, or the watchdog's next tick takes the link down at
  // once.
  if (!fromSessionPeer(device, from)) return;
  if (libraryRuns()) control_->dataHasBeenReceived(device, from, length);
  if (auto* timing = dynamic_cast<TimingPacket*>(p.get())) {
    p.release();
    control_->timingPacketReceived(std::unique_ptr<TimingPacket>(timing), from, device, receiveTime,
                                   UDPChannelDescriptor(device, from).key());
  } else if (auto* stats = dynamic_cast<TransmissionStatsPacket*>(p.get())) {
    switch (stats->subtype) {
      case 0x20: {
        reportedLatency_.store(stats->valueB);
        reportedMaxPingTime_.store(stats->valueA);
        // Copied out because stats points into the packet freed on the next line. The atomics are
        // set before the delegate is called, so a delegate that reads reportedLatency() gets the
        // new value.
        uint32_t latency = stats->valueB, ping = stats->valueA;
        p.reset();
        if (delegate_) delegate_->retunTransmissionLatency(deviceID_, latency, ping);
        break;
      }
      case 0x30:
        if (StatsEngine* engine = control_->statsEngine()) engine->set(stats->valueB);
        break;
      // Accepted and ignored; without its own case this subtype would go to transmission control
      // with the default.
      case 0x50:
        break;
      default:
        p.release();
        control_->transmissionStatsPacketReceivedFromRemote(std::unique_ptr<TransmissionStatsPacket>(stats),
                                                            std::make_unique<UDPChannelDescriptor>(device, from));
    }
  } else if (dynamic_cast<HeartBeatPacket*>(p.get())) {
    // A heartbeat may come from any host as often as it likes: its lines are
    // built only for someone who sees them.
    const bool told = logger().wants(2);
    if (told) zlog("HeartBeatPacket", 2, kIngestTag);
    if (zarpLocalTx.load()) {
      if (told) {
        char address[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
        zlog(std::string("\u2764\uFE0FHeartBeatPacket. destIP: ") + address +
                 ", rcvdPktPort (destPort): " + std::to_string(ntohs(from.sin_port)),
             2, kIngestTag);
        zlog("\u2764\uFE0FZARPLocal.Tx.Device.received.HeartBeatPacket.trigger.didConnect.**** hack for now ****", 2,
             kIngestTag);
      }
      // A receiver's heartbeat does the work of a completed time sync here. Only a local
      // transmitter answers: if both ends did, each answer would bring another without end.
      timeSyncDidComplete(true);
      sendHeartbeatUnsafe();
    }
  } else if (auto* feedback = dynamic_cast<FeedbackStatsPacket*>(p.get())) {
    if (feedback->subtype == 0x40) {
      FeedbackStatsRecord r;
      r.cq = feedback->cq;
      r.re = feedback->re;
      r.mx = feedback->mx;
      r.mi = feedback->mi;
      r.lr = feedback->lr;
      r.su = feedback->su;
      r.bo = feedback->bo;
      r.fr = feedback->fr;
      r.la = feedback->la;
      if (StatsEngine* engine = control_->statsEngine()) engine->forwardStatsToCloud(r);
    }
  } else {
    zlog("ingest unknown packet! ", 2, kIngestTag);
  }
}

bool SingleDeviceEndPoint::ingestCodeSymbol(std::unique_ptr<SeagullCodeSymbolPacket> p, const sockaddr_in& from,
                                            const UDPDeviceID* device) {
  // The shared pointer keeps the decoder alive through this call even if a sweep on another thread
  // takes it out of the table.
  std::shared_ptr<SeagullDecoder> d = getOrCreateDecoder(*p);
  if (!d) return false;
  // Built before the packet is moved into the decoder, after which p is empty.
  SequenceDecoderID key(p->basicHeader.channel, p->symbolHeader.sequence);
  int32_t status = 0;
  uint8_t* data = nullptr;
  uint32_t length = 0;
  d->receivePacket(std::move(p), std::make_unique<UDPChannelDescriptor>(device, from), status, data, length);
  if (status == 1 && data) decoderCompletionHandler(d->takeDecodedBlock(), length, key, d->firstPacketTimeMs());
  return true;
}

std::shared_ptr<SeagullDecoder> SingleDeviceEndPoint::getOrCreateDecoder(const SeagullCodeSymbolPacket& p) {
  if (!libraryRuns()) return nullptr;
  // Channel and sequence make one key: channel 1, sequence 5 gives 65541. sendDecoderStats has to
  // arrive at the same key to find the entry. Sequence numbers repeat after 65536 bundles, some 36
  // minutes at 30 a second, far longer than an unused decoder is meant to stay.
  const uint32_t key = (uint32_t(p.basicHeader.channel) * 65536u + p.symbolHeader.sequence) & 0xFFFFFF;
  const uint64_t now = ZARPClockSource::monotonicMs();
  std::lock_guard<std::mutex> lock(mutex_);
  DecoderEntry& e = decoders_[key];
  if (!e.decoder) e.decoder = std::make_shared<SeagullDecoder>(nullptr, 0);
  // Each symbol renews the time, so a decoder's age runs from its latest symbol and not from its
  // first.
  e.lastMonotonicMs = now;
  return e.decoder;
}

void SingleDeviceEndPoint::decoderCompletionHandler(std::unique_ptr<uint8_t, void (*)(void*)> block, uint32_t length,
                                                    const SequenceDecoderID& key, uint32_t firstPacketTimeMs) {
  if (!libraryRuns() || !block) {
    zlog("Null return! ", 2, "SingleDeviceEndPoint::decoderCompletionHandler");
    return;
  }
  // The bundle owns the decoded bytes: the client may keep it long after
  // the decoder is gone.
  auto bundle = std::make_unique<StreamBundle>(std::move(block), length, key.channel, key.frame, StreamBundle::kKind,
                                               int32_t(deviceID_));
  (void)firstPacketTimeMs;  // the bundle carries the sender's timestamp
  // The statistics go out before the client sees the bundle, so time spent in the delegate does
  // not delay the answer to the sender.
  sendDecoderStats(key);
  // Called on the ingesting thread with no endpoint lock held, so the client may call back into
  // the endpoint, but ingestUDPPacket does not return until the client does.
  if (libraryRuns() && delegate_) delegate_->didReceiveBundle(std::move(bundle), deviceID_);
  removeStaleDecoders();
}

// Builds a packet per destination, each with the whole list of counts and the index of its own
// destination. With 12 symbols counted for the first of two destinations and none for the second,
// counts is {12, 0} and the packets are 0 of 2 and 1 of 2.
void SingleDeviceEndPoint::sendDecoderStats(const SequenceDecoderID& key) {
  if (!libraryRuns() || !control_) return;
  std::vector<std::unique_ptr<TransmissionStatsPacket>> packets;
  std::vector<uint64_t> keys;
  {
    // The mutex is not recursive: the control's methods called under it must not come back into
    // endpoint methods that lock it, such as decoderCount().
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = decoders_.find(uint32_t(key.key()) & 0xFFFFFF);
    if (it == decoders_.end()) return;
    const SeagullDecoder& d = *it->second.decoder;
    std::vector<int16_t> counts;
    for (uint64_t k : control_->destinationKeys()) {
      auto c = d.peerCounts().find(k);
      counts.push_back(c == d.peerCounts().end() ? 0 : int16_t(c->second));
      control_->eraseChannelPerformanceMetrics(k);
      keys.push_back(k);
    }
    const uint8_t m = uint8_t(keys.size());
    for (uint8_t i = 0; i < m; ++i)
      packets.push_back(std::make_unique<TransmissionStatsPacket>(deviceID_, key.channel, key.frame, i, m, counts,
                                                                  std::vector<float>(m, 0.0f), 0,
                                                                  d.highestSymbolIndex(), 1, 0x00));
  }
  // Sent with no lock held.
  for (size_t i = 0; i < packets.size(); ++i) control_->sendStatsImmediately(keys[i], std::move(packets[i]));
}

void SingleDeviceEndPoint::removeStaleDecoders() {
  if (!libraryRuns()) return;
  const uint64_t now = ZARPClockSource::monotonicMs();
  // Expired decoders are only collected under the lock and released after it is dropped, so a
  // large sweep does not hold up a thread looking for its decoder.
  std::vector<std::shared_ptr<SeagullDecoder>> freed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastStaleSweepMs_ = now;
    for (auto it = decoders_.begin(); it != decoders_.end();) {
      // Monotonic milliseconds do not wrap and a resync does not step them.
      if (now - it->second.lastMonotonicMs > kStaleDecoderMs) {
        freed.push_back(std::move(it->second.decoder));
        it = decoders_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& d : freed) d->releaseAll();
}

// Finished bundles count too: completion does not remove a decoder, only the sweep and the
// destructor do. At 30 bundles a second about 150 entries are normal.
size_t SingleDeviceEndPoint::decoderCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return decoders_.size();
}

void SingleDeviceEndPoint::debugPrintAllActiveDecoders() {
  std::lock_guard<std::mutex> lock(mutex_);
  int i = 0;
  for (auto& e : decoders_) {
    // The bits above the low 16 hold the channel, so only channel 0 is listed, while the size
    // printed covers the whole table.
    if ((e.first >> 16) != 0) continue;
    zlog("\U0001F922i: " + std::to_string(++i) + ", seqID: " + std::to_string(e.first & 0xFFFF) +
             ", size: " + std::to_string(decoders_.size()),
         2, "debugPrintAllActiveDecoders");
  }
}

// The watchdog's connection changes arrive here. Once the run flag is cleared neither kind is
// passed on, so a client that stops the library first gets no didDisconnect.
void SingleDeviceEndPoint::handshakerConnectionChanged(bool connected) {
  if (!libraryRuns()) return;
  if (connected) {
    zlog("****Connection success from handshaker****", 4, "ZARP::SingleDeviceEndPoint");
    if (delegate_) delegate_->didConnect(deviceID_);
  } else {
    zlog("****Connection dropped from handshaker", 4, "ZARP::SingleDeviceEndPoint");
    if (delegate_) delegate_->didDisconnect(deviceID_);
  }
}

void SingleDeviceEndPoint::refreshLastReceived() {
  if (!watchdog_ || !control_) return;
  watchdog_->setLastReceiveTime(int64_t(control_->lastReceiveTimeMs()));
  // Decoders of bundles that never complete are swept here too, about once
  // a second, so that a lossy link does not grow the table.
  uint64_t now = ZARPClockSource::monotonicMs();
  bool sweep;
  {
    // Locked only to read the time of the last sweep: removeStaleDecoders takes the same mutex, so
    // calling it inside this block would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    sweep = now - lastStaleSweepMs_ >= 1000;
  }
  if (sweep) removeStaleDecoders();
}

void SingleDeviceEndPoint::refreshLastSent() {
  if (!watchdog_ || !control_) return;
  watchdog_->setLastSendTime(int64_t(control_->lastSendTimeMs()));
}

// Reached from two sides: transmission control reports the end of a sync, and a heartbeat at a
// local transmitter reports success directly.
void SingleDeviceEndPoint::timeSyncDidComplete(bool success) {
  if (!watchdog_) {
    zlog("null connectionWatchDog", 1, "SingleDeviceEndPoint::timeSyncDidComplete");
    return;
  }
  watchdog_->newConnectionAttemptComplete(success);
}

uint8_t SingleDeviceEndPoint::connectionActiveValue() const { return watchdog_ ? watchdog_->connectionActive() : 0; }

void SingleDeviceEndPoint::performTimeSync() {
  if (libraryRuns() && control_) control_->performTimeSync(deviceID_);
}

// Null once the library has stopped, even though control_ is still set, so callers have to test
// the result each time.
ClientTransmissionControl* SingleDeviceEndPoint::transmissionControl() const {
  return libraryRuns() ? control_ : nullptr;
}

int64_t SingleDeviceEndPoint::watchdogHeldMs() const { return watchdog_ ? watchdog_->heldMs() : 0; }

}  // namespace zarp
