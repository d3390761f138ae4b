// Scenes with images that both drawing paths must show alike: Kitty placements in every layer
// and through placeholder cells, sixel and inline-file slices, and images under a translucent
// background. Every scene hides the caret.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vantrel::testing {

inline std::string kittyImage(int id, int width, int height,
                              const std::vector<std::uint8_t>& rgba) {
  return "\x1b_Ga=t,q=2,f=32,i=" + std::to_string(id) + ",s=" + std::to_string(width) +
         ",v=" + std::to_string(height) + ";" +
         QByteArray(reinterpret_cast<const char*>(rgba.data()), static_cast<qsizetype>(rgba.size()))
             .toBase64()
             .toStdString() +
         "\x1b\\";
}

inline std::string kittyPlace(int id, int cols, int rows, int z, const std::string& extra = "") {
  return "\x1b_Ga=p,q=2,C=1,i=" + std::to_string(id) + ",c=" + std::to_string(cols) +
         ",r=" + std::to_string(rows) + ",z=" + std::to_string(z) + extra + "\x1b\\";
}

// A sixel image of the given size in two colours, striped every four columns.
inline std::string sixelStripes(int width, int height) {
  std::string out = "\x1bPq\"1;1;" + std::to_string(width) + ";" + std::to_string(height) +
                    "#1;2;100;50;0#2;2;0;40;90";
  for (int band = 0; band * 6 < height; ++band) {
    for (int x = 0; x < width; x += 4) out += ((x / 4) % 2 ? "#2!4~" : "#1!4~");
    out += "-";
  }
  return out + "\x1b\\";
}

inline std::string inlinePng(const QImage& image, const std::string& arguments) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return "\x1b]1337;File=inline=1" + arguments + ":" + bytes.toBase64().toStdString() + "\x07";
}

struct ImageScene {
  std::string name;
  int cols = 20;
  int rows = 6;
  std::string bytes;
  bool translucent = false; // half-opaque view, cell backgrounds replacing the fill
};

inline void PrintTo(const ImageScene& scene, std::ostream* out) {
  *out << scene.name;
}

inline const std::vector<ImageScene>& imageScenes() {
  static const std::vector<ImageScene> scenes = [] {
    std::vector<ImageScene> out;
    std::vector<std::uint8_t> red;
    for (int i = 0; i < 4; ++i) red.insert(red.end(), {230, 30, 30, 255});
    const std::string images =
        kittyImage(1, 2, 2, red) + kittyImage(5, 2, 1, {40, 200, 60, 255, 255, 255, 255, 128});

    // Text on blue with a placement in each layer; a translucent image placed directly and
    // through placeholder cells.
    std::string layers = "\x1b[?25l" + images;
    const int z[] = {-1'073'741'825, -1'073'741'824, -1, 0};
    for (int band = 0; band < 4; ++band) {
      const std::string col = std::to_string(band * 5 + 1);
      layers +=
          "\x1b[1;" + col + "H\x1b[44mXXXX\x1b[m\x1b[1;" + col + "H" + kittyPlace(1, 4, 1, z[band]);
    }
    layers += "\x1b[3;1H\x1b[44m    \x1b[m\x1b[3;1H" + kittyPlace(5, 4, 1, 0);
    layers += "\x1b_Ga=p,q=2,i=5,p=1,U=1,c=4,r=2\x1b\\";
    const std::string mark0 = "\xcc\x85", mark1 = "\xcc\x8d", cell = "\xf4\x8e\xbb\xae";
    layers += "\x1b[5;3H\x1b[38;5;5m" + cell + mark0 + mark0 + cell + cell + cell + "\x1b[m";
    layers += "\x1b[6;3H\x1b[38;5;5m" + cell + mark1 + mark0 + cell + cell + cell + "\x1b[m";
    out.push_back({"kitty-layers", 20, 6, layers});

    // A placement over two rows with a pixel offset and a cropped source, partly scrolled off.
    std::vector<std::uint8_t> gradient;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        gradient.insert(gradient.end(), {static_cast<std::uint8_t>(x * 32),
                                         static_cast<std::uint8_t>(y * 32), 160, 255});
    out.push_back({"kitty-offset-crop", 16, 4,
                   "\x1b[?25l" + kittyImage(7, 8, 8, gradient) + "\x1b[2;3H" +
                       kittyPlace(7, 6, 3, 0, ",x=2,y=1,w=6,h=6,X=3,Y=2") +
                       "\x1b[4;1Hafter\r\nscrolled\r\nagain"});

    out.push_back({"sixel", 16, 4, "\x1b[?25l\x1b[1;2H" + sixelStripes(40, 30) + "text"});

    QImage picture(32, 40, QImage::Format_RGBA8888);
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 32; ++x)
        picture.setPixelColor(x, y, QColor(x * 8, y * 6, 128, y < 20 ? 255 : 128));
    out.push_back(
        {"inline-image", 20, 4,
         "\x1b[?25l\x1b[1;3H" + inlinePng(picture, ";width=4;height=3;preserveAspectRatio=0")});

    out.push_back({"translucent", 20, 3,
                   "\x1b[?25l" + images + "\x1b[1;1H\x1b[41mred\x1b[m\x1b[1;1H" +
                       kittyPlace(1, 4, 1, -1'073'741'825) + "\x1b[2;1Hover\x1b[2;1H" +
                       kittyPlace(5, 4, 1, 0),
                   true});
    return out;
  }();
  return scenes;
}

inline std::string imageSceneTestName(const ImageScene& scene) {
  std::string name = scene.name;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

} // namespace vantrel::testing
