// PairingSheet: where the user pairs phones through the relay: the relay address, a single-use
// pairing code as a QR code with its expiry, the phones paired on the relay with their online
// dots and Revoke, and Unpair for the whole pairing. Every operation is the bridge's; the sheet
// keeps only the typed address and whether its own request runs, and redraws from the bridge.
//
// A code is on offer only while a sheet is open: closing withdraws it, and a request that ends
// after every sheet closed has its code withdrawn at once. A phone asking for approval closes
// the sheet so the window's approval alert can show. The QR payload holds secrets: it is drawn,
// never logged or written anywhere.
#pragma once

#include "Tavrin/agent/Settings.hpp"
#include "Tavrin/relay/RelayBridge.hpp"
#include "Tavrin/sheets/PairingRules.hpp"

#include <QDialog>
#include <QImage>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace tavrin::window {
class ConnectionBadge;
class ElidedLabel;
} // namespace tavrin::window

namespace tavrin::sheets {

// The modules of the text's QR code, one pixel each, black on white; none when it does not fit.
std::optional<QImage> makeQRImage(std::string_view text);

// The white box behind the code: the code at whole device pixels per module, centred in the
// 196-point area and never smoothed, else a faint placeholder symbol.
class QRBox : public QWidget {
public:
  static constexpr int boxSize = 220;
  static constexpr int codeArea = 196;

  explicit QRBox(QWidget* parent = nullptr);
  void setPayload(const std::optional<std::string>& text);
  bool showsCode() const { return !_image.isNull(); }
  // Device pixels per module at the given ratio; 0 without a code.
  int modulePixels(qreal ratio) const;

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QImage _image;
};

// A small filled circle.
class Dot : public QWidget {
public:
  Dot(QColor color, int size, QWidget* parent = nullptr);
  QColor color() const { return _color; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QColor _color;
};

class PairingSheet : public QDialog {
public:
  static constexpr int sheetWidth = 620;
  static constexpr std::string_view placeholderAddress = "https://relay.example.com";

  PairingSheet(RelayBridge& bridge, Settings& defaults, QWidget* parent = nullptr);
  ~PairingSheet() override;

  // Sheets shown and not yet closed, across windows.
  static int openCount();

  bool isWorking() const { return _isWorking; }
  void saveRelayURL();
  void requestCode();
  void revoke(const std::string& deviceId);
  void unpairComputer();

  // Parts, for tests.
  QLineEdit* relayField() const { return _relayField; }
  QWidget* localhostWarning() const { return _warning; }
  QRBox* qrBox() const { return _qr; }
  QPushButton* requestButton() const { return _request; }
  QLabel* expiryLabel() const { return _expiry; }
  QLabel* devicesHint() const { return _hint; }
  const std::vector<PairingDeviceRow>& deviceRows() const { return _rows; }
  // The row widgets in order; each has a Dot "dot", a label "name" and a button "revoke".
  std::vector<QWidget*> deviceRowWidgets() const;
  QWidget* errorLine() const { return _errorLine; }
  window::ElidedLabel* errorText() const { return _errorText; }
  QPushButton* unpairButton() const { return _unpair; }
  QPushButton* doneButton() const { return _done; }
  window::ConnectionBadge* badge() const { return _badge; }

protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void refresh();
  void rebuildRows();
  void pendingDevicesChanged();
  void setWorking(bool working);
  void fitHeight();
  // The sheet went away: the code is withdrawn (once).
  void closePairingWindow();
  // The bridge while it lives; the sheet may outlast it.
  RelayBridge* liveBridge() const;

  RelayBridge::Weak _bridge;
  Settings& _defaults;
  bool _isWorking = false;
  bool _appeared = false;
  bool _closed = false;
  bool _hadPending = false;
  std::vector<PairingDeviceRow> _rows;

  window::ConnectionBadge* _badge;
  QLineEdit* _relayField;
  QWidget* _warning;
  QRBox* _qr;
  QPushButton* _request;
  QLabel* _expiry;
  QLabel* _hint;
  QVBoxLayout* _rowsLayout;
  std::vector<QWidget*> _rowWidgets;
  QWidget* _errorLine;
  window::ElidedLabel* _errorText;
  QPushButton* _unpair;
  QPushButton* _done;
  // Last, so the sheet stops hearing the bridge before anything else of it goes.
  std::vector<ScopedConnection> _listening;
};

} // namespace tavrin::sheets
