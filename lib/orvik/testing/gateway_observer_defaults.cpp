// Test support until the gateway library is in the tree: the default bodies
// of the gateway's connection-state observer, which the co-processor cloud
// handler keeps for the show connection. Linked only by the handler's test.
#include "orvik/orvik_gateway.h"
#include "util/log.h"

void OrvikGateway::ConnectionStateObserver::onConnectionStatus(OrvikClient::ConnectionState state)
{
    LOG_INFO << "device connection status " << state;
}

void OrvikGateway::ConnectionStateObserver::onZarpLiveConnectionStateChanged(bool connected)
{
    LOG_INFO << "zarp live show connection status " << connected;
}
