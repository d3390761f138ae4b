// The pairing sheet and the phone folders pane with real widgets. End to end: the real model and
// main window against the TLS test relay, the QR box read back by zbarimg and a test phone
// pairing from what it decoded. On a bridge whose observed state a test sets: the rows, dots,
// buttons and the sheet getting out of the approval's way, and the golden. The pane over the
// settings file, through the real chooser.
#include "ApplicationFixture.hpp"
#include "SheetsApplication.hpp"
#include "SheetsTestSupport.hpp"
#include "Tavrin/app/AppModel.hpp"
#include "Tavrin/app/FileSettings.hpp"
#include "Tavrin/app/PaneShutdown.hpp"
#include "Tavrin/app/RootView.hpp"
#include "Tavrin/sheets/PairingSheet.hpp"
#include "Tavrin/sheets/RemoteFoldersPane.hpp"
#include "Tavrin/window/StatusViews.hpp"
#include "Tavrin/window/Style.hpp"
#include "Tavrin/window/TerminalHost.hpp"
#include "Tavrin/window/Theme.hpp"
#include "tests/Tavrin/relay/BridgeTestSupport.hpp"
#include "tests/Vantrel/view/GoldenImage.hpp"
#include "tests/support/LayoutCheck.hpp"
#include "tests/support/QtWait.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QToolButton>
#include <cstdio>

namespace tavrin::sheets {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using bridgetest::TestPhone;
using window::Sheet;
using Status = RelayBridge::Status;

// A name with accents, typographic marks and CJK: the payload's bytes are not ASCII.
const std::string computer = "Zo\u00eb\u2019s Rechner \u00b7 \u6771\u4eac";

QApplication& xApplication() {
  return sheetsTestApplication("tavrin_pairing_tests");
}

// What zbarimg reads from the image, byte for byte.
std::string decodeQR(const QImage& drawn, const fs::path& folder) {
  // On white, as a screen shows it: the box's rounded corners are transparent.
  QImage image(drawn.size(), QImage::Format_RGB32);
  image.setDevicePixelRatio(drawn.devicePixelRatio());
  image.fill(Qt::white);
  QPainter(&image).drawImage(0, 0, drawn);
  const fs::path file = folder / "qr.png";
  if (!image.save(QString::fromStdString(file.string()), "PNG")) return "image not saved";
  const std::string command = "zbarimg --quiet --raw -Sbinary '" + file.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "zbarimg did not start";
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (pclose(pipe) != 0) return "zbarimg found no code";
  // zbarimg ends each symbol's data with a line feed of its own.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

QColor dotColor(QWidget* row) {
  auto* dot = row->findChild<Dot*>("dot");
  return dot ? dot->color() : QColor();
}

QString rowName(QWidget* row) {
  auto* name = row->findChild<window::ElidedLabel*>("name");
  return name ? name->text() : QString();
}

const QColor green = QColor::fromRgbF(0.20f, 0.83f, 0.60f);
const QColor grey = QColor::fromRgbF(0.45f, 0.50f, 0.58f);

// ----- End to end against the test relay ---------------------------------------------------------

class PairingEndToEnd : public ApplicationFixture {
protected:
  void SetUp() override {
    xApplication();
    (void)RemoteIdentityStore::standard(true).remove();
    openApplication([this](app::AppModel::Launch& launch) {
      launch.isTesting = true;
      launch.relay.tls = *ossel::TlsClientContext::make({relay.authorityPem()});
      launch.relay.backoff = ossel::Backoff{0.05, 0.2, 0};
      launch.relay.computerName = computer;
    });
  }

  void TearDown() override {
    delete view.data();
    model->bridge().pairing().unpair();
    closeApplication();
    (void)RemoteIdentityStore::standard(true).remove();
  }

  bool waitFor(const std::function<bool()>& condition, std::vector<TestPhone*> phones = {},
               std::chrono::seconds limit = 30s) {
    const auto turn = [&] {
      loop.runUntilIdle();
      QApplication::processEvents(QEventLoop::AllEvents, 5);
      for (auto* phone : phones) phone->pump();
    };
    turn();
    return pellmoor::testing::waitUntil(condition, limit, [&] {
      std::this_thread::sleep_for(2ms);
      turn();
    });
  }

  PairingSheet* shownSheet() {
    return dynamic_cast<PairingSheet*>(view->presentedSheet(Sheet::pairing));
  }

  // The phone button, then the sheet it opens.
  PairingSheet* openSheet() {
    view->phoneButton()->click();
    EXPECT_TRUE(waitFor([&] { return shownSheet() && shownSheet()->isVisible(); }));
    return shownSheet();
  }

  void type(PairingSheet& sheet, const std::string& address) {
    sheet.relayField()->clear();
    QTest::keyClicks(sheet.relayField(), QString::fromStdString(address));
  }

  RelayBridge& bridge() { return model->bridge(); }

  pellmoor::test::TestRelay relay;
};

TEST_F(PairingEndToEnd, APhonePairsFromTheScannedCodeAndIsThenListedRevokedAndUnpaired) {
  auto* sheet = openSheet();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->relayField()->text(), "");
  EXPECT_FALSE(sheet->requestButton()->isEnabled());
  EXPECT_FALSE(sheet->qrBox()->showsCode());
  EXPECT_TRUE(sheet->devicesHint()->isVisible());
  EXPECT_FALSE(sheet->unpairButton()->isVisible());

  type(*sheet, relay.baseUrl());
  EXPECT_TRUE(sheet->localhostWarning()->isVisible()); // 127.0.0.1: advice only
  ASSERT_TRUE(sheet->requestButton()->isEnabled());
  QTest::mouseClick(sheet->requestButton(), Qt::LeftButton);
  EXPECT_FALSE(sheet->requestButton()->isEnabled());
  ASSERT_TRUE(waitFor([&] {
    return sheet->qrBox()->showsCode() && !sheet->isWorking() &&
           bridge().status() == Status::connected;
  }));
  EXPECT_EQ(sheet->requestButton()->text(), "New code");
  EXPECT_TRUE(sheet->expiryLabel()->isVisible());
  EXPECT_TRUE(sheet->expiryLabel()->text().startsWith("Single use \u00b7 expires 20"));
  EXPECT_TRUE(sheet->unpairButton()->isVisible());
  EXPECT_EQ(sheet->badge()->text(), "Relay online");
  EXPECT_EQ(defaults->string(RelayBridge::relayURLKey), relay.baseUrl());

  // What a phone's camera reads is the payload, byte for byte.
  const qreal ratio = sheet->qrBox()->devicePixelRatioF();
  EXPECT_GE(sheet->qrBox()->modulePixels(ratio), static_cast<int>(ratio));
  const std::string scanned = decodeQR(sheet->qrBox()->grab().toImage(), root.path());
  ASSERT_EQ(scanned, *bridge().pairingQR()) << "at scale " << ratio;
  auto payload = ossel::PairingQR::decode(scanned);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload->name(), computer);

