/*
 * Runs one client session from socket to delegate. startClient builds the UDP device, the
 * transmission control and the endpoint in that order, and stopSession takes them down again once
 * the threads using them are joined. Received datagrams are checked by source, deciphered and
 * given to the endpoint; finished video and audio bundles then wait in time-ordered queues until a
 * delivery thread finds them due, unless the node type skips buffering. Outgoing frames go through
 * the endpoint and return as datagrams to be enciphered and sent. sessionMutex_ guards building
 * and teardown, rxMutex_ the queues, order checks, flight time and last reported quality, and
 * zarpClientFlag turns late calls away after shutdown.
 */
#include "zarp/client/zarp_client.h"

#include <sys/random.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "zarp/client/session_key.h"
#include "zarp/transport/clock_source.h"
#include "zarp/transport/datagram_intake.h"
#include "zarp/transport/logger.h"
#include "zarp/transport/packet_cipher.h"
#include "zarp/transport/receiver_refusals.h"
#include "zarp/transport/run_flags.h"

namespace zarp {

namespace {

// Handed to the sync thread at its start and read by liveSyncThreads; one count is shared by the
// clients of the process.
std::atomic<int> syncThreadsAlive{0};
// Starts at 0, an id no draw can give, so the first draw is accepted at once.
std::atomic<int32_t> previousInternalID{0};

// 1..10000 from the kernel's generator, never the id of the client before.
int32_t drawInternalID() {
  // Draws again only when the id equals the one before. The remainder is shifted by one: r = 10000
  // gives 1 and r = 9999 gives 10000.
  for (;;) {
    uint32_t r = 0;
    // A failed or short read falls back to the clock mixed with rand(), so a client still gets an
    // id.
    if (getrandom(&r, sizeof r, 0) != sizeof r) r = uint32_t(std::time(nullptr)) ^ uint32_t(std::rand());
    int32_t id = int32_t(r % 10000) + 1;
    // The exchange stores and compares in one step, so two clients made at the same time cannot
    // both compare against the same predecessor. On a repeat the stored value is unchanged and the
    // loop can simply try again.
    if (id != previousInternalID.exchange(id)) return id;
  }
}

// Gives 0 to n - 1. n must not be zero, since it is the divisor.
uint32_t randomBelow(uint32_t n) {
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, 0) != sizeof r) r = uint32_t(std::rand());
  return r % n;
}

const char* yesNo(bool b) { return b ? "true" : "false"; }

// The transmit mode counts only while zarpLocalTx is set; a multiUnicast setting left over without
// that flag has no effect here.
bool multiUnicastTransmit() { return zarpLocalTx.load() && localTxMode.load() == LocalTxMode::multiUnicast; }

bool inLocalMode() { return zarpLocalTx.load() || debugZarpLocalRx.load(); }

}  // namespace

ZARPClientDelegate::~ZARPClientDelegate() { zlog("", 2, "ZARPClientDelegate::~ZARPClientDelegate"); }

// Only stores its arguments, draws the id and raises the run flags. No socket or thread exists
// until startClient.
ZARPClient::ZARPClient(ZARPClientDelegate* delegate, ZARPStatsPoster* poster, uint32_t statsValue,
                       const std::string& interfaceName, const std::string& directPeerAddress)
    : delegate_(delegate),
      poster_(poster),
      statsValue_(statsValue),
      interfaceName_(interfaceName),
      directPeerAddress_(directPeerAddress),
      clientInternalID_(drawInternalID()) {
  zlog("(delegate)", 2, "ZARPClient::ZARPClient");
  zarpClientFlag.store(true);
  backOffRunFlag.store(true);
  udpListenerRunFlag.store(true);
  watchDogRunFlag.store(true);
  ksyRunFlag.store(true);
  sendLoopRunFlag.store(true);
  zlog("1", 2, "ZARPClient::initZARPClient");
}

// An owner that already called shutdown loses nothing here: the second call finds zarpClientFlag
// lowered and returns.
ZARPClient::~ZARPClient() { shutdown(); }

void ZARPClient::shutdown() {
  const char* tag = "ZARPClient::~ZARPClient";
  if (!zarpClientFlag.load()) return;
  zlog("0", 2, tag);
  // The flags fall before the session lock is taken, so callbacks still arriving on other threads
  // turn back early while stopSession waits to join those threads.
  udpListenerRunFlag.store(false);
  zlog("1", 2, tag);
  zarpClientFlag.store(false);
  zlog(std::string("zarpClientFlag:") + yesNo(zarpClientFlag.load()) + ", isConnected:" + yesNo(connected_.load()), 2,
       tag);
  ksyRunFlag.store(false);
  watchDogRunFlag.store(false);
  sendLoopRunFlag.store(false);
  zlog("2", 2, tag);
  {
    // The exclusive lock waits for senders that hold it shared, so the endpoint is not destroyed
    // in the middle of a sendBundle.
    std::unique_lock<std::shared_mutex> lock(sessionMutex_);
    stopSession();
  }
  connected_.store(false);
  didStartGiven_.store(false);
  ownUdpDevice_.reset();
  // The local-mode flags are not members but shared with the free functions above; clearing them
  // keeps this client's mode from carrying over to the next one.
  debugZarpLocalRx.store(false);
  zarpLocalTx.store(false);
  zlog("Done", 2, tag);
}

