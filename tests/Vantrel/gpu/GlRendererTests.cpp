#include "GpuTestSupport.hpp"
#include "Log/Log.hpp"

#include <gtest/gtest.h>
#include <mutex>

namespace vantrel::testing {
namespace {

// One harness for the suite: contexts are costly under the software rasterizer.
GlHarness& harness() {
  static std::unique_ptr<GlHarness> gl = [] {
    std::string failure;
    auto made = GlHarness::make(64, 64, &failure);
    if (!made) ADD_FAILURE() << "no OpenGL 3.3 core context: " << failure;
    return made;
  }();
  if (!gl) std::abort();
  return *gl;
}

class GlErrorsFail : public ::testing::Test {
protected:
  void SetUp() override { _errorsBefore = harness().glErrors().size(); }
  void TearDown() override {
    const auto& errors = harness().glErrors();
    for (std::size_t i = _errorsBefore; i < errors.size(); ++i) ADD_FAILURE() << errors[i];
  }
  std::size_t _errorsBefore = 0;
};

struct Scene {
  const char* name;
  int cols;
  int rows;
  const char* bytes;
};

// The CPU path's golden scenes; the caret is hidden, so the cells alone are compared.
const Scene scenes[] = {
    {"sgr", 24, 6,
     "\x1b[?25l"
     "plain \x1b[1mbold\x1b[0m \x1b[2mfaint\x1b[0m \x1b[3mitalic\x1b[0m\r\n"
     "\x1b[7minverse\x1b[0m \x1b[8mhidden\x1b[0m \x1b[1;3mbold it\x1b[0m\r\n"
     "\x1b[31mred\x1b[32mgreen\x1b[34mblue\x1b[1;31mbright\x1b[0m\r\n"
     "\x1b[41m bg \x1b[0m\x1b[48;5;202m 256 "
     "\x1b[0m\x1b[38;2;10;200;120;48;2;60;0;90mtrue\x1b[0m\r\n"
     "\x1b[30;47mblack on white\x1b[0m"},
    {"underlines", 24, 6,
     "\x1b[?25l"
     "\x1b[4msingle\x1b[0m \x1b[4:2mdouble\x1b[0m\r\n"
     "\x1b[4:3mcurly\x1b[0m \x1b[4:4mdotted\x1b[0m\r\n"
     "\x1b[4:5mdashed\x1b[0m \x1b[4;58;5;196mred line\x1b[0m\r\n"
     "\x1b[4:3;58;2;0;160;255mblue curl\x1b[0m\r\n"
     "\x1b[9mstrike\x1b[0m \x1b[9;31mred strike\x1b[0m"},
    {"double_size", 16, 6,
     "\x1b[?25l"
     "\x1b#6wide line\r\n"
     "\x1b#3Tall\r\n"
     "\x1b#4Tall\r\n"
     "normal"},
    {"box_and_blocks", 16, 6,
     "\x1b[?25l"
     "┌─┬─┐ ╔═╦═╗\r\n"
     "│a│b│ ║c║d║\r\n"
     "├─┼─┤ ╠═╬═╣\r\n"
     "╰━┻━╯ ╱╲╳┄\r\n"
     "█▀▄▌▐░▒▓▚▞"},
    {"powerline", 16, 3,
     "\x1b[?25l"
     "\x1b[44;37m main \x1b[34;42m\x1b[30m dir \x1b[32;49m\x1b[0m\r\n"
     "\x1b[41m\x1b[0m"},
    {"cjk_and_emoji", 16, 3,
     "\x1b[?25l"
     "漢字かな ok\r\n"
     "😀🚀 é"},
};

void PrintTo(const Scene& scene, std::ostream* out) {
  *out << scene.name;
}

class PixelsMatchTheCpuPath : public GlErrorsFail, public ::testing::WithParamInterface<Scene> {};

void expectSamePixels(TerminalView& view, const std::string& name) {
  const QImage cpu = drawWithCpu(view);
  const QImage gpu = drawWithGpu(view, harness());
  const PixelDifference d = comparePixels(cpu, gpu);
  EXPECT_GT(d.nonBackground, 0);
  EXPECT_LE(d.fraction(), 0.005) << d.differing << " of " << d.total << " pixels differ";
  if (d.fraction() > 0.005 || std::getenv("VANTREL_GPU_TEST_SAVE_ALL"))
    saveForInspection(name, cpu, gpu);
}

TEST_P(PixelsMatchTheCpuPath, Scene) {
  const Scene& scene = GetParam();
  auto [view, host] = makeView(scene.cols, scene.rows);
  view->setNativeBackgroundColor(QColor(16, 16, 24));
  view->setNativeForegroundColor(QColor(220, 220, 210));
  view->feed(std::string_view(scene.bytes));
  expectSamePixels(*view, scene.name);
}

INSTANTIATE_TEST_SUITE_P(Pixels, PixelsMatchTheCpuPath, ::testing::ValuesIn(scenes),
                         [](const auto& info) { return std::string(info.param.name); });

using PixelsWith = GlErrorsFail;

TEST_F(PixelsWith, Selection) {
  auto [view, host] = makeView(16, 3);
  view->setNativeBackgroundColor(QColor(16, 16, 24));
  view->setNativeForegroundColor(QColor(220, 220, 210));
  view->feed(std::string_view("\x1b[?25lselect me please\r\nsecond line"));
  auto& terminal = *view->terminal();
  terminal.terminalLock().with([&] {
    auto& selection = *view->selection();
    selection.start = Position{7, 0};
    selection.end = Position{6, 1};
    terminal.setSelectionActive(selection, true);
    terminal.updateRange(0);
    terminal.updateRange(1);
  });
  view->requestRedraw();
  expectSamePixels(*view, "selection");
}

} // namespace
} // namespace vantrel::testing
