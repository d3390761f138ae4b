// Colour helpers of the run builder: WCAG contrast, the minimum-contrast adjustment that keeps
// text readable on its background, the faint colour and source-over compositing.
#pragma once

#include "Vantrel/text/SrgbColor.hpp"

namespace vantrel {

// WCAG 2 relative luminance of an sRGB colour (alpha ignored).
double relativeLuminance(const SrgbColor& color);
// (lighter + 0.05) / (darker + 0.05).
double contrastRatio(double luminanceA, double luminanceB);

// The foreground moved towards black or white, by the least change found in 20 bisection
// steps, until its contrast against the background reaches the ratio; the foreground itself
// when the ratio is 1 or below or it already contrasts enough. The foreground keeps its alpha.
SrgbColor ensureMinimumContrast(const SrgbColor& background, double ratio,
                                const SrgbColor& foreground);

// The faint colour: the midpoint of the two with the foreground's alpha.
SrgbColor dimmedColor(const SrgbColor& background, const SrgbColor& foreground);

// Source-over of two straight-alpha colours.
SrgbColor compositeColorOver(const SrgbColor& top, const SrgbColor& bottom);

} // namespace vantrel
