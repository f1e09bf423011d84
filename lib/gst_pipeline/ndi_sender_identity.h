#pragma once

#include <string>

// What an NDI sender tells receivers about itself: its name, the product
// metadata sent on every connection and the runtime configuration.

// The model, then " (<device id>)" when there is a device id; "Veltra NDI
// Stream" when both are empty.
std::string ndiSenderName(const std::string& model, const std::string& deviceId);

// <ndi_product long_name="..." short_name="..." manufacturer="Veltra"
// version="..." session="default" model_name="..." serial="..."/>, every
// value escaped for an XML attribute.
std::string ndiProductMetadata(const std::string& senderName, const std::string& model,
                               const std::string& systemVersion, const std::string& deviceId);

// {"ndi": {"networks": {"discovery": "<list>"}}} when the list is a valid
// address list, else {"ndi": {}}.
std::string ndiSenderConfig(const std::string& discoveryServers);
