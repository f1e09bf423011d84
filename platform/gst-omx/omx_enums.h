#pragma once

// The enumerated properties of the hardware codec elements, with the values
// and nicks that programs set (numbers, or text through
// gst_util_set_object_arg).

#include <glib-object.h>

namespace VeltraOmx {

enum ControlRate : gint {
    kControlRateDefault = -1,
    kControlRateDisable = 0,
    kControlRateVariable = 1,
    kControlRateConstant = 2,
    kControlRateVariableSkipFrames = 3,
    kControlRateConstantSkipFrames = 4,
    kControlRateLowLatency = 0x7F000001,
    kControlRateCappedVariable = 0x7F000002,
};

enum GopMode : gint {
    kGopModeBasic = 0,
    kGopModeBasicB = 1,
    kGopModePyramidal = 2,
    kGopModePyramidalB = 3,
    kGopModeAdaptiveB = 4,
    kGopModeLowDelayP = 5,
    kGopModeLowDelayB = 6,
};

enum GdrMode : gint { kGdrDisabled = 0, kGdrVertical = 1, kGdrHorizontal = 2 };

enum EntropyMode : gint { kEntropyCavlc = 0, kEntropyCabac = 1 };

enum NalHeaderType : gint { kNalAnnexB = 0, kNalLen4Byte = 1 };

enum AspectRatio : gint { kAspectUnspecified = 0, kAspect4x3 = 1, kAspect16x9 = 2, kAspectNone = 3 };

GType controlRateType();
GType gopModeType();
GType gdrModeType();
GType entropyModeType();
GType nalHeaderType();
GType aspectRatioType();

} // namespace VeltraOmx
