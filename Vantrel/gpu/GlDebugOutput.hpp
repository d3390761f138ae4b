// The errors the GL reports through its debug output, for tests and diagnostics. With a sink
// installed, the view's surfaces ask for debug contexts and send every error message there,
// from whichever thread the context draws on.
#pragma once

#include <functional>
#include <string>

class QOpenGLContext;
class QSurfaceFormat;

namespace vantrel::gpu {

// Empty: no debug contexts and nothing reported.
void setGlErrorSink(std::function<void(const std::string&)> sink);
bool glErrorSinkInstalled();
// The format a surface's contexts use: a debug context while a sink is installed.
void applyGlDebugFormat(QSurfaceFormat& format);
// With `context` current: routes its error messages to the sink, when there is one.
void installGlDebugOutput(QOpenGLContext& context);

} // namespace vantrel::gpu
