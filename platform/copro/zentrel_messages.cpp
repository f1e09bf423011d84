#include "copro/zentrel_messages.h"

#include <cstring>

#include "copro/simulator.h"

namespace Copro {

namespace {

struct Field {
    const char* name;
    size_t offset;
    size_t size; // 1, 2 or 4 for numbers
    bool text;
};

struct Layout {
    uint16_t id;
    size_t size;
    std::vector<Field> fields;
};

// clang-format off
const std::vector<Field> kVideoConfig = {
    {"result", 0, 1, false}, {"codec", 1, 1, false}, {"quality", 2, 2, false}, {"interlace", 4, 1, false},
    {"width", 5, 2, false}, {"height", 7, 2, false}, {"fps_num", 9, 2, false}, {"fps_den", 11, 2, false},
    {"format", 13, 1, false}, {"colorimetry", 14, 2, false}, {"latency_insensitive", 16, 1, false},
    {"live_upload", 17, 1, false}, {"bitrate", 18, 2, false}, {"extra_static", 20, 1, false},
    {"gop", 21, 1, false}, {"b_frames", 22, 1, false}, {"constant_bitrate", 23, 1, false},
};
const std::vector<Field> kStreamingConfig = {
    {"result", 0, 1, false}, {"codec", 1, 1, false}, {"bitrate", 2, 2, false}, {"no_input", 4, 1, false},
    {"interlace", 5, 1, false}, {"width", 6, 2, false}, {"height", 8, 2, false}, {"fps_num", 10, 2, false},
    {"fps_den", 12, 2, false}, {"format", 14, 1, false}, {"colorimetry", 15, 2, false}, {"target", 17, 1, false},
    {"audio_count", 18, 1, false}, {"audio_mask", 19, 2, false}, {"live_upload", 21, 1, false},
    {"input_fps_num", 22, 2, false}, {"input_fps_den", 24, 2, false}, {"model", 26, 32, true},
    {"user_name", 58, 16, true}, {"system_version", 74, 16, true}, {"device_zid", 90, 32, true},
    {"device_id", 122, 32, true}, {"extra_static", 154, 1, false}, {"gop", 155, 1, false},
    {"b_frames", 156, 1, false}, {"constant_bitrate", 157, 1, false}, {"talkback_tx", 158, 1, false},
    {"no_ndi_preview", 159, 1, false}, {"audio_codec", 160, 1, false}, {"server", 161, 128, true},
};
const std::vector<Layout> kLayouts = {
    {64, 24, kVideoConfig},
    {65, 24, kVideoConfig},
    {112, 289, kStreamingConfig},
    {113, 289, kStreamingConfig},
    {23, 263, {{"result", 0, 1, false}, {"name", 1, 128, true}, {"checksum", 129, 4, false},
               {"bandwidth", 261, 1, false}}},
    {114, 130, {{"given", 1, 1, false}, {"key", 2, 128, true}}},
    {120, 516, {{"given", 0, 4, false}, {"url", 4, 512, true}}},
};
// clang-format on

const Layout* layoutOf(uint16_t id)
{
    for (const Layout& layout : kLayouts)
        if (layout.id == id)
            return &layout;
    return nullptr;
}

std::string percentDecode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string hex = text.substr(i + 1, 2);
            char* end = nullptr;
            const long value = strtol(hex.c_str(), &end, 16);
            if (hex.size() == 2 && *end == '\0') {
                out += static_cast<char>(value);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string percentEncode(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c <= ' ' || c == '%' || c >= 0x7F) {
            char escaped[4];
            snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

bool buildZentrelPayload(uint16_t id, const std::map<std::string, std::string>& fields, std::vector<uint8_t>& payload,
                         std::string& error)
{
    const Layout* layout = layoutOf(id);
    if (!layout) {
        error = "no zentrel payload for id " + std::to_string(id);
        return false;
    }
    payload.assign(layout->size, 0);
    for (const auto& given : fields) {
        const Field* field = nullptr;
        for (const Field& candidate : layout->fields)
            if (given.first == candidate.name)
                field = &candidate;
        if (!field) {
            error = "no field " + given.first;
            return false;
        }
        if (field->text) {
            const std::string text = percentDecode(given.second);
            memcpy(payload.data() + field->offset, text.data(), std::min(text.size(), field->size));
        } else {
            uint32_t value = static_cast<uint32_t>(strtoul(given.second.c_str(), nullptr, 0));
            for (size_t i = 0; i < field->size; ++i)
                payload[field->offset + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
    return true;
}

std::string describeZentrelPayload(uint16_t id, const std::vector<uint8_t>& payload)
{
    const Layout* layout = layoutOf(id);
    if (!layout || payload.size() < layout->size)
        return "";
    std::ostringstream out;
    for (const Field& field : layout->fields) {
        out << (out.tellp() > 0 ? " " : "") << field.name << '=';
        if (field.text) {
            const char* start = reinterpret_cast<const char*>(payload.data() + field.offset);
            out << percentEncode(std::string(start, strnlen(start, field.size)));
        } else {
            uint32_t value = 0;
            for (size_t i = 0; i < field.size; ++i)
                value |= uint32_t{payload[field.offset + i]} << (8 * i);
            out << value;
        }
    }
    return out.str();
}

bool zentrelCommand(Simulator& simulator, const std::string& verb, std::istringstream& in,
                    const std::function<void(const std::string&)>& say)
{
    if (verb != "zentrel-set" && verb != "zentrel-get")
        return false;
    std::string idText;
    in >> idText;
    const uint16_t id = static_cast<uint16_t>(strtoul(idText.c_str(), nullptr, 0));
    std::map<std::string, std::string> fields;
    for (std::string word; in >> word;) {
        const size_t equals = word.find('=');
        if (equals == std::string::npos) {
            say("error usage: " + verb + " ID [NAME=VALUE...]");
            return true;
        }
        fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    std::vector<uint8_t> payload;
    std::string error;
    if (!buildZentrelPayload(id, fields, payload, error)) {
        say("error " + error);
        return true;
    }
    // A read request carries garbage: the program must not read it.
    if (verb == "zentrel-get")
        memset(payload.data(), 0xA5, payload.size());
    const uint32_t key = simulator.sendBuffer(id, {}, payload.data(), payload.size());
    if (key == 0) {
        say("error no buffer sent");
        return true;
    }
    if (!simulator.waitForReturn(key)) {
        say("error timeout waiting for buffer " + std::to_string(key));
        return true;
    }
    const std::vector<uint8_t> answer = simulator.readBuffer(key, 0, payload.size());
    say("answer " + std::to_string(id) + " " + describeZentrelPayload(id, answer));
    return true;
}

} // namespace Copro
