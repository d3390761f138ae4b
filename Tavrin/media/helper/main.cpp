// pellmoor-media: one decoding job per run, its answer as one JSON line on standard output.
// The application runs it under memory, CPU and time limits, so a hostile file costs only
// this process.
#include "Tavrin/media/helper/MediaJobs.hpp"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string answer = tavrin::mediajobs::runJob(args).dump() + "\n";
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
