// A terminal whose delegate records every host-facing call of the OSC handlers: program
// status lists, directory and document updates, clipboard, notifications, progress, inline
// content and images.
#pragma once

#include "tests/Vantrel/control/ControlFixture.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vantrel::testing {

// Stores what the terminal hands to its host so that a test can compare it afterwards. Calls
// append to a list or raise a counter, and a few public fields, set by the test beforehand, decide
// what the clipboard calls answer. OscFixture installs one such delegate in its terminal and keeps
// a typed pointer to it, through which tests set answers and read records. Records pile up over
// the life of a fixture, so a test that needs a clean start builds a new one.
class OscDelegate : public ControlDelegate {
public:
  void programStatusChanged(Terminal&, const std::vector<TerminalProgramStatus>& records) override {
    statusLists.push_back(records);
  }
  void hostCurrentDirectoryUpdated(Terminal&) override { ++directoryUpdates; }
  void hostCurrentDocumentUpdated(Terminal&) override { ++documentUpdates; }
  void clipboardCopy(Terminal&, std::vector<std::uint8_t> content) override {
    copies.emplace_back(content.begin(), content.end());
  }
  std::optional<std::vector<std::uint8_t>> clipboardRead(Terminal&) override {
    // Counted before the clipboard is looked at, so a read that finds nothing still shows up.
    ++clipboardReads;
    if (!clipboard) return std::nullopt;
    return std::vector<std::uint8_t>(clipboard->begin(), clipboard->end());
  }
  bool clipboardReadRequest(Terminal&, const std::string& selection) override {
    readRequests.push_back(selection);
    // True tells the terminal that the host will answer by itself, and the terminal then neither
    // reads the clipboard nor replies.
    return answersReadItself;
  }
  void notify(Terminal&, const std::string& title, const std::string& body) override {
    notifications.emplace_back(title, body);
  }
  void progressReport(Terminal&, const ProgressReport& report) override {
    progress.push_back(report);
  }
  void iTermContent(Terminal&, std::span<const std::uint8_t> content) override {
    // The span only views the caller's bytes, so they are copied to outlive the call.
    iTermContents.emplace_back(content.begin(), content.end());
  }
  struct Image {
    std::string data;
    ImageSizeRequest width;
    ImageSizeRequest height;
    bool preserveAspectRatio = false;
  };
  void createImage(Terminal&, const std::vector<std::uint8_t>& data, ImageSizeRequest width,
                   ImageSizeRequest height, bool preserveAspectRatio) override {
    images.push_back(
        Image{std::string(data.begin(), data.end()), width, height, preserveAspectRatio});
  }

  std::vector<std::vector<TerminalProgramStatus>> statusLists;
  int directoryUpdates = 0;
  int documentUpdates = 0;
  std::vector<std::string> copies;
  // No value means there is nothing to read, which differs from an empty string, a clipboard with
  // empty content.
  std::optional<std::string> clipboard;
  int clipboardReads = 0;
  std::vector<std::string> readRequests;
  bool answersReadItself = false;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<ProgressReport> progress;
  std::vector<std::string> iTermContents;
  std::vector<Image> images;
};

// The same numbers on every run, for the randomised tests.
struct SeededRandom {
  std::uint32_t seed;
  std::uint32_t operator()() {
    // Unsigned arithmetic wraps at 32 bits, which is the modulus this generator needs.
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat quickly, so eight are dropped and results stay below
    // 2^24. A seed of 0 gives 1013904223 >> 8 = 3960563.
    return seed >> 8;
  }
};

struct OscFixture : TerminalFixture {
  explicit OscFixture(std::int64_t cols = 20, std::int64_t rows = 5, std::int64_t scrollback = 100)
      : TerminalFixture(cols, rows, scrollback) {
    osc = std::make_shared<OscDelegate>();
    // The base's pointer and the terminal must share this object, or replies and records would end
    // up in different delegates.
    delegate = osc;
    terminal->setDelegate(osc);
  }

  std::shared_ptr<OscDelegate> osc;
};

} // namespace vantrel::testing