// Threads first (each joined), then the devices' senders, then what they
// used: nothing of the session is freed while a thread may still touch it.
void ZARPClient::stopSession() {
  // Cleared first, so the listener drops whatever arrives from now on. A datagram already past
  // that check is covered by stopListener, which comes before the endpoint is destroyed. The
  // caller holds sessionMutex_ exclusively.
  liveEndpoint_.store(nullptr);
  if (ownUdpDevice_) ownUdpDevice_->stopListener();
  if (endpoint_) endpoint_->stopWatchDog();
  syncThread_.stop();
  stopDeliveryThreads();
  if (transmissionControl_) {
    transmissionControl_->stopSynchronisers();
    transmissionControl_->stopDevices();
    transmissionControl_->deleteVecToDeleteVectorsWhenRelease(&ownUdpDeviceID_);
  }
  // The listener and the delivery threads have stopped by now, so nothing refills or drains the
  // queues while they are emptied.
  releaseBufferedNotYetDeliveredBundles();
  // This raw pointer came from the endpoint, so it is cleared before the endpoint goes. The
  // endpoint holds a raw pointer to the transmission control, which in turn was given the
  // device's; hence they are destroyed in the reverse of the order in which startClient built
  // them.
  netIOEncoder_ = nullptr;
  endpoint_.reset();
  transmissionControl_.reset();
  if (ownUdpDevice_) ownUdpDevice_->closeSocketFd();
  ownUdpDevice_.reset();
  {
    std::lock_guard<std::mutex> lock(lastSendMutex_);
    // Without this, a control packet of the next session could go to the address of the last one.
    // sendControlPacket stays silent until send has stored a new address.
    lastSendKnown_ = false;
  }
  {
    std::lock_guard<std::mutex> lock(timingMutex_);
    sentTimingBytes_.clear();
  }
  connected_.store(false);
}

// Returns false when the client is shut down, the key is too short or the network does not start.
// In the last case the control and endpoint are already built, and the next start or shutdown
// takes them down.
bool ZARPClient::startClient(uint32_t deviceType, uint32_t zarpID, const std::string& serverAddress,
                             const std::string& keyText, const std::string& statsLevel, int32_t statsInterval,
                             int32_t latencyMs, uint32_t rxBundleTag, bool isReceivingEnabled,
                             const std::string& startText, uint16_t port) {
  const char* tag = "ZARPClient::startClient";
  if (!zarpClientFlag.load()) return false;
  std::unique_lock<std::shared_mutex> lock(sessionMutex_);
  // A client started again leaves nothing of its earlier session behind.
  if (transmissionControl_ || endpoint_) {
    // stopSession takes no session lock itself and relies on the exclusive one held here.
    zlog("stopping the running session first", 2, tag);
    stopSession();
  }
  (void)startText;
  // Either local mode replaces the caller's latency with 60 ms. The receiving side applies it to
  // delivery, the sending side to the buffer time handed to sendBundle.
  if (debugZarpLocalRx.load()) {
    latencyMs = 60;
    setDeliveryLatency(60);
  } else if (zarpLocalTx.load()) {
    latencyMs = 60;
    // 60 ms in nanoseconds. send recomputes the buffer time only outside local transmit mode, so
    // in that mode this value stands.
    bufferTimeNs_.store(60000000);
  }
  // Settles for the session whether bundles are queued, which source connection quality is read
  // from, how long delivery latency may grow and how often the listener polls.
  nodeDetails_ = getZARPNodeCommunicationDetails(deviceType, isReceivingEnabled, inLocalMode());
  maxLatencyMs_.store(nodeDetails_.maxLatencyMs);
  zlog("\u2705nodeCommunicationDetails. skipRxBuffering: " + std::to_string(nodeDetails_.skipRxBuffering) +
           ", deviceType: " + std::to_string(nodeDetails_.deviceType) +
           ", nodeType: " + nodeTypeName(nodeDetails_.nodeType) +
           ", connQualitySource: " + connQualitySourceName(nodeDetails_.connQualitySource) +
           ", maxLatencyMs: " + maxLatencyLevelName(nodeDetails_.maxLatencyMs) +
           ", needToInformServer: " + std::to_string(nodeDetails_.needToInformServer),
       2, tag);
  zlog("serverAddress: " + serverAddress + ", zarpID: " + std::to_string(zarpID) + ", port: " + std::to_string(port) +
           ", isReceivingEnabled: " + yesNo(isReceivingEnabled),
       2, tag);
  serverAddress_ = serverAddress;
  zarpID_ = zarpID;
  zarpLatencyValueMs_.store(int16_t(latencyMs));
  // Widened to 64 bits before scaling, because 5000 ms is 5,000,000,000 ns and does not fit in 32
  // bits.
  zarpLatencyValueNs_.store(uint64_t(int64_t(latencyMs)) * 1000000ull);
  // Frames that arrive in the delivery latency at 60 per second, plus two spare. With 100 ms this
  // is 100 * 60 / 1000 + 2 = 8. It follows the delivery latency in force, not the latencyMs
  // argument.
  const int32_t expected = int32_t(deliveryLatencyMs_.load() * 60 / 1000 + 2);
  expectedAudioQueueSize_.store(expected);
  expectedVideoQueueSize_.store(expected);

  // The key enciphers every datagram: one shorter than the longest would
  // drop every long datagram while the session looks started.
  sessionKey_ = decodeSessionKey(keyText);
  if (sessionKey_.size() < kLongestDatagram) {
    zlog("session key too short: " + std::to_string(sessionKey_.size()) + " bytes, datagrams need " +
             std::to_string(kLongestDatagram),
         6, tag);
    // Neither device nor endpoint has been made yet, so there is no session to undo.
    return false;
  }
  rxBundleTag_ = rxBundleTag;
  isReceivingEnabled_.store(isReceivingEnabled);

  CheckUdpPortAvailabilityEntry();
  // Made here, not at construction: the device finds its interface's
  // address when it is made, in the caller's network namespace.
  ownUdpDevice_ = std::make_unique<UDPDeviceBSD>(&ownUdpDeviceID_, interfaceName_);
  // Set before startNetwork, so that the listener has somewhere to deliver its first datagram.
  ownUdpDevice_->setDelegate(this);
  // The control receives plain pointers; ownership stays with ownUdpDevice_, which must therefore
  // outlive it.
  std::set<UDPDevice*> devices{ownUdpDevice_.get()};
  zlog("udpDeviceIDs.size(): " + std::to_string(devices.size()) + ", port: " + std::to_string(port), 2, tag);
  transmissionControl_ =
      std::make_unique<ClientTransmissionControl>(devices, serverAddress, port, this, interfaceName_);
  transmissionControl_->initStatsEngine(this, statsValue_, statsLevel, statsInterval);
  // A direct receiver's longer time-out is the watchdog's own addition.
  ConnectionTiming timing;
  // The socket is bound before the endpoint's watchdog sends its first
  // timing request (a send on an unbound socket would take another port);
  // the listener drops datagrams until the endpoint stands.
  const bool started = ownUdpDevice_->startNetwork(port, true, nodeDetails_.listenerPeriodUs);
  endpoint_ = std::make_unique<SingleDeviceEndPoint>(transmissionControl_.get(), zarpID, this, timing);
  // Published only once the endpoint is fully built, because the listener thread reads this
  // pointer without taking sessionMutex_.
  liveEndpoint_.store(endpoint_.get());
  if (!started) {
    zlog("failed. deviceID: " + std::to_string(zarpID) + ", socketFd:" + std::to_string(ownUdpDevice_->socketFd()), 1,
         tag);
    return false;
  }
  zlog("success. deviceID: " + std::to_string(zarpID) + ", socketFd:" + std::to_string(ownUdpDevice_->socketFd()), 2,
       tag);
  netIOEncoder_ = endpoint_->addStreamEncoder(StreamID(0, t_netIOMesssageVideo));
  // Released before the callback: a delegate may create encoders or send from didStart, and both
  // lock sessionMutex_ shared, which would deadlock on this thread while it is held exclusively.
  lock.unlock();
  // didStart does not set this flag itself; triggerDidStartCallbackServerRunning does. If that
  // came first, the delegate has already been told and is not told again.
  if (didStartGiven_.load()) {
    zlog("DON'T Call didStart as it has already been called", 2, tag);
  } else {
    zlog("Call didStart as it hasn't been called yet", 2, tag);
    didStart();
  }
  return true;
}

