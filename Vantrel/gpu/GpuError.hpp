// Why the GPU renderer or its surface could not be set up, with the texts users see.
#pragma once

#include <string>

namespace vantrel::gpu {

struct GpuError {
  enum class Kind {
    shaderFunctionMissing,
    shaderCompilationFailed,
    pipelineCreationFailed,
    deviceUnavailable,
    atlasUnavailable,
  };
  Kind kind = Kind::deviceUnavailable;
  std::string message;

  std::string text() const;
};

} // namespace vantrel::gpu
