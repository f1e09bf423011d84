/*
 * Joins per-frame sending figures with the receiver's report. logSendingInfo stores a video
 * frame's packet count and FEC factor under its key; submitReceiving takes both out again, adds
 * the device figures and submits the joined record to the back-end. mutex_ guards the two tables
 * and backendMutex_ the back-end, and submitReceiving takes them one after the other, not nested.
 * Reports that the back-end has ready go on to the owner.
 */
#include "zarp/transport/stats_engine.h"

#include "zarp/transport/logger.h"
#include "zarp/transport/run_flags.h"

namespace zarp {

// The caller owns the result and must end it with stats_engine_api_deinit, which destroys the
// back-end too.
stats_engine_api* stats_engine_api_init(StatsEngine* engine, uint64_t value, uint32_t settingsValue,
                                        const std::string& settingsText, int settingsNumber) {
  auto* api = new stats_engine_api;
  api->value = value;
  api->engine = engine;
  api->backend = std::make_unique<feedback_stats>(settingsValue, engine, settingsText, settingsNumber);
  return api;
}

void stats_engine_api_deinit(stats_engine_api* api) {
  zlog("deinit", 2, "stats_engine_api::~stats_engine_api");
  delete api;
}

void stats_engine_api_submit_stats_info(stats_engine_api* api, const StatsSubmission& s) {
  if (!api || !api->backend) {
    zlog("void_stats_api is nullptr", 1, "stats_engine_api_submit_stats_info");
    return;
  }
  api->backend->add_new_stat(s);
}

// A missing back-end reads as 0, which the caller cannot tell from a quality of 0.
uint32_t stats_engine_api_connection_quality(stats_engine_api* api) {
  return api && api->backend ? api->backend->getConnectionQuality() : 0;
}

void stats_engine_api_update_latency_settings(stats_engine_api* api, uint64_t latencyNs, uint64_t maxLatencyNs,
                                              double factor) {
  if (api && api->backend) api->backend->informFeedbackStats(latencyNs, maxLatencyNs, factor);
}

void stats_engine_api_submit_named_stat(stats_engine_api* api, const std::string& name, int value) {
  if (api && api->backend) api->backend->updateZarpStatsSettings(name, value);
}

int64_t stats_engine_api_current_latency(stats_engine_api* api) {
  return api && api->backend ? api->backend->getLatency() : 0;
}

void stats_engine_api_reset_link_test(stats_engine_api* api) {
  if (api && api->backend) api->backend->reset_link_test();
}

void stats_engine_api_summary(stats_engine_api*) {}
void stats_engine_api_sync_value(stats_engine_api*, uint64_t) {}

StatsEngine::StatsEngine(StatsEngineOwner* owner, uint32_t settingsValue, const std::string& settingsText,
                         int settingsNumber)
    : owner_(owner) {
  // Done in the body, when the members are initialised, because the back-end is given a pointer to
  // this engine.
  api_ = stats_engine_api_init(this, 0, settingsValue, settingsText, settingsNumber);
}

StatsEngine::~StatsEngine() { stats_engine_api_deinit(api_); }

void StatsEngine::logSendingInfo(const ChannelSequenceID* id, int packetCount, double, float factor) {
  if (!zarpClientFlag.load()) return;
  if (!id) {
    zlog("channelSequenceID null", 1, "StatsEngine::logSendingInfo");
    return;
  }
  // submitReceiving looks up video keys only, so records of other channels would just fill the
  // tables.
  if (id->channel() != videoChannel) return;
  std::lock_guard<std::mutex> lock(mutex_);
  multipliers_[id->key()] = factor;
  packetCounts_[id->key()] = packetCount;
}

// Takes the factor out of the table: a second lookup of the same key gives 1.0, the same as for a
// frame never logged.
float StatsEngine::findSeagullMultiplier(uint64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The size is checked only on lookup. From 301 records on, the whole table is dropped, the
  // wanted key included, and the default is returned.
  if (multipliers_.size() > kMaxRecords) {
    zlog("\u2600\uFE0F\u2600\uFE0F\u2600\uFE0Fsize() > ?? ", 2, "StatsEngine::findSeagullMultiplier");
    multipliers_.clear();
    return 1.0f;
  }
  auto it = multipliers_.find(key);
  if (it == multipliers_.end()) return 1.0f;
  float m = it->second;
  multipliers_.erase(it);
  return m;
}

// Works on the packet counts as findSeagullMultiplier does on the factors, with 0 as the default.
int32_t StatsEngine::findNumOfPacketInFrameIncludingFEC(uint64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (packetCounts_.size() > kMaxRecords) {
    packetCounts_.clear();
    zlog("\U0001F170\uFE0F\U0001F170\uFE0F\U0001F170\uFE0F\U0001F170\uFE0F\U0001F170\uFE0FTODO1 size() > 50 ", 2,
         "StatsEngine::findNumOfPacketInFrameIncludingFEC");
    return 0;
  }
  auto it = packetCounts_.find(key);
  if (it == packetCounts_.end()) return 0;
  int32_t n = it->second;
  packetCounts_.erase(it);
  return n;
}

void StatsEngine::submitReceiving(std::unique_ptr<TransmissionStatsPacket> p, std::unique_ptr<UDPChannelDescriptor> c,
                                  uint64_t s1, uint32_t s2, uint32_t s3, uint32_t s4, float sf) {
  const char* tag = "StatsEngine::submitReceiving";
  if (!p || !c) {
    zlog("udpChannel.statsInfo null", 1, tag);
    return;
  }
  // count travels on beside raw pointers to these vectors, so both must hold at least that many
  // elements.
  if (p->entries.size() < p->count || p->rates.size() < p->count) {
    zlog("One of the statsInfo internal pointers is null", 1, tag);
    return;
  }
  if (!zarpClientFlag.load()) return;
  ChannelSequenceID key(p->lowNibble, p->sequence);
  if (key.channel() != videoChannel) return;
  // Both lookups remove their record, so they come after the checks: a rejected packet leaves the
  // tables as they were.
  float m = findSeagullMultiplier(key.key());
  int32_t t = findNumOfPacketInFrameIncludingFEC(key.key());
  // Divides the packets sent by the FEC factor and cuts off the fraction: 30 packets at 1.5 give
  // 20, and 25 at 2.0 give 12. A factor of 0 cannot divide, so the count is used as it is. A frame
  // without records gives 0 / 1.0, which is 0.
  uint32_t src = m == 0.0f ? uint32_t(t) : uint32_t(float(t) / m);
  StatsSubmission s;
  s.decoderReport = p->decoderReport;
  s.deviceID = p->basicHeader.deviceID;
  s.channelKey = c->key();
  s.sequence = p->sequence;
  s.entryIndex = p->entryIndex;
  s.count = p->count;
  s.multiplier = m;
  s.sendRate = sf;
  // This pointer and the one to the rates refer to vectors inside p, which lives until this method
  // returns.
  s.receivedPackets = p->entries.data();
  s.highestPacketCounter = p->valueB;
  s.receivedBitrates = p->rates.data();
  s.sourcePackets = src;
  s.packetsSent = p->remainingPackets;
  s.maxFrameDelay = s1;
  s.stoppedFrames = int32_t(s2);
  s.completedFrames = int32_t(s3);
  s.stagedVideo = int32_t(s4);
  std::unique_ptr<LinkStatsReport> report;
  {
    // Submission and takeReport share one lock, so no other thread's submission can come between
    // them.
    std::lock_guard<std::mutex> lock(backendMutex_);
    stats_engine_api_submit_stats_info(api_, s);
    if (api_ && api_->backend) report = api_->backend->takeReport();
  }
  // Forwarded after the lock is released: the mutex is not recursive, so an owner that calls back
  // into the engine would otherwise deadlock.
  if (report) submitLinkStatsReport(std::move(report));
}

// Asks the back-end for its own figure, whereas connectionQuality() returns the value last stored
// by set().
uint32_t StatsEngine::feedbackConnectionQuality() {
  std::lock_guard<std::mutex> lock(backendMutex_);
  return stats_engine_api_connection_quality(api_);
}

void StatsEngine::updateLatencySettings(uint64_t latencyNs, uint64_t maxLatencyNs, double factor) {
  std::lock_guard<std::mutex> lock(backendMutex_);
  stats_engine_api_update_latency_settings(api_, latencyNs, maxLatencyNs, factor);
}

int64_t StatsEngine::currentLatencyNs() {
  std::lock_guard<std::mutex> lock(backendMutex_);
  return stats_engine_api_current_latency(api_);
}

void StatsEngine::resetLinkTest() {
  std::lock_guard<std::mutex> lock(backendMutex_);
  stats_engine_api_reset_link_test(api_);
}

void StatsEngine::submitNamedStat(const std::string& name, int value) {
  std::lock_guard<std::mutex> lock(backendMutex_);
  stats_engine_api_submit_named_stat(api_, name, value);
}

void StatsEngine::backendSummary() { stats_engine_api_summary(api_); }
void StatsEngine::submitSyncValue(uint64_t value) { stats_engine_api_sync_value(api_, value); }

void StatsEngine::forwardStatsToCloud(const FeedbackStatsRecord& record) {
  if (owner_) owner_->forwardStatsToCloud(record);
}

// Ownership passes to the owner; without one the report is destroyed here.
void StatsEngine::submitLinkStatsReport(std::unique_ptr<LinkStatsReport> report) {
  if (owner_ && report) owner_->forwardLinkStatsReport(std::move(report));
}

const char* StatsEngine::channelName(uint8_t channel) { return zarp::channelName(channel); }

}  // namespace zarp
