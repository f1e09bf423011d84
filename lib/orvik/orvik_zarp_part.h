#pragma once

#include "util/status.h"
#include "zarp/flat/zarp_flat_types.h"

// The ZARP part of the cloud client as the core's connection logic sees it:
// started with the ZARP live service, stopped by a restart, fed with the
// show information. OrvikClientZarp implements it; the core owns the part
// and releases it last, after the library context it ran in.
class OrvikZarpPart {
public:
    virtual ~OrvikZarpPart() = default;

    virtual StatusT start() = 0;
    virtual StatusT stop() = 0;
    // Stops the valve's thread: the first step of the client's teardown.
    virtual void shutdownValve() = 0;
    virtual bool started() const = 0;
    // The library's ZARP client was made and not released since.
    virtual bool clientMade() const = 0;
    virtual bool connected() const = 0;
    virtual bool hevcAllowed() const = 0;

    // The show information.
    virtual void setTallyEnabled(bool on) = 0;
    // Whether the show takes talkback; a change is told to the
    // talkback-information observer.
    virtual void setTalkbackSupported(bool on) = 0;
    virtual void setSupportedModes(bool transmit, bool monitor) = 0;
    // Takes the show's format list; true when it changed a previous one.
    virtual bool updateShowFormats(ZARP_show_container_info* show) = 0;
    // Tells the supported-information observer the show's video format,
    // when there is one.
    virtual void announceShowVideoFormat() = 0;
    // The next video configuration is applied even when unchanged.
    virtual void setForceReconfigure() = 0;
};
