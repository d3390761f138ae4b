// AccountPicker: rows, the muted suffix and the e-mail loads.
#include "Tavrin/sheets/AccountPicker.hpp"

#include "Tavrin/window/Theme.hpp"

#include <QApplication>
#include <QPainter>
#include <QPointer>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QStyledItemDelegate>

namespace tavrin::sheets {

namespace {

// Shows the accounts as combo box rows and keeps them in step with the store and the loaded
// e-mails. Each row carries its name, suffix and account id under these roles; the delegate draws
// the first two, and selection() and setSelection() work by the third. A store change or a
// finished load runs the same sequence: remember the selected id, rebuild the rows, select it
// again, then notify rowsChanged. The e-mails arrive later through _loader, so rows are first
// built without them.
constexpr int nameRole = Qt::UserRole + 1;
constexpr int suffixRole = Qt::UserRole + 2;
constexpr int accountIdRole = Qt::UserRole + 3;

// Draws the name in the text colour and the suffix muted after it.
class SuffixDelegate final : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    // The row's frame and fill without its text: the name and suffix are drawn in two styles.
    QStyleOptionViewItem row = option;
    initStyleOption(&row, index);
    // initStyleOption() filled in the display text, which holds name and suffix together; left
    // there, the style would draw it beneath the two parts painted below.
    row.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &row, painter, widget);
    const QString name = index.data(nameRole).toString();
    const QString suffix = index.data(suffixRole).toString();
    const QRect area =
        style->subElementRect(QStyle::SE_ItemViewItemText, &row, widget).adjusted(2, 0, -2, 0);
    painter->save();
    painter->setFont(row.font);
    const bool selected = row.state & QStyle::State_Selected;
    // On the highlight both parts take its text colour: the muted grey reads poorly on it.
    const QColor text =
        selected ? row.palette.color(QPalette::HighlightedText) : row.palette.color(QPalette::Text);
    painter->setPen(text);
    const QFontMetrics metrics(row.font);
    const QString shownName =
        metrics.elidedText(name, Qt::ElideRight, area.width(), Qt::TextSingleLine);
    painter->drawText(area, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shownName);
    const int nameWidth = metrics.horizontalAdvance(shownName);
    // The suffix starts where the shown name ends, and its own two leading spaces make the gap. A
    // name that fills the area leaves no width, and the suffix is skipped.
    const QRect rest = area.adjusted(nameWidth, 0, 0, 0);
    if (rest.width() > 0) {
      painter->setPen(selected ? text : window::Theme::secondaryText.toQColor());
      painter->drawText(rest, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                        metrics.elidedText(suffix, Qt::ElideRight, rest.width()));
    }
    painter->restore();
  }
};

} // namespace

AccountPicker::AccountPicker(AccountStore& accounts, vantrel::Executor& mainThread,
                             std::filesystem::path home, QWidget* parent)
    : QComboBox(parent), _accounts(accounts), _home(std::move(home)), _loader(mainThread) {
  setObjectName("accountPicker");
  setItemDelegate(new SuffixDelegate(this));
  rebuild();
  QPointer<AccountPicker> self(this);
  _observer = _accounts.changed.connect([self](AccountStore::Change change) {
    // The pointer is empty once the picker is gone. Changes of other kinds leave the rows alone.
    if (!self || change != AccountStore::Change::accounts) return;
    const auto kept = self->selection();
    self->rebuild();
    self->setSelection(kept);
    self->rowsChanged.notify();
    // Until this load finishes, the rows just built use the e-mails of the previous one, so a new
    // account reads "(not logged in)" at first.
    self->loadEmails();
  });
}

AccountPicker::~AccountPicker() = default;

QString AccountPicker::emailSuffix(const std::optional<std::string>& email) {
  return email ? "  " + QString::fromStdString(*email) : QString("  (not logged in)");
}

QString AccountPicker::rowName(int row) const {
  return itemData(row, nameRole).toString();
}

QString AccountPicker::rowSuffix(int row) const {
  return itemData(row, suffixRole).toString();
}

std::optional<ossel::Uuid> AccountPicker::selection() const {
  const QString id = currentData(accountIdRole).toString();
  if (id.isEmpty()) return std::nullopt;
  return ossel::Uuid::parse(id.toStdString());
}

