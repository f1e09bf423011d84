/*
 * Describes zentrel's configuration payloads as data, giving each field's name, byte offset,
 * length and kind, and leaves the work to the shared named-payload command. zentrelCommand passes
 * it the layouts with the caller's simulator, verb, arguments and output callback. The tables are
 * constant, so no state is kept here between commands.
 */
#include "copro/zentrel_messages.h"

#include "copro/named_payload.h"

namespace Copro {

namespace {

using F = PayloadField;

// clang-format off
const std::vector<PayloadField> kVideoConfig = {
    {"result", 0, 1, F::kNumber}, {"codec", 1, 1, F::kNumber}, {"quality", 2, 2, F::kNumber}, {"interlace", 4, 1, F::kNumber},
    {"width", 5, 2, F::kNumber}, {"height", 7, 2, F::kNumber}, {"fps_num", 9, 2, F::kNumber}, {"fps_den", 11, 2, F::kNumber},
    {"format", 13, 1, F::kNumber}, {"colorimetry", 14, 2, F::kNumber}, {"latency_insensitive", 16, 1, F::kNumber},
    {"live_upload", 17, 1, F::kNumber}, {"bitrate", 18, 2, F::kNumber}, {"extra_static", 20, 1, F::kNumber},
    {"gop", 21, 1, F::kNumber}, {"b_frames", 22, 1, F::kNumber}, {"constant_bitrate", 23, 1, F::kNumber},
};
// The fields lie back to back without padding, so widening one moves every offset after it: model
// starts at 26 and takes 32 bytes, which puts user_name at 58.
const std::vector<PayloadField> kStreamingConfig = {
    {"result", 0, 1, F::kNumber}, {"codec", 1, 1, F::kNumber}, {"bitrate", 2, 2, F::kNumber}, {"no_input", 4, 1, F::kNumber},
    {"interlace", 5, 1, F::kNumber}, {"width", 6, 2, F::kNumber}, {"height", 8, 2, F::kNumber}, {"fps_num", 10, 2, F::kNumber},
    {"fps_den", 12, 2, F::kNumber}, {"format", 14, 1, F::kNumber}, {"colorimetry", 15, 2, F::kNumber}, {"target", 17, 1, F::kNumber},
    {"audio_count", 18, 1, F::kNumber}, {"audio_mask", 19, 2, F::kNumber}, {"live_upload", 21, 1, F::kNumber},
    {"input_fps_num", 22, 2, F::kNumber}, {"input_fps_den", 24, 2, F::kNumber}, {"model", 26, 32, F::kText},
    {"user_name", 58, 16, F::kText}, {"system_version", 74, 16, F::kText}, {"device_zid", 90, 32, F::kText},
    {"device_id", 122, 32, F::kText}, {"extra_static", 154, 1, F::kNumber}, {"gop", 155, 1, F::kNumber},
    {"b_frames", 156, 1, F::kNumber}, {"constant_bitrate", 157, 1, F::kNumber}, {"talkback_tx", 158, 1, F::kNumber},
    {"no_ndi_preview", 159, 1, F::kNumber}, {"audio_codec", 160, 1, F::kNumber}, {"server", 161, 128, F::kText},
};
// Message id, payload size, fields. The size covers at least the last field (server: 161 + 128 =
// 289); bytes without a name may remain, as 133 to 260 of id 23. Keep this below the two tables it
// uses: objects in one file are initialised in order of definition.
const std::vector<PayloadLayout> kLayouts = {
    {64, 24, kVideoConfig},
    {65, 24, kVideoConfig},
    {112, 289, kStreamingConfig},
    {113, 289, kStreamingConfig},
    {23, 263, {{"result", 0, 1, F::kNumber}, {"name", 1, 128, F::kText}, {"checksum", 129, 4, F::kNumber},
               {"bandwidth", 261, 1, F::kNumber}}},
    {114, 130, {{"given", 1, 1, F::kNumber}, {"key", 2, 128, F::kText}}},
    {120, 516, {{"given", 0, 4, F::kNumber}, {"url", 4, 512, F::kText}}},
};
// clang-format on

} // namespace

bool zentrelCommand(Simulator& simulator, const std::string& verb, std::istringstream& in,
                    const std::function<void(const std::string&)>& say)
{
    // "zentrel" is the part of the verb before -set and -get.
    return namedPayloadCommand(simulator, kLayouts, "zentrel", verb, in, say);
}

} // namespace Copro
