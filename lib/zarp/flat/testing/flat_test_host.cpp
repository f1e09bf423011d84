// A host of the flat interface for the system tests, run under the test
// cloud: a file-backed pairing store answered from a thread of its own and a
// record of every callback (one JSON object a line). Modes:
//   release  start the ZARP client, then release and start it again for
//            --rounds rounds while the cloud pushes show updates; the last
//            start must be announced (didStart) again
//   upload   upload one --part-mib chunk when paired, then complete the file;
//            a refused chunk ends the run
//   pair     pair (the three words), read them back, reset the pairing
//   talkback once connected to the show's ZARP server (and, with
//            --go-file, once that file exists), send the talkback requests
//            (one alone, three as a group), then release the client while
//            another thread keeps sending requests
//   flat_test_host --mode release --store pairing.json --calls calls.jsonl [--rounds N] [--timeout-s S]
//                  [--go-file PATH]
// Exit status 0 when the mode's goal was reached before the time-out.
#include <getopt.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "zarp/cloud/testing/hex_text.h"
#include "zarp/flat/zarp_flat.h"

using nlohmann::json;

namespace {

struct Options {
  std::string mode = "release";
  std::string store = "pairing.json";
  std::string calls = "calls.jsonl";
  int rounds = 100;
  int partMiB = 8;
  int timeoutS = 60;
  std::string goFile;
};

class Host {
 public:
  explicit Host(const Options& options) : options_(options), callsOut_(options.calls, std::ios::app) {
    std::ifstream in(options.store);
    json saved = in ? json::parse(in, nullptr, false) : json();
    if (saved.is_object())
      for (auto& item : saved.items()) store_[item.key()] = CloudTesting::bytesOf(item.value().get<std::string>());
    worker_ = std::thread([this] { work(); });
  }
  ~Host() { stopWork(); }

  void stopWork() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void record(json entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entry["t"] = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    callsOut_ << entry.dump() << '\n';
    callsOut_.flush();
    ++counts_[entry["call"].get<std::string>()];
    changed_.notify_all();
  }
  int count(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[call];
  }
  // Counts a call without recording it: a verdict only the host waits for.
  void tally(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[call];
    changed_.notify_all();
  }
  // Waits until call was recorded at least n times.
  bool waitFor(const std::string& call, int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline_, [&] { return counts_[call] >= n; });
  }
  // Waits until one of the calls was recorded or tallied.
  bool waitForAny(std::initializer_list<const char*> calls) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline_, [&] {
      for (const char* call : calls)
        if (counts_[call] > 0) return true;
      return false;
    });
  }
  void post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    changed_.notify_all();
  }

  ORVIK_client_context* context = nullptr;
  const Options& options() const { return options_; }

  // pairing store
  void store(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    store_[key] = value;
    save();
  }
  void remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    store_.erase(key);
    save();
  }
  bool lookup(const std::string& key, std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = store_.find(key);
    if (it == store_.end()) return false;
    value = it->second;
    return true;
  }

 private:
  void save() {
    json out = json::object();
    for (auto& item : store_) out[item.first] = CloudTesting::hexOf(item.second);
    std::ofstream(options_.store) << out.dump();
  }
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      // What was asked before the stop still runs: its answer belongs to
      // the run.
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  Options options_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::ofstream callsOut_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::string> store_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread worker_;

 public:
  std::chrono::steady_clock::time_point deadline_;
};

Host* self(void* user) { return static_cast<Host*>(user); }

std::string partBytes(uint64_t size) {
  std::string data(size, '\0');
  std::mt19937 random(5);
  for (auto& c : data) c = char(random());
  return data;
}

