/*
 * Wraps one OpenH264 encoder for a live stream of fixed size and rate. Open() checks the options,
 * creates and configures the library object, and hands out an encoder only when every checked step
 * succeeded. Encode() then takes pictures in display order, times them by a running count and
 * joins the library's output into one buffer. The destructor also cleans up after an Open() that
 * failed halfway.
 */
#include "h264enc.h"

#include <wels/codec_api.h>

#include <cmath>

namespace nb {

Result<std::unique_ptr<H264Encoder>> H264Encoder::Open(const H264EncoderOptions& o) {
  // Sizes must be even because each chroma plane is half the width and half the height.
  if (o.width < 2 || o.height < 2 || o.width % 2 || o.height % 2 || o.kbps <= 0 || o.fps <= 0 || o.keyInterval < 1)
    return fail(errorf("h264 encoder: bad options {}x{} {} kbit/s", o.width, o.height, o.kbps));
  // Owned from here on, so every early return below releases the library object through the
  // destructor, which accepts a null enc_.
  std::unique_ptr<H264Encoder> e(new H264Encoder(o));
  if (WelsCreateSVCEncoder(&e->enc_) != 0 || !e->enc_) return fail(Error::msg("h264 encoder: cannot be created"));
  int quiet = WELS_LOG_QUIET;
  e->enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);

  SEncParamExt p;
  e->enc_->GetDefaultParams(&p);
  const int bps = o.kbps * 1000;
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = o.width;
  p.iPicHeight = o.height;
  p.iTargetBitrate = bps;
  p.iMaxBitrate = bps;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(o.fps);
  // With a single layer, sSpatialLayers[0] carries the same size, frame rate and bit rate as the
  // whole stream.
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  auto& l = p.sSpatialLayers[0];
  l.iVideoWidth = o.width;
  l.iVideoHeight = o.height;
  l.fFrameRate = static_cast<float>(o.fps);
  l.iSpatialBitrate = bps;
  l.iMaxSpatialBitrate = bps;
  l.uiProfileIdc = PRO_BASELINE;
  l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  p.iComplexityMode = LOW_COMPLEXITY;
  p.uiIntraPeriod = static_cast<unsigned>(o.keyInterval);
  p.iNumRefFrame = 1;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bPrefixNalAddingCtrl = false;
  p.bEnableSSEI = false;
  p.iEntropyCodingModeFlag = 0;  // CAVLC: baseline
  p.bEnableFrameSkip = true;     // the rate stays within the cap on busy scenes
  p.iMultipleThreadIdc = 1;      // one thread: no picture waits for another
  p.bEnableSceneChangeDetect = false;  // key pictures only on schedule or when asked
  // Pre-processing that costs time on every picture and buys little at
  // these rates.
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = false;
  p.bEnableAdaptiveQuant = false;
  if (e->enc_->InitializeExt(&p) != 0) return fail(Error::msg("h264 encoder: options refused"));
  int format = videoFormatI420;
  e->enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  return e;
}

H264Encoder::~H264Encoder() {
  if (!enc_) return;
  enc_->Uninitialize();
  WelsDestroySVCEncoder(enc_);
}

Result<bool> H264Encoder::Encode(std::span<const uint8_t> i420, bool key, std::vector<uint8_t>& au) {
  // Cleared before any check, so a failed call never leaves the previous picture's bytes behind.
  au.clear();
  if (i420.size() != pictureBytes())
    return fail(errorf("h264 encoder: picture of {} bytes, want {}", i420.size(), pictureBytes()));
  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = o_.width;
  pic.iPicHeight = o_.height;
  // The planes lie back to back: at 640x360, Y takes 230400 bytes, U starts at 230400 and V at
  // 288000, ending at 345600, which is pictureBytes().
  const size_t luma = static_cast<size_t>(o_.width) * o_.height;
  auto* base = const_cast<unsigned char*>(i420.data());  // the library only reads it
  pic.pData[0] = base;
  pic.pData[1] = base + luma;
  pic.pData[2] = base + luma + luma / 4;
  pic.iStride[0] = o_.width;
  pic.iStride[1] = pic.iStride[2] = o_.width / 2;
  // Computed from the count rather than by adding a rounded step, so rounding errors do not build
  // up: 15 fps gives 0, 67, 133, 200 ms.
  pic.uiTimeStamp = static_cast<long long>(std::llround(static_cast<double>(pictures_) * 1000.0 / o_.fps));
  // Counted before encoding, so a dropped picture still takes up its time slot.
  ++pictures_;
  if (key) enc_->ForceIntraFrame(true);
  SFrameBSInfo info{};
  if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess) return fail(Error::msg("h264 encoder: encoding failed"));
  // False also means an ordinary non-key picture; an empty `au` is what tells a dropped one apart.
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return false;
  for (int i = 0; i < info.iLayerNum; ++i) {
    const auto& layer = info.sLayerInfo[i];
    size_t bytes = 0;
    // A layer's NAL units are contiguous in pBsBuf, so the sum of their lengths is the number of
    // bytes to copy.
    for (int k = 0; k < layer.iNalCount; ++k) bytes += static_cast<size_t>(layer.pNalLengthInByte[k]);
    au.insert(au.end(), layer.pBsBuf, layer.pBsBuf + bytes);
  }
  return info.eFrameType == videoFrameTypeIDR;
}

}  // namespace nb
