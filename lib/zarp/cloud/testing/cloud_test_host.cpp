// A host of the cloud client for tests: implements the three delegate
// interfaces, keeps the pairing data in a file (answering reads after a
// delay, as the co-processor does), records every call as one JSON line, and
// drives the client through one run:
//
//   cloud_test_host --env 1 --store pairing.json --calls calls.jsonl
//                   [--until state:3 [--until-count 2]] [--linger-ms 500] [--timeout-s 120]
//                   [--upload-parts 3] [--close-all-when state:3]
//                   [--zarp-live] [--post-stats-when E] [--lookups-when E]
//                   [--destroy-at-end] [--log-all log.jsonl]
//                   [--debug-close-when E --debug-close-kind 3]
//
// Secrets the host receives (stream keys, the ZARP key, the three words of
// a show start) are recorded as their SHA-256 only. --destroy-at-end
// destroys the client without closing its sockets first; a delegate call
// after the destructor has returned is recorded with "late": true.
// --log-all records every log call of the library, printed or not.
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
#include "zarp/cloud/encoder_profiles.h"
#include "zarp/cloud/reconnect_backoff.h"
#include "zarp/cloud/service_info.h"
#include "zarp/cloud/show.h"
#include "zarp/cloud/show_info.h"
#include "zarp/cloud/std_uuid.h"
#include "zarp/cloud/testing/hex_text.h"
#include "zarp/transport/logger.h"

using namespace ZarpCloud;
using CloudTesting::bytesOf;
using CloudTesting::hexOf;

