#pragma once

#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>

namespace vantrel::gpu {

// The functions of the context current on this thread, or null when none is.
inline QOpenGLExtraFunctions* gl() {
  QOpenGLContext* context = QOpenGLContext::currentContext();
  return context ? context->extraFunctions() : nullptr;
}

} // namespace vantrel::gpu
