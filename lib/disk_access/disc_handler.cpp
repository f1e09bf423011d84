/*
 * Serves list and copy requests by passing them to an Agent that one requester holds at a time.
 * The agent's observer field marks the holder: claim sets it, release clears it. A refused request
 * is answered at once; an accepted one is answered when doneListFiles or doneReadFile is called.
 */
#include "disk_access/disc_handler.h"

#include "util/log.h"

namespace DiskAccess {

DiscHandler::DiscHandler(Agent* const& agent, Sender sender)
    : mAgent(agent),
      mSender(std::move(sender))
{
    mIpc.setObserver(this);
}

DiscHandler::~DiscHandler()
{
    // Keeps the agent from holding a pointer to a destroyed observer.
    release();
}

StatusT DiscHandler::receive(google::protobuf::io::CodedInputStream& in)
{
    return mIpc.receive(in);
}

void DiscHandler::release()
{
    // A claim held by another handler is left untouched.
    if (mAgent && mAgent->observer == this)
        mAgent->observer = nullptr;
}

StatusT DiscHandler::answer(StatusT (*writer)(google::protobuf::io::CodedOutputStream&, StatusT), StatusT status)
{
    const StatusT sent = mSender(
        [writer, status](google::protobuf::io::CodedOutputStream& out) { return writer(out, status); });
    CHECK_STATUS(sent);
    return sent;
}

// When this returns null the refusal has already been sent, so the callers just return.
Agent* DiscHandler::claim(const char* busyLog, StatusT (*writer)(google::protobuf::io::CodedOutputStream&, StatusT))
{
    Agent* agent = mAgent;
    if (!agent) {
        LOG_ERROR_LIMITED << "DiskAccess agent has not yet set.";
        answer(writer, STATUS_INVALID_OPERATION);
        return nullptr;
    }
    // This includes the handler itself: its second request is refused while the first is still
    // running.
    if (agent->observer) {
        // The current requester keeps the agent and still gets its answer.
        LOG_ERROR_LIMITED << "An observer is already registered. Cannot register you.";
        LOG_ERROR_LIMITED << busyLog;
        answer(writer, STATUS_NOT_AVAILABLE);
        return nullptr;
    }
    agent->observer = this;
    return agent;
}

void DiscHandler::listFiles(bool excludeUploadedFiles, const std::string& targetPath)
{
    // Checked before the claim, so a bad path leaves the agent free.
    if (!IPC::isText(targetPath)) {
        LOG_ERROR_LIMITED << "A list request's path is not UTF-8";
        answer(IPC::prepareListFilesResponse, STATUS_INVALID_PARAMETER);
        return;
    }
    Agent* agent = claim("DiskAccess agent alreay occupied. Cannot start filelist.", IPC::prepareListFilesResponse);
    if (!agent)
        return;
    const StatusT status = agent->listFiles(excludeUploadedFiles, targetPath.c_str());
    // On STATUS_OK nothing is sent yet. A failed start frees the agent before the answer goes out.
    if (status != STATUS_OK) {
        release();
        answer(IPC::prepareListFilesResponse, status);
    }
}

void DiscHandler::readFile(const std::string& srcPath, const std::string& dstPath)
{
    if (!IPC::isText(srcPath) || !IPC::isText(dstPath)) {
        LOG_ERROR_LIMITED << "A copy request's file name or destination is not UTF-8";
        answer(IPC::prepareReadFileResponse, STATUS_INVALID_PARAMETER);
        return;
    }
    Agent* agent = claim("DiskAccess agent alreay occupied. Cannot start reading.", IPC::prepareReadFileResponse);
    if (!agent)
        return;
    const StatusT status = agent->readFile(srcPath.c_str(), dstPath.c_str());
    if (status != STATUS_OK) {
        release();
        answer(IPC::prepareReadFileResponse, status);
    }
}

StatusT DiscHandler::doneListFiles(StatusT status)
{
    // Freed before the answer is sent, so a request that follows the answer does not find this
    // claim in its way.
    release();
    return answer(IPC::prepareListFilesResponse, status);
}

StatusT DiscHandler::doneReadFile(StatusT status)
{
    release();
    return answer(IPC::prepareReadFileResponse, status);
}

} // namespace DiskAccess