namespace {

// A signal handler may not lock a mutex or notify a condition variable, so it only sets this
// atomic flag, and TestHost::wait finds it by polling.
std::atomic<bool> finishSignalled{false};

void onFinishSignal(int)
{
    finishSignalled = true;
}

// Null is hashed as empty text, so a null key and an empty one give the same digest; textOf, in
// contrast, keeps null visible in the record.
std::string sha256Hex(const char* text)
{
    std::string data = text ? text : "";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return hexOf(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

std::string textOf(const char* text)
{
    return text ? text : "(null)";
}

// Null and empty stay distinct in the record: no list gives JSON null, a list without entries
// gives []. Each format becomes an array, so a test knows its values by position alone; the
// helpers below treat single structs in the same way, and reordering their values would break such
// tests.
nlohmann::json formatsOf(const InputFormatList* list)
{
    if (!list)
        return nullptr;
    nlohmann::json out = nlohmann::json::array();
    for (const ORVIK_input_format* f : *list)
        out.push_back({f->frameSize, f->frameRate, f->scan});
    return out;
}

nlohmann::json videoOf(const ShowVideoFormat* v)
{
    if (!v)
        return nullptr;
    return {v->codec, v->colourSpace, v->bitDepth, v->frameRate, v->frameSize, v->scan};
}

nlohmann::json audioOf(const ShowAudioFormat* a)
{
    if (!a)
        return nullptr;
    return {a->sampleRate, a->encodingFormat, a->audioChannelCount};
}

nlohmann::json profileOf(const ORVIK_encoder_profile_info* p)
{
    if (!p)
        return nullptr;
    return {p->bFrames,       p->bitrate,       p->CBR,         p->gopLength, p->videoCodec, p->audioBitrate,
            p->audioChannels, p->audioEncoding, p->audioSample, p->bpp,       p->colorSpace};
}

// Steady time does not jump when the wall clock is set, so the values serve for order and
// intervals between entries, not as dates.
double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The values here hold for options absent from the command line. An empty string in until, logAll
// or one of the "When" fields switches that feature off.
struct Options {
    int env = 1;
    std::string store = "pairing.json";
    std::string calls = "calls.jsonl";
    // An event as record names it: a call's name, or "state:" and a number. Left empty, only a
    // completed upload, SIGUSR1 or the time-out ends wait.
    std::string until;
    int untilCount = 1;
    std::string closeAllWhen;
    // How long calls are still recorded after wait has returned and before the "end" entry is
    // written.
    int lingerMs = 300;
    int timeoutS = 120; // a hang bound: goals come within seconds
    int readDelayMs = 50;
    int uploadParts = 0;
    // No option changes this, so part offsets are multiples of 4194304: three parts start at 0,
    // 4194304 and 8388608.
    uint64_t partSize = 4 * 1024 * 1024;
    int deviceType = 31;
    bool zarpLive = false;
    std::string postStatsWhen;
    std::string lookupsWhen;
    bool destroyAtEnd = false;
    std::string logAll;
    std::string debugCloseWhen;
    int debugCloseKind = 3;
};

// The client's callbacks enter through the overrides, which write an entry with record and leave
// this class's own calls into the client to jobs on mHostWork or mUploadWork. main attaches the
// client before connecting, blocks in wait, and stops both runners before the client goes away,
// because the jobs use mClient without checking it. mLock covers the call file and the progress of
// the run, mStoreLock the pairing data; no method here holds both at once.
class TestHost : public DeviceClientCloudConnDelegate,
                 public DeviceClientFileUploaderDelegate,
                 public DeviceClientZARPShowDelegate {
public:
    explicit TestHost(const Options& options)
        : mOptions(options),
          mCalls(options.calls, std::ios::app)
    {
        // The store holds hex strings by key, as save and CloudSandbox::storePairing write them. A
        // missing file, or one that is not a JSON object, means starting unpaired with an empty
        // map.
        std::ifstream in(options.store);
        if (in) {
            nlohmann::json saved = nlohmann::json::parse(in, nullptr, false);
            if (saved.is_object())
                for (auto& item : saved.items())
                    mStore[item.key()] = bytesOf(item.value().get<std::string>());
        }
    }

    // Not owned: main keeps the client. This has to be set before connect, since a callback may
    // post a job that uses it.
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
        // mDone is never reset, so a goal reached before main gets here is not lost: the loop is
        // then skipped and the result is true.
        while (!mDone && !finishSignalled) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            // wait_for gives up mLock while it sleeps, so record can go on writing. The 50 ms
            // bound how late a SIGUSR1 is noticed, as the handler wakes nobody.
            mDoneWake.wait_for(lock, std::chrono::milliseconds(50));
        }
        return true;
    }

    // To be called once the client's destructor has returned; from then on record marks each
    // entry, the host's own "end" included.
    void markDestroyed() { mDestroyed = true; }

    // Stamps and writes one entry, then starts whatever the options tie to its event. The entry
    // needs a string under "call", or get throws. Callers must not hold mLock, which is taken
    // here.
    void record(nlohmann::json entry)
    {
        entry["t"] = monotonicSeconds();
        if (mDestroyed)
            entry["late"] = true;
        std::string line = entry.dump() + "\n";
        std::string event = entry["call"].get<std::string>();
        // A state takes the place of the call's name: cloudConnectionCallback with state 3 is the
        // event "state:3", whatever its reason. An option naming cloudConnectionCallback itself
        // therefore never matches.
        if (entry.contains("state"))
            event = "state:" + std::to_string(entry["state"].get<int>());
        {
            std::lock_guard<std::mutex> lock(mLock);
            // Flushed line by line, so entries already made are in the file even if the process is
            // killed.
            mCalls << line << std::flush;
            // With --until-count 2 the first match raises mUntilSeen to 1 and the run goes on; the
            // second raises it to 2 and ends the wait.
            if (!mOptions.until.empty() && event == mOptions.until && ++mUntilSeen >= mOptions.untilCount)
                finishLocked();
        }
        // The triggers stand outside the block above because startUpload takes mLock again, and a
        // std::mutex must not be locked twice by one thread. The client calls are posted so that
        // they run apart from the callback that led here. This one repeats with every matching
        // event.
        if (!mOptions.closeAllWhen.empty() && event == mOptions.closeAllWhen)
            mHostWork.post(std::chrono::microseconds(0), [this] { mClient->closeAllWebsockets(); });
        if (event == "state:3" && mOptions.uploadParts > 0)
            startUpload();
        if (!mOptions.postStatsWhen.empty() && event == mOptions.postStatsWhen)
            mHostWork.post(std::chrono::microseconds(0), [this] { postStats(); });
        if (!mOptions.lookupsWhen.empty() && event == mOptions.lookupsWhen)
            mHostWork.post(std::chrono::microseconds(0), [this] { lookUp(); });
        // exchange lets only the first match through, so a client that reconnects and reaches the
        // same state is not closed again. It stands last in the condition, so that other events do
        // not use up the one chance.
        if (!mOptions.debugCloseWhen.empty() && event == mOptions.debugCloseWhen && !mDebugClosed.exchange(true))
            mHostWork.post(std::chrono::microseconds(0),
                           [this] { mClient->debugGoingAwayClose(mOptions.debugCloseKind); });
    }

    // show
    void didConnectToShow(int32_t deviceType, const char* ip, int32_t zarpID, const char* key, const char* level,
                          int32_t interval, int32_t latency, uint8_t update, int32_t rate, uint8_t rx, uint8_t trigger,
                          const char* words) override
    {
        record({{"call", "didConnectToShow"},
                {"deviceType", deviceType},
                {"ipv4", textOf(ip)},
                {"zarpID", zarpID},
                {"keySha256", sha256Hex(key)},
                {"statsLevel", textOf(level)},
                {"interval", interval},
                {"latency", latency},
                {"settingsUpdateOnly", update},
                {"frameRate", rate},
                {"receivingEnabled", rx},
                {"triggerDidStart", trigger},
                {"wordsSha256", sha256Hex(words)}});
    }
    void didDisConnectFromShow(const char* reason, int32_t code) override
    {
        record({{"call", "didDisConnectFromShow"}, {"reason", textOf(reason)}, {"code", code}});
    }
    // The URL is recorded as a digest just like the key; a test checks either by hashing the value
    // it expects.
    void serviceInfo(const void* info) override
    {
        const auto* r = static_cast<const ORVIK_service_info*>(info);
        record({{"call", "serviceInfo"},
                {"serviceType", r->serviceType},
                {"name", textOf(r->name)},
                {"id", textOf(r->id)},
                {"showClass", r->showClass},
                {"showClassName", textOf(r->showClassName)},
                {"urlSha256", sha256Hex(r->destinationUrl)},
                {"keySha256", sha256Hex(r->destinationKey)},
                {"location", textOf(r->destinationLocation)},
                {"spare", textOf(r->spareDestination)},
                {"description", textOf(r->description)},
                {"destinationFlag", r->destinationFlag},
                {"uploadType", r->uploadType},
                {"recordingMode", r->recordingMode},
                {"allowed", formatsOf(r->allowedInputFormats)},
                {"connectionText", textOf(r->connectionText)},
                {"presetProfileName", textOf(r->presetProfileName)},
                {"canAllowFrameRateConforming", r->canAllowFrameRateConforming}});
    }
    void encoderInfo(const void* profile, uint8_t found) override
    {
        record({{"call", "encoderInfo"},
                {"found", found},
                {"profile", profileOf(static_cast<const ORVIK_encoder_profile_info*>(profile))}});
    }
    void zarpPreferredEncoderSettings(const void* settings, uint8_t found) override
    {
        // ownFormat compares addresses, not contents: it is true only if the client hands back the
        // very pointer that lookUp passed. A null result is recorded as false with a null profile.
        const auto* p = static_cast<const ORVIK_preferred_encoder_profile_info*>(settings);
        record({{"call", "zarpPreferredEncoderSettings"},
                {"found", found},
                {"ownFormat", p && p->inputFormat == &mWantedFormat},
                {"profile", profileOf(p ? p->encoderProfile : nullptr)}});
    }
    // The host has to release the structure it is given, which is why the const is cast away. The
    // release must stay last, since the entry is built from the structure's own strings and
    // formats.
    void zarpShowInfo(const void* showInfo) override
    {
        auto* info = static_cast<ShowInfoClass*>(const_cast<void*>(showInfo));
        nlohmann::json inputs = nlohmann::json::array();
        for (const ShowInputFormat* entry : info->avpsInputFormats)
            inputs.push_back(
                {{"video", videoOf(entry->video)}, {"audio", audioOf(entry->audio)}, {"flag", entry->flag}});
        nlohmann::json output = nullptr;
        if (info->outputFormat)
            output = {info->outputFormat->frameSize, info->outputFormat->frameRate, info->outputFormat->scan};
        record({{"call", "zarpShowInfo"},
                {"showName", std::string(info->makeCString(info->showName))},
                {"deviceName", info->deviceName},
                {"deviceSlotLabel", info->deviceSlotLabel},
                {"serverAvailable", info->serverAvailable},
                {"isTallyEnabled", info->isTallyEnabled},
                {"isTalkbackEnabled", info->isTalkbackEnabled},
                {"deviceOperationMode", info->deviceOperationMode},
                {"outputFormat", output},
                {"emptyText", info->emptyText},
                {"outputVideo", videoOf(info->outputVideoFormat)},
                {"outputAudio", audioOf(info->outputAudioFormat)},
                {"showClass", info->showClass},
                {"showClassName", info->showClassName},
                {"inputs", inputs}});
        releaseShowInfo(info);
    }
    void returnAccountIDAndNickname(const char* userId, const char* accountName, const char* deviceName,
                                    int32_t status) override
    {
        record({{"call", "returnAccountIDAndNickname"},
                {"userId", textOf(userId)},
                {"accountName", textOf(accountName)},
                {"deviceName", textOf(deviceName)},
                {"status", status}});
    }

    // cloud connection
    void returnThreeWords(const char* words) override
    {
        // Null words are recorded as empty text here, not as "(null)".
        record({{"call", "returnThreeWords"}, {"words", words ? words : ""}});
    }
    void cloudConnectionCallback(int32_t state, int32_t reason) override
    {
        record({{"call", "cloudConnectionCallback"}, {"state", state}, {"reason", reason}});
    }
    void storePairingData(const PairingDataRecord* r) override
    {
        // Key and data are taken by their lengths and not up to a zero byte, as scrambled data may
        // contain one. For the same reason the data goes into the record and the file as hex.
        std::string key(r->key, r->keyLength), data(r->data, r->dataLength);
        record({{"call", "storePairingData"}, {"key", key}, {"data", hexOf(data)}});
        // Taken only after record has returned, so that the two locks are never nested.
        std::lock_guard<std::mutex> lock(mStoreLock);
        mStore[key] = data;
        save();
    }
    void removePairingData(const char* key, uint32_t keyLength) override
    {
        std::string k(key, keyLength);
        record({{"call", "removePairingData"}, {"key", k}});
        std::lock_guard<std::mutex> lock(mStoreLock);
        // Erasing a key that is not stored changes nothing, and the file is written all the same.
        mStore.erase(k);
        save();
    }
    void readPairingDataRequest(const char* key, uint32_t keyLength) override
    {
        // Copied because the job runs after this call has returned, when the client's pointer may
        // no longer be valid.
        std::string k(key, keyLength);
        record({{"call", "readPairingDataRequest"}, {"key", k}});
        // The answer comes from another job and never from within the request, so the client has
        // to cope with a wait, 50 ms by default. The store is looked up when the delay is over, so
        // a value stored or removed in the meantime counts.
        mHostWork.post(std::chrono::milliseconds(mOptions.readDelayMs), [this, k] {
            std::string data;
            bool found;
            {
                // The block ends before the reply is sent; a store or removal that the client
                // makes from within the reply could not get the lock otherwise.
                std::lock_guard<std::mutex> lock(mStoreLock);
                auto it = mStore.find(k);
                found = it != mStore.end();
                if (found)
                    data = it->second;
            }
            // The reply only points into k and data, which live until the job ends. A missing key
            // gives null, length 0 and flag 0, while a stored empty value gives a non-null
            // pointer, length 0 and flag 1.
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
        // Uploads have their own runner, apart from the pairing replies and the triggered client
        // calls. The id is copied for the job, since fileId belongs to the caller.
        mUploadWork.post(std::chrono::microseconds(0), [this, id, offset, size] { uploadPart(id, offset, size); });
    }
    void uploadComplete(const char* fileId, uint64_t offset, uint64_t size) override
    {
        record({{"call", "uploadComplete"}, {"file", fileId}, {"offset", offset}, {"size", size}});
    }
    void fileUploadComplete(const char* fileId, uint8_t done, uint64_t remaining, uint32_t error) override
    {
        record({{"call", "fileUploadComplete"},
                {"file", fileId},
                {"done", done},
                {"remaining", remaining},
                {"error", error}});
        // A completed file ends the wait even if the --until event has not come. The lock is taken
        // after record, which needs it itself.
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
        // The override only adds the record; the ranges are still passed on to the base class,
        // whose handling would otherwise be lost.
        DeviceClientFileUploaderDelegate::listOfMissingChunks(fileId, list, count);
    }

private:
    void postStats()
    {
        // Each call allocates a new report, and the host keeps no pointer to it once the client
        // has it.
        auto* report = new LinkStatsReport;
        report->cq = 87;
        report->re = 29.97f;
        report->mx = 1200;
        report->mi = 4;
        report->lr = 0.29f;
        report->su = 1.15f;
        report->bo = 4.35f;
        report->fr = 12.349f;
        report->la = -0.019f;
        mClient->postStats(report);
    }

    // Asks for two profiles by number and one by input format; the answers come back through
    // encoderInfo and zarpPreferredEncoderSettings.
    void lookUp()
    {
        Show* show = mClient->show();
        // Without a show nothing is asked and "lookupsDone" is not recorded, so that entry tells a
        // test that the requests were really made.
        if (!show)
            return;
        show->getEncoderProfile(2, 3, 0, show->profileId());
        show->getEncoderProfile(1, 5, 0, show->profileId());
        // A member and not a local, because its address is what zarpPreferredEncoderSettings later
        // compares and so must stay valid after this method.
        mWantedFormat = ORVIK_input_format{2, 2, 2};
        show->getPreferredEncoderProfileAndInputFormats(&mWantedFormat, show->profileId());
        record({{"call", "lookupsDone"}});
    }

    // The caller must hold mLock, so that wait cannot miss the change between its check of mDone
    // and its sleep.
    void finishLocked()
    {
        mDone = true;
        mDoneWake.notify_all();
    }

    // The caller must hold mStoreLock. The whole map is written each time, so the next run of a
    // host with this file starts from the latest state.
    void save()
    {
        nlohmann::json out = nlohmann::json::object();
        for (auto& item : mStore)
            out[item.first] = hexOf(item.second);
        std::ofstream(mOptions.store) << out.dump();
    }

    // The contents depend on nothing but offset and size, so uploadPart can make the bytes again
    // that startUpload hashed, and no part has to be kept in memory.
    std::string partBytes(uint64_t offset, uint64_t size)
    {
        // Distinct, reproducible contents per part.
        std::string data(size, '\0');
        // The part's number gives the seed, in 32-bit arithmetic that wraps: part 0 starts from
        // 12345, part 1 from 2654448106, part 2 from 1013916571. Each byte is then the low eight
        // bits of the next xorshift step.
        uint32_t x = static_cast<uint32_t>(offset / mOptions.partSize) * 2654435761u + 12345u;
        for (auto& c : data) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        return data;
    }

    // Begins the one upload of the run by asking for a URL per part; the bytes go out later, when
    // uploadReady posts uploadPart.
    void startUpload()
    {
        std::lock_guard<std::mutex> lock(mLock);
        // "state:3" can come again after a reconnect; a file id already set means the upload has
        // begun and must not be started twice.
        if (!mFileId.empty())
            return;
        mFileId = StdUUID().generate();
        // The job gets its own copy and so need not read mFileId, which mLock guards.
        std::string id = mFileId;
        mUploadWork.post(std::chrono::microseconds(0), [this, id] {
            for (int i = 0; i < mOptions.uploadParts; ++i) {
                // partSize is 64 bits wide, so the product is too and does not overflow at 4 GiB,
                // which part 1024 would reach.
                uint64_t offset = i * mOptions.partSize;
                std::string data = partBytes(offset, mOptions.partSize);
                unsigned char digest[SHA256_DIGEST_LENGTH];
                SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
                // Recorded ahead of the request, so the digest of a part stands in the file before
                // any uploadReady for it. A test can compare it with what the cloud stored.
                record({{"call", "part"},
                        {"file", id},
                        {"offset", offset},
                        {"sha256", hexOf(std::string(reinterpret_cast<char*>(digest), sizeof digest))}});
                mClient->sendRequestNewS3URLForFileUpload(id.c_str(), "clip", "mov", offset, mOptions.partSize,
                                                          "2026-12-14T08:00:00Z");
            }
        });
    }

    void uploadPart(const std::string& id, uint64_t offset, uint64_t size)
    {
        // Made for the offset and size the client names, which match the recorded digest when they
        // are those of a whole part.
        std::string data = partBytes(offset, size);
        int32_t status = mClient->uploadChunk(id.c_str(), reinterpret_cast<const uint8_t*>(data.data()), offset, size);
        record({{"call", "uploadChunkResult"}, {"file", id}, {"offset", offset}, {"status", status}});
        bool complete;
        {
            std::lock_guard<std::mutex> lock(mLock);
            // An offset counts once it has been tried, whatever status uploadChunk returned, so a
            // failed part does not keep the file from being reported. Being a set, it counts a
            // part sent again only once.
            mAttempted.insert(offset);
            complete = mAttempted.size() >= static_cast<size_t>(mOptions.uploadParts);
        }
        // With three parts, the third distinct offset leads to the first fileComplete, for
        // 12582912 bytes. Each later attempt finds the set still full and reports again, until
        // three reports have been made; the limit keeps a part that goes on failing from causing
        // endless rounds.
        if (complete && mRounds++ < 3)
            mClient->fileComplete(id.c_str(), mOptions.partSize * mOptions.uploadParts);
    }

    Options mOptions;
    // Not owned; null until attach.
    OrvikDeviceClient* mClient = nullptr;
    std::atomic<bool> mDestroyed{false};
    std::atomic<bool> mDebugClosed{false};
    ORVIK_input_format mWantedFormat{};
    // mUntilSeen changes under this lock as well.
    std::mutex mLock; // guards mCalls, mDone, mFileId, mAttempted
    std::condition_variable mDoneWake;
    // Opened for appending, so several runs with the same file add to one record.
    std::ofstream mCalls;
    bool mDone = false;
    int mUntilSeen = 0;
    std::string mFileId;
    std::set<uint64_t> mAttempted;
    int mRounds = 0;
    std::mutex mStoreLock; // guards mStore
    std::map<std::string, std::string> mStore;
    // The runners are declared last and so destroyed first, while the members that their jobs use
    // still exist.
    DelayedRunner mHostWork{"host"};
    DelayedRunner mUploadWork{"host-upload"};
};

} // namespace

// Reads the options, wires host, client and log together, waits for the goal and takes everything
// down in an order that depends on --destroy-at-end.
int main(int argc, char** argv)
{
    Options options;
    static const option longOptions[] = {
        {"env", required_argument, nullptr, 'e'},
        {"store", required_argument, nullptr, 's'},
        {"calls", required_argument, nullptr, 'c'},
        {"until", required_argument, nullptr, 'u'},
        {"linger-ms", required_argument, nullptr, 'l'},
        {"timeout-s", required_argument, nullptr, 't'},
        {"read-delay-ms", required_argument, nullptr, 'r'},
        {"upload-parts", required_argument, nullptr, 'p'},
        {"close-all-when", required_argument, nullptr, 'a'},
        {"device-type", required_argument, nullptr, 'd'},
        {"until-count", required_argument, nullptr, 'n'},
        {"zarp-live", no_argument, nullptr, 'z'},
        {"post-stats-when", required_argument, nullptr, 'P'},
        {"lookups-when", required_argument, nullptr, 'L'},
        {"destroy-at-end", no_argument, nullptr, 'D'},
        {"log-all", required_argument, nullptr, 'A'},
        {"debug-close-when", required_argument, nullptr, 'G'},
        {"debug-close-kind", required_argument, nullptr, 'K'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    // The empty short-option string leaves only the long names; the letters in the table merely
    // select the case below. An option given twice keeps its last value.
    while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'e':
            options.env = std::stoi(optarg);
            break;
        case 's':
            options.store = optarg;
            break;
        case 'c':
            options.calls = optarg;
            break;
        case 'u':
            options.until = optarg;
            break;
        case 'l':
            options.lingerMs = std::stoi(optarg);
            break;
        case 't':
            options.timeoutS = std::stoi(optarg);
            break;
        case 'r':
            options.readDelayMs = std::stoi(optarg);
            break;
        case 'p':
            options.uploadParts = std::stoi(optarg);
            break;
        case 'a':
            options.closeAllWhen = optarg;
            break;
        case 'd':
            options.deviceType = std::stoi(optarg);
            break;
        case 'n':
            options.untilCount = std::stoi(optarg);
            break;
        case 'z':
            options.zarpLive = true;
            break;
        case 'P':
            options.postStatsWhen = optarg;
            break;
        case 'L':
            options.lookupsWhen = optarg;
            break;
        case 'D':
            options.destroyAtEnd = true;
            break;
        case 'A':
            options.logAll = optarg;
            break;
        case 'G':
            options.debugCloseWhen = optarg;
            break;
        case 'K':
            options.debugCloseKind = std::stoi(optarg);
            break;
        // getopt_long has already printed its message for an unknown option or a missing argument.
        default:
            return 2;
        }
    }
    // Installed before the client connects, because the default action of SIGUSR1 would end the
    // process.
    signal(SIGUSR1, onFinishSignal);
    zarp::logger().setEnabled(1);
    // Declared before host and client, so lock and file outlive both, even if an exception unwinds
    // main.
    std::mutex logLock; // guards logFile
    std::ofstream logFile;
    if (!options.logAll.empty()) {
        logFile.open(options.logAll, std::ios::app);
        // The observer holds both by reference and may be called from several threads, hence the
        // lock around each line.
        zarp::logger().setObserver([&](uint8_t level, const std::string& tag, const std::string& message) {
            std::lock_guard<std::mutex> lock(logLock);
            // Log text need not be valid UTF-8; with the replace handler a bad byte becomes a
            // replacement character, where the default would throw.
            logFile << nlohmann::json{{"level", level}, {"tag", tag}, {"message", message}}.dump(
                -1, ' ', false, nlohmann::json::error_handler_t::replace)
                    << "\n";
        });
    }
    // Created before the client and released after it, because the client is given plain pointers
    // to the host as its delegate.
    auto host = std::make_unique<TestHost>(options);
    DeviceInfo info;
    info.deviceType = options.deviceType;
    info.identifier = "VX-0042";
    info.systemName = "VeltraOS";
    info.systemVersion = "2.4.1";
    auto client = std::make_unique<OrvikDeviceClient>(options.env, info, 0, 0, 0);
    // Has to come before the delegates are set and the client connects, as the first callback may
    // already post a job that needs the pointer.
    host->attach(client.get());
    client->setCloudConnDelegate(host.get(), false, true);
    client->setFileUploaderDelegate(host.get(), false, true);
    // Without --zarp-live the host is not registered as show delegate.
    if (options.zarpLive)
        client->setZARPShowDelegate(host.get(), true, false);
    client->connect();
    bool done = host->wait();
    if (options.destroyAtEnd) {
        // Destroyed while the cloud keeps pushing: nothing may reach the
        // host once the destructor has returned.
        host->stopWork();
        client.reset();
        // Set only after reset has returned: calls made while the destructor still runs are not
        // late.
        host->markDestroyed();
        // Leaves time for a stray call to show itself. The "end" entry that follows carries "late"
        // as well, so a test looking for late calls has to leave it out.
        std::this_thread::sleep_for(std::chrono::milliseconds(options.lingerMs));
        host->record({{"call", "end"}, {"done", done}});
    } else {
        // Lets calls that trail the goal be recorded before "end"; those caused by closing the
        // sockets can only come after it.
        std::this_thread::sleep_for(std::chrono::milliseconds(options.lingerMs));
        host->record({{"call", "end"}, {"done", done}});
        client->closeAllWebsockets();
        // Gives the closing 200 ms to report back while host and runners still work.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        host->stopWork();
        client.reset();
    }
    // The logger outlives main's locals, so the observer that refers to logFile and logLock has to
    // go before they do.
    zarp::logger().setObserver(nullptr);
    host.reset();
    return done ? 0 : 3;
}