// Null after shutdown or without a session. The encoder comes from the current endpoint, which a
// restart destroys, so callers need to fetch a new one after each startClient.
StreamEncoder* ZARPClient::createOutgoingStreamEncoder(const StreamID& id) {
  if (!zarpClientFlag.load()) return nullptr;
  std::shared_lock<std::shared_mutex> lock(sessionMutex_);
  if (!endpoint_) {
    zlog("no singleDeviceEndPoint.", 6, "ZARP_create_outgoing_stream_encoder");
    return nullptr;
  }
  return endpoint_->addStreamEncoder(id);
}

// Connection callbacks

void ZARPClient::didStart() {
  zlog("", 2, "ZARPClient::didStart");
  if (zarpClientFlag.load() && delegate_) delegate_->didStart();
}

void ZARPClient::triggerDidStartCallbackServerRunning() {
  zlog("Call didStart", 2, "ZARPClient::triggerDidStartCallbackServerRunning");
  if (!zarpClientFlag.load()) return;
  // Raised before the delegate is called, so a startClient finishing meanwhile sees it and skips
  // its own callback.
  didStartGiven_.store(true);
  if (delegate_) delegate_->didStart();
}

void ZARPClient::didRemove(uint32_t zarpID) {
  zlog("------------------  zarpID: " + std::to_string(zarpID), 2, "ZARPClient::didRemove");
  // Needs backOffRunFlag as well as zarpClientFlag, unlike the other connection callbacks here.
  if (zarpClientFlag.load() && backOffRunFlag.load() && delegate_) delegate_->didRemove();
}

void ZARPClient::didConnect(uint32_t zarpID) {
  if (!zarpClientFlag.load()) return;
  // Raised before the delegate hears of it, so frames sent from inside didConnect are not refused
  // as unconnected.
  connected_.store(true);
  // Both gates start afresh, so what an earlier connection was told does not hold back the values
  // this one needs to send.
  bufferTimeGate_.reset();
  userLatencyGate_.reset();
  zlog("++++++++++++++++ zarpID: " + std::to_string(zarpID), 2, "ZARPClient::didConnect");
  zlog("timeNow: " + std::to_string(ZARPClockSource::nowMs()), 4, "ZARPClient::didConnect");
  if (delegate_) delegate_->didConnect();
  if (!zarpLocalTx.load()) startSyncThread();
}

void ZARPClient::didDisconnect(uint32_t zarpID) {
  if (!zarpClientFlag.load()) return;
  // Lowered first: delivery steps and sends check it and turn back while the rest is being
  // stopped.
  connected_.store(false);
  // A marker no real latency is expected to equal, so the next getNext logs the latency in force
  // again.
  lastLoggedDeliveryLatency_.store(0xFFFFFFFF);
  bufferTimeGate_.reset();
  userLatencyGate_.reset();
  {
    // Held only for the two resets. deliveryStep locks rxMutex_ too, so joining the delivery
    // threads below with it held would deadlock. The resets keep the sequence numbers of a new
    // connection from being judged against the old one's.
    std::lock_guard<std::mutex> lock(rxMutex_);
    videoOrder_.reset();
    audioOrder_.reset();
  }
  stopSyncThread();
  // In local mode the delivery threads keep running, and their steps return at once while
  // connected_ is false.
  if (!inLocalMode()) stopDeliveryThreads();
  zlog("------------------ zarpID: " + std::to_string(zarpID), 2, "ZARPClient::didDisconnect");
  if (delegate_) delegate_->didDisconnect();
  std::lock_guard<std::mutex> lock(rxMutex_);
  flightTime_.reset();
}

// Receive path

bool ZARPClient::fromSessionServer(const sockaddr_in& source) const {
  // A multi-unicast transmitter hears receivers it cannot know in advance;
  // they are learned once their datagram deciphers.
  if (multiUnicastTransmit()) return true;
  // Accepts a source only if it is among the control's destinations on this device. The control
  // must exist: the caller first checks liveEndpoint_, which is set only after the control is
  // built.
  return transmissionControl_->destinationKeys().count(UDPChannelDescriptor(&ownUdpDeviceID_, source).key()) > 0;
}

