// PairingSheet: the layout, the QR box and the bridge's operations.
#include "Tavrin/sheets/PairingSheet.hpp"

#include "Tavrin/sheets/SheetStyle.hpp"
#include "Tavrin/window/Icons.hpp"
#include "Tavrin/window/StatusViews.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace tavrin::sheets {

using window::plainLabel;
using window::qText;
using window::systemFont;

namespace {

// Sheets built and not yet closed. The constructor raises it and closePairingWindow() lowers it
// once per sheet. It lives outside the class because requestCode()'s callback reads it when its
// own sheet may already be gone.
int openSheets = 0;

QColor offlineGrey() {
  return QColor::fromRgbF(0.45f, 0.50f, 0.58f);
}

QColor muted() {
  return window::Theme::secondaryText.toQColor();
}

QLabel* mutedLabel(const QString& text, double points, QFont::Weight weight, QWidget* parent) {
  auto* label = plainLabel(text, parent);
  label->setFont(systemFont(points, weight));
  window::setTextColor(label, muted());
  return label;
}

// A symbol and a text in one colour: the warning and the error line.
QWidget* symbolRow(const char* symbol, const QColor& color, QWidget* text, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  layout->addWidget(new window::SymbolLabel(symbol, color, 14, row), 0, Qt::AlignTop);
  // The text may arrive without a parent, as the localhost warning does, or with the sheet as its
  // parent, as the error label does. From here on the row owns it, so hiding the row hides symbol
  // and text together.
  text->setParent(row);
  layout->addWidget(text, 1);
  return row;
}

// A wrapped label narrower than its column: a layout asks its height at the column's width, which
// would give fewer lines than it shows at its own width and squeeze its neighbours over each other.
class CappedLabel : public QLabel {
public:
  using QLabel::QLabel;
  // For _expiry, setFixedWidth() makes maximumWidth() equal to QRBox::boxSize, so the height is
  // worked out at that width even when the column is wider.
  int heightForWidth(int width) const override {
    return QLabel::heightForWidth(std::min(width, maximumWidth()));
  }
};

} // namespace

// ----- QR code -----------------------------------------------------------------------------------

std::optional<QImage> makeQRImage(std::string_view text) {
  const auto modules = qrModules(text);
  if (!modules) return std::nullopt;
  QImage image(modules->width, modules->width, QImage::Format_Grayscale8);
  for (int y = 0; y < modules->width; ++y) {
    // QImage pads each line to a multiple of four bytes: a code 21 modules wide takes 24 bytes per
    // line. Asking for every line's start keeps the rows from slanting, which one running pointer
    // would not.
    auto* line = image.scanLine(y);
    for (int x = 0; x < modules->width; ++x) line[x] = modules->at(x, y) ? 0 : 255;
  }
  return image;
}

QRBox::QRBox(QWidget* parent) : QWidget(parent) {
  setObjectName("qrBox");
  setFixedSize(boxSize, boxSize);
}

// Starts from a null image, so both a missing payload and a text that does not fit a QR code
// replace the previous code with the placeholder symbol; an outdated code is never left on show.
void QRBox::setPayload(const std::optional<std::string>& text) {
  QImage image;
  if (text)
    if (auto made = makeQRImage(*text)) image = std::move(*made);
  _image = std::move(image);
  update();
}

// Device pixels per module, rounded down so the whole code fits. With an area of 300 device pixels
// and 37 modules, 300 / 37 gives 8 and the code is 296 pixels wide. The lower bound of 1 keeps the
// size above zero for a code with more modules than the area has pixels. A null image has width 0
// and must return before the division.
int QRBox::modulePixels(qreal ratio) const {
  if (_image.isNull()) return 0;
  const int area = static_cast<int>(std::floor(codeArea * ratio));
  return std::max(1, area / _image.width());
}

void QRBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::white);
  painter.drawRoundedRect(QRectF(rect()), 14, 14);
  const qreal ratio = devicePixelRatioF();
  if (_image.isNull()) {
    const QPixmap symbol =
        window::symbolPixmap("qrcode", QColor::fromRgbF(0, 0, 0, 0.15f), 64, ratio);
    painter.drawPixmap(QPointF((width() - 64) / 2.0, (height() - 64) / 2.0), symbol);
    return;
  }
  // Whole device pixels per module and a whole-pixel origin: every module edge stays hard.
  const int module = modulePixels(ratio);
  const int side = module * _image.width();
  // Fast transformation copies the nearest pixel, and side is an exact multiple of the module
  // count, so each module becomes a square of equal size in pure black or white. Smooth scaling
  // would blend greys in at the edges.
  QImage scaled = _image.scaled(side, side, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  // With the ratio set, the painter treats the image as side / ratio logical units wide and maps
  // each of its pixels to one device pixel. Without it a high-density screen would enlarge the
  // code a second time.
  scaled.setDevicePixelRatio(ratio);
  const int devicePixels = static_cast<int>(std::lround(boxSize * ratio));
  // The centring is done in device pixels and only then turned into logical units. For a box of
  // 300 device pixels and a side of 259, the origin is 20; at ratio 1.5 it is drawn at 13.33
  // logical units, which lands on device pixel 20 again.
  const int origin = (devicePixels - side) / 2;
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.drawImage(QPointF(origin / ratio, origin / ratio), scaled);
}

Dot::Dot(QColor color, int size, QWidget* parent) : QWidget(parent), _color(color) {
  setFixedSize(size, size);
}

void Dot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  painter.setBrush(_color);
  painter.drawEllipse(QRectF(rect()));
}

// ----- The sheet ---------------------------------------------------------------------------------

int PairingSheet::openCount() {
  return openSheets;
}

