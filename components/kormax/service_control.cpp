/*
 * Switches services on and off for the co-processor and remembers the wanted state of each.
 * Requests, network reconnections and the final stop are posted to mMailbox, so their handlers run
 * one after another on its dispatcher and share the records without a lock. addService writes the
 * map on the caller's thread, so it has to come before any message is posted.
 */
#include "service_control.h"

#include <algorithm>
#include <cstring>

#include "util/log.h"

namespace {

constexpr uint16_t kTolvex = 4;
constexpr uint16_t kStrevan = 2;

// Statuses 0 and 1 become 3 and 4, the same numbers as the commands for off and on; 0 stands for a
// status that is unknown or could not be read.
uint16_t codeForStatus(int status)
{
    switch (status) {
    case 0:
        return 3;
    case 1:
        return 4;
    case 2:
        return 1;
    case 3:
        return 2;
    default:
        return 0;
    }
}

} // namespace

ServiceControl::ServiceControl(MessageRouter& router, Dispatcher* dispatcher)
    : mMailbox(dispatcher),
      mRouter(router),
      mCallback(kMessageId,
                MessageRouter::CallbackFn::Handler([this](MessageRouter&, Fd&, const uint32_t* words, size_t count) {
                    return onServiceSelect(words, count);
                }))
{
    CHECK_STATUS(mRouter.registerCallback(mCallback));
}

ServiceControl::~ServiceControl()
{
    CHECK_STATUS(mRouter.unregisterCallback(mCallback));
    mMailbox.close();
}

StatusT ServiceControl::addService(uint16_t id, Service* service)
{
    if (mServices.count(id))
        return STATUS_NOT_AVAILABLE;
    mServices[id] = Entry{service, false, false};
    return STATUS_OK;
}

StatusT ServiceControl::onServiceSelect(const uint32_t* words, size_t count)
{
    if (count < 7)
        return STATUS_INVALID_PARAMETER;
    // The handler runs later on the mailbox's dispatcher, so it takes a copy rather than the
    // router's pointer.
    uint32_t copy[7];
    memcpy(copy, words, sizeof copy);
    const bool queued = mMailbox.post(Message{[this, copy] { handle(copy); }});
    return queued ? STATUS_OK : STATUS_OVERFLOW;
}

void ServiceControl::onNetworkReconnect(bool connected)
{
    if (!connected)
        return;
    if (!mMailbox.post(Message{[this] { restartOnReconnect(); }}))
        LOG_ERROR << "service switch busy: restart on network reconnection dropped";
}

// On a true return, done runs on the mailbox's dispatcher after the last service was told to stop;
// on false nothing was queued and done is not called.
bool ServiceControl::stopAll(std::function<void()> done)
{
    return mMailbox.post(Message{[this, done = std::move(done)] {
        switchOffAll();
        done();
    }});
}

void ServiceControl::switchOffAll()
{
    // Set first, so that enable requests and reconnections queued behind this message start
    // nothing again.
    mStopping = true;
    // Last on, first off: services switched on as 4, 2, 1 stop as 1, 2, 4. Those switched off
    // since are still listed and are skipped.
    for (auto it = mSwitchedOn.rbegin(); it != mSwitchedOn.rend(); ++it) {
        if (!mServices[*it].enabled)
            continue;
        LOG_INFO << "Stopping service " << *it;
        if (setEnabled(*it, false) != STATUS_OK)
            LOG_ERROR << "Failed to stop service " << *it;
    }
}

void ServiceControl::handle(const uint32_t (&words)[7])
{
    uint32_t answer[7];
    memcpy(answer, words, sizeof answer);
    uint16_t id;
    uint16_t command;
    memcpy(&id, answer, 2);
    memcpy(&command, reinterpret_cast<const char*>(answer) + 2, 2);
    if (command != 0 && command != 1 && command != 3 && command != 4)
        return;
    // Commands 0 and 1 change nothing and only fetch the status. A failed switch is still
    // answered, with the status found afterwards.
    if (command == 3 || command == 4) {
        if (setEnabled(id, command == 4) != STATUS_OK)
            LOG_ERROR << "Failed to set " << (command == 4 ? "en" : "dis") << "able status on service " << id;
    }
    uint16_t code = 0;
    int status = 0;
    if (getStatus(id, status) == STATUS_OK)
        code = codeForStatus(status);
    memcpy(reinterpret_cast<char*>(answer) + 2, &code, 2);
    CHECK_STATUS(mRouter.sendReply(kMessageId, answer, 7));
}

StatusT ServiceControl::getStatus(uint16_t id, int& status)
{
    auto it = mServices.find(id);
    if (it == mServices.end())
        return STATUS_INVALID_PARAMETER;
    const StatusT result = it->second.service->status(status);
    if (result == STATUS_OK) {
        // Logged only on the change to failed, or repeated queries would repeat the message.
        const bool failed = status == 3;
        if (failed && !it->second.failed)
            LOG_ERROR << "service " << id << " failed!";
        it->second.failed = failed;
    }
    return result;
}

StatusT ServiceControl::setEnabled(uint16_t id, bool enable)
{
    auto it = mServices.find(id);
    if (it == mServices.end())
        return STATUS_INVALID_PARAMETER;
    Entry& entry = it->second;
    if (enable && mStopping)
        return STATUS_NOT_AVAILABLE;
    // Nothing to change, except that a failed service already marked off is still told to disable.
    if (entry.enabled == enable) {
        if (!enable && entry.failed)
            return entry.service->disable();
        return STATUS_OK;
    }
    entry.enabled = enable;
    if (!enable)
        return entry.service->disable();
    noteSwitchedOn(id);
    return entry.service->enable();
}

void ServiceControl::noteSwitchedOn(uint16_t id)
{
    // Moves the id to the end, so it is listed once, at its latest start: {4, 2} becomes {2, 4}
    // when 4 comes on again.
    mSwitchedOn.erase(std::remove(mSwitchedOn.begin(), mSwitchedOn.end(), id), mSwitchedOn.end());
    mSwitchedOn.push_back(id);
}

void ServiceControl::restartOnReconnect()
{
    if (mStopping)
        return;
    for (uint16_t id : {kTolvex, kStrevan}) {
        int status = 0;
        // Only a service that reports status 1 is restarted; one that is off stays off.
        if (getStatus(id, status) != STATUS_OK || status != 1)
            continue;
        LOG_INFO << "Network Reconnected: restart " << (id == kTolvex ? "tolvex" : "strevan") << ".\n";
        Entry& entry = mServices[id];
        if (entry.enabled || entry.failed) {
            entry.enabled = false;
            (void)entry.service->disable();
        }
        if (!entry.enabled) {
            entry.enabled = true;
            noteSwitchedOn(id);
            (void)entry.service->enable();
        }
    }
}