void ZARPClient::networkUDPDidReceivePacket(const uint8_t* data, int length, sockaddr_in source, uint32_t,
                                            uint32_t receiveTimeMs) {
  // Read once, without a lock, on the listener's path; the same pointer then serves the whole
  // call. It is null while a session is being built or taken down, and the datagram is dropped.
  SingleDeviceEndPoint* endpoint = liveEndpoint_.load();
  if (!zarpClientFlag.load() || !endpoint || length <= 0) return;
  if (!fromSessionServer(source)) {
    // Each refusal is counted, but the log line is rate-limited, since a stray sender could
    // otherwise cause one line per datagram.
    countReceiverRefusal(ReceiverRefusal::outsideSession);
    zlogLimited(outsideLogLimit_, "datagram from outside the session dropped", 1,
                "ZARPClient::networkUDPDidReceivePacket");
    return;
  }
  // The received bytes are const while openDatagram is given a writable buffer, so it works on a
  // copy. Being thread-local, the buffer keeps its capacity from one datagram to the next.
  thread_local std::vector<uint8_t> bytes;
  bytes.assign(data, data + length);
  DatagramIntake intake;
  intake.key = sessionKey_.data();
  intake.keyLength = unsigned(sessionKey_.size());
  intake.expectedDeviceID = endpoint->deviceID();
  intake.connected = connected_.load();
  // Passed only by a multi-unicast transmitter, which learns its receivers from datagrams that
  // decipher; otherwise null.
  intake.device = multiUnicastTransmit() ? ownUdpDevice_.get() : nullptr;
  std::unique_ptr<ZARPPacket> packet = openDatagram(intake, intakeLogLimits_, bytes.data(), length, source);
  // A null packet means the datagram was not accepted, and the endpoint does not hear of it.
  if (packet) endpoint->ingestUDPPacket(std::move(packet), source, &ownUdpDeviceID_, length, receiveTimeMs);
}

void ZARPClient::didReceiveBundle(std::unique_ptr<StreamBundle> bundle, uint32_t) {
  // Refused bundles have their streams released before they are destroyed. The others pass in
  // ownership to a queue, or straight to the delegate on the calling thread.
  if (!zarpClientFlag.load() || !connected_.load() || !bundle) {
    if (bundle) bundle->releaseStreams();
    return;
  }
  bundle->clientValue = rxBundleTag_;
  const bool ordered = nodeDetails_.skipRxBuffering == 0;
  if (ordered && (bundle->channel == videoChannel || bundle->channel == audioChannel)) {
    const bool video = bundle->channel == videoChannel;
    // Called for each queued bundle; the gate inside decides whether a packet really goes out.
    sendMonitorUserCustomLatencyValueToTheServer(zarpLatencyValueMs_.load());
    // Checked again because a disconnect may have come since the top of the method, and a delivery
    // thread should not be started after didDisconnect stopped them. When one is already running
    // this does nothing.
    if (connected_.load()) startDeliveryThread(video);
    // The time stamped here is the receive time that getNext sets against the bundle's own
    // timestamp to find the flight time.
    ingestRxBundleInOrder(video, QueuedBundle{std::move(bundle), ZARPClockSource::nowMs()});
    return;
  }
  if (delegate_) delegate_->didReceive(std::move(bundle));
}

uint32_t ZARPClient::rxQueueCapInForce(bool video) const { return rxQueueCap(expectedQueueSize(video)); }

void ZARPClient::ingestRxBundleInOrder(bool video, QueuedBundle entry) {
  // Held to the end, including across the quality callback. The mutex is not recursive, so a
  // delegate must not call rxQueueSize, measuredFlightTimeMs or another method that locks it from
  // didConnectionQualityChange.
  std::lock_guard<std::mutex> lock(rxMutex_);
  if (video) {
    uint32_t q = connectionQualityUnlocked();
    // All ones is reported as quality 1, the same mapping send uses, so the two paths do not make
    // the shared lastQuality_ flip between them.
    if (q == 0xFFFFFFFF) q = 1;
    if (q != lastQuality_) {
      lastQuality_ = q;
      // The receive side has no receiver count of its own: the last one
      // the send side reported stands.
      if (delegate_) delegate_->didConnectionQualityChange(q, lastNumOfReceivers_);
    }
  }
  RxBundleQueue& queue = video ? videoRxQueue_ : audioRxQueue_;
  const int32_t expected = expectedQueueSize(video);
  // Passing the expected size only logs a warning; the bundle is still queued. Entries are dropped
  // only at the larger limit checked below.
  if (int64_t(queue.size()) > expected) {
    if (video)
      zlog("vidQSize (frames): " + std::to_string(queue.size()) +
               ", latency: " + std::to_string(deliveryLatencyMs_.load()) + " ms, measuredFlightTime: " +
               std::to_string(flightTime_.measuredMs()) + " ms, expectedSize (frames): " + std::to_string(expected),
           2, "!!!!!!!!!!!!video!!!!!!!!!!! ZARP.Rx warning");
    else
      zlog("audioQSize (frames): " + std::to_string(queue.size()) +
               ", latency: " + std::to_string(deliveryLatencyMs_.load()) + " ms , measuredFlightTime: " +
               std::to_string(flightTime_.measuredMs()) + " ms, expectedSize (frames): " + std::to_string(expected),
           2, "!!!!!!!!!!!!audio!!!!!!!!!!! ZARP.Rx warning");
  }
  const uint32_t cap = rxQueueCap(expected);
  if (queue.size() >= cap) {
    // Every queued bundle is lost here: an error line that prints for
    // either kind (talkback arrives as audio), with how many went now and
    // in all.
    uint64_t& dropped = video ? videoDroppedAtCap_ : audioDroppedAtCap_;
    // Counted before the queue is cleared, since its size is what is added and logged.
    dropped += queue.size();
    const std::string count = ": " + std::to_string(queue.size()) + (video ? " video" : " audio") +
                              " bundles dropped (" + std::to_string(dropped) + " in all)";
    if (video)
      zlogLimited(rxCapLogLimits_[0], "maxRxQueueSize.Err." + std::to_string(cap) + "." + count, 6,
                  "ZARPClient::ingestRxVid");
    else
      zlogLimited(rxCapLogLimits_[1], "maxRxQueueSize.Err." + std::to_string(cap) + count, 6, "ZARPClient::ingestRxAu");
    // The whole backlog goes, not just its oldest entry. The new bundle is inserted afterwards, so
    // the queue restarts with one.
    clearAllRxBuffer(video);
  }
  queue.insert(std::move(entry));
}

