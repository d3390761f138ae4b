// The renderer's GLSL sources, embedded at build time from Vantrel/gpu/shaders.
#pragma once

#include <string_view>
#include <vector>

namespace vantrel::gpu {

struct ShaderSource {
  std::string_view name; // the file name without its extension
  std::string_view text;
};

const std::vector<ShaderSource>& shaderSources();

} // namespace vantrel::gpu