// Builds all controls, then fills in the stored address, then listens to the bridge, and ends with
// a refresh() that gives the controls their first real state. The bridge is held weakly: the
// reference passed in is used only during construction, and later calls go through liveBridge().
PairingSheet::PairingSheet(RelayBridge& bridge, Settings& defaults, QWidget* parent)
    : QDialog(parent), _bridge(bridge.weak()), _defaults(defaults) {
  ++openSheets;
  setObjectName("pairingSheet");
  setWindowTitle("Pair a phone");
  setAutoFillBackground(true);
  QPalette shade = palette();
  shade.setColor(QPalette::Window, window::Theme::panel.toQColor());
  setPalette(shade);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(18);

  // Header.
  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  header->addWidget(new window::SymbolLabel("iphone.radiowaves.left.and.right",
                                            window::Theme::accent.toQColor(), 26, this));
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  auto* title = plainLabel("Control agents from your phone", this);
  title->setObjectName("title");
  title->setFont(systemFont(17, QFont::Bold));
  title->setWordWrap(true);
  titles->addWidget(title);
  auto* subtitle = mutedLabel("End-to-end encrypted — the relay only forwards sealed frames.", 12,
                              QFont::Normal, this);
  subtitle->setWordWrap(true);
  titles->addWidget(subtitle);
  // The titles wrap rather than lose words when the system font is large.
  header->addLayout(titles, 1);
  _badge = new window::ConnectionBadge(bridge.status(), this);
  _badge->setObjectName("badge");
  header->addWidget(_badge, 0, Qt::AlignVCenter);
  column->addLayout(header);

  // Relay address.
  auto* relay = new QVBoxLayout;
  relay->setSpacing(6);
  auto* relayRow = new QHBoxLayout;
  relayRow->addWidget(mutedLabel("Relay", 12, QFont::DemiBold, this));
  _relayField = new QLineEdit(this);
  _relayField->setObjectName("relayURL");
  _relayField->setFont(monoFont(11));
  _relayField->setPlaceholderText(qText(placeholderAddress));
  // Sends the field's key presses through eventFilter() before the line edit handles them.
  _relayField->installEventFilter(this);
  relayRow->addWidget(_relayField, 1);
  relay->addLayout(relayRow);
  auto* warningText = plainLabel("A phone can't reach localhost. Enter your relay's public "
                                 "https:// address, then press New code.");
  warningText->setWordWrap(true);
  warningText->setFont(systemFont(11.5));
  window::setTextColor(warningText, signalAmber());
  _warning = symbolRow("exclamationmark.triangle.fill", signalAmber(), warningText, this);
  _warning->setObjectName("localhostWarning");
  relay->addWidget(_warning);
  column->addLayout(relay);
  // Typing only updates the warning and the button. The address is stored by saveRelayURL() on
  // Return, or by requestCode() before it asks for a code.
  connect(_relayField, &QLineEdit::textChanged, this, [this] { refresh(); });

  // Code and devices.
  auto* codeRow = new QHBoxLayout;
  codeRow->setSpacing(20);
  auto* qrColumn = new QVBoxLayout;
  qrColumn->setSpacing(10);
  _qr = new QRBox(this);
  qrColumn->addWidget(_qr, 0, Qt::AlignHCenter);
  _request = new QPushButton(this);
  _request->setObjectName("requestCode");
  // Push buttons in a QDialog are auto-default unless told otherwise, and one with the focus would
  // take Return from Done. The other secondary buttons are set the same way.
  _request->setAutoDefault(false);
  window::setSymbolIcon(*_request, "arrow.clockwise", window::Theme::text.toQColor(), 14);
  qrColumn->addWidget(_request, 0, Qt::AlignHCenter);
  // The column is as wide as the button's longer text from the start, so the code does not move
  // sideways when the text changes at a large desktop font.
  int columnWidth = QRBox::boxSize;
  // Measures both texts with the final font and icon. The text left over from the last round does
  // not matter, since refresh() sets the right one before the constructor ends.
  for (const char* text : {"Show pairing code", "New code"}) {
    _request->setText(text);
    columnWidth = std::max(columnWidth, _request->sizeHint().width());
  }
  // Has no height; it only holds the column at the measured width.
  qrColumn->addItem(new QSpacerItem(columnWidth, 0, QSizePolicy::Fixed, QSizePolicy::Fixed));
  _expiry = new CappedLabel(this);
  _expiry->setTextFormat(Qt::PlainText);
  _expiry->setObjectName("expiry");
  _expiry->setFont(monoFont(11));
  window::setTextColor(_expiry, muted());
  // As wide as the code and under it: the line wraps before the date and time would be cut.
  _expiry->setWordWrap(true);
  _expiry->setAlignment(Qt::AlignHCenter);
  _expiry->setFixedWidth(QRBox::boxSize);
  qrColumn->addWidget(_expiry, 0, Qt::AlignHCenter);
  qrColumn->addStretch(1);
  codeRow->addLayout(qrColumn);
  connect(_request, &QPushButton::clicked, this, [this] { requestCode(); });

  auto* devices = new QWidget(this);
  devices->setMinimumHeight(220);
  auto* devicesColumn = new QVBoxLayout(devices);
  devicesColumn->setContentsMargins(0, 0, 0, 0);
  devicesColumn->setSpacing(8);
  devicesColumn->addWidget(mutedLabel("Paired devices", 12, QFont::DemiBold, devices));
  _hint = mutedLabel("Scan the code with Pellmoor on your phone.", 12, QFont::Normal, devices);
  _hint->setObjectName("devicesHint");
  _hint->setWordWrap(true);
  devicesColumn->addWidget(_hint);
  // Stays empty here; rebuildRows() fills it whenever the device list changes.
  _rowsLayout = new QVBoxLayout;
  _rowsLayout->setSpacing(8);
  devicesColumn->addLayout(_rowsLayout);
  devicesColumn->addStretch(1);
  codeRow->addWidget(devices, 1);
  column->addLayout(codeRow);

  // Error line: the bridge's last failure, on one line.
  _errorText = new window::ElidedLabel({}, this);
  _errorText->setObjectName("errorText");
  _errorText->setFont(systemFont(12));
  _errorText->setTextColor(signalRed());
  _errorLine = symbolRow("exclamationmark.triangle.fill", signalRed(), _errorText, this);
  _errorLine->setObjectName("errorLine");
  column->addWidget(_errorLine);

  // Bottom row.
  auto* bottom = new QHBoxLayout;
  bottom->setObjectName(window::sheetActionsName);
  _unpair = new QPushButton("Unpair this computer", this);
  _unpair->setObjectName("unpair");
  _unpair->setAutoDefault(false);
  _unpair->setStyleSheet(QString("QPushButton { color: %1; }").arg(signalRed().name()));
  bottom->addWidget(_unpair);
  bottom->addStretch(1);
  _done = new QPushButton("Done", this);
  _done->setObjectName("done");
  _done->setDefault(true);
  bottom->addWidget(_done);
  column->addLayout(bottom);
  connect(_unpair, &QPushButton::clicked, this, [this] { unpairComputer(); });
  connect(_done, &QPushButton::clicked, this, &QDialog::accept);

  // Setting a non-empty text fires textChanged and so runs refresh() at once. This must stay below
  // the creation of every widget that refresh() touches, down to the Unpair button.
  _relayField->setText(
      qText(PhonePairing::usableRelayURL(defaults.string(PhonePairing::relayURLKey))));
  PhonePairing& pairing = bridge.pairing();
  // Devices already waiting when the sheet opens count as seen. Otherwise the next change of the
  // list would look like a new arrival and close the sheet.
  _hadPending = !pairing.pendingDevices().empty();

  // One handler serves all these signals because refresh() reads the whole state anew, so it does
  // not matter which of them fires first or how often.
  for (Signal<>* changed :
       {&bridge.statusChanged, &bridge.onlineDevicesChanged, &bridge.lastErrorChanged,
        &pairing.pairingQRChanged, &pairing.pairingExpiresAtChanged, &pairing.devicesChanged,
        &pairing.keyringWaitChanged})
    _listening.emplace_back(changed->connect([this] { refresh(); }));
  _listening.emplace_back(
      pairing.pendingDevicesChanged.connect([this] { pendingDevicesChanged(); }));
  // Covers Done, Escape and the accept() in pendingDevicesChanged(), since QDialog emits finished
  // for each of them.
  connect(this, &QDialog::finished, this, [this] { closePairingWindow(); });
  refresh();
}

