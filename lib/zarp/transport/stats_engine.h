// Joins what the sending side knows of each video bundle (packets sent, FEC
// factor) with the receiver's decoder statistics for it and hands the
// joined record to the link statistics (feedback_stats), reached through the
// flat stats_engine_api functions. Also keeps the connection quality that
// the server announces and forwards feedback records to the owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "zarp/transport/control_packets.h"
#include "zarp/transport/link_stats.h"
#include "zarp/transport/udp_device.h"

namespace zarp {

// The far end's feedback packet as the cloud receives it.
struct FeedbackStatsRecord {
  uint8_t cq = 0;
  float re = 0;
  uint16_t mx = 0;
  uint16_t mi = 0;
  float lr = 0, su = 0, bo = 0, fr = 0, la = 0;
  std::string text = "none";
};

// The client that owns the engine's transmission control; the cloud side
// of the statistics.
class StatsEngineOwner {
 public:
  virtual ~StatsEngineOwner() = default;
  virtual void forwardStatsToCloud(const FeedbackStatsRecord& record) { (void)record; }
  virtual void forwardLinkStatsReport(std::unique_ptr<LinkStatsReport> report) { (void)report; }
};

class StatsEngine;

struct stats_engine_api {
  std::unique_ptr<feedback_stats> backend;
  uint64_t value = 0;
  StatsEngine* engine = nullptr;
};

stats_engine_api* stats_engine_api_init(StatsEngine* engine, uint64_t value, uint32_t settingsValue,
                                        const std::string& settingsText, int settingsNumber);
void stats_engine_api_deinit(stats_engine_api* api);
void stats_engine_api_submit_stats_info(stats_engine_api* api, const StatsSubmission& s);
uint32_t stats_engine_api_connection_quality(stats_engine_api* api);
void stats_engine_api_update_latency_settings(stats_engine_api* api, uint64_t latencyNs, uint64_t maxLatencyNs,
                                              double factor);
void stats_engine_api_submit_named_stat(stats_engine_api* api, const std::string& name, int value);
int64_t stats_engine_api_current_latency(stats_engine_api* api);
void stats_engine_api_reset_link_test(stats_engine_api* api);
void stats_engine_api_summary(stats_engine_api* api);
void stats_engine_api_sync_value(stats_engine_api* api, uint64_t value);

class StatsEngine {
 public:
  static constexpr size_t kMaxRecords = 300;

  StatsEngine(StatsEngineOwner* owner, uint32_t settingsValue, const std::string& settingsText, int settingsNumber);
  virtual ~StatsEngine();

  void logSendingInfo(const ChannelSequenceID* id, int packetCount, double unused, float factor);
  // Sending-device figures: max frame delay, stopped, completed, staged video, send rate.
  void submitReceiving(std::unique_ptr<TransmissionStatsPacket> packet, std::unique_ptr<UDPChannelDescriptor> channel,
                       uint64_t s1, uint32_t s2, uint32_t s3, uint32_t s4, float sf);
  float findSeagullMultiplier(uint64_t key);
  int32_t findNumOfPacketInFrameIncludingFEC(uint64_t key);

  void set(uint32_t quality) { connectionQuality_.store(quality); }
  uint32_t connectionQuality() const { return connectionQuality_.load(); }
  uint32_t feedbackConnectionQuality();
  void updateLatencySettings(uint64_t latencyNs, uint64_t maxLatencyNs, double factor);
  int64_t currentLatencyNs();
  void resetLinkTest();
  void submitNamedStat(const std::string& name, int value);
  void backendSummary();
  void submitSyncValue(uint64_t value);
  void forwardStatsToCloud(const FeedbackStatsRecord& record);
  void submitLinkStatsReport(std::unique_ptr<LinkStatsReport> report);
  static const char* channelName(uint8_t channel);

  // The back-end, for the client and tests; null after a failed creation.
  feedback_stats* backend() { return api_ ? api_->backend.get() : nullptr; }
  std::mutex& backendMutex() { return backendMutex_; }

 private:
  stats_engine_api* api_ = nullptr;
  std::mutex mutex_;  // guards the two tables
  std::atomic<uint32_t> connectionQuality_{0};
  StatsEngineOwner* owner_;
  std::unordered_map<uint64_t, float> multipliers_;
  std::unordered_map<uint64_t, int32_t> packetCounts_;
  // guards the back-end: the listener thread submits while the client's
  // threads read and change its settings
  std::mutex backendMutex_;
};

}  // namespace zarp
