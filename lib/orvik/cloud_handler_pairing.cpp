// The pairing-data, device-information and account-information messages of
// the co-processor cloud handler. Pairing data and keys are secrets of the
// device: the logs carry keys and lengths, never data.
#include <cstring>

#include "message_router/message_catalogue.h"
#include "orvik/cloud_codes.h"
#include "orvik/cloud_handler.h"
#include "util/log.h"
#include "util/printable_text.h"

namespace OrvikCloud {

namespace {

// The key a pairing-data structure names: its length field bounded by the
// key field, and the text up to its first NUL.
std::string keyOf(const msg_orvik_pairingdata& message)
{
    // Both limits are needed: keyLength is the sender's number and may exceed the field, and a key
    // that fills the field has no NUL to stop at. The text returned can be shorter than keyLength,
    // so the callers test that number separately.
    const size_t length = std::min<size_t>(message.keyLength, sizeof message.key);
    return std::string(message.key, strnlen(message.key, length));
}

// A key the co-processor can file: one of the three fragments and at most 19
// characters.
bool validKey(const std::string& key)
{
    if (pairingKeyKind(key) >= 0 && key.size() <= kMaxPairingKeyLength)
        return true;
    LOG_ERROR << "Invalid keyValue: " << PeerText(key);
    return false;
}

} // namespace

StatusT Handler::sendKeyRequest(uint16_t id, const std::string& key)
{
    // This check also bounds the memcpy below and keeps a negative kind out of the unsigned field,
    // so it must stay ahead of both.
    if (!validKey(key))
        return STATUS_INVALID_PARAMETER;
    // Zeroed first, so the bytes behind a short key go out as 0 and not as stack contents.
    msg_orvik_pairing_key request{};
    request.kind = static_cast<uint16_t>(pairingKeyKind(key));
    request.keyLength = static_cast<uint16_t>(key.size());
    memcpy(request.key, key.data(), key.size());
    return send(id, &request, sizeof request);
}

StatusT Handler::requestReadPairingData(const std::string& key)
{
    LOG_INFO << "requestReadPairingData: " << PeerText(key);
    return sendKeyRequest(CoproCloud::READ_PAIRING_DATA, key);
}

StatusT Handler::requestRemovePairingData(const std::string& key)
{
    LOG_INFO << "requestRemovePairingData: " << PeerText(key);
    return sendKeyRequest(CoproCloud::REMOVE_PAIRING_DATA, key);
}

StatusT Handler::requestStorePairingData(const std::string& key, const char* data, size_t length)
{
    LOG_INFO << "requestStorePairingData: Key=" << PeerText(key) << " DataLen=" << length;
    if (!validKey(key))
        return STATUS_INVALID_PARAMETER;
    // The co-processor's field holds 512 bytes: a longer value could only
    // arrive cut, so it is refused before it is announced.
    if (!data || length > kPairingDataSize) {
        LOG_ERROR << "Invalid pairing data for " << PeerText(key) << ": " << length << " bytes";
        return STATUS_INVALID_PARAMETER;
    }
    {
        // The value is filed before the request goes out, because the co-processor collects it
        // with a separate message that may arrive at once. The lock ends before the send and
        // covers just the map.
        std::lock_guard<std::mutex> lock(mPendingMutex);
        // A second store under the same key replaces a value not yet fetched. Building the string
        // from pointer and length keeps NULs inside the data.
        mPendingStores[key] = std::string(data, length);
    }
    return sendKeyRequest(CoproCloud::STORE_PAIRING_DATA, key);
}

StatusT Handler::requestDeviceInfo()
{
    LOG_INFO << "requestDeviceInfo";
    const uint32_t word = 0;
    return send(CoproCloud::REQUEST_DEVICE_INFO, &word, sizeof word);
}

void Handler::notifyAccountInfo()
{
    LOG_INFO << "notifyAccountInfo";
    const uint32_t word = 0;
    CHECK_STATUS(send(CoproCloud::ACCOUNT_INFO_CHANGED, &word, sizeof word));
}

msg_orvik_pairingdata* Handler::pairingData(MMapAligned& mapping, const char* what)
{
    // The size is tested before the cast, so callers can reach each field of the structure. The
    // pointer returned leads into the mapping and is good only as long as that mapping lives.
    if (mapping.payloadLength() < sizeof(msg_orvik_pairingdata)) {
        LOG_ERROR << what << ": buffer of " << mapping.payloadLength() << " bytes, " << sizeof(msg_orvik_pairingdata)
                  << " needed";
        return nullptr;
    }
    return static_cast<msg_orvik_pairingdata*>(mapping.payload());
}

StatusT Handler::onPairingDataRead(MMapAligned&& mapping)
{
    msg_orvik_pairingdata* message = pairingData(mapping, "Pairing data read answer");
    if (!message)
        return STATUS_INVALID_PARAMETER;
    const std::string key = keyOf(*message);
    LOG_INFO << "<<<<< Read pairing data to key value " << PeerText(key) << ", found " << message->found;
    // Failure is the starting value, so the refusing branches below need not set it and end in
    // result 1.
    StatusT status = STATUS_INVALID_PARAMETER;
    // The raw length is tested too, since keyOf shortens it: keyLength 200 over the text
    // "vx_qsc_p" yields a valid key of 8 characters, yet the message is refused.
    if (!validKey(key) || message->keyLength > kMaxPairingKeyLength) {
        // logged by validKey, or a length field beyond the key field
    } else if (message->dataLength > kPairingDataSize) {
        LOG_ERROR << "Invalid pairing data length " << message->dataLength << " for " << PeerText(key);
    } else {
        // An answer of "not found" is forwarded as well, with whatever data length the message
        // gives. The length was bounded just before, so the gateway is not told of more bytes than
        // the field holds.
        status = mGateway.replyReadPairingData(message->found != 0, key, message->data, message->dataLength);
    }
    // The outcome travels back inside the shared buffer. The returned STATUS_OK says that the
    // message was handled, even when result is 1.
    message->result = status == STATUS_OK ? 0 : 1;
    return STATUS_OK;
}

StatusT Handler::onPairingDataFetch(MMapAligned&& mapping)
{
    msg_orvik_pairingdata* message = pairingData(mapping, "Pairing data fetch");
    if (!message)
        return STATUS_INVALID_PARAMETER;
    LOG_INFO << "<<<<< Store pairing data to key value " << PeerText(keyOf(*message));
    message->result = fetchPendingStore(*message) == STATUS_OK ? 0 : 1;
    return STATUS_OK;
}

StatusT Handler::fetchPendingStore(msg_orvik_pairingdata& message)
{
    const std::string key = keyOf(message);
    if (!validKey(key) || message.keyLength > kMaxPairingKeyLength)
        return STATUS_INVALID_PARAMETER;
    std::string data;
    {
        std::lock_guard<std::mutex> lock(mPendingMutex);
        // Lookup, move and erase happen under one lock, so two fetches of the same key cannot both
        // get the value; the later one finds nothing and is answered with result 1.
        auto it = mPendingStores.find(key);
        if (it == mPendingStores.end())
            return STATUS_NOT_FOUND;
        data = std::move(it->second);
        mPendingStores.erase(it);
    }
    // Exactly the bytes given: the data may hold NULs.
    message.kind = static_cast<uint16_t>(pairingKeyKind(key));
    // Clearing the whole field first removes what the sender left behind the new data. The copy
    // fits, and its size fits 16 bits, because requestStorePairingData refuses values above
    // kPairingDataSize.
    memset(message.data, 0, sizeof message.data);
    memcpy(message.data, data.data(), data.size());
    message.dataLength = static_cast<uint16_t>(data.size());
    LOG_INFO << "setPairingData: Key=" << PeerText(key) << " DataLen= " << data.size();
    LOG_DEBUG << "setPairingData: Data=" << PeerText(key) << " (" << data.size() << " bytes)";
    return STATUS_OK;
}

StatusT Handler::onDeviceInfo(msg_orvik_device_info& message)
{
    const std::string zid = readText(message.zid);
    const std::string model = readText(message.model);
    const std::string userName = readText(message.userName);
    const std::string version = readText(message.version);
    LOG_INFO << "<<<<< Set device information: zid(" << PeerText(zid) << "), model(" << PeerText(model)
             << "), userName(" << PeerText(userName) << "), ver(" << PeerText(version) << ")";
    // Language values other than 1 become 0, and of the flags just bit 0 is passed on, so flags 3
    // arrives as 1.
    const StatusT status = mGateway.setDeviceInfo(zid, model, userName, version, message.language == 1 ? 1 : 0,
                                                  message.flags & 1);
    message.result = status == STATUS_OK ? 0 : 1;
    // Runs whether or not the gateway accepted the information; a refusal shows in result alone.
    mGateway.connectCloud();
    return STATUS_OK;
}

StatusT Handler::onAccountInfo(msg_orvik_account_info& message)
{
    LOG_DEBUG << "<<<<< Get Account Info";
    // Stays 1 until both texts are found. With an id but no name, accountId is already written
    // while status still says 1; without an id both text fields keep what the sender put there.
    message.status = 1;
    const std::string id = mGateway.accountId();
    if (!id.empty()) {
        copyText(message.accountId, id);
        LOG_INFO << "<<<<< account_id " << PeerText(id);
        const std::string name = mGateway.accountName();
        if (!name.empty()) {
            copyText(message.nickname, name);
            LOG_INFO << "<<<<< account_nickname " << PeerText(name);
            message.status = 0;
        }
    }
    return STATUS_OK;
}

} // namespace OrvikCloud
