/*
 * Opens a GL debug group when a span is constructed and closes it at end() or destruction. The
 * constructor remembers its context only once a group was really pushed, so a disabled span or one
 * without the extension ends as a no-op. Per-thread state caches the entry points and counts
 * groups whose context was not current at their end.
 */
#include "Vantrel/gpu/GpuSignpost.hpp"

#include <QOpenGLContext>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace vantrel::gpu {

namespace {

using PushGroup = void(QOPENGLF_APIENTRYP)(GLenum, GLuint, GLsizei, const char*);
using PopGroup = void(QOPENGLF_APIENTRYP)();

constexpr GLenum debugSourceApplication = 0x824A;

std::atomic<int>& switchOverride() { // -1 none, 0 off, 1 on
  static std::atomic<int> value = -1;
  return value;
}

struct DebugGroups {
  PushGroup push = nullptr;
  PopGroup pop = nullptr;
};

// Per context on this thread; a context made current by another span's end keeps groups that
// could not be closed there, closed when it is next current here.
struct ThreadState {
  QOpenGLContext* context = nullptr;
  DebugGroups groups;
  std::unordered_map<QOpenGLContext*, int> unclosed;
};

thread_local ThreadState state;

const DebugGroups* groupsFor(QOpenGLContext* context) {
  if (context == nullptr) return nullptr;
  // Entry points belong to a context, so a switch looks them up again; a missing extension leaves
  // both null.
  if (state.context != context) {
    state.context = context;
    state.groups = {};
    if (context->hasExtension(QByteArrayLiteral("GL_KHR_debug"))) {
      state.groups.push = reinterpret_cast<PushGroup>(context->getProcAddress("glPushDebugGroup"));
      state.groups.pop = reinterpret_cast<PopGroup>(context->getProcAddress("glPopDebugGroup"));
    }
  }
  if (state.groups.push == nullptr || state.groups.pop == nullptr) return nullptr;
  return &state.groups;
}

} // namespace

bool GpuSignpost::switchEnables(const char* value) {
  return value != nullptr && std::strcmp(value, "1") == 0;
}

bool GpuSignpost::enabled() {
  static const bool fromEnvironment = switchEnables(std::getenv("VANTREL_PROFILE"));
  const int forced = switchOverride().load(std::memory_order_relaxed);
  return forced < 0 ? fromEnvironment : forced == 1;
}

void GpuSignpost::overrideEnabled(std::optional<bool> enabled) {
  switchOverride().store(enabled ? (*enabled ? 1 : 0) : -1);
}

GpuSignpost::GpuSignpost(std::string_view name) {
  if (!enabled()) return;
  QOpenGLContext* context = QOpenGLContext::currentContext();
  const DebugGroups* groups = groupsFor(context);
  if (groups == nullptr) return;
  if (auto it = state.unclosed.find(context); it != state.unclosed.end()) {
    // These pops must precede the push, or the first would close the new group instead.
    for (int i = 0; i < it->second; ++i) groups->pop();
    state.unclosed.erase(it);
  }
  // The explicit length means name needs no terminating null.
  groups->push(debugSourceApplication, 0, static_cast<GLsizei>(name.size()), name.data());
  _context = context;
}

void GpuSignpost::end() {
  if (_context == nullptr) return;
  // Clearing the member first makes the destructor harmless after an explicit end().
  QOpenGLContext* context = std::exchange(_context, nullptr);
  if (QOpenGLContext::currentContext() != context) {
    // A pop now would hit another context's stack, so the debt is only counted.
    ++state.unclosed[context];
    return;
  }
  if (const DebugGroups* groups = groupsFor(context)) groups->pop();
}

} // namespace vantrel::gpu
