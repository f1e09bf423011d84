// A host of the cloud client for tests: implements the three delegate
// interfaces, keeps the pairing data in a file (answering reads after a
// delay, as the co-processor does), records every call as one JSON line, and
// drives the client through one run:
//
//   cloud_test_host --env 1 --store pairing.json --calls calls.jsonl
//                   [--until state:3 [--until-count 2]] [--linger-ms 500] [--timeout-s 30]
//                   [--upload-parts 3] [--close-all-when state:3]
//
// Exit status 0 when the --until call was seen (or, with --upload-parts, the
// file was reported complete, or SIGUSR1 came: the test cloud's "finish"),
// 3 on time-out, 2 on bad options.
#include <getopt.h>
#include <signal.h>

#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zarp/cloud/cloud_log.h"
#include "zarp/cloud/orvik_device_client.h"
#include "zarp/cloud/reconnect_backoff.h"
#include "zarp/cloud/std_uuid.h"
#include "zarp/cloud/testing/hex_text.h"

using namespace ZarpCloud;
using CloudTesting::bytesOf;
using CloudTesting::hexOf;

namespace {

std::atomic<bool> finishSignalled{false};

void onFinishSignal(int) { finishSignalled = true; }

double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Options {
    int env = 1;
    std::string store = "pairing.json";
    std::string calls = "calls.jsonl";
    std::string until;
    int untilCount = 1;
    std::string closeAllWhen;
    int lingerMs = 300;
    int timeoutS = 30;
    int readDelayMs = 50;
    int uploadParts = 0;
    uint64_t partSize = 4 * 1024 * 1024;
    int deviceType = 31;
};

class TestHost : public DeviceClientCloudConnDelegate, public DeviceClientFileUploaderDelegate {
public:
    explicit TestHost(const Options& options) : mOptions(options), mCalls(options.calls, std::ios::app)
    {
        std::ifstream in(options.store);
        if (in) {
            nlohmann::json saved = nlohmann::json::parse(in, nullptr, false);
            if (saved.is_object())
                for (auto& item : saved.items())
                    mStore[item.key()] = bytesOf(item.value().get<std::string>());
        }
    }

    void attach(OrvikDeviceClient* client) { mClient = client; }
    // No host work runs past this: the client may be destroyed.
    void stopWork()
    {
        mHostWork.stop();
        mUploadWork.stop();
    }

    // Blocks until the awaited call, the upload's end or the time-out.
    bool wait()
    {
        std::unique_lock<std::mutex> lock(mLock);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(mOptions.timeoutS);
        while (!mDone && !finishSignalled) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            mDoneWake.wait_for(lock, std::chrono::milliseconds(50));
        }
        return true;
    }

    void record(nlohmann::json entry)
    {
        entry["t"] = monotonicSeconds();
        std::string line = entry.dump() + "\n";
        std::string event = entry["call"].get<std::string>();
        if (entry.contains("state"))
            event = "state:" + std::to_string(entry["state"].get<int>());
        {
            std::lock_guard<std::mutex> lock(mLock);
            mCalls << line << std::flush;
            if (!mOptions.until.empty() && event == mOptions.until && ++mUntilSeen >= mOptions.untilCount)
                finishLocked();
        }
        if (!mOptions.closeAllWhen.empty() && event == mOptions.closeAllWhen)
            mHostWork.post(std::chrono::microseconds(0), [this] { mClient->closeAllWebsockets(); });
        if (event == "state:3" && mOptions.uploadParts > 0)
            startUpload();
    }

