#include "gst_pipeline/testing/copro_channel.h"

namespace Testing {

CoproChannel::CoproChannel(const std::string& socketPath)
    : mSimulator(std::make_unique<Copro::Simulator>(socketPath))
{
    if (!mSimulator->valid())
        return;
    mThread = std::make_unique<DispatcherThread>("videoEvents");
    mInterface = std::make_unique<IpiInterface>(socketPath.c_str(), &mThread->dispatcher());
    if (mInterface->fd() < 0)
        return;
    mRouter.setInterface(mInterface.get());
    mValid = mSimulator->waitForConnections(1);
}

CoproChannel::~CoproChannel()
{
    stopReception();
    mSimulator.reset();
}

void CoproChannel::start()
{
    mInterface->drain();
    mInterface->start();
}

void CoproChannel::stopReception()
{
    // Sends from now on fail with STATUS_NOT_READY instead of reaching a
    // destroyed device; the device's events end before their thread.
    mRouter.setInterface(nullptr);
    mInterface.reset();
    mThread.reset();
}

} // namespace Testing