// The caller must hold rxMutex_; unlike releaseBufferedNotYetDeliveredBundles, this does not lock
// it.
void ZARPClient::clearAllRxBuffer(bool video) {
  RxBundleQueue& queue = video ? videoRxQueue_ : audioRxQueue_;
  zlog("ClearAll. Size: " + std::to_string(queue.size()), 2,
       video ? "ZARPClient::clearAllRxVideoBuffer" : "ZARPClient::clearAllRxAudioBuffer");
  for (auto& q : queue.takeAll()) q.bundle->releaseStreams();
  // Only a cleared video queue asks for a new time sync; audio leaves the clock alone.
  if (!video) return;
  zlog("FIX-TIMING", 4, "ZARPClient::performTimeSync");
  performTimeSync(clientInternalID_);
}

void ZARPClient::releaseBufferedNotYetDeliveredBundles() {
  // Locks for itself, so it must not be called from code that already holds rxMutex_. The order
  // checks are reset with the queues, so the next session's first bundles are not compared with
  // this one's.
  std::lock_guard<std::mutex> lock(rxMutex_);
  for (auto& q : videoRxQueue_.takeAll()) {
    zlog("video. seqID: " + std::to_string(q.bundle->sequence), 1, "releaseBufferedNotYetDeliveredBundles");
    q.bundle->releaseStreams();
  }
  for (auto& q : audioRxQueue_.takeAll()) {
    zlog("audio. seqID: " + std::to_string(q.bundle->sequence), 1, "releaseBufferedNotYetDeliveredBundles");
    q.bundle->releaseStreams();
  }
  videoOrder_.reset();
  audioOrder_.reset();
}

size_t ZARPClient::rxQueueSize(bool video) {
  std::lock_guard<std::mutex> lock(rxMutex_);
  return video ? videoRxQueue_.size() : audioRxQueue_.size();
}

uint64_t ZARPClient::rxBundlesDroppedAtCap(bool video) {
  // stopSession does not clear these totals, so they add up over restarts of the same client.
  std::lock_guard<std::mutex> lock(rxMutex_);
  return video ? videoDroppedAtCap_ : audioDroppedAtCap_;
}

void ZARPClient::startDeliveryThread(bool video) {
  ClientThread& thread = video ? videoDeliveryThread_ : audioDeliveryThread_;
  // Makes the call cheap enough to repeat for each bundle: the thread starts with the first one
  // and later calls return here.
  if (thread.running()) return;
  zlog("", 2, video ? "ZARPClient::startVideoDeliverloopThread" : "ZARPClient::startAudioDeliverloopThread");
  const int32_t id = clientInternalID_;
  thread.start(kDeliveryPeriod, [this, video, id] { deliveryStep(video, id); });
}

// Must be called without rxMutex_, which a running deliveryStep may be waiting for.
void ZARPClient::stopDeliveryThreads() {
  zlog("", 2, "ZARPClient::stopVideoDeliverloopThread");
  videoDeliveryThread_.stop();
  zlog("", 2, "ZARPClient::stopAudioDeliverloopThread");
  audioDeliveryThread_.stop();
}

std::unique_ptr<StreamBundle> ZARPClient::getNext(bool video, uint32_t nowMs) {
  RxBundleQueue& queue = video ? videoRxQueue_ : audioRxQueue_;
  if (queue.empty()) return nullptr;
  // Only the front is examined, so a bundle that is not yet due also holds back those behind it.
  // The caller must hold rxMutex_.
  const QueuedBundle& front = queue.front();
  const uint32_t t = front.bundle->timestamp;
  const uint32_t r = front.receiveTimeMs;
  // Sent at 1000 and received at 1030 feeds 30 ms into the flight time. If the receive time is not
  // later, 0 is used, because the unsigned r - t would wrap to a huge value.
  const uint32_t flight = receivedAfterSent(r, t) ? flightTime_.calc(r - t, video) : 0;
  const uint32_t latency = deliveryLatencyMs_.load();
  // The exchange remembers the value while comparing it, so a line appears once per change rather
  // than on each step.
  if (latency != lastLoggedDeliveryLatency_.exchange(latency))
    zlog("\u2705\U0001F3BEnewDeliLat:" + std::to_string(latency), 4, "ZARPClient::logNewRxDelLat");
  if (!isDue(dueTimeMs(t, flight, latency), nowMs)) return nullptr;
  return queue.popFront().bundle;
}

// Run once per kDeliveryPeriod by the thread of its kind, and hands on at most one bundle each
// time.
void ZARPClient::deliveryStep(bool video, int32_t threadID) {
  if (!zarpClientFlag.load()) return;
  if (threadID != clientInternalID_) {
    zlog("\u274CInvalid thread.", 1, video ? "ZARPClient::videoChDeliverLoop" : "ZARPClient::audioChDeliverLoop");
    return;
  }
  if (!connected_.load()) return;
  std::unique_ptr<StreamBundle> bundle;
  bool accepted = false;
  {
    // Covers taking the bundle and judging its order, but not the delegate call, so a slow
    // delegate does not hold up arriving bundles and may itself call methods that lock rxMutex_.
    std::lock_guard<std::mutex> lock(rxMutex_);
    bundle = getNext(video, ZARPClockSource::nowMs());
    if (!bundle) return;
    // The span the queue can hold at 60 frames per second.
    const uint32_t spanMs = rxQueueCap(expectedQueueSize(video)) * 1000 / 60;
    InOrderCheck& order = video ? videoOrder_ : audioOrder_;
    // A bundle judged past is not delivered; its streams are released below, as they are when
    // there is no delegate.
    accepted = order.check(bundle->sequence, bundle->timestamp, spanMs) != InOrderCheck::Verdict::past;
  }
  if (accepted && delegate_)
    delegate_->didReceive(std::move(bundle));
  else
    bundle->releaseStreams();
}

// Transmit path

