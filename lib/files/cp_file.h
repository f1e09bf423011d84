#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "files/message_handling.h"
#include "files/peer_rights.h"
#include "files/remote_file.h"
#include "util/fd.h"
#include "util/status.h"

namespace Files {

// Copies one local file to the co-processor: opens it there under the
// destination name, asks for a buffer of the file's size, reads the file
// into it, hands it over in one data message, closes the remote file and
// reports the outcome once to its observer. Used for one copy. A failure
// after the remote open closes the remote file; a copy destroyed midway
// closes it too, and its pending buffer receiver then does nothing.
// Router thread only.
class CpFile : public RemoteFile::Observer {
public:
    class Observer {
    public:
        virtual void onCopyDone(StatusT status) = 0;

    protected:
        ~Observer() = default;
    };

    explicit CpFile(MessageHandling& handling);
    ~CpFile() override;
    CpFile(const CpFile&) = delete;
    CpFile& operator=(const CpFile&) = delete;

    void setObserver(Observer* observer) { mObserver = observer; }
    // 0 while idle or running, STATUS_NOTHING_TO_DO once finished, else the
    // failure's status.
    StatusT state() const { return mState; }

    // Starts the copy, opening the source with the given rights. Refuses
    // with STATUS_NOT_READY without an observer and STATUS_INVALID_OPERATION
    // when already started; every other outcome is also reported.
    StatusT start(const std::string& source, const std::string& destination, const Rights& rights = {});

    void onOpen() override;
    void onAck(bool success) override;
    void onClose() override;

private:
    void fillBuffer(CoproBuffer& buffer);
    // Ends the copy with a failure: closes a remote file still open, reports.
    void fail(StatusT status);
    void report(StatusT status);

    MessageHandling& mHandling;
    Observer* mObserver = nullptr;
    RemoteFile mRemote;
    std::string mSource;
    Fd mSourceFd;
    uint64_t mSize = 0;
    CoproBuffer mBuffer;
    StatusT mState = STATUS_OK;
    bool mStarted = false;
    bool mReported = false;
    // Lives as long as this copy; buffer receivers hold it weakly.
    std::shared_ptr<CpFile*> mAlive;
};

} // namespace Files
