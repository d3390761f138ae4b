// SheetRegistry: which sheet the window makes for each of the model's sheet flags. The sheets
// library registers its factories at start-up; the window and the sidebar ask it, so neither
// needs the other to know whether a sheet exists.
#pragma once

#include <functional>

class QDialog;
class QWidget;

namespace tavrin::window {

enum class Sheet { update, pairing, changes, broadcast, newSession };

// Makes the sheet shown for a flag; a sheet without a factory is "not built".
using SheetFactory = std::function<QDialog*(QWidget* parent)>;

void registerSheet(Sheet sheet, SheetFactory factory);
bool hasSheet(Sheet sheet);
// The sheet made by its factory, or null when none is registered.
QDialog* makeSheet(Sheet sheet, QWidget* parent);

} // namespace tavrin::window