void ZARPClient::send(const std::vector<StreamEncoder*>& encoders, uint8_t kind, uint32_t timestampMs,
                      uint64_t frameDurationNs, double fps) {
  // A client in local receive mode sends no bundles at all.
  if (debugZarpLocalRx.load() || !zarpClientFlag.load()) return;
  if (!connected_.load()) {
    zlog("cannot send - zarp is not connected!", 2, "ZARPClient::send");
    return;
  }
  // Shared, so several threads may send at once, while stopSession must wait until they are done
  // with the endpoint.
  std::shared_lock<std::shared_mutex> lock(sessionMutex_);
  if (!endpoint_) {
    static LogRateLimit limit;
    zlogLimited(limit, "no singleDeviceEndPoint", 6, "ZARPClient::send");
    return;
  }
  if (!zarpLocalTx.load()) {
    // Audio announces a buffer time only until the first video frame has been sent; from then on
    // video decides it. With no latency set, the frame duration stands in.
    if (kind == audioChannel && !videoSent_.load()) {
      const uint64_t latency = zarpLatencyValueNs_.load();
      sendBufferTimeValueToTheServer(latency ? latency : frameDurationNs);
    } else if (kind == videoChannel) {
      videoSent_.store(true);
      informStatsEngine(frameDurationNs, zarpLatencyValueNs_.load(), fps);
      // Zero when there is no statistics backend. The comparison below then takes its first
      // branch, and the frame duration is what the server is told.
      const uint64_t window = txWindowNs();
      txWindowNs_.store(window);
      // Buffering shorter than one frame is not used. A 33,333,333 ns frame with a 20,000,000 ns
      // window gives buffer time 0 and tells the server 33 ms; with a 100,000,000 ns window both
      // are 100 ms.
      if (frameDurationNs >= window) {
        bufferTimeNs_.store(0);
        sendBufferTimeValueToTheServer(frameDurationNs);
      } else {
        bufferTimeNs_.store(window);
        sendBufferTimeValueToTheServer(window);
      }
    }
  }
  // Audio uses whatever buffer time was stored last, by video or by startClient in local transmit
  // mode.
  endpoint_->sendBundle(kind, timestampMs, frameDurationNs, encoders, bufferTimeNs_.load());
  if (kind != videoChannel) return;
  uint32_t quality = connectionQualityUnlocked();
  if (quality == 0xFFFFFFFF) quality = 1;
  reportQualityIfChanged(quality, numOfReceivers());
}

void ZARPClient::reportQualityIfChanged(uint32_t quality, uint32_t receivers) {
  // lastQuality_ is shared with the receive path, so both use rxMutex_ and the delegate hears of a
  // value once, not once from each side. It is called with the lock held.
  std::lock_guard<std::mutex> lock(rxMutex_);
  if (quality == lastQuality_ && receivers == lastNumOfReceivers_) return;
  lastQuality_ = quality;
  lastNumOfReceivers_ = receivers;
  if (delegate_) delegate_->didConnectionQualityChange(quality, receivers);
}

void ZARPClient::informStatsEngine(uint64_t frameDurationNs, uint64_t latencyNs, double fps) {
  if (!zarpClientFlag.load() || !connected_.load()) return;
  {
    // Only a change in one of the three values goes further, so calling this for each video frame
    // costs little. The lock ends before backendMutex is taken, so the two are not nested.
    std::lock_guard<std::mutex> lock(statsMutex_);
    if (fps == lastStatsFps_ && frameDurationNs == lastStatsFrameDurationNs_ && latencyNs == lastStatsLatencyNs_)
      return;
    lastStatsFps_ = fps;
    lastStatsFrameDurationNs_ = frameDurationNs;
    lastStatsLatencyNs_ = latencyNs;
  }
  zlog("userMaxLatencyValue (ns): " + std::to_string(latencyNs), 2, "ZARPClient::informStatsEngine.informStatsEngine");
  StatsEngine* engine = transmissionControl_ ? transmissionControl_->statsEngine() : nullptr;
  if (!engine) return;
  std::lock_guard<std::mutex> lock(engine->backendMutex());
  if (feedback_stats* backend = engine->backend()) backend->informFeedbackStats(frameDurationNs, latencyNs, fps);
}

bool ZARPClient::sendEnciphered(const uint8_t* data, uint32_t length, const sockaddr_in& destination) {
  // False means nothing was sent, for want of a device or because enciphering failed. True means
  // only that the datagram was handed to the device.
  if (!ownUdpDevice_) return false;
  thread_local std::vector<uint8_t> wire;
  // Enciphering is done in place, so it runs on a copy and the caller's buffer stays plain;
  // SendTimingPacket relies on this when it stores its bytes afterwards.
  wire.assign(data, data + length);
  if (!run_encrypt_decrypt(wire.data(), length, sessionKey_.data(), unsigned(sessionKey_.size()), 16)) return false;
  ownUdpDevice_->send(wire.data(), length, destination);
  return true;
}

void ZARPClient::send(const uint8_t* buffer, uint32_t length, const sockaddr_in& destination,
                      const UDPDeviceID* device) {
  if (!zarpClientFlag.load() || !connected_.load()) return;
  if (!device || device->id != ownUdpDeviceID_.id) return;  // no such device: dropped
  {
    std::lock_guard<std::mutex> lock(lastSendMutex_);
    // Remembered because control packets have no destination of their own and follow the last
    // datagram sent here.
    lastSendAddress_ = destination;
    lastSendKnown_ = true;
  }
  if (!sendEnciphered(buffer, length, destination)) {
    zlog("Invalid run_encrypt_decrypt", 1, "ZARPClient::send");
    return;
  }
  // A multi-unicast transmitter has no server to report its audience, so the device's destination
  // count becomes the figure numOfReceivers returns.
  if (multiUnicastTransmit() && transmissionControl_)
    transmissionControl_->setNumOfReceivers(ownUdpDevice_->numOfDestinations());
}

