#include "prog_upload_handler.h"

namespace Nubrix {

ProgUploadHandler::ProgUploadHandler(CloudUpload::LiveChunkObserverInterface* const& sink)
    : mSink(sink)
{
    mIpc.setObserver(this);
}

StatusT ProgUploadHandler::receive(google::protobuf::io::CodedInputStream& in, std::vector<Fd>& fds)
{
    return mIpc.receive(in, fds);
}

void ProgUploadHandler::onSendProgressiveUploadVideoData(Fd& descriptor, uint32_t offset, uint32_t dataLength,
                                                         uint32_t frameid)
{
    // The chunker takes the descriptor over; without it the parser closes it.
    if (mSink)
        mSink->onProgressiveUploadVideoData(descriptor.release(), offset, dataLength, frameid);
}

} // namespace Nubrix
