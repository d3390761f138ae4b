// UnityRemoteSettings: the three sections and the controller's signals.
#include "Tavrin/sheets/UnityRemoteSettings.hpp"

#include "Tavrin/sheets/SettingsRules.hpp"
#include "Tavrin/sheets/SheetStyle.hpp"
#include "Tavrin/sheets/SheetText.hpp"
#include "Tavrin/window/Style.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace tavrin::sheets {

namespace {

// A rounded, faintly lit box. The rule is bound to the object name so that the fill does not
// spread to the controls inside; a caller that renames the box must give it a style sheet of its
// own.
QWidget* section(QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setAttribute(Qt::WA_StyledBackground);
  box->setObjectName("section");
  box->setStyleSheet("#section { background: rgba(255, 255, 255, 10); border-radius: 8px; }");
  return box;
}

QColor connectedGreen() {
  return QColor::fromRgbF(0.2f, 0.83f, 0.6f);
}

} // namespace

UnityRemoteSettings::UnityRemoteSettings(remote::DesktopController& desktop, UnityController& unity,
                                         QWidget* parent)
    : QWidget(parent), _desktop(desktop), _unity(unity) {
  setObjectName("unityRemoteSettings");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(8);

  // The switch and the idle limit.
  auto* first = section(this);
  auto* firstForm = new QFormLayout(first);
  firstForm->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  // At a large font the label goes above its field rather than widening the tab.
  firstForm->setRowWrapPolicy(QFormLayout::WrapLongRows);
  auto* enabledRow = new window::WrappingCheckBox("Let paired phones play-test Unity", first);
  _enabled = enabledRow->box();
  _enabled->setObjectName("unityRemoteEnabled");
  firstForm->addRow(enabledRow);
  _idle = new QComboBox(first);
  _idle->setObjectName("idleTimeout");
  // The seconds travel as the row's item data; the handler below reads them back from there, so
  // the labels can change freely.
  for (const auto& choice : idleChoices) _idle->addItem(qt(choice.label), choice.seconds);
  firstForm->addRow("End a session after", _idle);
  column->addWidget(first);
  column->addWidget(captionLabel(qt(footerText), window::Theme::secondaryText.toQColor(), this));
  // toggled also fires when code changes the box, which is why refresh blocks its signals while it
  // sets the state.
  connect(_enabled, &QCheckBox::toggled, this,
          [this](bool on) { _desktop.setUnityRemoteEnabled(on); });
  // activated comes only from the user's choice, not from setCurrentIndex, so a redraw does not
  // write the limit back.
  connect(_idle, &QComboBox::activated, this, [this](int row) {
    if (row >= 0) _desktop.setIdleTimeout(_idle->itemData(row).toDouble());
  });

  // The editor.
  column->addSpacing(8);
  auto* editorTitle = window::plainLabel("Unity Editor", this);
  editorTitle->setFont(window::systemFont(headingPoints, QFont::DemiBold));
  column->addWidget(editorTitle);
  auto* editor = section(this);
  auto* editorRows = new QVBoxLayout(editor);
  auto* status = new QHBoxLayout;
  _editorSymbol =
      new window::SymbolLabel("circle.dashed", window::Theme::secondaryText.toQColor(), 16, editor);
  _editorSymbol->setObjectName("editorSymbol");
  // The project's and the phone's names come from outside: they elide in the middle, so the
  // row keeps its width and the state at its end.
  _editorText = new window::ElidedLabel({}, editor);
  _editorText->setObjectName("editorText");
  _editorText->setElideMode(Qt::ElideMiddle);
  status->addWidget(_editorSymbol, 0, Qt::AlignVCenter);
  status->addWidget(_editorText, 1, Qt::AlignVCenter);
  editorRows->addLayout(status);
  _packageHint = captionLabel(qt(packageText), window::Theme::secondaryText.toQColor(), editor);
  _packageHint->setObjectName("packageHint");
  editorRows->addWidget(_packageHint);
  column->addWidget(editor);

  // The phone playing now.
  _viewerSection = section(this);
  _viewerSection->setObjectName("viewer");
  // The new object name takes the box out of the "#section" rule, so the same look is set again
  // under "#viewer".
  _viewerSection->setStyleSheet(
      "#viewer { background: rgba(255, 255, 255, 10); border-radius: 8px; }");
  auto* viewerLine = new QHBoxLayout(_viewerSection);
  viewerLine->addWidget(new window::SymbolLabel("record.circle", signalRed(), 16, _viewerSection),
                        0, Qt::AlignVCenter);
  _viewerText = new window::ElidedLabel({}, _viewerSection);
  _viewerText->setObjectName("viewerText");
  _viewerText->setElideMode(Qt::ElideMiddle);
  _viewerText->setTextColor(signalRed());
  viewerLine->addWidget(_viewerText, 1, Qt::AlignVCenter);
  _stop = new QPushButton("Stop", _viewerSection);
  _stop->setObjectName("stop");
  // Keeps Enter from pressing Stop should the tab ever stand in a dialog.
  _stop->setAutoDefault(false);
  viewerLine->addWidget(_stop, 0, Qt::AlignVCenter);
  column->addSpacing(8);
  column->addWidget(_viewerSection);
  column->addStretch(1);
  connect(_stop, &QPushButton::clicked, this, [this] { stopViewer(); });

  // These signals are not Qt's, so they do not end with the widget by themselves, and the
  // controller may outlive the tab. The QPointer turns null when the widget is destroyed, and a
  // late signal then does nothing.
  QPointer<UnityRemoteSettings> self(this);
  auto redraw = [self] {
    if (self) self->refresh();
  };
  _desktop.settingsChanged.connect(redraw);
  _desktop.viewerNameChanged.connect(redraw);
  _desktop.unityStateChanged.connect(redraw);
  // The signals report changes only, so the first state has to be drawn here.
  refresh();
}

