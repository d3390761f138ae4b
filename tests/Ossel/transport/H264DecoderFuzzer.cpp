// Fuzz target: hostile parameter sets and picture bytes through the phone's decoding path.
// Layout: [sps length][pps length] sps pps nal.
#include "Ossel/transport/H264Codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::size_t spsLength = data[0];
  const std::size_t ppsLength = data[1];
  if (size < 2 + spsLength + ppsLength) {
    return 0;
  }
  const ossel::Bytes sps(data + 2, data + 2 + spsLength);
  const ossel::Bytes pps(data + 2 + spsLength, data + 2 + spsLength + ppsLength);
  const ossel::Bytes nal(data + 2 + spsLength + ppsLength, data + size);
  auto description = ossel::H264Format::formatDescription(sps, pps);
  if (!description) {
    return 0;
  }
  auto decoder = ossel::H264Decoder::create(*description);
  if (!decoder) {
    return 0;
  }
  auto sample = ossel::H264Format::sampleBuffer(nal, *description, 0);
  if (sample) {
    (void)ossel::H264Format::isKeyframe(*sample);
    (void)(*decoder)->decode(*sample);
  }
  return 0;
}