  TestPhone phone(relay, bridge().identity()->pairId, "Ann\u2019s phone");
  phone.scan(scanned);
  ASSERT_TRUE(waitFor([&] { return !phone.desktopPeer.empty(); }, {&phone}));
  phone.handshake();
  // The sheet steps aside for the window's approval alert.
  ASSERT_TRUE(waitFor([&] { return view->approvalAlert() != nullptr; }, {&phone}));
  EXPECT_FALSE(view->presentedSheet(Sheet::pairing));
  EXPECT_FALSE(model->isPairingPresented());
  EXPECT_FALSE(bridge().pairingQR());
  auto* allow = view->approvalAlert()->findChild<QPushButton*>("allow");
  ASSERT_TRUE(allow);
  allow->click();
  ASSERT_TRUE(waitFor([&] { return phone.ready; }, {&phone}));

  // Reopened: the phone is listed, online, and no code is on offer.
  sheet = openSheet();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->relayField()->text(), QString::fromStdString(relay.baseUrl()));
  EXPECT_FALSE(sheet->qrBox()->showsCode());
  EXPECT_EQ(sheet->requestButton()->text(), "Show pairing code");
  EXPECT_FALSE(sheet->expiryLabel()->isVisible());
  ASSERT_TRUE(waitFor(
      [&] {
        const auto rows = sheet->deviceRowWidgets();
        return rows.size() == 1 && dotColor(rows[0]) == green;
      },
      {&phone}));
  EXPECT_EQ(rowName(sheet->deviceRowWidgets()[0]), "Ann\u2019s phone");
  EXPECT_FALSE(sheet->devicesHint()->isVisible());

  auto* revoke = sheet->deviceRowWidgets()[0]->findChild<QPushButton*>("revoke");
  ASSERT_TRUE(revoke);
  revoke->click();
  ASSERT_TRUE(waitFor([&] { return sheet->deviceRowWidgets().empty(); }, {&phone}));
  EXPECT_TRUE(sheet->devicesHint()->isVisible());
  EXPECT_FALSE(sheet->errorLine()->isVisible());

  QTest::mouseClick(sheet->unpairButton(), Qt::LeftButton);
  pump();
  EXPECT_FALSE(sheet->unpairButton()->isVisible());
  EXPECT_EQ(sheet->badge()->text(), "Not paired");
  EXPECT_FALSE(bridge().identity());
  QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
  pump();
  EXPECT_FALSE(model->isPairingPresented());
}

