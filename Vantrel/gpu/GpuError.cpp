/*
 * Builds the text from the kind, adding the stored message for three kinds and using fixed wording
 * for the other two.
 */
#include "Vantrel/gpu/GpuError.hpp"

namespace vantrel::gpu {

std::string GpuError::text() const {
  switch (kind) {
  case Kind::shaderFunctionMissing:
    return "Shader library missing required function: " + message;
  case Kind::shaderCompilationFailed:
    return "Failed to compile shader source: " + message;
  case Kind::pipelineCreationFailed:
    return "Failed to create the render pipeline: " + message;
  case Kind::deviceUnavailable:
    return "No OpenGL 3.3 core context is available.";
  case Kind::atlasUnavailable:
    return "Failed to create the glyph atlas.";
  }
  // Reached only by a value outside the enumerators.
  return {};
}

} // namespace vantrel::gpu