int ZARPClient::SendTimingPacket(const TimingPacket& packet, uint8_t, const sockaddr_in& destination,
                                 const UDPDeviceID* device) {
  // Does not ask for connected_, unlike the datagram send, so timing requests can go out before a
  // connection stands. Returns 1 when the packet was sent and 0 otherwise.
  if (!zarpClientFlag.load()) return 0;
  zlog("TimingPacket", 2, "ZARPClient::Send");
  if (!device) {
    zlog("Invalid udpDeviceID or timingPacket", 1, "ZARPClient::SendTimingPacket");
    return 0;
  }
  if (device->id != ownUdpDeviceID_.id) {
    zlog("UDP device not found or is null", 1, "ZARPClient::SendTimingPacket");
    return 0;
  }
  std::vector<uint8_t> wire = packet.serialise(ZARPClockSource::nowMs());
  if (wire.empty()) return 0;
  if (!sendEnciphered(wire.data(), uint32_t(wire.size()), destination)) {
    zlog("Invalid run_encrypt_decrypt", 1, "ZARPClient::SendTimingPacket");
    return 0;
  }
  zlog("Packet sent", 2, "ZARPClient::send.timingPacket");
  std::lock_guard<std::mutex> lock(timingMutex_);
  // Keeps the plain bytes of the latest ten packets; an eleventh pushes out the oldest.
  sentTimingBytes_.push_back(std::move(wire));
  if (sentTimingBytes_.size() > 10) sentTimingBytes_.pop_front();
  return 1;
}

void ZARPClient::sendControlPacket(uint8_t subtype, uint16_t value, const char* tag) {
  sockaddr_in to;
  {
    // The address is copied out so that the lock is not held while the packet is built and sent.
    std::lock_guard<std::mutex> lock(lastSendMutex_);
    if (!lastSendKnown_) return;  // nothing sent yet: no address to use
    to = lastSendAddress_;
  }
  TransmissionStatsPacket packet(zarpID_, transmissionInfoChannel, 0, 0, 0, {}, {}, uint16_t(maxLatencyMs_.load()),
                                 value, 0, subtype);
  std::vector<uint8_t> wire = packet.serialise();
  // On failure the gate is not told, so only packets handed to the device count as sent. Subtype
  // 0x20 counts at the buffer-time gate, any other at the user-latency gate.
  if (!sendEnciphered(wire.data(), uint32_t(wire.size()), to)) {
    zlog("Invalid run_encrypt_decrypt", 1, tag);
    return;
  }
  (subtype == 0x20 ? bufferTimeGate_ : userLatencyGate_).counted(value);
}

void ZARPClient::sendBufferTimeValueToTheServer(uint64_t bufferTimeNs) {
  if (!zarpClientFlag.load()) return;
  // Whole milliseconds, rounded down: 33,333,333 ns is sent as 33, and anything below 1,000,000 ns
  // as 0. The gate compares this rounded value, so smaller changes do not reach it.
  const uint16_t ms = uint16_t(bufferTimeNs / 1000000);
  if (!bufferTimeGate_.admit(ms)) return;
  zlog("Kind::zarp4BufferInfo. bufferTimeMsecTerm: " + std::to_string(bufferTimeNs / 1000000) +
           ", zarpLatencyValueNS: " + std::to_string(zarpLatencyValueNs_.load()),
       2, "\U0001F6DC\U0001F300ZARPClient::sendBufferTimeValueToTheServer");
  sendControlPacket(0x20, ms, "ZARPClient::sendBufferTimeValueToTheServer");
}

void ZARPClient::sendMonitorUserCustomLatencyValueToTheServer(int16_t latencyMs) {
  // A local session does not announce its latency.
  if (!zarpClientFlag.load() || inLocalMode()) return;
  const uint16_t ms = uint16_t(latencyMs);
  if (!userLatencyGate_.admit(ms)) return;
  zlog("Kind::zarp4UserLatency. monitorUserCustomLatencyMS: " + std::to_string(latencyMs) +
           ", maxAllowedLatencyMS: " + std::to_string(uint16_t(maxLatencyMs_.load())),
       2, "\U0001F6DCZARPClient::sendMonitorUserCustomLatencyValueToTheServer");
  sendControlPacket(0x50, ms, "ZARPClient::sendMonitorUserCustomLatencyValueToTheServer");
}

// Time sync, latency and statistics

int ZARPClient::liveSyncThreads() { return syncThreadsAlive.load(); }

void ZARPClient::startSyncThread() {
  zlog("START SYNC THREAD", 2, "ZARPClient::startSyncThread");
  // Gives 120 to 240 s in local receive mode and 100 to 190 s otherwise; the upper ends are
  // included because randomBelow stops one short of its argument.
  const uint32_t periodS = debugZarpLocalRx.load() ? randomBelow(121) + 120 : randomBelow(91) + 100;
  zlog("performSyncPeriod: " + std::to_string(periodS), 2, "ZARPClient::startSyncThread");
  zlog("performTimeSyncOp", 2, "web_socket::performTimeSyncOp");
  const int32_t id = clientInternalID_;
  // A sync thread of an earlier connection is joined before this one runs.
  syncThread_.start(
      std::chrono::seconds(periodS), [this, id] { performTimeSync(id); }, &syncThreadsAlive);
}

void ZARPClient::stopSyncThread() {
  zlog("STOP SYNC THREAD", 2, "ZARPClient::stopSyncThread");
  syncThread_.stop();
}

void ZARPClient::performTimeSync(int32_t threadID) {
  // Takes no sessionMutex_: stopSession joins the sync thread while holding it exclusively, so
  // waiting for it here would deadlock. That join also comes before the endpoint is destroyed.
  if (!zarpClientFlag.load() || !connected_.load()) return;
  if (threadID != clientInternalID_) {
    zlog("\u274CInvalid thread.clientInternalID: " + std::to_string(threadID), 1, "ZARPClient::performTimeSync");
    return;
  }
  { std::lock_guard<std::mutex> lock(syncMutex_); }
  // Asked again because waiting for syncMutex_ may have taken long enough for the connection to
  // drop.
  if (!connected_.load()) return;
  zlog("clientInternalID: " + std::to_string(threadID), 2, "ZARPClient::performTimeSync");
  if (endpoint_) endpoint_->performTimeSync();
}

uint32_t ZARPClient::flightTimeCalc(uint32_t ms, bool video) {
  // For callers outside the receive path; getNext already holds rxMutex_ and so uses flightTime_
  // directly.
  std::lock_guard<std::mutex> lock(rxMutex_);
  return flightTime_.calc(ms, video);
}

uint32_t ZARPClient::measuredFlightTimeMs() {
  std::lock_guard<std::mutex> lock(rxMutex_);
  return flightTime_.measuredMs();
}

