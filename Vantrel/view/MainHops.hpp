// Counts one main-queue hop of a view entry point under its name, only while profiling
// statistics are recorded and only on the main thread (a call from elsewhere hopped nowhere).
#pragma once

#include "Vantrel/core/sync/Profiling.hpp"

#include <QCoreApplication>
#include <QThread>
#include <string_view>

namespace vantrel::view {

inline void countMainHop(std::string_view name) {
  if (!TerminalProfiling::isRecording()) return;
  const QCoreApplication* app = QCoreApplication::instance();
  if (app && QThread::currentThread() == app->thread()) TerminalProfiling::recordHop(name);
}

} // namespace vantrel::view