TEST_F(PairingEndToEnd, ClosingWithdrawsTheCodeAlsoWhenItArrivesAfterTheClose) {
  auto* sheet = openSheet();
  ASSERT_TRUE(sheet);
  type(*sheet, relay.baseUrl());
  QTest::mouseClick(sheet->requestButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return sheet->qrBox()->showsCode() && !sheet->isWorking(); }));
  QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
  pump();
  EXPECT_FALSE(bridge().pairingQR());
  EXPECT_FALSE(bridge().pairingExpiresAt());
  ASSERT_TRUE(bridge().channels());
  EXPECT_FALSE(bridge().channels()->pairingWindow());

  // A fresh code asked for, the sheet closed before the relay answers: the answer comes to a
  // closed sheet and its code is withdrawn at once.
  sheet = openSheet();
  ASSERT_TRUE(sheet);
  int codeChanges = 0;
  ScopedConnection listening = bridge().pairing().pairingQRChanged.connect([&] { ++codeChanges; });
  QTest::mouseClick(sheet->requestButton(), Qt::LeftButton);
  ASSERT_TRUE(sheet->isWorking());
  QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
  EXPECT_EQ(PairingSheet::openCount(), 0);
  ASSERT_TRUE(waitFor([&] { return codeChanges >= 2; }));
  EXPECT_FALSE(bridge().pairingQR());
  EXPECT_FALSE(bridge().pairingExpiresAt());
  EXPECT_FALSE(bridge().channels()->pairingWindow());
  EXPECT_FALSE(bridge().identity()->pairingWindow);
  // Written on the keyring's own thread.
  ASSERT_TRUE(waitFor([&] { return !bridge().pairing().isWaitingForKeyring(); }));
  const auto stored = RemoteIdentityStore::standard(true).load();
  ASSERT_TRUE(stored.ok() && stored.value());
  EXPECT_FALSE(stored.value()->pairingWindow);

  sheet = openSheet();
  ASSERT_TRUE(sheet);
  EXPECT_FALSE(sheet->qrBox()->showsCode());
  EXPECT_EQ(sheet->requestButton()->text(), "Show pairing code");

  // Unpairing while a code is shown withdraws the code and its expiry line with it.
  QTest::mouseClick(sheet->requestButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return sheet->qrBox()->showsCode() && !sheet->isWorking(); }));
  ASSERT_TRUE(sheet->expiryLabel()->isVisible());
  QTest::mouseClick(sheet->unpairButton(), Qt::LeftButton);
  EXPECT_FALSE(sheet->qrBox()->showsCode());
  EXPECT_FALSE(sheet->expiryLabel()->isVisible());
  EXPECT_FALSE(bridge().pairingExpiresAt());
  EXPECT_EQ(sheet->requestButton()->text(), "Show pairing code");
}