void AccountPicker::setSelection(const std::optional<ossel::Uuid>& id) {
  // No id becomes an empty string, which matches the "Default" row because rebuild() gives that
  // row an empty id.
  const QString wanted = id ? QString::fromStdString(id->toString()) : QString();
  for (int row = 0; row < count(); ++row) {
    if (itemData(row, accountIdRole).toString() == wanted) {
      setCurrentIndex(row);
      return;
    }
  }
  // An id no longer in the list, such as that of a removed account, falls back to "Default".
  setCurrentIndex(0);
}

void AccountPicker::rebuild() {
  // Clearing and refilling move the current index; blocking keeps listeners from seeing those
  // steps. The blocker ends with this method, so a later setSelection() can still emit. The
  // selection is lost here, and callers that want it kept must save it first.
  const QSignalBlocker quiet(this);
  clear();
  auto addRow = [this](const QString& name, const QString& suffix, const QString& id) {
    // The joined text is what the combo box measures for its size hint and shows when closed; the
    // separate roles serve the delegate.
    addItem(name + suffix);
    const int row = count() - 1;
    setItemData(row, name, nameRole);
    setItemData(row, suffix, suffixRole);
    setItemData(row, id, accountIdRole);
  };
  addRow("Default", emailSuffix(_emails.defaultEmail), {});
  for (const auto& account : _accounts.accounts()) {
    const auto found = _emails.emails.find(account.id);
    std::optional<std::string> email;
    if (found != _emails.emails.end()) email = found->second;
    addRow(QString::fromStdString(account.name), emailSuffix(email),
           QString::fromStdString(account.id.toString()));
  }
}

QSize AccountPicker::sizeHint() const {
  return bounded(QComboBox::sizeHint(), widestCharacters);
}

QSize AccountPicker::minimumSizeHint() const {
  return bounded(QComboBox::minimumSizeHint(), leastCharacters);
}

QSize AccountPicker::bounded(QSize hint, int characters) const {
  // As wide as its longest row up to a bound: a long account name or e-mail is cut instead of
  // widening the sheet past its screen at a large desktop font.
  QStyleOptionComboBox option;
  initStyleOption(&option);
  const QSize text(fontMetrics().averageCharWidth() * characters, hint.height());
  // The style adds its frame and arrow to the text width. With an average character of 8 pixels,
  // 32 characters give 256 pixels plus those extras, and a hint below that total stays as it is.
  const int widest = style()->sizeFromContents(QStyle::CT_ComboBox, &option, text, this).width();
  return {std::min(hint.width(), widest), hint.height()};
}

QString AccountPicker::shownText() const {
  QStyleOptionComboBox option;
  initStyleOption(&option);
  const QRect field =
      style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
  // The style draws the label a pixel in from each side of the field.
  return fontMetrics().elidedText(option.currentText, Qt::ElideRight, field.width() - 2);
}

void AccountPicker::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionComboBox option;
  initStyleOption(&option);
  painter.drawComplexControl(QStyle::CC_ComboBox, option);
  // Only the label text is replaced, after the frame is drawn: the style is given the already
  // shortened text, and the item itself keeps its full text.
  option.currentText = shownText();
  painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

void AccountPicker::showEvent(QShowEvent* event) {
  QComboBox::showEvent(event);
  // Showing the picker again does not read the files again; after the first show only a change of
  // the accounts starts a load.
  if (_loadedOnShow) return;
  _loadedOnShow = true;
  loadEmails();
}

void AccountPicker::loadEmails() {
  QPointer<AccountPicker> self(this);
  _loader.load(_home, _accounts.accounts(), [self](const AccountEmailList& emails) {
    if (!self) return;
    // Stored before rebuild(), which takes the suffixes from _emails. The whole list is replaced,
    // so an account whose e-mail is gone loses it here too.
    self->_emails = emails;
    // The selection is taken now and not when the load began, so a choice made during the read is
    // kept.
    const auto kept = self->selection();
    self->rebuild();
    self->setSelection(kept);
    ++self->_loadsApplied;
    self->rowsChanged.notify();
  });
}

} // namespace tavrin::sheets
