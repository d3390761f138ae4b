// An idle window costs next to nothing: the real application with a focused shell pane whose
// caret blinks, watched for ten seconds through the X server's RECORD extension (every
// request the application's connection sends, and the images that carry its frames) and
// through its own CPU time. Run inside dbus-run-session and scripts/with-display.
#include "BinaryEndToEnd.hpp"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <thread>

namespace tavrin::app {
namespace {

using namespace tavrin::app::testing;
using namespace std::chrono_literals;

// The requests of the X client that owns a window, counted while `watch` runs.
class RequestCounter {
public:
  explicit RequestCounter(unsigned long window)
      : _control(XOpenDisplay(nullptr)), _data(XOpenDisplay(nullptr)) {
    if (!_control || !_data) return;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XRecordQueryVersion(_control, &major, &minor)) return;
    XQueryExtension(_control, "MIT-SHM", &_shmOpcode, &event, &error);
    XRecordRange* range = XRecordAllocRange();
    range->core_requests.first = 1;
    range->core_requests.last = 127;
    range->ext_requests.ext_major.first = 128;
    range->ext_requests.ext_major.last = 255;
    range->ext_requests.ext_minor.first = 0;
    range->ext_requests.ext_minor.last = 65535;
    XRecordClientSpec client = window;
    _context = XRecordCreateContext(_control, 0, &client, 1, &range, 1);
    XFree(range);
    XSync(_control, False);
  }
  ~RequestCounter() {
    if (_context) XRecordFreeContext(_control, _context);
    if (_data) XCloseDisplay(_data);
    if (_control) XCloseDisplay(_control);
  }
  bool ready() const { return _context != 0; }

  void watch(std::chrono::milliseconds span) {
    if (!XRecordEnableContextAsync(_data, _context, &RequestCounter::intercept,
                                   reinterpret_cast<XPointer>(this)))
      return;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      XRecordProcessReplies(_data);
      std::this_thread::sleep_for(5ms);
    }
    XRecordDisableContext(_control, _context);
    XSync(_control, False);
    XRecordProcessReplies(_data);
  }

  // Watches one-second slices until one holds no more than the caret's blinking (the prompt and
  // the window's first frames have gone by), then counts from zero. Whether it went quiet.
  bool settle(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    bool quiet = false;
    while (!quiet && std::chrono::steady_clock::now() < end) {
      requests = images = 0;
      watch(1s);
      quiet = images <= 4 && requests <= 10;
    }
    requests = images = 0;
    return quiet;
  }

  int requests = 0;
  int images = 0; // PutImage and MIT-SHM's ShmPutImage: a frame reaching the screen

private:
  static void intercept(XPointer self, XRecordInterceptData* data) {
    auto& counter = *reinterpret_cast<RequestCounter*>(self);
    if (data->category == XRecordFromClient && data->data_len > 0) {
      ++counter.requests;
      const unsigned char opcode = data->data[0];
      if (opcode == X_PutImage || (counter._shmOpcode != 0 && opcode == counter._shmOpcode &&
                                   data->data[1] == 3 /* ShmPutImage */))
        ++counter.images;
    }
    XRecordFreeData(data);
  }

  Display* _control;
  Display* _data;
  int _shmOpcode = 0;
  XRecordContext _context = 0;
};

// The time the scheduler ran the process's threads, in milliseconds (exact, where the tick
// counts of /proc/PID/stat only sample).
long cpuMilliseconds(pid_t pid) {
  long long total = 0;
  // A thread that ends while it is read counts nothing.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::istringstream stat(
        pellmoor::processFile(pid, "task/" + task.path().filename().string() + "/schedstat")
            .value_or(""));
    long long ns = 0;
    if (stat >> ns) total += ns;
  }
  return static_cast<long>(total / 1'000'000);
}

using IdleEndToEnd = BinaryEndToEnd;

TEST_F(IdleEndToEnd, AFocusedPaneWithABlinkingCaretCostsAFewFramesASecond) {
  folderNamed("idle");
  startInstance({"--new-shell", "idle"});
  const auto found = xdotool({"search", "--sync", "--onlyvisible", "--name", "^Pellmoor$"});
  ASSERT_TRUE(found);
  const unsigned long window = std::stoul(*found);
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(window)}));
  RequestCounter counter(window);
  ASSERT_TRUE(counter.ready()) << "no RECORD extension on this display";
  ASSERT_TRUE(counter.settle(30s)) << "the window never went quiet";
  const long before = cpuMilliseconds(instance->pid());
  counter.watch(10s);
  const long cpu = cpuMilliseconds(instance->pid()) - before;
  RecordProperty("frames", counter.images);
  RecordProperty("requests", counter.requests);
  RecordProperty("cpuMilliseconds", static_cast<int>(cpu));
  std::printf("idle 10 s: %d frames, %d X requests, %ld ms CPU\n", counter.images, counter.requests,
              cpu);

  // The caret blinks (it is on and off at least once each way) at a few frames a second.
  EXPECT_GE(counter.images, 4);
  EXPECT_LE(counter.images, 40);
  EXPECT_LE(counter.requests, 100);
  // Under 1 % of the interval. The sanitizers' allocator makes each of Qt's repaints several
  // times dearer (about 6 to 15 ms a frame on two loaded cores), so their build gets three.
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(cpu, 300);
#else
  EXPECT_LT(cpu, 100);
#endif
  quitInstance();
}

} // namespace
} // namespace tavrin::app
