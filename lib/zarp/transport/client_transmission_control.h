// The transmission control of one ZARP client connection: one sending
// device per UDP device towards the server, and the connection's clock
// synchronisation: a KSY synchroniser per UDP device, whose averaged offset
// is added to the library's clock before the endpoint hears the outcome.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "zarp/transport/ksy_synchroniser.h"
#include "zarp/transport/transmission_control.h"

namespace zarp {

class ClientTransmissionControlDelegate {
 public:
  virtual ~ClientTransmissionControlDelegate() = default;
  virtual void timeSyncDidComplete(bool success) { (void)success; }
};

class ClientTransmissionControl : public TransmissionControl, public KSYSynchroniserClientDelegate {
 public:
  ClientTransmissionControl(const std::set<UDPDevice*>& devices, const std::string& serverAddress, int serverPort,
                            SingleNetworkTransmissionDeviceDelegate* delegate, const std::string& interfaceName);
  ~ClientTransmissionControl() override;

  SingleNetworkTransmissionDevice* singleNetworkTransmissionDevice(const UDPDevice* device) override;
  void dataHasBeenReceived(const UDPDeviceID* device, const sockaddr_in& from, int32_t length) override;

  void setDelegate(ClientTransmissionControlDelegate* delegate);
  void performTimeSync(uint32_t deviceID);
  void timingPacketReceived(std::unique_ptr<TimingPacket> packet, const sockaddr_in& from, const UDPDeviceID* device,
                            uint32_t receiveTime, uint64_t channelKey);
  // KSYSynchroniserClientDelegate
  void send(std::unique_ptr<TimingPacket> packet, uint8_t flag, const sockaddr_in& to,
            const UDPDeviceID* device) override;
  void timeSyncDidComplete(const UDPDeviceID* device, int64_t offset, int64_t rtt) override;
  void timeSyncDidFail(const UDPDeviceID* device) override;
  void reportSyncStats(const UDPDeviceID* device, uint64_t value) override;

  void deleteVecToDeleteVectorsWhenRelease(const UDPDeviceID* device);
  // Teardown: no synchroniser reports or sends once this returns.
  void stopSynchronisers();

  const sockaddr_in& serverAddress() const { return serverAddress_; }
  uint32_t completedSyncs();
  uint32_t failedSyncs();
  size_t pendingSynchronisers();

 private:
  void timeSyncEnd();

  ClientTransmissionControlDelegate* delegate_ = nullptr;
  std::mutex syncMutex_;  // guards the members below
  uint32_t completedSyncs_ = 0;
  uint32_t failedSyncs_ = 0;
  bool runOpen_ = false;
  std::vector<KSYTimingSample> syncResults_;
  std::vector<std::shared_ptr<KSYSynchroniserClient>> synchronisers_;
  std::unordered_map<const UDPDeviceID*, std::shared_ptr<KSYSynchroniserClient>> pending_;
  std::mutex sendMutex_;  // guards the hand-over of timing packets
  sockaddr_in serverAddress_{};
};

namespace ZARPDebug {
// Logs the clocks; the protocol time in ms.
uint32_t ZARPTime(const std::string& label);
}  // namespace ZARPDebug

}  // namespace zarp