// Each row: what is stored when the sheet opens, what the user types, the field as loaded, the
// warning, and the error line after "Show pairing code" (empty: not the address error).
TEST_F(PairingEndToEnd, AddressesAsTyped) {
  const std::string httpsOnly = "Relay URL must be https:// (http only for localhost).";
  const std::string plainLocal = "http://localhost:" + std::to_string(relay.port());
  struct Case {
    std::optional<std::string> stored;
    std::string typed;
    bool warning;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {std::nullopt, "relay.example.com", false, httpsOnly},
      {"https://relay.example.com", "http://[::1]:1", true, httpsOnly},
      {"", "http://localhost:1/x", true, std::nullopt},
      {std::nullopt, plainLocal, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    if (c.stored)
      defaults->setString(RelayBridge::relayURLKey, *c.stored);
    else
      defaults->remove(RelayBridge::relayURLKey);
    auto* sheet = openSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->relayField()->text().toStdString(), c.stored.value_or(""));
    type(*sheet, c.typed);
    EXPECT_EQ(sheet->localhostWarning()->isVisible(), c.warning);
    QTest::mouseClick(sheet->requestButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !sheet->isWorking(); }));
    EXPECT_TRUE(sheet->requestButton()->isEnabled());
    ASSERT_TRUE(sheet->errorLine()->isVisible());
    if (c.error)
      EXPECT_EQ(sheet->errorText()->text().toStdString(), *c.error);
    else
      EXPECT_NE(sheet->errorText()->text().toStdString(), httpsOnly);
    // Blanks only: no request can start.
    type(*sheet, " \t ");
    EXPECT_FALSE(sheet->requestButton()->isEnabled());
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
    pump();
  }
}

// ----- On a bridge whose observed state the test sets -------------------------------------------

class StagedBridge : public RelayBridge {
public:
  using RelayBridge::RelayBridge;
  using RelayBridge::setLastError;
  using RelayBridge::setOnlineDevices;
  using RelayBridge::setStatus;
  void setDevices(std::vector<ossel::RelayDevice> devices) {
    pairing().setDevices(std::move(devices));
  }
  void setPairingExpiresAt(std::optional<std::string> text) {
    pairing().setPairingExpiresAt(std::move(text));
  }
  void setPairingQR(std::optional<std::string> text) { pairing().setPairingQR(std::move(text)); }
  void setPendingDevices(std::vector<PendingDevice> devices) {
    pairing().setPendingDevices(std::move(devices));
  }
};

// A payload with fixed keys, so the code and the golden never change.
std::string fixedPayload() {
  ossel::Bytes key(32), secret(32);
  for (int i = 0; i < 32; ++i) {
    key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(9 + i);
    secret[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(200 - i);
  }
  return ossel::PairingQR(*ossel::Url::parse("https://relay.example.com"),
                          "5b0e8f5e-3c4b-4a49-9d7a-2f1c6f0b9a11", "583920", key,
                          ossel::SecretBytes(std::move(secret)), computer)
      .encoded();
}

class PairingSheetStaged : public ::testing::Test {
protected:
  PairingSheetStaged()
      : manager(loop, bridgetest::pathsIn(folder.path())),
        bridge(manager, RemoteIdentityStore{ossel::SecretStore(""), ""}, defaults, loop, {}) {
    xApplication();
  }
  ~PairingSheetStaged() override { sheet.reset(); }

  PairingSheet& open() {
    sheet = std::make_unique<PairingSheet>(bridge, defaults);
    sheet->show();
    QApplication::processEvents();
    return *sheet;
  }

  // Every resize the sheet asked of the window system answered: on a loaded machine the X
  // server's answer comes late, and the sheet would be measured at its size from before.
  static void settle() {
    QApplication::processEvents();
    QGuiApplication::sync();
    QApplication::processEvents();
  }

  vantrel::ManualRunLoop loop;
  pellmoor::testing::TemporaryFolder folder;
  SessionManager manager;
  MemorySettings defaults;
  StagedBridge bridge;
  std::unique_ptr<PairingSheet> sheet;
};

TEST_F(PairingSheetStaged, DotsComeFromPresenceAndNamesAreMadeSafe) {
  auto& shown = open();
  bridge.setStatus(Status::connected);
  bridge.setDevices({{"d1", "Ann's phone", false},
                     {"d2", "Stale\u202Eflag", true},
                     {"d3", "<b>bold</b>\nphone", false},
                     {"d4", "\u200B", true}});
  bridge.setOnlineDevices({"d1", "d4"});
  const auto rows = shown.deviceRowWidgets();
  ASSERT_EQ(rows.size(), 4u);
  const std::pair<QString, QColor> expected[] = {
      {"Ann's phone", green}, {"Staleflag", grey}, {"<b>bold</b> phone", grey}, {"d4", green}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rowName(rows[i]), expected[i].first);
    EXPECT_EQ(dotColor(rows[i]), expected[i].second);
  }
  EXPECT_FALSE(shown.devicesHint()->isVisible());
  // Going offline turns the dot grey; the row stays.
  bridge.setOnlineDevices({"d4"});
  EXPECT_EQ(dotColor(shown.deviceRowWidgets()[0]), grey);

  const std::pair<Status, bool> unpair[] = {{Status::notPaired, false},
                                            {Status::connecting, true},
                                            {Status::connected, true},
                                            {Status::offline, true}};
  for (const auto& [status, visible] : unpair) {
    bridge.setStatus(status);
    EXPECT_EQ(shown.unpairButton()->isVisible(), visible) << toString(status);
  }
}

