#pragma once

#include <cstdint>

#include "orvik/orvik_client_core.h"
#include "orvik/orvik_client_zarp.h"
#include "orvik/zarp_running_status.h"

class Dispatcher;

// nubrix's cloud client: the core (connection, pairing data, device
// identity, service configuration, show information, encoder profiles) with
// its ZARP part attached. The two meet only here: the core drives the part
// as an OrvikZarpPart and the part reaches the core as an OrvikZarpHost. One
// instance lives inside the cloud gateway for the program's whole life.
//
//   OrvikClient client(mainDispatcher);
//   client.setConnectionStateObserver(&gateway);
//   client.zarp().setTallyObserver(&gateway);
//   client.connect();
class OrvikClient final : public OrvikClientCore {
public:
    using Zarp = OrvikClientZarp;
    using ZarpTallyObserver = Zarp::ZarpTallyObserver;
    using ZarpTalkbackReceiveObserver = Zarp::ZarpTalkbackReceiveObserver;
    using ZarpTalkbackSupportedInfoObserver = Zarp::ZarpTalkbackSupportedInfoObserver;
    using ZarpSupportedInfoObserver = Zarp::ZarpSupportedInfoObserver;
    using ZarpMonitorObserver = Zarp::ZarpMonitorObserver;
    using ZarpStreamObserver = Zarp::ZarpStreamObserver;

    // The restart hook and the posted restarts run on `mainDispatcher`
    // (null: the constructing thread's).
    explicit OrvikClient(Dispatcher* mainDispatcher = nullptr);
    ~OrvikClient();

    Zarp& zarp() { return *mZarp; }
    // The streaming status of the ZARP live service.
    ZarpRunningStatus getZarpRunningStatus();

private:
    // Owned by the core, which releases it last.
    Zarp* mZarp;
};
