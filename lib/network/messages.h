#pragma once

#include <cstdint>

// The network messages on kormax's channel: little-endian words, IPv4
// addresses as words with the first octet in bits 24-31.
namespace Network {

struct msg_network_wifi_enable { // 168
    uint32_t enable;
    uint32_t mode; // 0 station, 1 access point
    uint32_t reserved;
    uint32_t result;
};

struct msg_network_wifi_select { // 169, in a DMA buffer
    char ssid[32];
    char password[128];
    uint8_t security; // 0 open, 1 WPA, 2 WEP
    uint8_t reserved[2];
    uint8_t result;
};
static_assert(sizeof(msg_network_wifi_select) == 164, "the co-processor's layout");

struct msg_network_wifi_connect { // 170
    uint32_t connect;
    uint32_t result;
    uint32_t signal;
    uint32_t bars;
    uint32_t address;
};

struct msg_network_eth_config { // 173
    uint32_t enable;
    uint32_t mode; // 0 DHCP, 1 fixed
    uint32_t address;
    uint32_t netmask;
    uint32_t gateway;
    uint32_t result;
};

struct msg_network_eth_status { // 174
    uint32_t status;
    uint32_t address;
    uint32_t netmask;
    uint32_t gateway;
    uint32_t method;
};

struct msg_network_notify_available { // 179
    uint32_t result;
    uint8_t mac[6]; // least significant byte first
    uint16_t reserved;
    uint32_t flags; // bit 0: --xdma
};
static_assert(sizeof(msg_network_notify_available) == 16, "four words");

// 171: the Wi-Fi status written into the co-processor's buffer.
struct WiFiStatusRecord {
    uint8_t notConnected;
    uint8_t signal;
    uint8_t bars;
    uint8_t reserved;
    char ssid[32];
    uint32_t address;
};
static_assert(sizeof(WiFiStatusRecord) == 40, "the co-processor's layout");

// 172: the access points written into the co-processor's buffer.
struct AccessPointEntry {
    char ssid[32];
    uint8_t security;
    uint8_t signal;
    uint8_t bars;
    uint8_t reserved;
};
struct AccessPointList {
    uint8_t failed;
    uint8_t count;
    uint8_t reserved[2];
    AccessPointEntry entries[12];
};
static_assert(sizeof(AccessPointList) == 436, "the co-processor's layout");

} // namespace Network
