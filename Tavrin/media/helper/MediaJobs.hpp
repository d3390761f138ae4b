// The decoding jobs of the media helper process: pixel sizes, phone copies, images prepared
// for the agent and frames taken from videos. Everything here reads files from outside, so it
// runs only in the helper, one job per process under resource limits; a crash costs one job.
// Each job answers one JSON object: its result, or {"failure": "<case>"}.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tavrin::mediajobs {

inline constexpr long long maxPixels = 64'000'000;
inline constexpr int agentSide = 1568;
inline constexpr long long maxPngBytes = 3'500'000;
inline constexpr int agentJpegQuality = 85;
inline constexpr int frameJpegQuality = 80;
inline constexpr double frameTolerance = 0.25;

// {"width", "height"} as displayed (quarter-turn orientations exchange them).
nlohmann::json pixelSize(const std::string& file);
// A JPEG of at most `maxSide` pixels a side, orientation applied, written at `out`.
nlohmann::json phoneCopy(const std::string& source, const std::string& out, int maxSide,
                         int quality);
// {"path", "width", "height"}: `output` plus ".png" or ".jpg"; the source is deleted after.
nlohmann::json prepareImage(const std::string& source, const std::string& ext,
                            const std::string& output);
// {"duration", "width", "height", "frames": [{"path", "time"}]}; `framesFolder` must not exist.
nlohmann::json prepareVideo(const std::string& video, const std::string& framesFolder,
                            const std::vector<double>& times);

// The helper's command line: "size FILE", "phone-copy SOURCE OUT", "prepare-image SOURCE EXT
// OUTPUT", "prepare-video VIDEO FOLDER".
nlohmann::json runJob(const std::vector<std::string>& args);

} // namespace tavrin::mediajobs
