/*
 * Builds the ZARP part, hands its ownership to the core while keeping a plain pointer, and answers
 * show status for ZARP live.
 */
#include "orvik/orvik_client.h"

#include <memory>

OrvikClient::OrvikClient(Dispatcher* mainDispatcher)
    : OrvikClientCore(mainDispatcher)
{
    auto zarp = std::make_unique<Zarp>(*this);
    mZarp = zarp.get();
    attachZarpPart(std::move(zarp));
}

OrvikClient::~OrvikClient()
{
    shutdown();
}

ZarpRunningStatus OrvikClient::getZarpRunningStatus()
{
    if (serviceType() != ServiceZarpLive)
        return NotInShow;
    return mZarp->showStatus();
}