    // cloud connection
    void returnThreeWords(const char* words) override
    {
        record({{"call", "returnThreeWords"}, {"words", words ? words : ""}});
    }
    void cloudConnectionCallback(int32_t state, int32_t reason) override
    {
        record({{"call", "cloudConnectionCallback"}, {"state", state}, {"reason", reason}});
    }
    void storePairingData(const PairingDataRecord* r) override
    {
        std::string key(r->key, r->keyLength), data(r->data, r->dataLength);
        record({{"call", "storePairingData"}, {"key", key}, {"data", hexOf(data)}});
        std::lock_guard<std::mutex> lock(mStoreLock);
        mStore[key] = data;
        save();
    }
    void removePairingData(const char* key, uint32_t keyLength) override
    {
        std::string k(key, keyLength);
        record({{"call", "removePairingData"}, {"key", k}});
        std::lock_guard<std::mutex> lock(mStoreLock);
        mStore.erase(k);
        save();
    }
    void readPairingDataRequest(const char* key, uint32_t keyLength) override
    {
        std::string k(key, keyLength);
        record({{"call", "readPairingDataRequest"}, {"key", k}});
        mHostWork.post(
            std::chrono::milliseconds(mOptions.readDelayMs), [this, k] {
                std::string data;
                bool found;
                {
                    std::lock_guard<std::mutex> lock(mStoreLock);
                    auto it = mStore.find(k);
                    found = it != mStore.end();
                    if (found)
                        data = it->second;
                }
                PairingDataRecord reply;
                reply.key = k.c_str();
                reply.keyLength = static_cast<uint32_t>(k.size());
                reply.data = found ? data.c_str() : nullptr;
                reply.dataLength = static_cast<uint32_t>(data.size());
                mClient->replyToReadPairingDataRequest(&reply, found ? 1 : 0);
            });
    }

    // file upload
    void uploadReady(const char* fileId, uint64_t offset, uint64_t size) override
    {
        record({{"call", "uploadReady"}, {"file", fileId}, {"offset", offset}, {"size", size}});
        std::string id = fileId;
        mUploadWork.post(std::chrono::microseconds(0), [this, id, offset, size] { uploadPart(id, offset, size); });
    }
    void uploadComplete(const char* fileId, uint64_t offset, uint64_t size) override
    {
        record({{"call", "uploadComplete"}, {"file", fileId}, {"offset", offset}, {"size", size}});
    }
    void fileUploadComplete(const char* fileId, uint8_t done, uint64_t remaining, uint32_t error) override
    {
        record({{"call", "fileUploadComplete"}, {"file", fileId}, {"done", done}, {"remaining", remaining},
                {"error", error}});
        if (done) {
            std::lock_guard<std::mutex> lock(mLock);
            finishLocked();
        }
    }
    void listOfMissingChunks(const char* fileId, C2CMissingPart** list, uint32_t count) override
    {
        nlohmann::json ranges = nlohmann::json::array();
        for (uint32_t i = 0; i < count; ++i)
            ranges.push_back({{"offset", list[i]->offset}, {"size", list[i]->size}});
        record({{"call", "listOfMissingChunks"}, {"file", fileId}, {"ranges", ranges}});
        DeviceClientFileUploaderDelegate::listOfMissingChunks(fileId, list, count);
    }

private:
    void finishLocked()
    {
        mDone = true;
        mDoneWake.notify_all();
    }

    void save()
    {
        nlohmann::json out = nlohmann::json::object();
        for (auto& item : mStore)
            out[item.first] = hexOf(item.second);
        std::ofstream(mOptions.store) << out.dump();
    }

    std::string partBytes(uint64_t offset, uint64_t size)
    {
        // Distinct, reproducible contents per part.
        std::string data(size, '\0');
        uint32_t x = static_cast<uint32_t>(offset / mOptions.partSize) * 2654435761u + 12345u;
        for (auto& c : data) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        return data;
    }

