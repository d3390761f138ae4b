#include "Vantrel/surface/ViewRenderContext.hpp"

#include "Vantrel/surface/ImagePlacement.hpp"
#include "Vantrel/text/ColorContrast.hpp"

namespace vantrel::surface {

SnapshotRenderContext adjustRenderContext(SnapshotRenderContext context,
                                          RenderContextSettings settings, std::int64_t yDisp) {
  context.collapseBrightColorsToBase = settings.collapseBrightColorsToBase;
  const float alpha = context.effectiveBackgroundColor.alpha;
  if (alpha < 1 && settings.translucentCellBackgrounds) {
    context.translucentCellBackgroundAlpha = alpha;
    // The selection is drawn over the translucent fill, not over what lies behind the window.
    context.selectionFillColor =
        compositeColorOver(context.selectionFillColor, context.effectiveBackgroundColor);
  } else {
    context.translucentCellBackgroundAlpha.reset();
  }
  // The settings above are part of the appearance: rows cached for other settings are stale.
  context.identity = appearanceIdentity(context);
  context.kittyPlaceholderDecoder = makeKittyPlaceholderDecoder(yDisp);
  return context;
}

} // namespace vantrel::surface
