// SheetRegistry: one factory per sheet, for the process's life.
#include "Tavrin/window/SheetRegistry.hpp"

#include <map>

namespace tavrin::window {

namespace {

// Holds the factories in a map built on first use, so registering works even during static
// initialisation; a repeated registration replaces the earlier factory, and makeSheet asks
// hasSheet first, so lookups add no empty entries.
std::map<Sheet, SheetFactory>& sheetFactories() {
  static std::map<Sheet, SheetFactory> factories;
  return factories;
}

} // namespace

void registerSheet(Sheet sheet, SheetFactory factory) {
  sheetFactories()[sheet] = std::move(factory);
}

bool hasSheet(Sheet sheet) {
  auto found = sheetFactories().find(sheet);
  return found != sheetFactories().end() && found->second;
}

QDialog* makeSheet(Sheet sheet, QWidget* parent) {
  return hasSheet(sheet) ? sheetFactories()[sheet](parent) : nullptr;
}

} // namespace tavrin::window