TEST_F(PairingSheetStaged, ExpiryErrorsAndAnUnmakeableCode) {
  auto& shown = open();
  bridge.setPairingQR(fixedPayload());
  EXPECT_TRUE(shown.qrBox()->showsCode());
  bridge.setPairingExpiresAt("2025-06-01T12:34:56.789Z");
  EXPECT_EQ(shown.expiryLabel()->text(), "Single use \u00b7 expires 2025-06-01 12:34");
  bridge.setLastError("relay said:\nno\tway");
  EXPECT_TRUE(shown.errorLine()->isVisible());
  EXPECT_EQ(shown.errorText()->text(), "relay said: no way");
  bridge.setLastError(std::nullopt);
  EXPECT_FALSE(shown.errorLine()->isVisible());
  // Too long for a QR code: the placeholder, no error.
  bridge.setPairingQR(std::string(3000, 'x'));
  EXPECT_FALSE(shown.qrBox()->showsCode());
  EXPECT_FALSE(shown.errorLine()->isVisible());
  EXPECT_EQ(shown.requestButton()->text(), "New code");
}

// Each state of the sheet keeps its parts apart and its texts whole (the expiry's date and time
// and the hint wrap under narrow columns) at the smallest, usual and largest font sizes.
TEST_F(PairingSheetStaged, EveryStateFitsAtEveryFontSize) {
  const QFont original = QApplication::font();
  const std::pair<const char*, std::function<void()>> stages[] = {
      {"no code", [&] { bridge.setStatus(Status::notPaired); }},
      {"a code",
       [&] {
         bridge.setStatus(Status::connecting);
         bridge.setPairingQR(fixedPayload());
         bridge.setPairingExpiresAt("2026-12-13T23:59:10.000Z");
       }},
      {"phones and an error",
       [&] {
         bridge.setStatus(Status::connected);
         bridge.setDevices({{"d1", "Ann's phone with a name far longer than the column", false},
                            {"d2", "Bo", true}});
         bridge.setLastError("The relay refused the request because the code is no longer "
                             "valid; request a new code and scan it again.");
       }},
  };
  for (double points : {9.0, 12.5, 24.0}) {
    QFont font = original;
    font.setPointSizeF(points);
    QApplication::setFont(font);
    auto& shown = open();
    for (const auto& [name, apply] : stages) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(points) + " pt");
      apply();
      settle();
      for (const auto& problem : pellmoor::test::layoutProblems(&shown)) ADD_FAILURE() << problem;
    }
    EXPECT_TRUE(shown.expiryLabel()->text().endsWith("23:59"));
    sheet.reset();
    bridge.setPairingQR(std::nullopt);
    bridge.setPairingExpiresAt(std::nullopt);
    bridge.setDevices({});
    bridge.setLastError(std::nullopt);
  }
  QApplication::setFont(original);
}

TEST_F(PairingSheetStaged, OnlyAPhoneArrivingWhileOpenClosesTheSheet) {
  const PendingDevice waiting{"d1", "A new device", "AB12-CD34"};
  bridge.setPendingDevices({waiting});
  auto& shown = open();
  bridge.setPendingDevices({waiting, {"d2", "A new device", "EF56-7890"}});
  EXPECT_TRUE(shown.isVisible());
  bridge.setPendingDevices({});
  EXPECT_TRUE(shown.isVisible());
  bridge.setPendingDevices({waiting});
  EXPECT_FALSE(shown.isVisible());
  EXPECT_EQ(shown.result(), QDialog::Accepted);
}

