// Motion: the desktop's animation setting.
#include "Tavrin/window/Motion.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <optional>

namespace tavrin::window {

namespace {

// Finds out whether animations are to be left out by asking up to three sources in turn. Each
// answers with an optional in which true means reduced motion and nullopt sends the search on to
// the next source. reduceMotion() keeps the first result for the whole process, while
// readDesktopReducesMotion() asks anew and can block its caller for as long as the timeouts here
// allow.
constexpr int kReplyTimeoutMs = 500;

// The value behind the variants a settings reply wraps it in.
QVariant unwrapped(QVariant value) {
  // A loop, because the portal's Read can wrap one variant in another.
  while (value.userType() == qMetaTypeId<QDBusVariant>())
    value = value.value<QDBusVariant>().variant();
  return value;
}

std::optional<QVariant> portalSetting(const QString& space, const QString& key) {
  auto bus = QDBusConnection::sessionBus();
  const QString service = "org.freedesktop.portal.Desktop";
  // Asking a portal that is not running would start one and wait for it.
  if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(service))
    return std::nullopt;
  auto call = QDBusMessage::createMethodCall(service, "/org/freedesktop/portal/desktop",
                                             "org.freedesktop.portal.Settings", "Read");
  call << space << key;
  // Blocks for half a second at most; fromPortal() may come here twice.
  const QDBusMessage reply = bus.call(call, QDBus::Block, kReplyTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
    return std::nullopt;
  return unwrapped(reply.arguments().first());
}

// KDE keeps the speed as a factor of every animation's length; 0 turns them off.
std::optional<bool> kdeFactorIsZero(const QVariant& factor) {
  bool ok = false;
  // Goes through text because the factor may be a number from the bus or a string from the file:
  // "0" gives true, "0.5" false, and "fast" no answer.
  const double value = factor.toString().toDouble(&ok);
  if (!ok) return std::nullopt;
  return value <= 0;
}

std::optional<bool> fromPortal() {
  // Only animations turned off count as an answer; when they are on, the later sources are still
  // asked.
  if (auto enabled = portalSetting("org.gnome.desktop.interface", "enable-animations");
      enabled && enabled->typeId() == QMetaType::Bool && !enabled->toBool())
    return true;
  if (auto factor = portalSetting("org.kde.kdeglobals.KDE", "AnimationDurationFactor"))
    if (auto off = kdeFactorIsZero(*factor); off && *off) return true;
  return std::nullopt;
}

std::optional<bool> fromKdeGlobals() {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  const QString path = QDir(folder).filePath("kdeglobals");
  if (!QFileInfo::exists(path)) return std::nullopt;
  QSettings file(path, QSettings::IniFormat);
  const QVariant factor = file.value("KDE/AnimationDurationFactor");
  if (!factor.isValid()) return std::nullopt;
  return kdeFactorIsZero(factor);
}

std::optional<bool> fromGsettings() {
  const QString program = QStandardPaths::findExecutable("gsettings");
  if (program.isEmpty()) return std::nullopt;
  QProcess gsettings;
  gsettings.start(program, {"get", "org.gnome.desktop.interface", "enable-animations"});
  // waitForFinished() is also false when the program could not be started.
  if (!gsettings.waitForFinished(2000) || gsettings.exitStatus() != QProcess::NormalExit ||
      gsettings.exitCode() != 0) {
    gsettings.kill();
    gsettings.waitForFinished(500);
    return std::nullopt;
  }
  const QByteArray answer = gsettings.readAllStandardOutput().trimmed();
  // The setting says whether animations are enabled, so the answer is turned round.
  if (answer == "false") return true;
  if (answer == "true") return false;
  return std::nullopt;
}

} // namespace

bool readDesktopReducesMotion() {
  if (auto portal = fromPortal()) return *portal;
  // A factor above zero does not settle it; gsettings is still asked.
  if (auto kde = fromKdeGlobals(); kde && *kde) return true;
  if (auto gnome = fromGsettings()) return *gnome;
  return false;
}

bool reduceMotion() {
  // A change of the desktop's setting while the program runs is not picked up here.
  static const bool reduce = readDesktopReducesMotion();
  return reduce;
}

} // namespace tavrin::window
