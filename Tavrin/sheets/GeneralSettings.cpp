// GeneralSettings: the rows and what each one writes.
#include "Tavrin/sheets/GeneralSettings.hpp"

#include "Log/Log.hpp"
#include "Tavrin/sheets/SheetStyle.hpp"
#include "Tavrin/sheets/SheetText.hpp"
#include "Tavrin/window/Theme.hpp"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSignalBlocker>

namespace tavrin::sheets {

// Builds the rows from top to bottom. Each control gets its starting value before its signal is
// connected, so opening the tab stores nothing and no handler reaches a widget that doesn't exist
// yet. Only then does the closing refresh() fill in the captions and decide which optional rows
// show. The context is copied, but the defaults and the manager are used through its pointers
// later, so both must outlive this widget.
GeneralSettings::GeneralSettings(const SettingsContext& context, QWidget* parent)
    : QWidget(parent), _context(context),
      _loginItem(context.platform.autostartEntry, context.platform.executable) {
  setObjectName("generalSettings");
  auto* form = new QFormLayout(this);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  form->setContentsMargins(16, 16, 16, 16);
  form->setVerticalSpacing(10);

  _fontSize = new QDoubleSpinBox(this);
  _fontSize->setObjectName("fontSize");
  // The range bounds every value set later: a size of 30 would show as 24. Changing the range can
  // itself move the value, which is harmless here as nothing is connected yet.
  _fontSize->setRange(9, 24);
  _fontSize->setSingleStep(0.5);
  _fontSize->setDecimals(1);
  _fontSize->setSuffix(" pt");
  // "12.5 pt" whatever the locale's decimal mark.
  _fontSize->setLocale(QLocale::c());
  // Without this, typing 12.5 would apply 12 on the way. The size now changes on Enter, on leaving
  // the box or with the step arrows.
  _fontSize->setKeyboardTracking(false);
  _fontSize->setFont(monoFont(window::Theme::bodyFont().pointSizeF()));
  // The rule the terminal views take their size by, so the box starts at what panes show.
  _fontSize->setValue(
      window::terminalAppearance(Preferences::read(*context.defaults)).fontPointSize);
  form->addRow("Terminal text", _fontSize);
  connect(_fontSize, &QDoubleSpinBox::valueChanged, this,
          [this](double size) { _context.manager->setFontSize(size, *_context.defaults); });

  // The long toggles wrap, so a large desktop font never makes the tab wider than its window.
  auto* bypassRow = new window::WrappingCheckBox(
      "Offer \u201cbypass permissions\u201d in Claude\u2019s Shift-Tab modes", this);
  _bypass = bypassRow->box();
  _bypass->setObjectName("allowBypass");
  // Set before toggled is connected. Otherwise a stored "on" would be written straight back and
  // refresh() would run before the caption, button and error label exist.
  _bypass->setChecked(Preferences::read(*context.defaults).allowBypassPermissions);
  form->addRow(bypassRow);
  _bypassCaption = captionLabel({}, window::Theme::secondaryText.toQColor(), this);
  _bypassCaption->setObjectName("bypassCaption");
  form->addRow(_bypassCaption);
  connect(_bypass, &QCheckBox::toggled, this, [this](bool on) {
    Preferences::write(*_context.defaults, &Preferences::allowBypassPermissions, on);
    refresh();
  });

  _notifications = new QPushButton("Notification settings\u2026", this);
  _notifications->setObjectName("notificationSettings");
  _notifications->setAutoDefault(false);
  // A fixed policy keeps the button at the size of its text, where a row across both columns could
  // stretch it.
  _notifications->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  form->addRow(_notifications);
  connect(_notifications, &QPushButton::clicked, this, [this] { openNotificationSettings(); });

  auto* launchRow = new window::WrappingCheckBox("Open Pellmoor when you log in", this);
  _launchAtLogin = launchRow->box();
  _launchAtLogin->setObjectName("launchAtLogin");
  // Read from the login item itself, not from a stored preference, so the box shows the entry's
  // actual state.
  _launchAtLogin->setChecked(_loginItem.isEnabled());
  form->addRow(launchRow);
  connect(_launchAtLogin, &QCheckBox::toggled, this, [this](bool on) { setLaunchAtLogin(on); });

  _errorLabel = captionLabel({}, signalRed(), this);
  _errorLabel->setObjectName("error");
  form->addRow(_errorLabel);

  _hint = captionLabel("Files: right-click a folder \u2192 Actions \u2192 \u201cNew Pellmoor Agent "
                       "Here\u201d.",
                       window::Theme::secondaryText.toQColor(), this);
  _hint->setObjectName("serviceMenuHint");
  form->addRow(_hint);
  refresh();
}

double GeneralSettings::fontSize() const {
  return _fontSize->value();
}

void GeneralSettings::setLaunchAtLogin(bool on) {
  // Drops the last attempt's failure, so a later success also hides the old message.
  _error.reset();
  if (auto failure = _loginItem.setEnabled(on)) {
    _error = "Couldn't change the login item: " + *failure;
    pellmoor::log::write("pellmoor", "settings", pellmoor::log::Level::error,
                         "login item: " + *failure, {{"reason", *failure}});
  }
  // Blocks toggled while the box is set back. Say turning it on fails: the box returns to off, and
  // an unblocked toggled(false) would call this method again and clear the error just recorded.
  const QSignalBlocker quiet(_launchAtLogin);
  _launchAtLogin->setChecked(_loginItem.isEnabled());
  refresh();
}

void GeneralSettings::openNotificationSettings() {
  // Needs both the tool and a way to start it, and otherwise does nothing. refresh() hides the
  // button only for a missing tool.
  if (_context.platform.notificationTool && _context.platform.startDetached)
    _context.platform.startDetached(*_context.platform.notificationTool);
}

// Derives captions and visibility from the bypass box, _error and the context. It writes no
// setting, so it can run after any change.
void GeneralSettings::refresh() {
  const bool bypass = _bypass->isChecked();
  _bypassCaption->setText(qt(bypass ? bypassOnText : bypassOffText));
  window::setTextColor(_bypassCaption,
                       bypass ? signalAmber() : window::Theme::secondaryText.toQColor());
  _notifications->setVisible(_context.platform.notificationTool.has_value());
  _errorLabel->setText(_error ? QString::fromStdString(*_error) : QString());
  _errorLabel->setVisible(_error.has_value());
  _hint->setVisible(_context.platform.serviceMenuInstalled);
}

} // namespace tavrin::sheets