// Either may go first: a closed sheet hears no more of the bridge, and a sheet left open after
// its bridge went does nothing when used or closed.
TEST_F(PairingSheetStaged, TheSheetAndTheBridgeMayEachGoFirst) {
  open();
  sheet.reset();
  bridge.setStatus(Status::connected);
  bridge.setPairingQR(fixedPayload());
  bridge.setOnlineDevices({"d1"});
  bridge.setPendingDevices({{"d1", "A new device", "AB12-CD34"}});

  auto early =
      std::make_unique<StagedBridge>(manager, RemoteIdentityStore{ossel::SecretStore(""), ""},
                                     defaults, loop, RelayBridge::Options{});
  PairingSheet left(*early, defaults);
  left.show();
  QApplication::processEvents();
  early.reset();
  left.relayField()->setText("https://relay.example.com");
  left.saveRelayURL();
  left.requestCode();
  left.revoke("d1");
  left.unpairComputer();
  EXPECT_FALSE(left.isWorking());
  QTest::mouseClick(left.doneButton(), Qt::LeftButton);
  EXPECT_EQ(PairingSheet::openCount(), 0);
}

// ----- The golden, at scales 1 and 2, offscreen
// ----------------------------------------------------

class GoldenPairing : public PairingSheetStaged {};

TEST_F(GoldenPairing, SheetWithACodeAndTwoPhones) {
  defaults.setString(RelayBridge::relayURLKey, "https://relay.example.com");
  bridge.setStatus(Status::connected);
  bridge.setPairingQR(fixedPayload());
  bridge.setPairingExpiresAt("2025-06-01T12:34:56Z");
  bridge.setDevices({{"d1", "Ann\u2019s phone", true}, {"d2", "Work phone", true}});
  bridge.setOnlineDevices({"d1"});
  auto& shown = open();
  // No blinking text cursor in the picture.
  shown.doneButton()->setFocus();
  QApplication::processEvents();
  const bool doubled = shown.devicePixelRatioF() >= 2;
  // The box as drawn decodes too, at this scale.
  EXPECT_EQ(decodeQR(shown.qrBox()->grab().toImage(), folder.path()), fixedPayload());
  const auto result = vantrel::testing::compareWithGolden(
      shown.grab().toImage(), std::string("sheets-pairing") + (doubled ? "@2x" : ""));
  EXPECT_TRUE(result.passed) << result.message;
}

// ----- The phone folders pane ------------------------------------------------------------------

class RemoteFoldersPaneTest : public ::testing::Test {
protected:
  void SetUp() override {
    xApplication();
    for (const auto& made : {home / "src" / "app", home / "a", home / "b", home / "c",
                             fs::path(home.string() + "2"), config})
      fs::create_directories(made);
    setenv("HOME", home.c_str(), 1);
    // The settings file of this test alone.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                       QString::fromStdString(config.string()));
    restart();
  }
  void TearDown() override {
    pane.reset();
    store.reset();
    settings.reset();
  }

