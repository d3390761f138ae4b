// Media files made by the tests with our own encoders: JPEGs with an EXIF orientation, PNGs,
// a PNG header claiming any size, HEIC through libheif, and short videos through FFmpeg.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavrin::mediatest {

// A JPEG of w×h stored pixels, with an EXIF orientation when one is given.
void writeJpeg(const std::filesystem::path& file, int w, int h,
               std::optional<int> orientation = std::nullopt);
// A PNG; `noise` makes it incompressible (about 3 bytes a pixel).
void writePng(const std::filesystem::path& file, int w, int h, bool noise = false);
// Only a PNG signature and header chunk: readers learn the size, nothing decodes.
void writePngHeader(const std::filesystem::path& file, int w, int h);
// False when this libheif has no HEVC encoder.
bool writeHeic(const std::filesystem::path& file, int w, int h);
// An MPEG-4 video of `seconds` at `fps`, shown turned by `rotation` degrees when not 0.
void writeVideo(const std::filesystem::path& file, int w, int h, double seconds, int fps,
                int rotation = 0);
// A QuickTime file with one second of silence and no picture.
void writeAudioOnly(const std::filesystem::path& file);

} // namespace tavrin::mediatest
