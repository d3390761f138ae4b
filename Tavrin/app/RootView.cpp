// RootView: the placeholder main window.
#include "Tavrin/app/RootView.hpp"

#include "Log/Log.hpp"
#include "Tavrin/app/AppCommands.hpp"
#include "Tavrin/app/AppModel.hpp"
#include "Tavrin/app/MenuBar.hpp"
#include "Tavrin/app/QuitConfirmation.hpp"
#include "Tavrin/app/Theme.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace tavrin::app {

namespace {
constexpr const char* kObjectName = "main";

std::vector<RootView*> visibleRootViews() {
  std::vector<RootView*> views;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* view = dynamic_cast<RootView*>(widget); view && view->isVisible())
      views.push_back(view);
  }
  return views;
}
} // namespace

RootView::RootView(AppModel& model) : _model(model) {
  setObjectName(kObjectName);
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle("Pellmoor");
  setMinimumSize(minimumWidth, minimumHeight);
  setAutoFillBackground(true);
  QPalette colours = palette();
  colours.setColor(QPalette::Window, Theme::background.toQColor());
  colours.setColor(QPalette::WindowText, Theme::text.toQColor());
  setPalette(colours);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  if (auto* commands = AppCommands::current()) layout->setMenuBar(commands->makeMenuBar(this));
  _error = new QLabel(this);
  _error->setWordWrap(true);
  _error->setFont(Theme::bodyFont());
  QPalette errorColours = _error->palette();
  errorColours.setColor(QPalette::WindowText, statusColor(ossel::AgentStatus::error).toQColor());
  _error->setPalette(errorColours);
  layout->addWidget(_error);
  auto* placeholder = new QLabel(notBuiltText, this);
  placeholder->setAlignment(Qt::AlignCenter);
  placeholder->setFont(Theme::titleFont());
  QPalette placeholderColours = placeholder->palette();
  placeholderColours.setColor(QPalette::WindowText, Theme::secondaryText.toQColor());
  placeholder->setPalette(placeholderColours);
  layout->addWidget(placeholder, 1);

  showErrorMessage();
  QPointer<RootView> guard(this);
  model.addChangeListener([guard](AppModel::Property property) {
    if (guard && property == AppModel::Property::errorMessage) guard->showErrorMessage();
  });
  model.openMainWindow = [&model] { open(model); };
}

RootView* RootView::open(AppModel& model) {
  auto* view = new RootView(model);
  view->resize(minimumWidth, minimumHeight);
  view->show();
  view->raise();
  view->activateWindow();
  return view;
}

bool RootView::raiseFirst() {
  auto views = visibleRootViews();
  if (views.empty()) return false;
  views.front()->showNormal();
  views.front()->raise();
  views.front()->activateWindow();
  return true;
}

void RootView::showErrorMessage() {
  const auto& message = _model.errorMessage();
  _error->setText(message ? QString::fromStdString(*message) : QString());
  _error->setVisible(message.has_value());
}

void RootView::closeEvent(QCloseEvent* event) {
  const auto views = visibleRootViews();
  const bool isLast = views.size() == 1 && views.front() == this;
  if (!isLast || (trayShown && trayShown())) {
    event->accept();
    return;
  }
  if (!requestQuit(_model.manager(), this)) {
    event->ignore();
    return;
  }
  event->accept();
  QCoreApplication::quit();
}

void RootView::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  if (!_exposed) {
    _exposed = true;
    pellmoor::log::write("pellmoor", "app", pellmoor::log::Level::info, "main window exposed");
  }
}

} // namespace tavrin::app