  // A new pane over a new settings store on the same file, as after the program restarted.
  void restart() {
    pane.reset();
    store.reset();
    settings.reset();
    settings = std::make_unique<app::FileSettings>();
    store = std::make_unique<RemoteFolderStore>(*settings);
    pane = std::make_unique<RemoteFoldersPane>(*store);
    pane->resize(480, 320);
    pane->show();
    QApplication::processEvents();
  }

  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (int row = 0; row < pane->list()->count(); ++row)
      out.push_back(pane->list()->item(row)->text().toStdString());
    return out;
  }

  // "+", then the chooser inside `folder` with the named entries ctrl-clicked (none: the
  // folder itself), then "Allow".
  void choose(const fs::path& folder, const std::vector<std::string>& names) {
    QTest::mouseClick(pane->addButton(), Qt::LeftButton);
    QFileDialog* dialog = pane->chooser()->dialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), "Choose folders paired phones may open");
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Allow");
    dialog->setDirectory(QString::fromStdString(folder.string()));
    // The view the chooser shows (a list or details).
    QAbstractItemView* view = nullptr;
    for (auto* candidate : dialog->findChildren<QAbstractItemView*>())
      if ((candidate->objectName() == "listView" || candidate->objectName() == "treeView") &&
          candidate->isVisible())
        view = candidate;
    ASSERT_TRUE(view);
    for (const auto& name : names) {
      QModelIndex found;
      ASSERT_TRUE(runUntilEvents([&] {
        const QModelIndex root = view->rootIndex();
        for (int row = 0; row < view->model()->rowCount(root); ++row) {
          const QModelIndex index = view->model()->index(row, 0, root);
          if (index.data().toString().toStdString() == name) found = index;
        }
        return found.isValid();
      })) << name;
      view->scrollTo(found);
      QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ControlModifier,
                        view->visualRect(found).center());
    }
    static_cast<QDialog*>(dialog)->accept();
    QApplication::processEvents();
  }

  bool runUntilEvents(const std::function<bool()>& condition) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    return pellmoor::testing::runEventsUntil(condition, 10s);
  }

  pellmoor::testing::TemporaryFolder root;
  fs::path home = root / "home" / "ann";
  fs::path config = root / "config";
  std::unique_ptr<app::FileSettings> settings;
  std::unique_ptr<RemoteFolderStore> store;
  std::unique_ptr<RemoteFoldersPane> pane;
};

TEST_F(RemoteFoldersPaneTest, ChoosingRemovingAndResetting) {
  using List = std::vector<std::string>;
  const std::string sibling = home.string() + "2";
  // Each step acts on what the one before left.
  struct Step {
    const char* name;
    std::function<void()> act;
    List stored;
    bool reset;
  };
  const Step steps[] = {
      {"absent key: home only", [] {}, {"~"}, false},
      {"home itself is already listed", [&] { choose(home, {}); }, {"~"}, false},
      {"below home", [&] { choose(home / "src", {"app"}); }, {"~", "~/src/app"}, true},
      {"a same-prefix sibling stays absolute",
       [&] { choose(home.parent_path(), {"ann2"}); },
       {"~", "~/src/app", sibling},
       true},
      {"three at once, in the listing's order",
       [&] {
         choose(home, {"c", "a", "b"});
       },
       {"~", "~/src/app", sibling, "~/a", "~/b", "~/c"},
       true},
      {"reset", [&] { QTest::mouseClick(pane->resetButton(), Qt::LeftButton); }, {"~"}, false},
      {"the last one removed",
       [&] {
         EXPECT_FALSE(pane->removeButton()->isEnabled());
         pane->select("~");
         EXPECT_TRUE(pane->removeButton()->isEnabled());
         QTest::mouseClick(pane->removeButton(), Qt::LeftButton);
         EXPECT_FALSE(pane->selection());
         EXPECT_FALSE(pane->removeButton()->isEnabled());
       },
       {},
       true},
      {"still empty after a restart", [&] { restart(); }, {}, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(pane->roots(), step.stored);
    EXPECT_EQ(store->allowedFolders(), step.stored);
    EXPECT_EQ(rows(), step.stored);
    EXPECT_EQ(pane->resetButton()->isVisible(), step.reset);
    EXPECT_EQ(pane->emptyText()->isVisible(), step.stored.empty());
  }
  // Choices dropped by cancelling change nothing.
  QTest::mouseClick(pane->addButton(), Qt::LeftButton);
  ASSERT_TRUE(pane->chooser()->dialog());
  pane->chooser()->dialog()->reject();
  QApplication::processEvents();
  EXPECT_TRUE(store->allowedFolders().empty());
}

TEST_F(RemoteFoldersPaneTest, DuplicatesWrittenElsewhereShowUntilTheNextAction) {
  settings->setString(RemoteFolderStore::allowedFoldersKey, R"(["~/a","~","~/a"])");
  restart();
  EXPECT_EQ(rows(), (std::vector<std::string>{"~/a", "~", "~/a"}));
  pane->addChosen({QString::fromStdString((home / "b").string())});
  EXPECT_EQ(store->allowedFolders(), (std::vector<std::string>{"~/a", "~", "~/b"}));
}

} // namespace
} // namespace tavrin::sheets
