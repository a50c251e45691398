// For the fuzz targets of the ONVIF profile replies: the channel grouping
// (codec preference included) over whatever profiles a reply gave, with
// every third stream address request failing.
#pragma once

#include <string>

#include "onvif.h"

template <class Profiles>
void buildChannelsOf(const Profiles& profiles) {
  int n = 0;
  (void)nb::onvif::buildChannels(profiles, [&n](const std::string& token) -> nb::Result<std::string> {
    if (++n % 3 == 0) return nb::fail(nb::Error::msg("onvif 500"));
    return "rtsp://192.168.1.64:554/" + token;
  });
}
