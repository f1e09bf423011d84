/*
 * Describes the cloud messages as data and leaves the work to the shared code for named payloads.
 * A table row gives a message id, the size of its structure in bytes and its named fields, with
 * offset, width and kind for each. A command reaches cloudCommand with its verb already taken off
 * the stream and goes on together with the whole table, so a message is added or changed by
 * editing rows. The tables are constant, and nothing is kept here between commands.
 */
#include "copro/cloud_messages.h"

#include "copro/named_payload.h"

namespace Copro {

namespace {

using F = PayloadField;

// clang-format off
const std::vector<PayloadField> kPairingData = {
    {"found", 0, 2, F::kNumber}, {"kind", 2, 2, F::kNumber}, {"key_length", 4, 2, F::kNumber},
    {"data_length", 6, 2, F::kNumber}, {"key", 8, 20, F::kText}, {"data", 28, 512, F::kBytes},
    {"result", 540, 4, F::kNumber},
};
// Offset plus width must stay within the row's size: in 196 the last field is 1 byte at 856, which
// gives the 857. Bytes without a field are gaps, such as 13 to 15 in 211, between a 1-byte field
// at 12 and the next one at 16. Rows ending in false travel in the message words instead of a
// buffer, so they have to fit seven words, 28 bytes; the largest of them, 152, takes 24.
const std::vector<PayloadLayout> kLayouts = {
    {192, 68, {{"status", 0, 4, F::kNumber}, {"words", 4, 64, F::kText}}},
    {196, 857, {
        {"status", 0, 4, F::kNumber}, {"description", 4, 128, F::kText}, {"destination", 132, 64, F::kText},
        {"destination_code", 196, 4, F::kNumber}, {"show_class", 200, 4, F::kNumber},
        {"show_class_name", 204, 32, F::kText}, {"url", 236, 256, F::kText}, {"stream_key", 492, 64, F::kText},
        {"extra_value", 556, 4, F::kNumber}, {"selected_quality", 560, 32, F::kText},
        {"c2c_progressive_upload", 848, 4, F::kNumber}, {"transmit_supported", 852, 1, F::kNumber},
        {"monitor_supported", 853, 1, F::kNumber}, {"c2c_record_mode", 854, 1, F::kNumber},
        {"c2c_up_to_4k", 855, 1, F::kNumber}, {"supports_hevc", 856, 1, F::kNumber}}},
    {200, 544, kPairingData},
    {202, 544, kPairingData},
    {206, 108, {
        {"zid", 0, 32, F::kText}, {"model", 32, 32, F::kText}, {"user_name", 64, 16, F::kText},
        {"version", 80, 16, F::kText}, {"language", 96, 4, F::kNumber}, {"flags", 100, 4, F::kNumber},
        {"result", 104, 4, F::kNumber}}},
    {207, 260, {{"account_id", 0, 128, F::kText}, {"nickname", 128, 128, F::kText}, {"status", 256, 4, F::kNumber}}},
    {211, 792, {
        {"status", 0, 4, F::kNumber}, {"width", 4, 2, F::kNumber}, {"height", 6, 2, F::kNumber},
        {"fps_num", 8, 2, F::kNumber}, {"fps_den", 10, 2, F::kNumber}, {"interlaced", 12, 1, F::kNumber},
        {"destination", 16, 4, F::kNumber}, {"count", 20, 4, F::kNumber}, {"preset", 28, 64, F::kText},
        {"out_width", 92, 2, F::kNumber}, {"out_height", 94, 2, F::kNumber}, {"out_fps_num", 96, 2, F::kNumber},
        {"out_fps_den", 98, 2, F::kNumber}, {"bitrate", 104, 4, F::kNumber}, {"gop", 108, 4, F::kNumber},
        {"b_frames", 112, 4, F::kNumber}, {"codec", 116, 1, F::kNumber}, {"rate_control", 117, 1, F::kNumber},
        {"bit_depth", 118, 1, F::kNumber}, {"chroma", 119, 1, F::kNumber}}},
    {152, 24, {
        {"status", 0, 4, F::kNumber}, {"id0", 4, 4, F::kNumber}, {"id1", 8, 4, F::kNumber},
        {"id2", 12, 4, F::kNumber}, {"id3", 16, 4, F::kNumber}, {"hyphen0", 20, 1, F::kNumber},
        {"hyphen1", 21, 1, F::kNumber}, {"hyphen2", 22, 1, F::kNumber}, {"hyphen3", 23, 1, F::kNumber}}, false},
    {193, 8, {{"enable", 0, 4, F::kNumber}, {"result", 4, 4, F::kNumber}}, false},
    {194, 8, {{"enable", 0, 4, F::kNumber}, {"result", 4, 4, F::kNumber}}, false},
    {197, 16, {
        {"word0", 0, 4, F::kNumber}, {"connection", 4, 4, F::kNumber}, {"environment", 8, 4, F::kNumber},
        {"one", 12, 2, F::kNumber}, {"direct_mode", 14, 2, F::kNumber}}, false},
    {204, 4, {{"environment", 0, 4, F::kNumber}}, false},
    {209, 20, {
        {"status", 0, 4, F::kNumber}, {"width", 4, 2, F::kNumber}, {"height", 6, 2, F::kNumber},
        {"fps_num", 8, 2, F::kNumber}, {"fps_den", 10, 2, F::kNumber}, {"interlaced", 12, 1, F::kNumber},
        {"destination", 16, 4, F::kNumber}}, false},
    {215, 4, {
        {"channel", 0, 1, F::kNumber}, {"control", 1, 1, F::kNumber}, {"value", 2, 1, F::kNumber},
        {"result", 3, 1, F::kNumber}}, false},
    {225, 4, {{"result", 0, 2, F::kNumber}, {"mode", 2, 2, F::kNumber}}, false},
};
// clang-format on

} // namespace

bool cloudCommand(Simulator& simulator, const std::string& verb, std::istringstream& in,
                  const std::function<void(const std::string&)>& say)
{
    // The prefix "cloud" is what makes the verbs cloud-set and cloud-get. A false result passes
    // through unchanged, so that copro-sim can offer the verb to its next handler.
    return namedPayloadCommand(simulator, kLayouts, "cloud", verb, in, say);
}

} // namespace Copro
