// The show, service and encoder-profile entry points: requests to the cloud
// and the iterators over what it answered.
#include <string>

#include "zarp/cloud/account.h"
#include "zarp/cloud/show.h"
#include "zarp/flat/flat_context.h"
#include "zarp/flat/zarp_flat.h"
#include "zarp/transport/logger.h"

using zarp::zlog;

extern "C" {

void ORVIK_request_service_info(ORVIK_client_context* context) {
  if (!context || !context->deviceClient) return;
  ZarpCloud::OrvikDeviceClient* device = context->deviceClient;
  const bool live = ZarpCloud::OrvikDeviceClient::isZARPLive();
  zlog(std::string("isZARPLive.") + (live ? "true" : "false"), 2, "ORVIK_request_service_info");
  if (live) {
    if (ZarpCloud::Show* show = device->show()) show->getDeviceServiceConfig();
  } else if (ZarpCloud::Account* account = device->account()) {
    account->getDeviceServiceConfig();
  }
}

void ORVIK_request_preferred_encoder_profile_info(ORVIK_client_context* context, int32_t serviceType,
                                                  const ORVIK_input_format* inputFormat) {
  const char* tag = "ORVIK_request_preferred_encoder_profile_info";
  if (!context) return;
  zlog("", 4, tag);
  if (!context->deviceClient) return;
  if (serviceType == ZarpCloud::kServiceZARP) {
    if (ZarpCloud::Show* show = context->deviceClient->show()) {
      zlog("ZARPLive\u2B55\uFE0F", 4, tag);
      show->getPreferredEncoderProfileAndInputFormats(inputFormat, show->profileId());
    }
  } else if (serviceType >= ZarpCloud::kServiceC2C && serviceType <= ZarpCloud::kServiceSRT) {
    zlog("not valid for this service (works for zarp service only)", 4, tag);
  }
}

void ORVIK_request_preset_encoder_profile_info(ORVIK_client_context* context, int32_t serviceType, uint32_t frameSize,
                                               uint32_t frameRate, uint32_t scan) {
  const char* tag = "ORVIK_request_preset_encoder_profile_info";
  if (!context) return;
  zlog("", 4, tag);
  if (!context->deviceClient) return;
  if (serviceType == ZarpCloud::kServiceZARP) {
    zlog("ZARPLive.\u2B55\uFE0F\u2B55\uFE0F\u2B55\uFE0F", 4, tag);
    if (ZarpCloud::Show* show = context->deviceClient->show())
      show->getEncoderProfile(frameSize, frameRate, scan, show->profileId());
    else
      zlog("Show is nullptr", 6, tag);
  } else if (serviceType >= ZarpCloud::kServiceC2C && serviceType <= ZarpCloud::kServiceSRT) {
    zlog("serviceTypeID: " + std::to_string(serviceType), 4, tag);
    if (ZarpCloud::Account* account = context->deviceClient->account())
      account->getEncoderProfile(frameSize, frameRate, scan, account->profileId());
    else
      zlog("Account is nullptr", 6, tag);
  } else {
    zlog("Unsupported service type", 6, tag);
  }
}

void ORVIK_request_show_info(ORVIK_client_context* context) {
  if (!context || !context->deviceClient) return;
  if (ZarpCloud::Show* show = context->deviceClient->show()) show->getShowInfo();
}

ZARP_show_container_info* ZARP_get_zarp_show_container_info(ORVIK_show_info* showInfo) {
  if (!showInfo) {
    zlog("rxShowInfoContainer is nullptr", 6, "ZARP_get_zarp_show_container_info");
    return nullptr;
  }
  auto* info = new ZARP_show_container_info{};
  info->showInfo = showInfo;
  info->index = 0;
  info->showName = showInfo->makeCString(showInfo->showName);
  info->deviceName = showInfo->makeCString(showInfo->deviceName);
  info->deviceSlotLabel = showInfo->makeCString(showInfo->deviceSlotLabel);
  info->isTallyEnabled = showInfo->isTallyEnabled;
  info->isTalkbackEnabled = showInfo->isTalkbackEnabled;
  info->deviceOperationMode = showInfo->deviceOperationMode;
  info->showOutputFormat = showInfo->outputVideoFormat;
  info->showInputFormat = showInfo->outputFormat;
  info->showOutputAudioFormat = showInfo->outputAudioFormat;
  info->showClass = showInfo->showClass;
  info->showClassName = showInfo->makeCString(showInfo->showClassName);
  return info;
}

ZARP_show_format* ZARP_get_first_avps_input_format(ZARP_show_container_info* info) {
  if (!info) {
    zlog("showInfo is nullptr", 6, "ZARP_get_first_avps_input_format");
    return nullptr;
  }
  info->index = 0;
  return ZARP_get_next_avps_input_format(info);
}

ZARP_show_format* ZARP_get_next_avps_input_format(ZARP_show_container_info* info) {
  const char* tag = "ZARP_get_next_avps_input_format";
  if (!info || !info->showInfo) {
    zlog("showInfo or showInfo->opaqueAvpsInputFormats is nullptr", 6, tag);
    return nullptr;
  }
  const auto& formats = info->showInfo->avpsInputFormats;
  zlog("formatContainerSize:" + std::to_string(formats.size()) + ", index:" + std::to_string(info->index), 4, tag);
  if (info->index < formats.size()) return formats[info->index++];
  zlog("........................NO MORE RX SHOW FORMAT !!!!!!!", 255, "ZARP_get_next_zarp_show_format");
  return nullptr;
}

void ZARP_release_zarp_show_container_info(ZARP_show_container_info* info) {
  if (!info || !info->showInfo) return;
  ZarpCloud::releaseShowInfo(info->showInfo);
  delete info;
}

ORVIK_input_formats_container_info* ZARP_create_input_formats_container_info(ORVIK_input_format_list* formats) {
  return new ORVIK_input_formats_container_info{formats, 0};
}

ORVIK_input_format* ZARP_get_first_input_format(ORVIK_input_formats_container_info* info) {
  if (!info) return nullptr;
  info->index = 0;
  return ZARP_get_next_input_format(info);
}

ORVIK_input_format* ZARP_get_next_input_format(ORVIK_input_formats_container_info* info) {
  const char* tag = "ZARP_get_next_input_format";
  if (!info || !info->formats) {
    zlog("Input formats container or its content is nullptr", 1, tag);
    return nullptr;
  }
  zlog("numAllowedInputFormats:" + std::to_string(info->formats->size()) + ", index:" + std::to_string(info->index),
       255, tag);
  if (info->index < info->formats->size()) return (*info->formats)[info->index++];
  zlog("........................ NO MORE allowed_input_formats !!!!!!!", 255, "ZARP_get_next_allowed_resolution");
  return nullptr;
}

void ZARP_release_input_formats_container_info(ORVIK_input_formats_container_info* info) {
  // The formats belong to the service record's keeper, which frees them
  // with the connection; freeing them here would free them twice.
  delete info;
}

}  // extern "C"