std::string sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return CloudTesting::hexOf(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

ORVIK_cloud_conn_callbacks cloudCallbacks() {
  ORVIK_cloud_conn_callbacks c{};
  c.cloudConnectionCallback = [](void* user, int32_t state, int32_t reason) {
    self(user)->record({{"call", "cloudConnection"}, {"state", state}, {"reason", reason}});
  };
  c.returnThreeWordsCallback = [](void* user, const char* words) {
    self(user)->record({{"call", "returnThreeWords"}, {"words", words ? words : ""}});
  };
  c.storePairingDataCallback = [](void* user, const ORVIK_pairing_data* data) {
    std::string key(data->key, data->keyLength), value(data->data, data->dataLength);
    self(user)->store(key, value);
    self(user)->record({{"call", "storePairingData"}, {"key", key}});
  };
  c.removePairingDataCallback = [](void* user, const char* key, int32_t length) {
    self(user)->remove(std::string(key, size_t(length)));
    self(user)->record({{"call", "removePairingData"}, {"key", std::string(key, size_t(length))}});
  };
  c.readPairingDataRequestCallback = [](void* user, const char* key, int32_t length) {
    Host* host = self(user);
    std::string k(key, size_t(length));
    host->post([host, k] {
      std::string value;
      bool found = host->lookup(k, value);
      ORVIK_pairing_data reply;
      reply.key = k.c_str();
      reply.keyLength = uint32_t(k.size());
      reply.data = found ? value.c_str() : nullptr;
      reply.dataLength = uint32_t(value.size());
      ORVIK_reply_to_read_pairing_data(host->context, &reply, found ? 1 : 0);
    });
  };
  c.serviceInfoCallback = [](void* user, const ORVIK_service_info* info) {
    self(user)->record({{"call", "serviceInfo"}, {"serviceType", info ? info->serviceType : -1}});
  };
  c.zarpShowInfoCallback = [](void* user, ORVIK_show_info* show) {
    ZARP_show_container_info* info = ZARP_get_zarp_show_container_info(show);
    self(user)->record({{"call", "zarpShowInfo"}, {"showName", info ? info->showName : ""}});
    ZARP_release_zarp_show_container_info(info);
  };
  return c;
}

ZARP_client_callbacks zarpCallbacks() {
  ZARP_client_callbacks c{};
  c.didStartCB = [](void* user) { self(user)->record({{"call", "didStart"}}); };
  c.didRemoveCb = [](void* user) { self(user)->record({{"call", "didRemove"}}); };
  c.didConnectCB = [](void* user, int32_t) { self(user)->record({{"call", "didConnect"}}); };
  return c;
}

ORVIK_file_uploader_callbacks uploaderCallbacks() {
  ORVIK_file_uploader_callbacks c{};
  c.uploadReadyCallback = [](void* user, const char* fileId, uint64_t offset, uint64_t size) {
    Host* host = self(user);
    host->record({{"call", "uploadReady"}, {"offset", offset}, {"size", size}});
    std::string id = fileId;
    host->post([host, id, offset, size] {
      std::string data = partBytes(size);
      int32_t status =
          ORVIK_upload_chunk(host->context, id.c_str(), offset, reinterpret_cast<const uint8_t*>(data.data()), size);
      host->record({{"call", "uploadChunkResult"}, {"offset", offset}, {"status", status}});
      if (status == 0)
        ORVIK_file_complete(host->context, id.c_str(), size);
      else
        host->tally("uploadChunkRefused");
    });
  };
  c.uploadCompleteCallback = [](void* user, const char*, uint64_t offset, uint64_t size) {
    self(user)->record({{"call", "uploadComplete"}, {"offset", offset}, {"size", size}});
  };
  c.fileUploadCompleteCallback = [](void* user, const char*, bool success, uint64_t size, ORVIK_c2c_error error) {
    self(user)->record({{"call", "fileUploadComplete"}, {"done", success}, {"remaining", size}, {"error", error}});
  };
  c.listOfMissingChunksCallback = [](void* user, const char*, ORVIK_missing_chunk_list* list, int32_t) {
    json ranges = json::array();
    ORVIK_missing_chunks_info* info = ORVIK_create_missing_chunks_info(list);
    for (auto* c = ORVIK_get_first_missing_chunk_info(info); c; c = ORVIK_get_next_missing_chunk_info(info))
      ranges.push_back({{"offset", c->offset}, {"size", c->size}});
    ORVIK_release_missing_chunks_info(info);
    self(user)->record({{"call", "listOfMissingChunks"}, {"ranges", ranges}});
  };
  return c;
}

bool runRelease(Host& host) {
  ZARP_client_callbacks callbacks = zarpCallbacks();
  ORVIK_start_zarp_client(&host, host.context, &callbacks, "lo", nullptr, 500);
  if (!host.waitFor("didStart", 1)) return false;
  std::mt19937 random(11);
  for (int i = 0; i < host.options().rounds; ++i) {
    ORVIK_release_zarp_client(host.context);
    ORVIK_start_zarp_client(&host, host.context, &callbacks, "lo", nullptr, 500);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
  }
  host.record({{"call", "rounds"}, {"n", host.options().rounds}});
  // The cloud's next announcement of the same server starts the last client.
  const int before = host.count("didStart");
  ORVIK_release_zarp_client(host.context);
  ORVIK_start_zarp_client(&host, host.context, &callbacks, "lo", nullptr, 500);
  bool restarted = host.waitFor("didStart", before + 1);
  host.record({{"call", "restarted"}, {"ok", restarted}});
  ORVIK_release_zarp_client(host.context);
  return restarted;
}

bool runUpload(Host& host) {
  ORVIK_file_uploader_callbacks callbacks = uploaderCallbacks();
  ORVIK_start_capture_to_cloud_client(&host, host.context, &callbacks);
  if (!host.waitFor("cloudConnection", 1)) return false;
  // Paired and on the account connection: ask for the part's URL.
  for (int i = 0; i < 200 && host.count("serviceInfo") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint64_t size = uint64_t(host.options().partMiB) << 20;
  char* id = ORVIK_generate_file_id(host.context, nullptr, nullptr);
  host.record({{"call", "part"}, {"offset", 0}, {"size", size}, {"sha256", sha256Hex(partBytes(size))}});
  ORVIK_request_new_upload_urls(host.context, id, "clip", "mov", 0, size, "2026-12-14T08:00:00Z");
  delete[] id;
  // The far end's verdict: the file complete, or its chunk refused (nothing
  // is uploaded after a refusal). The time-out only bounds a hang.
  host.waitForAny({"fileUploadComplete", "uploadChunkRefused"});
  return host.count("fileUploadComplete") >= 1;
}

// Waits until the file exists: the test's word that the far end is ready.
bool waitForFile(const std::string& path, std::chrono::steady_clock::time_point deadline) {
  while (!std::ifstream(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool runTalkback(Host& host) {
  ZARP_client_callbacks callbacks = zarpCallbacks();
  ORVIK_start_zarp_client(&host, host.context, &callbacks, "lo", nullptr, 500);
  if (!host.waitFor("didConnect", 1)) return false;
  // The server takes bundles only once it counts the client as connected,
  // which the client's own connection does not tell.
  if (!host.options().goFile.empty() && !waitForFile(host.options().goFile, host.deadline_)) return false;
  ORVIK_client_context* ctx = host.context;
  ZARP_talkback_request_fullUpdate(ctx, nullptr);
  QueueTalkbackRequestMessages* group = ZARP_create_talkback_request_queue();
  ZARP_talkback_request_pgmListenGain(ctx, group, 0.5f);
  ZARP_talkback_request_canSpeak(ctx, group, true, 3);
  ZARP_talkback_request_joinChannelID(ctx, group, 5);
  ZARP_commit_request_message_group(ctx, group);
  host.record({{"call", "requestsSent"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A burst from another thread while the client goes.
  std::atomic<bool> bursting{true};
  std::atomic<int> sent{0};
  std::thread burst([&] {
    while (bursting.load()) {
      QueueTalkbackRequestMessages* queue = ZARP_create_talkback_request_queue();
      ZARP_talkback_request_listenLevel(ctx, queue, 2, 0.25f);
      ZARP_talkback_request_setAsPTB(ctx, queue, false);
      ZARP_commit_request_message_group(ctx, queue);
      ZARP_talkback_request_mixMinus(ctx, nullptr, true);
      sent.fetch_add(1);
    }
  });
  while (sent.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ORVIK_release_zarp_client(ctx);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bursting.store(false);
  burst.join();
  host.record({{"call", "burst"}, {"n", sent.load()}});
  return true;
}

bool runPair(Host& host) {
  if (!host.waitFor("returnThreeWords", 1)) return false;
  if (!host.waitFor("storePairingData", 3)) return false;
  char* words = ORVIK_get_three_word_identifier(host.context);
  host.record({{"call", "threeWords"}, {"words", words}});
  delete[] words;
  bool reset = ORVIK_reset_three_word_identifier(host.context);
  host.record({{"call", "reset"}, {"ok", reset}});
  return reset;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  static const option longOptions[] = {{"mode", required_argument, nullptr, 'm'},
                                       {"store", required_argument, nullptr, 's'},
                                       {"calls", required_argument, nullptr, 'c'},
                                       {"rounds", required_argument, nullptr, 'r'},
                                       {"part-mib", required_argument, nullptr, 'p'},
                                       {"timeout-s", required_argument, nullptr, 't'},
                                       {"env", required_argument, nullptr, 'e'},
                                       {"go-file", required_argument, nullptr, 'g'},
                                       {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1;) {
    switch (c) {
      case 'm':
        options.mode = optarg;
        break;
      case 's':
        options.store = optarg;
        break;
      case 'c':
        options.calls = optarg;
        break;
      case 'r':
        options.rounds = std::stoi(optarg);
        break;
      case 'p':
        options.partMiB = std::stoi(optarg);
        break;
      case 't':
        options.timeoutS = std::stoi(optarg);
        break;
      case 'g':
        options.goFile = optarg;
        break;
      case 'e':
        break;  // the QA environment always
      default:
        return 2;
    }
  }
  Host host(options);
  host.deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutS);
  ORVIK_cloud_conn_callbacks callbacks = cloudCallbacks();
  ORVIK_device_info info;
  info.identifier = "VX-0042";
  info.systemName = "veltra";
  info.systemVersion = "1.0";
  host.context = ORVIK_init_connection_to_cloud(&host, &callbacks, &info, 1, 0, 31, 0, 0);
  ORVIK_connect_to_cloud(host.context);
  bool ok = options.mode == "release"    ? runRelease(host)
            : options.mode == "upload"   ? runUpload(host)
            : options.mode == "talkback" ? runTalkback(host)
                                         : runPair(host);
  // The worker calls the library with the context: it ends first.
  host.stopWork();
  host.record({{"call", "end"}, {"ok", ok}});
  ORVIK_release_zarp_client(host.context);
  ORVIK_release_orvik_client(host.context);
  return ok ? 0 : 1;
}