// For a sheet destroyed without having finished. After a normal close the call returns at once
// because _closed is set.
PairingSheet::~PairingSheet() {
  closePairingWindow();
}

// The height is fitted on every show, but the device list is requested from the pairing only on
// the first one.
void PairingSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  fitHeight();
  if (_appeared) return;
  _appeared = true;
  if (RelayBridge* bridge = liveBridge()) bridge->pairing().refreshDevices();
}

bool PairingSheet::eventFilter(QObject* watched, QEvent* event) {
  // Return in the field stores the address; the dialog's default button must not see it.
  if (watched == _relayField && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Key_Return is the main key and Key_Enter the one on the number pad; both must be caught, or
    // one of them would press Done and close the sheet.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      saveRelayURL();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void PairingSheet::saveRelayURL() {
  if (RelayBridge* bridge = liveBridge())
    bridge->pairing().setRelayURL(_relayField->text().toStdString());
}

// Checks the same rule that enables the button, so a call that does not come from a click cannot
// start a second request while one runs or send a blank address. The field's address is stored
// before pairing begins, so an edit not confirmed with Return still counts.
void PairingSheet::requestCode() {
  RelayBridge* bridge = liveBridge();
  if (!bridge || !canRequestCode(_relayField->text().toStdString(), _isWorking)) return;
  PhonePairing& pairing = bridge->pairing();
  pairing.setRelayURL(_relayField->text().toStdString());
  // Comes before beginPairing(): if the callback ran at once, its setWorking(false) has to be the
  // last word, or the button would stay disabled.
  setWorking(true);
  // Turns null when the sheet is destroyed, which can happen while the request is still running.
  QPointer<PairingSheet> self(this);
  // The pairing runs this only while it lives.
  pairing.beginPairing([self, &pairing] {
    if (self) self->setWorking(false);
    // Nobody can see a code obtained after the last sheet closed: it does not stay on offer.
    if (openSheets == 0) pairing.closePairingWindow();
  });
}

void PairingSheet::revoke(const std::string& deviceId) {
  if (RelayBridge* bridge = liveBridge()) bridge->pairing().revokeDevice(deviceId);
}

void PairingSheet::unpairComputer() {
  if (RelayBridge* bridge = liveBridge()) bridge->pairing().unpair();
}

void PairingSheet::setWorking(bool working) {
  _isWorking = working;
  refresh();
}

// Reached from the finished signal and from the destructor, often both for one sheet. _closed lets
// only the first call through; a second decrement would push openSheets below the true count and
// break the test for zero in requestCode(). The count drops even when the bridge is gone.
void PairingSheet::closePairingWindow() {
  if (_closed) return;
  _closed = true;
  --openSheets;
  if (RelayBridge* bridge = liveBridge()) bridge->pairing().closePairingWindow();
}

// Reacts only to the step from no waiting device to some. Going from 0 to 1 closes a visible
// sheet, 1 to 2 does not, and after a return to 0 the next arrival counts again. A hidden sheet
// just keeps _hadPending current.
void PairingSheet::pendingDevicesChanged() {
  RelayBridge* bridge = liveBridge();
  if (!bridge) return;
  const bool waiting = !bridge->pairing().pendingDevices().empty();
  const bool arrived = waiting && !_hadPending;
  _hadPending = waiting;
  // Out of the way of the approval alert.
  if (arrived && isVisible()) accept();
}

// Null once the bridge is gone. Callers ask anew each time and do nothing on null, so the sheet
// can outlive the bridge.
RelayBridge* PairingSheet::liveBridge() const {
  const auto bridge = _bridge.lock();
  return bridge ? *bridge : nullptr;
}

std::vector<QWidget*> PairingSheet::deviceRowWidgets() const {
  return _rowWidgets;
}

void PairingSheet::rebuildRows() {
  // Deleting a widget also takes it out of its layout, so _rowsLayout is empty before the new rows
  // go in.
  for (QWidget* row : _rowWidgets) delete row;
  _rowWidgets.clear();
  for (const auto& device : _rows) {
    auto* row = new QWidget(this);
    row->setObjectName("deviceRow");
    row->setAttribute(Qt::WA_StyledBackground, true);
    row->setStyleSheet(QString("#deviceRow { background: %1; border-radius: 8px; }")
                           .arg(window::Theme::raised.toQColor().name()));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(8);
    auto* dot = new Dot(device.online ? signalGreen() : offlineGrey(), 7, row);
    dot->setObjectName("dot");
    layout->addWidget(dot);
    auto* name = new window::ElidedLabel(qText(device.name), row);
    name->setObjectName("name");
    name->setFont(systemFont(13, QFont::Medium));
    layout->addWidget(name, 1);
    auto* revokeButton = new QPushButton("Revoke", row);
    revokeButton->setObjectName("revoke");
    revokeButton->setAutoDefault(false);
    revokeButton->setFont(systemFont(11));
    layout->addWidget(revokeButton);
    // A copy, because device refers into _rows, which refresh() replaces when the list changes,
    // while the button's handler needs the id for as long as the row exists.
    const std::string id = device.deviceId;
    connect(revokeButton, &QPushButton::clicked, this, [this, id] { revoke(id); });
    _rowsLayout->addWidget(row);
    // Shown now, not by the layout's queued show: the sheet's height is fitted to it at once.
    row->show();
    _rowWidgets.push_back(row);
  }
}

// Brings every control in line with the bridge, the pairing and the text in the field. It runs on
// each keystroke, each signal and each change of _isWorking, so it has to be cheap to repeat and
// must not write to the field, which would fire textChanged and call it again. With the bridge
// gone the sheet keeps its last state.
void PairingSheet::refresh() {
  const RelayBridge* live = liveBridge();
  if (!live) return;
  const RelayBridge& bridge = *live;
  const PhonePairing& pairing = bridge.pairing();
  const std::string field = _relayField->text().toStdString();
  _badge->setStatus(bridge.status());
  _warning->setVisible(isLocalhostRelay(field));

  _qr->setPayload(pairing.pairingQR());
  // Saving the new pairing may wait on the keyring's own password prompt; the sheet says so.
  _request->setText(_isWorking && pairing.isWaitingForKeyring() ? "Waiting for the keyring…"
                    : pairing.pairingQR()                       ? "New code"
                                                                : "Show pairing code");
  _request->setEnabled(canRequestCode(field, _isWorking));
  // Without an expiry time the line is hidden, so the date-less text set next is never seen.
  _expiry->setVisible(pairing.pairingExpiresAt().has_value());
  _expiry->setText(qText(expiryLine(pairing.pairingExpiresAt().value_or(std::string()))));

  _hint->setVisible(pairing.devices().empty());
  auto rows = pairingDeviceRows(pairing.devices(), bridge.onlineDevices());
  // Rows are rebuilt only on a real difference; otherwise every keystroke in the address field
  // would destroy and recreate the Revoke buttons. The comparison includes the online flag, so a
  // device going on or off line gets a new dot. The size test also catches widgets out of step
  // with _rows.
  if (rows != _rows || rows.size() != _rowWidgets.size()) {
    _rows = std::move(rows);
    rebuildRows();
  }

  const auto& error = bridge.lastError();
  _errorLine->setVisible(error.has_value());
  const QString errorText = qText(oneLine(error.value_or(std::string())));
  _errorText->setText(errorText);
  // The label shortens a long message to fit the sheet; the tooltip carries the whole line.
  _errorText->setToolTip(errorText);

  _unpair->setVisible(bridge.status() != RelayBridge::Status::notPaired);
  // Last, because the warning, expiry, hint, rows, error line and Unpair button may each have
  // appeared or gone above, changing the height needed.
  fitHeight();
}

void PairingSheet::fitHeight() {
  // The height follows the content at the sheet's width; wrapped titles need more of it.
  window::fitSheet(*this, sheetWidth);
}

} // namespace tavrin::sheets
