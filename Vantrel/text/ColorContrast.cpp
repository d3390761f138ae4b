/*
 * Adjusts and blends colours through WCAG luminance and contrast. ensureMinimumContrast turns both
 * colours into luminances, picks a direction and lets search bisect a mix towards black or white;
 * if that end falls short, it tries the opposite one. Mixing works on the encoded channel values,
 * while contrast is judged on linearised ones. The functions keep no state, so they can be called
 * in any order.
 */
#include "Vantrel/text/ColorContrast.hpp"

#include <algorithm>
#include <cmath>

namespace vantrel {

namespace {

// Undoes the sRGB encoding of one channel in 0 to 1; the straight part near black gives way to the
// power curve at 0.04045.
double linear(double c) {
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

struct Rgb {
  double r, g, b;
};

double luminance(const Rgb& c) {
  return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

Rgb mixed(const Rgb& from, const Rgb& to, double t) {
  return {from.r + (to.r - from.r) * t, from.g + (to.g - from.g) * t, from.b + (to.b - from.b) * t};
}

// The least mix towards the target that reaches the ratio, or the target when even it does not.
Rgb search(const Rgb& foreground, const Rgb& target, double backgroundLuminance, double ratio) {
  // If the end point itself is too weak, no bisection can succeed, so the end point is returned
  // and the caller measures what it achieved.
  if (contrastRatio(luminance(target), backgroundLuminance) < ratio) return target;
  // Throughout the loop high reaches the ratio and low does not, given a foreground that fails at
  // the start. Twenty halvings narrow the gap to about one millionth.
  double low = 0, high = 1;
  for (int step = 0; step < 20; ++step) {
    const double t = (low + high) / 2;
    if (contrastRatio(luminance(mixed(foreground, target, t)), backgroundLuminance) >= ratio)
      high = t;
    else
      low = t;
  }
  // high is the side known to pass; low would fall just short of the ratio.
  return mixed(foreground, target, high);
}

} // namespace

double relativeLuminance(const SrgbColor& color) {
  return luminance(Rgb{color.red, color.green, color.blue});
}

double contrastRatio(double a, double b) {
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

SrgbColor ensureMinimumContrast(const SrgbColor& background, double ratio,
                                const SrgbColor& foreground) {
  // Written as a negation so that a NaN ratio also returns the foreground.
  if (!(ratio > 1)) return foreground;
  const Rgb f{foreground.red, foreground.green, foreground.blue};
  const double lf = luminance(f);
  const double lb = relativeLuminance(background);
  if (contrastRatio(lf, lb) >= ratio) return foreground;
  const Rgb black{0, 0, 0}, white{1, 1, 1};
  // A foreground no lighter than its background goes darker first, which keeps the polarity of the
  // text where possible.
  const Rgb& first = lf <= lb ? black : white;
  const Rgb& second = lf <= lb ? white : black;
  Rgb chosen = search(f, first, lb, ratio);
  const double c1 = contrastRatio(luminance(chosen), lb);
  // With luminances 0.05 on 0.1 and a ratio of 4.5, black gives 0.15 / 0.05 = 3, so white is
  // tried, which can give 1.05 / 0.15 = 7.
  if (c1 < ratio) {
    const Rgb other = search(f, second, lb, ratio);
    if (contrastRatio(luminance(other), lb) > c1) chosen = other;
  }
  if (chosen.r == f.r && chosen.g == f.g && chosen.b == f.b) return foreground;
  return SrgbColor{static_cast<float>(chosen.r), static_cast<float>(chosen.g),
                   static_cast<float>(chosen.b), foreground.alpha};
}

SrgbColor dimmedColor(const SrgbColor& background, const SrgbColor& foreground) {
  return SrgbColor{(background.red + foreground.red) / 2, (background.green + foreground.green) / 2,
                   (background.blue + foreground.blue) / 2, foreground.alpha};
}

SrgbColor compositeColorOver(const SrgbColor& top, const SrgbColor& bottom) {
  const double a = top.alpha;
  if (a >= 1) return top;
  const double b = (1 - a) * bottom.alpha;
  const double out = a + b;
  // Two fully transparent colours would divide by zero below.
  if (out <= 0) return top;
  auto channel = [&](float t, float u) { return static_cast<float>((a * t + b * u) / out); };
  return SrgbColor{channel(top.red, bottom.red), channel(top.green, bottom.green),
                   channel(top.blue, bottom.blue), static_cast<float>(out)};
}

} // namespace vantrel
