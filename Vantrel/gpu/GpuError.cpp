#include "Vantrel/gpu/GpuError.hpp"

namespace vantrel::gpu {

std::string GpuError::text() const {
  switch (kind) {
  case Kind::shaderLibraryLoadFailed:
    return "Failed to load Metal library: " + message;
  case Kind::shaderFunctionMissing:
    return "Metal library missing required function: " + message;
  case Kind::shaderSourceMissing:
    return "Failed to load Metal shader source: " + message;
  case Kind::shaderCompilationFailed:
    return "Failed to compile Metal shader source: " + message;
  case Kind::pipelineCreationFailed:
    return "Failed to create Metal pipeline: " + message;
  case Kind::metalKitUnavailable:
    return "MetalKit is unavailable.";
  case Kind::deviceUnavailable:
    return "No Metal device is available.";
  case Kind::commandQueueUnavailable:
    return "Failed to create Metal command queue.";
  case Kind::atlasUnavailable:
    return "Failed to create the glyph atlas.";
  case Kind::shaderLibraryMissing:
    return "Failed to locate a Metal library in bundle resources.";
  case Kind::samplerUnavailable:
    return "Failed to create Metal sampler state.";
  case Kind::rendererBusy:
    return "The Metal renderer did not become idle before teardown.";
  }
  return {};
}

} // namespace vantrel::gpu
