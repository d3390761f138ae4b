/*
 * Passes GL error messages to one process-wide sink. The sink has to be set first:
 * applyGlDebugFormat and installGlDebugOutput do nothing while there is none. One lock guards the
 * sink, and report holds it for the whole call into the sink.
 */
#include "Vantrel/gpu/GlDebugOutput.hpp"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSurfaceFormat>
#include <mutex>

namespace vantrel::gpu {

namespace {

std::mutex& sinkLock() {
  static std::mutex lock;
  return lock;
}

std::function<void(const std::string&)>& sink() {
  static std::function<void(const std::string&)> installed;
  return installed;
}

using DebugProc = void(QOPENGLF_APIENTRYP)(GLenum, GLenum, GLuint, GLenum, GLsizei, const GLchar*,
                                           const void*);
using DebugMessageCallback = void(QOPENGLF_APIENTRYP)(DebugProc, const void*);

constexpr GLenum debugOutput = 0x92E0;            // GL_DEBUG_OUTPUT
constexpr GLenum debugOutputSynchronous = 0x8242; // GL_DEBUG_OUTPUT_SYNCHRONOUS
constexpr GLenum debugTypeError = 0x824C;         // GL_DEBUG_TYPE_ERROR

void QOPENGLF_APIENTRY report(GLenum, GLenum type, GLuint, GLenum, GLsizei length,
                              const GLchar* message, const void*) {
  if (type != debugTypeError) return;
  std::lock_guard lock(sinkLock());
  if (!sink()) return;
  // Runs under the lock, which is not recursive, so a sink must not call setGlErrorSink or
  // glErrorSinkInstalled from here.
  sink()(length < 0 ? std::string(message)
                    : std::string(message, static_cast<std::size_t>(length)));
}

} // namespace

void setGlErrorSink(std::function<void(const std::string&)> next) {
  // Waits for a report in progress, so the replaced sink is no longer running once this returns.
  std::lock_guard lock(sinkLock());
  sink() = std::move(next);
}

bool glErrorSinkInstalled() {
  std::lock_guard lock(sinkLock());
  return static_cast<bool>(sink());
}

void applyGlDebugFormat(QSurfaceFormat& format) {
  if (glErrorSinkInstalled()) format.setOption(QSurfaceFormat::DebugContext);
}

void installGlDebugOutput(QOpenGLContext& context) {
  if (!glErrorSinkInstalled() || !context.hasExtension("GL_KHR_debug")) return;
  auto callback =
      reinterpret_cast<DebugMessageCallback>(context.getProcAddress("glDebugMessageCallback"));
  if (callback == nullptr) return;
  QOpenGLFunctions* f = context.functions();
  f->glEnable(debugOutput);
  // Makes the GL call report on the thread that issued the failing call, before that call returns.
  f->glEnable(debugOutputSynchronous);
  callback(&report, nullptr);
}

} // namespace vantrel::gpu
