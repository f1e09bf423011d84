#pragma once

#include <vector>

#include "cloud_upload/upload_interfaces.h"
#include "orvik/orvik_server_ipc.h"

namespace Nubrix {

// Interface 15 of one connection (zentrel's frames while a clip records):
// each frame's buffer goes to the live chunker when live upload is on;
// otherwise it is dropped (its descriptor closed). nubrix never answers.
// Main thread.
class ProgUploadHandler : public OrvikCloud::ProgUploadServerIPC::Observer {
public:
    // sink: the server's, read at each frame (null: live upload off).
    explicit ProgUploadHandler(CloudUpload::LiveChunkObserverInterface* const& sink);

    StatusT receive(google::protobuf::io::CodedInputStream& in, std::vector<Fd>& fds);

    void onSendProgressiveUploadVideoData(Fd& descriptor, uint32_t offset, uint32_t dataLength,
                                          uint32_t frameid) override;

private:
    CloudUpload::LiveChunkObserverInterface* const& mSink;
    OrvikCloud::ProgUploadServerIPC mIpc;
};

} // namespace Nubrix
