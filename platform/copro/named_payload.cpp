/*
 * Lets a text command set or query a message payload by field name. namedPayloadCommand parses the
 * id and NAME=VALUE words, finds the layout, has buildPayload turn the fields into bytes and sends
 * them. The answer comes back either as a reply in message words or in the same buffer once the
 * program has returned it, and describePayload turns it into text again. Building and describing
 * follow the same layout table, so a field's offset, size and kind hold in both directions.
 */
#include "copro/named_payload.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "copro/simulator.h"
#include "message_router/ipi_message.h"

namespace Copro {

namespace {

// Turns "%41" into "A". A '%' with fewer than two characters after it is kept as it stands, as in
// "100%", and so is one whose next two characters strtol does not consume entirely, as in "%zz".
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

// Escapes spaces, control bytes, '%' and everything from 0x7F up, so a value stays one word on the
// answer line: "a b%" becomes "a%20b%25", which percentDecode reverses. The unsigned char matters,
// as a negative char would print more than two digits.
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

const PayloadLayout* layoutOf(const std::vector<PayloadLayout>& layouts, uint16_t id)
{
    for (const PayloadLayout& layout : layouts)
        if (layout.id == id)
            return &layout;
    return nullptr;
}

// How long a named message waits for the program's reply or for its buffer
// back: only a bound on a hang, since a loaded machine (or a program built
// with the sanitizers) may take seconds to answer.
constexpr std::chrono::seconds kAnswerHangBound{60};

// The program's reply on the id among the messages from index `from` on.
bool waitForReply(Simulator& simulator, uint16_t id, size_t from, SentMessage& reply)
{
    // Fixed once, so unrelated messages that wake the loop do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + kAnswerHangBound;
    for (size_t seen = from;;) {
        size_t next = seen;
        for (const SentMessage& message : simulator.sentSince(seen, &next)) {
            if (message.id == id && (message.flags & IPI_FLAG_REPLY)) {
                reply = message;
                return true;
            }
        }
        seen = std::max(seen, next);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        simulator.waitForSent(seen + 1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    }
}

} // namespace

bool buildPayload(const PayloadLayout& layout, const std::map<std::string, std::string>& fields,
                  std::vector<uint8_t>& payload, std::string& error)
{
    payload.assign(layout.size, 0);
    for (const auto& given : fields) {
        const PayloadField* field = nullptr;
        for (const PayloadField& candidate : layout.fields)
            if (given.first == candidate.name)
                field = &candidate;
        if (!field) {
            error = "no field " + given.first;
            return false;
        }
        if (field->kind == PayloadField::kNumber) {
            // Written low byte first: 0x1234 in a four-byte field gives 34 12 00 00. The value has
            // 32 bits, so a number field must be at most four bytes wide.
            uint32_t value = static_cast<uint32_t>(strtoul(given.second.c_str(), nullptr, 0));
            for (size_t i = 0; i < field->size; ++i)
                payload[field->offset + i] = static_cast<uint8_t>(value >> (8 * i));
        } else {
            const std::string text = percentDecode(given.second);
            // Longer text is cut to the field, and shorter text leaves the zeros from the assign
            // above. Text that fills the field has no terminator, which is why describePayload
            // measures it with strnlen.
            memcpy(payload.data() + field->offset, text.data(), std::min(text.size(), field->size));
        }
    }
    return true;
}

std::string describePayload(const PayloadLayout& layout, const std::vector<uint8_t>& payload)
{
    if (payload.size() < layout.size)
        return "";
    std::ostringstream out;
    for (const PayloadField& field : layout.fields) {
        out << (out.tellp() > 0 ? " " : "") << field.name << '=';
        const char* start = reinterpret_cast<const char*>(payload.data() + field.offset);
        if (field.kind == PayloadField::kText) {
            out << percentEncode(std::string(start, strnlen(start, field.size)));
        } else if (field.kind == PayloadField::kBytes) {
            // Only trailing zeros are dropped. Bytes 41 00 42 00 00 come out as "A%00B", where a
            // text field would stop at the first zero and give "A".
            size_t length = field.size;
            while (length > 0 && start[length - 1] == '\0')
                --length;
            out << percentEncode(std::string(start, length));
        } else {
            uint32_t value = 0;
            for (size_t i = 0; i < field.size; ++i)
                value |= uint32_t{payload[field.offset + i]} << (8 * i);
            out << value;
        }
    }
    return out.str();
}

bool namedPayloadCommand(Simulator& simulator, const std::vector<PayloadLayout>& layouts, const std::string& prefix,
                         const std::string& verb, std::istringstream& in,
                         const std::function<void(const std::string&)>& say)
{
    // False means only that the verb is another; once it matches, errors are reported through say
    // and the result is true.
    if (verb != prefix + "-set" && verb != prefix + "-get")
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
    const PayloadLayout* layout = layoutOf(layouts, id);
    if (!layout) {
        say("error no " + prefix + " payload for id " + std::to_string(id));
        return true;
    }
    std::vector<uint8_t> payload;
    std::string error;
    if (!buildPayload(*layout, fields, payload, error)) {
        say("error " + error);
        return true;
    }
    const bool get = verb == prefix + "-get";
    if (!layout->inBuffer) {
        // Rounds up to whole words, so 5 bytes take 2 words. The words start at zero and stay so
        // for a get.
        std::vector<uint32_t> words((payload.size() + 3) / 4);
        if (!get)
            memcpy(words.data(), payload.data(), payload.size());
        // Counted before the send, so that a reply arriving at once is still among the messages
        // searched.
        const size_t before = simulator.sentCount();
        if (simulator.send(id, words) != STATUS_OK) {
            say("error not sent");
            return true;
        }
        SentMessage reply;
        if (!waitForReply(simulator, id, before, reply)) {
            say("error timeout waiting for the reply on " + std::to_string(id));
            return true;
        }
        // A reply with fewer bytes than the layout makes describePayload return nothing, leaving
        // just the id on the answer line.
        std::vector<uint8_t> answer(reply.words.size() * sizeof(uint32_t));
        memcpy(answer.data(), reply.words.data(), answer.size());
        say("answer " + std::to_string(id) + " " + describePayload(*layout, answer));
        return true;
    }
    // Overwrites what buildPayload made, so bytes the program leaves untouched read back as 0xA5
    // and can be told from zeros it wrote.
    if (get)
        memset(payload.data(), 0xA5, payload.size());
    const uint32_t key = simulator.sendBuffer(id, {}, payload.data(), payload.size());
    if (key == 0) {
        say("error no buffer sent");
        return true;
    }
    // The answer is in the buffer that was sent, so it is read only after the program has given it
    // back.
    if (!simulator.waitForReturn(key, kAnswerHangBound)) {
        say("error timeout waiting for buffer " + std::to_string(key));
        return true;
    }
    const std::vector<uint8_t> answer = simulator.readBuffer(key, 0, payload.size());
    say("answer " + std::to_string(id) + " " + describePayload(*layout, answer));
    return true;
}

} // namespace Copro