void UnityRemoteSettings::stopViewer() {
  // Nothing is redrawn here. When a phone is playing, stopActive clears the viewer's name,
  // viewerNameChanged follows, and refresh hides the section.
  _desktop.stopActive(remote::DesktopController::stoppedHere);
}

void UnityRemoteSettings::refresh() {
  const auto& settings = _desktop.settings();
  {
    // refresh usually runs on the controller's own signal. Unblocked, setChecked would emit
    // toggled and send the value straight back to setUnityRemoteEnabled.
    const QSignalBlocker quiet(_enabled);
    _enabled->setChecked(settings.unityRemoteEnabled);
  }
  {
    // A limit the choices do not hold shows no choice.
    const QSignalBlocker quiet(_idle);
    const auto index = idleChoiceIndex(settings.idleTimeout);
    _idle->setCurrentIndex(index ? static_cast<int>(*index) : -1);
  }
  // Read from the editor's controller itself and not through currentUnityState, which reports a
  // default state while the switch is off. The tab therefore shows a connected editor even when
  // phones may not use it.
  const auto& state = _unity.state();
  if (state.connected) {
    _editorSymbol->setSymbol("checkmark.circle.fill");
    _editorSymbol->setColor(connectedGreen());
    _editorText->setText(window::qLine(unityConnectionText(state)));
  } else {
    _editorSymbol->setSymbol("circle.dashed");
    _editorSymbol->setColor(window::Theme::secondaryText.toQColor());
    _editorText->setText("Not connected");
  }
  // The installation hint shows only while there is no connection.
  _packageHint->setVisible(!state.connected);
  const auto& viewer = _desktop.viewerName();
  // Section and text follow the same optional: with no viewer the box is hidden and its text
  // emptied, so no earlier phone's name lingers in the label.
  _viewerSection->setVisible(viewer.has_value());
  _viewerText->setText(viewer ? window::qLine(*viewer) + " is using Unity Remote" : QString());
}

} // namespace tavrin::sheets
