/*
 * Builds the three texts an NDI sender is created with, from plain setting strings and without
 * shared state. The name is made first, since the product metadata repeats it as both its long and
 * its short name. Metadata values are escaped on their way in, while the configuration is guarded
 * by checking the list before it is pasted into the JSON.
 */
#include "gst_pipeline/ndi_sender_identity.h"

#include "gst_pipeline/ip_list.h"

namespace {

// The values come from the device's settings; escaping keeps the element
// well-formed whatever they hold.
std::string escapeAttribute(const std::string& value)
{
    std::string out;
    // A lower bound: the string grows when a character turns into a longer entity. One pass over
    // the input means an ampersand written by an escape is not escaped again.
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

// The leading space lets calls follow one another straight after the element name. The attribute
// name goes in unescaped, so pass literals.
void attribute(std::string& out, const char* name, const std::string& value)
{
    out += ' ';
    out += name;
    out += "=\"";
    out += escapeAttribute(value);
    out += '"';
}

} // namespace

std::string ndiSenderName(const std::string& model, const std::string& deviceId)
{
    if (model.empty() && deviceId.empty())
        return "Veltra NDI Stream";
    std::string name = model;
    if (!deviceId.empty())
        name += " (" + deviceId + ")";
    return name;
}

std::string ndiProductMetadata(const std::string& senderName, const std::string& model,
                               const std::string& systemVersion, const std::string& deviceId)
{
    std::string out = "<ndi_product";
    attribute(out, "long_name", senderName);
    attribute(out, "short_name", senderName);
    attribute(out, "manufacturer", "Veltra");
    attribute(out, "version", systemVersion);
    attribute(out, "session", "default");
    attribute(out, "model_name", model);
    attribute(out, "serial", deviceId);
    out += "/>";
    return out;
}

std::string ndiSenderConfig(const std::string& discoveryServers)
{
    // A valid list holds only digits, dots, colons and commas: nothing to
    // escape inside the JSON string.
    if (!IsValidIpList(discoveryServers))
        return "{\"ndi\": {}}";
    return "{\"ndi\": {\"networks\": {\"discovery\": \"" + discoveryServers + "\"}}}";
}