void ZARPClient::setDeliveryLatency(uint32_t ms) {
  // Kept between kMinDeliveryLatencyMs and the node type's maximum, so the value in force may
  // differ from the one asked for.
  const uint32_t latency = clampDeliveryLatency(ms, kMinDeliveryLatencyMs, maxLatencyMs_.load());
  deliveryLatencyMs_.store(latency);
  zlog("deliveryLatency: " + std::to_string(latency), 2, "\u2705ZARPClient::deliveryLatency");
  if (debugZarpLocalRx.load()) zlog("LatencyMs: " + std::to_string(latency), 4, "\u2705ZARPClient::LocalRx");
  const float limit = float(latency * 60 / 1000);
  // The namespace is needed: inside the class the member expectedQueueSize(bool) hides the free
  // function, and the latency would silently be converted to a bool.
  const int32_t expected = zarp::expectedQueueSize(latency);
  expectedAudioQueueSize_.store(expected);
  expectedVideoQueueSize_.store(expected);
  char text[32];
  std::snprintf(text, sizeof text, "%f", double(limit));
  zlog("deliveryLatency: " + std::to_string(latency) + ", bufferLimit: " + text, 2,
       "\u2705ZARPClient::deliveryLatency");
}

void ZARPClient::retunTransmissionLatency(uint32_t zarpID, uint32_t latency, uint32_t maxPingTime) {
  const char* tag = "ZARPClient::retunTransmissionLatency";
  const std::string values = "ZARPDeviceID.zarpid: " + std::to_string(zarpID) +
                             ", transmissionLatency:" + std::to_string(latency) +
                             ", maxPingTimeAutoMode:" + std::to_string(maxPingTime);
  zlog(values, 2, tag);
  // Called before rxMutex_ is taken; it works on atomics and needs no lock.
  setDeliveryLatency(latency);
  std::lock_guard<std::mutex> lock(rxMutex_);
  // Flight time is only ever raised here. With 20 ms measured and a ping of 35 it becomes 35; with
  // 40 measured it stays.
  if (flightTime_.measuredMs() >= maxPingTime) return;
  zlog("\U0001F383" + values + ", measuredFlightTime: " + std::to_string(flightTime_.measuredMs()), 2, tag);
  flightTime_.raiseTo(maxPingTime);
  flightTime_.calc(maxPingTime, true);
}

void ZARPClient::updateZarpSettingsFromCloud(const std::string&, const std::string& statsLevel, int32_t statsInterval,
                                             int32_t latencyMs, bool isReceivingEnabled) {
  if (!zarpClientFlag.load()) return;
  zlog("zarpLatencyValueMsec: " + std::to_string(latencyMs), 4, "\u2705ZARPClient::updateZarpSettingsFromCloud");
  zarpLatencyValueMs_.store(int16_t(latencyMs));
  {
    // Released before sessionMutex_ is requested below. stopSession takes the two the other way
    // round, so holding both in this order could deadlock.
    std::lock_guard<std::mutex> lock(rxMutex_);
    flightTime_.reset();
  }
  zarpLatencyValueNs_.store(uint64_t(int64_t(latencyMs)) * 1000000ull);
  // A value equal to the previous one may need sending again after new settings, so the gates'
  // counts start over.
  bufferTimeGate_.resetCount();
  userLatencyGate_.resetCount();
  zlog("2.zarpLatencyValueNS: " + std::to_string(zarpLatencyValueNs_.load()), 2,
       "ZARPClient::updateZarpSettingsFromCloud");
  isReceivingEnabled_.store(isReceivingEnabled);
  zlog(std::string("isReceivingEnabled: ") + yesNo(isReceivingEnabled), 2, "ZARPClient::updateZarpSettingsFromCloud");
  std::shared_lock<std::shared_mutex> lock(sessionMutex_);
  StatsEngine* engine = transmissionControl_ ? transmissionControl_->statsEngine() : nullptr;
  if (!endpoint_ || !engine) return;
  std::lock_guard<std::mutex> backendLock(engine->backendMutex());
  if (feedback_stats* backend = engine->backend()) backend->updateZarpStatsSettings(statsLevel, statsInterval);
}

// Takes no lock, because it is called with rxMutex_ held on the receive path and with
// sessionMutex_ held shared from send. Gives 0 when unconnected; an all-ones value from the engine
// passes through, and those two callers turn it into 1.
uint32_t ZARPClient::connectionQualityUnlocked() {
  if (!zarpClientFlag.load() || !connected_.load() || !transmissionControl_) return 0;
  StatsEngine* engine = transmissionControl_->statsEngine();
  if (!engine) return 0;
  if (nodeDetails_.connQualitySource == zarpServerSource) return engine->connectionQuality();
  return engine->feedbackConnectionQuality();
}

uint32_t ZARPClient::connectionQuality() { return connectionQualityUnlocked(); }

uint32_t ZARPClient::numOfReceivers() {
  if (!zarpClientFlag.load() || !connected_.load() || !transmissionControl_) return 0;
  return transmissionControl_->numOfReceivers();
}

uint64_t ZARPClient::txWindowNs() {
  if (!zarpClientFlag.load() || !connected_.load() || !transmissionControl_) return 0;
  StatsEngine* engine = transmissionControl_->statsEngine();
  if (!engine) return 0;
  // Not recursive, so it must not be held by the caller; in send, informStatsEngine has already
  // let it go.
  std::lock_guard<std::mutex> lock(engine->backendMutex());
  feedback_stats* backend = engine->backend();
  return backend ? backend->userTxWindow() : 0;
}

void ZARPClient::resetLinkTest() {
  std::shared_lock<std::shared_mutex> lock(sessionMutex_);
  StatsEngine* engine = transmissionControl_ ? transmissionControl_->statsEngine() : nullptr;
  if (engine) engine->resetLinkTest();
}

void ZARPClient::forwardLinkStatsReport(std::unique_ptr<LinkStatsReport> report) {
  // The report is destroyed on return, so a poster must not keep a reference to it. Without a
  // poster it is simply discarded.
  if (poster_ && report) poster_->postStats(*report);
}

}  // namespace zarp
