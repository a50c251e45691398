/*
 * Turns the H.264 video in an FLV stream into Annex B access units. The pump loop reads tags from
 * a descriptor and passes video bodies to the assembler, which replaces length prefixes with start
 * codes. A configuration tag sets the prefix size and the stored parameter sets that later unit
 * tags depend on. Units gather across tags until one brings a picture; then the whole access unit
 * goes to the sink.
 */
#include "annexb.h"

#include "flv.h"

namespace nb {

namespace {

constexpr uint8_t kStart[4] = {0, 0, 0, 1};
constexpr int kAvcCodec = 7;     // FLV video codec id of H.264
constexpr int kAvcConfig = 0;    // AVC packet types
constexpr int kAvcUnits = 1;
constexpr size_t kAvcHeader = 5;  // flags, packet type, composition time

void appendUnit(std::vector<uint8_t>& out, std::span<const uint8_t> nal) {
  out.insert(out.end(), kStart, kStart + 4);
  out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace

Status AccessUnitAssembler::configure(std::span<const uint8_t> r) {
  // AVCDecoderConfigurationRecord: version, profile, compatibility, level,
  // 6 bits reserved + length size - 1, 3 bits reserved + SPS count, each
  // SPS with a 16-bit length, PPS count, each PPS with a 16-bit length.
  if (r.size() < 7 || r[0] != 1) return fail(Error::msg("flv: bad AVC configuration record"));
  // The low two bits hold the size minus one: 0xFF gives 3 + 1 = 4 bytes.
  size_t lengthSize = (r[4] & 3) + 1;
  if (lengthSize == 3) return fail(Error::msg("flv: unit length size 3"));
  std::vector<uint8_t> sets;
  size_t p = 5;
  // The first pass reads the SPS list, whose count shares its byte with reserved bits; the second
  // reads the PPS list.
  for (int list = 0; list < 2; ++list) {
    if (p >= r.size()) return fail(Error::msg("flv: AVC configuration record cut short"));
    int count = list == 0 ? (r[p] & 0x1f) : r[p];
    ++p;
    for (int i = 0; i < count; ++i) {
      if (p + 2 > r.size()) return fail(Error::msg("flv: AVC configuration record cut short"));
      size_t len = (size_t(r[p]) << 8) | r[p + 1];
      p += 2;
      if (len > r.size() - p) return fail(Error::msg("flv: AVC configuration record cut short"));
      if (len > 0) appendUnit(sets, r.subspan(p, len));
      p += len;
    }
  }
  // Stored only after the whole record has parsed, so a bad one leaves the previous settings in
  // force.
  lengthSize_ = lengthSize;
  paramSets_ = std::move(sets);
  return {};
}

Result<bool> AccessUnitAssembler::add(std::span<const uint8_t> tag, std::vector<uint8_t>& au, bool& key) {
  if (tag.size() < kAvcHeader || (tag[0] & 0x0f) != kAvcCodec) return false;  // not H.264
  auto data = tag.subspan(kAvcHeader);
  if (tag[1] == kAvcConfig) {
    if (auto st = configure(data); !st) return fail(st.error());
    return false;
  }
  if (tag[1] != kAvcUnits) return false;  // end of sequence

  bool picture = false, idr = false, hasSPS = false;
  // Kept apart from pending_ so that a malformed tag adds nothing to it.
  std::vector<uint8_t> units;
  for (size_t p = 0; p < data.size();) {
    if (data.size() - p < lengthSize_) return fail(Error::msg("flv: unit length cut short"));
    size_t len = 0;
    for (size_t i = 0; i < lengthSize_; ++i) len = (len << 8) | data[p + i];
    p += lengthSize_;
    // Comparing with the bytes left, not p + len, cannot overflow.
    if (len > data.size() - p) return fail(Error::msg("flv: unit overruns its tag"));
    auto nal = data.subspan(p, len);
    p += len;
    if (nal.empty()) continue;
    int type = nal[0] & 0x1f;
    if (type == 6 || type == 9) continue;  // SEI, access unit delimiter
    picture |= type == 1 || type == 5;
    idr |= type == 5;
    hasSPS |= type == 7;
    appendUnit(units, nal);
  }
  hasSPS |= pendingSPS_;
  // A decoder can start at an IDR picture only with its parameter sets, so the stored ones go
  // ahead of this tag's units unless an SPS is already there.
  if (idr && !hasSPS) pending_.insert(pending_.end(), paramSets_.begin(), paramSets_.end());
  pending_.insert(pending_.end(), units.begin(), units.end());
  if (!picture) {
    pendingSPS_ = hasSPS;
    return false;
  }
  au.swap(pending_);
  // After the swap this holds the caller's old bytes, which must not leak into the next unit.
  pending_.clear();
  pendingSPS_ = false;
  key = idr;
  return true;
}

// Returns only on failure: from the reader, a malformed tag or the sink.
Error pumpH264(int fd, const AccessUnitSink& sink) {
  FlvReader rd(fd);
  AccessUnitAssembler units;
  FlvTag tag;
  std::vector<uint8_t> au;
  int64_t tsNs = 0;
  for (;;) {
    if (auto st = rd.next(tag); !st) return st.error();
    if (tag.type != kFlvVideoTag) continue;
    bool key = false;
    auto done = units.add(tag.body, au, key);
    if (!done) return done.error();
    if (!*done) continue;
    auto st = sink(au, key, tsNs / 1000);
    // Time advances by a fixed step per delivered picture; tag timestamps are not used.
    tsNs += kLiveFrameNs;
    if (!st) return st.error();
  }
}

}  // namespace nb
