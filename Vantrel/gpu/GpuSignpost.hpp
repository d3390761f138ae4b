// Named spans of a frame for GL debuggers and tracers (apitrace, RenderDoc): debug groups in
// the command stream of the context current when the span begins. Emitted only while
// VANTREL_PROFILE is exactly "1" (read once per process); otherwise a span costs one test of a
// flag.
#pragma once

#include <optional>
#include <string_view>

class QOpenGLContext;

namespace vantrel::gpu {

class GpuSignpost {
public:
  explicit GpuSignpost(std::string_view name);
  ~GpuSignpost() { end(); }
  GpuSignpost(const GpuSignpost&) = delete;
  GpuSignpost& operator=(const GpuSignpost&) = delete;

  // Closes the span; later calls do nothing.
  void end();

  static bool enabled();
  // Whether a value of VANTREL_PROFILE turns signposts on: exactly "1".
  static bool switchEnables(const char* value);
  // Tests: replaces the switch read from the environment (nothing restores it).
  static void overrideEnabled(std::optional<bool> enabled);

private:
  QOpenGLContext* _context = nullptr;
};

} // namespace vantrel::gpu
