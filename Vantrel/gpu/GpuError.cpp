#include "Vantrel/gpu/GpuError.hpp"

namespace vantrel::gpu {

std::string GpuError::text() const {
  switch (kind) {
  case Kind::shaderLibraryLoadFailed:
    return "Failed to load the shader library: " + message;
  case Kind::shaderFunctionMissing:
    return "Shader library missing required function: " + message;
  case Kind::shaderSourceMissing:
    return "Failed to load shader source: " + message;
  case Kind::shaderCompilationFailed:
    return "Failed to compile shader source: " + message;
  case Kind::pipelineCreationFailed:
    return "Failed to create the render pipeline: " + message;
  case Kind::metalKitUnavailable:
    return "OpenGL is unavailable.";
  case Kind::deviceUnavailable:
    return "No OpenGL 3.3 core context is available.";
  case Kind::commandQueueUnavailable:
    return "Failed to create the command queue.";
  case Kind::atlasUnavailable:
    return "Failed to create the glyph atlas.";
  case Kind::shaderLibraryMissing:
    return "Failed to locate the shader library in the program's resources.";
  case Kind::samplerUnavailable:
    return "Failed to create the texture sampler.";
  case Kind::rendererBusy:
    return "The GPU renderer did not become idle before teardown.";
  }
  return {};
}

} // namespace vantrel::gpu
