// UnityRemoteSettings: the Unity Remote tab: the switch and idle limit of the play-test
// controller, the Unity Editor's connection and the phone playing now with a Stop button. It
// keeps nothing of its own: it changes the controller through its setters and redraws on its
// signals.
#pragma once

#include "Tavrin/unity/DesktopController.hpp"
#include "Tavrin/unity/UnityController.hpp"

#include <QWidget>
#include <string_view>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace tavrin::window {
class ElidedLabel;
class SymbolLabel;
} // namespace tavrin::window

namespace tavrin::sheets {

class UnityRemoteSettings : public QWidget {
public:
  static constexpr std::string_view footerText =
      "Your phone can press Play/Pause/Step/Stop, see the Game view at its own resolution, "
      "touch the game and read Console errors. It can't see or control anything else on this "
      "computer. A red banner shows while it's in use.";
  static constexpr std::string_view packageText =
      "Add the package Integrations/Unity/com.pellmoor.unitybridge to your project (Package "
      "Manager \u2192 Add package from disk\u2026), then keep the project open.";

  UnityRemoteSettings(remote::DesktopController& desktop, UnityController& unity,
                      QWidget* parent = nullptr);

  // Ends the session in progress as every stop on this computer does.
  void stopViewer();

  QCheckBox* enabledToggle() const { return _enabled; }
  QComboBox* idlePicker() const { return _idle; }
  window::SymbolLabel* editorSymbol() const { return _editorSymbol; }
  window::ElidedLabel* editorText() const { return _editorText; }
  QLabel* packageHint() const { return _packageHint; }
  QWidget* viewerSection() const { return _viewerSection; }
  window::ElidedLabel* viewerText() const { return _viewerText; }
  QPushButton* stopButton() const { return _stop; }

private:
  void refresh();

  remote::DesktopController& _desktop;
  UnityController& _unity;

  QCheckBox* _enabled;
  QComboBox* _idle;
  window::SymbolLabel* _editorSymbol;
  window::ElidedLabel* _editorText;
  QLabel* _packageHint;
  QWidget* _viewerSection;
  window::ElidedLabel* _viewerText;
  QPushButton* _stop;
};

} // namespace tavrin::sheets
