/*
 * Registers the enumerated codec settings with GObject, so that properties can take them as
 * numbers or as nicks. Each public function keeps its own static guard and value table and passes
 * them to registerEnum, which registers on the first call and returns the stored type afterwards.
 * The numbers come from the header, while the nicks are written here and are what pipeline text
 * must match. Each table ends with a zero entry, which GObject needs to find the end.
 */
#include "omx_enums.h"

namespace VeltraOmx {

namespace {

// Registers an enum type once; the value table must live for the process.
GType registerEnum(gsize* once, const char* name, const GEnumValue* values)
{
    // Lets one thread in while the guard is still zero and makes others wait until the leave call
    // stores the type, so concurrent first calls register once.
    if (g_once_init_enter(once)) {
        // GObject keeps pointers into the table instead of copying it, which is why the tables are
        // static. The name must be unique in the process.
        GType type = g_enum_register_static(name, values);
        g_once_init_leave(once, type);
    }
    return *once;
}

} // namespace

GType controlRateType()
{
    static gsize once = 0;
    static const GEnumValue values[] = {
        {kControlRateDefault, "Encoder default", "default"},
        {kControlRateDisable, "Constant quantiser, no rate control", "disable"},
        {kControlRateVariable, "Variable bitrate", "variable"},
        {kControlRateConstant, "Constant bitrate", "constant"},
        {kControlRateVariableSkipFrames, "Variable bitrate, frames may be skipped", "variable-skip-frames"},
        {kControlRateConstantSkipFrames, "Constant bitrate, frames may be skipped", "constant-skip-frames"},
        {kControlRateLowLatency, "Low latency", "low-latency"},
        {kControlRateCappedVariable, "Capped variable bitrate", "capped-variable"},
        {0, nullptr, nullptr},
    };
    return registerEnum(&once, "VeltraOmxControlRate", values);
}

GType gopModeType()
{
    static gsize once = 0;
    static const GEnumValue values[] = {
        {kGopModeBasic, "Basic", "basic"},
        {kGopModeBasicB, "Basic with B-frames", "basic-b"},
        {kGopModePyramidal, "Pyramidal", "pyramidal"},
        {kGopModePyramidalB, "Pyramidal with B-frames", "pyramidal-b"},
        {kGopModeAdaptiveB, "Adaptive B-frames", "adaptive-b"},
        {kGopModeLowDelayP, "Low delay IPPPPP", "low-delay-p"},
        {kGopModeLowDelayB, "Low delay IBBBBB", "low-delay-b"},
        {0, nullptr, nullptr},
    };
    return registerEnum(&once, "VeltraOmxGopMode", values);
}

GType gdrModeType()
{
    static gsize once = 0;
    static const GEnumValue values[] = {
        {kGdrDisabled, "No gradual decoder refresh", "disabled"},
        {kGdrVertical, "Vertical refresh", "vertical"},
        {kGdrHorizontal, "Horizontal refresh", "horizontal"},
        {0, nullptr, nullptr},
    };
    return registerEnum(&once, "VeltraOmxGdrMode", values);
}

GType entropyModeType()
{
    static gsize once = 0;
    // Nicks are compared by case, so these two must be written in capitals.
    static const GEnumValue values[] = {
        {kEntropyCavlc, "CAVLC", "CAVLC"},
        {kEntropyCabac, "CABAC", "CABAC"},
        {0, nullptr, nullptr},
    };
    return registerEnum(&once, "VeltraOmxEntropyMode", values);
}

GType nalHeaderType()
{
    static gsize once = 0;
    static const GEnumValue values[] = {
        {kNalAnnexB, "Start codes (Annex B)", "annexb"},
        {kNalLen4Byte, "Four-byte lengths", "len4byte"},
        {0, nullptr, nullptr},
    };
    return registerEnum(&once, "VeltraOmxNalHeaderType", values);
}

GType aspectRatioType()
{
    static gsize once = 0;
    // "auto" is 0 and "none" is 3: they are separate settings, not two names for one.
    static const GEnumValue values[] = {
        {kAspectUnspecified, "Unspecified", "auto"},          {kAspect4x3, "4:3", "4-3"}, {kAspect16x9, "16:9", "16-9"},
        {kAspectNone, "No aspect ratio information", "none"}, {0, nullptr, nullptr},
    };
    return registerEnum(&once, "VeltraOmxAspectRatio", values);
}

} // namespace VeltraOmx
