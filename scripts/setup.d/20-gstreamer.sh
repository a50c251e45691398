#!/usr/bin/env bash
# The RTSP test camera (tests/support/rtsp_camera.py): GStreamer's RTSP server
# driven from Debian's /usr/bin/python3, H.264 by x264enc, H.265 by x265enc
# (gstreamer1.0-plugins-bad), pictures decoded by the good/base plugins, the
# clock drawn by textoverlay (gstreamer1.0-x).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need_apt python3 python3-gi python3-gst-1.0 gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0 \
  gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-base gstreamer1.0-plugins-good \
  gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad gstreamer1.0-libav gstreamer1.0-x