    void startUpload()
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (!mFileId.empty())
            return;
        mFileId = StdUUID().generate();
        std::string id = mFileId;
        mUploadWork.post(std::chrono::microseconds(0), [this, id] {
            for (int i = 0; i < mOptions.uploadParts; ++i) {
                uint64_t offset = i * mOptions.partSize;
                std::string data = partBytes(offset, mOptions.partSize);
                unsigned char digest[SHA256_DIGEST_LENGTH];
                SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
                record({{"call", "part"}, {"file", id}, {"offset", offset},
                        {"sha256", hexOf(std::string(reinterpret_cast<char*>(digest), sizeof digest))}});
                mClient->sendRequestNewS3URLForFileUpload(id.c_str(), "clip", "mov", offset, mOptions.partSize,
                                                          "2026-12-14T08:00:00Z");
            }
        });
    }

    void uploadPart(const std::string& id, uint64_t offset, uint64_t size)
    {
        std::string data = partBytes(offset, size);
        int32_t status = mClient->uploadChunk(id.c_str(), reinterpret_cast<const uint8_t*>(data.data()), offset, size);
        record({{"call", "uploadChunkResult"}, {"file", id}, {"offset", offset}, {"status", status}});
        bool complete;
        {
            std::lock_guard<std::mutex> lock(mLock);
            mAttempted.insert(offset);
            complete = mAttempted.size() >= static_cast<size_t>(mOptions.uploadParts);
        }
        if (complete && mRounds++ < 3)
            mClient->fileComplete(id.c_str(), mOptions.partSize * mOptions.uploadParts);
    }

    Options mOptions;
    OrvikDeviceClient* mClient = nullptr;
    std::mutex mLock; // guards mCalls, mDone, mFileId, mAttempted
    std::condition_variable mDoneWake;
    std::ofstream mCalls;
    bool mDone = false;
    int mUntilSeen = 0;
    std::string mFileId;
    std::set<uint64_t> mAttempted;
    int mRounds = 0;
    std::mutex mStoreLock; // guards mStore
    std::map<std::string, std::string> mStore;
    DelayedRunner mHostWork{"host"};
    DelayedRunner mUploadWork{"host-upload"};
};

} // namespace

int main(int argc, char** argv)
{
    Options options;
    static const option longOptions[] = {
        {"env", required_argument, nullptr, 'e'},        {"store", required_argument, nullptr, 's'},
        {"calls", required_argument, nullptr, 'c'},      {"until", required_argument, nullptr, 'u'},
        {"linger-ms", required_argument, nullptr, 'l'},  {"timeout-s", required_argument, nullptr, 't'},
        {"read-delay-ms", required_argument, nullptr, 'r'}, {"upload-parts", required_argument, nullptr, 'p'},
        {"close-all-when", required_argument, nullptr, 'a'}, {"device-type", required_argument, nullptr, 'd'},
        {"until-count", required_argument, nullptr, 'n'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'e': options.env = std::stoi(optarg); break;
        case 's': options.store = optarg; break;
        case 'c': options.calls = optarg; break;
        case 'u': options.until = optarg; break;
        case 'l': options.lingerMs = std::stoi(optarg); break;
        case 't': options.timeoutS = std::stoi(optarg); break;
        case 'r': options.readDelayMs = std::stoi(optarg); break;
        case 'p': options.uploadParts = std::stoi(optarg); break;
        case 'a': options.closeAllWhen = optarg; break;
        case 'd': options.deviceType = std::stoi(optarg); break;
        case 'n': options.untilCount = std::stoi(optarg); break;
        default: return 2;
        }
    }
    signal(SIGUSR1, onFinishSignal);
    setCloudLogEnabled(true);
    auto host = std::make_unique<TestHost>(options);
    DeviceInfo info;
    info.deviceType = options.deviceType;
    info.identifier = "VX-0042";
    info.systemName = "VeltraOS";
    info.systemVersion = "2.4.1";
    auto client = std::make_unique<OrvikDeviceClient>(options.env, info, 0, 0, 0);
    host->attach(client.get());
    client->setCloudConnDelegate(host.get(), false, true);
    client->setFileUploaderDelegate(host.get(), false, true);
    client->connect();
    bool done = host->wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(options.lingerMs));
    host->record({{"call", "end"}, {"done", done}});
    client->closeAllWebsockets();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    host->stopWork();
    client.reset();
    host.reset();
    return done ? 0 : 3;
}
