// StatusDot, StatusPill and ConnectionBadge: an agent's status as a coloured dot that breathes
// while it works and sends out rings while it needs the user (a failed one is still), the same
// in a capsule
// with words, and the phone link's state in a capsule. One ticker drives every visible moving
// dot and stops when none moves; a dot out of sight (scrolled away, its window minimised) is
// not repainted.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Tavrin/relay/RelayBridge.hpp"

#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace tavrin::window {

class ElidedLabel;

enum class DotMotion { none, breathing, ring };
DotMotion dotMotion(ossel::AgentStatus status);
// 0 for idle, 3 for every other status.
double dotGlowRadius(ossel::AgentStatus status);

class StatusDot;

// The shared animation clock of the dots. Every moving dot of the application, the status dots
// and the sidebar's rows, repaints on the same tick, so a window draws and sends one small frame
// per tick however many dots move. Breathing needs the faster rate (about 15 frames a second);
// rings alone take the slower one, six frames to each 1.4 s ring, the same six every time: a
// ring fading as it grows reads as motion at that rate, and a window with an agent waiting for
// hours costs little more than an idle one.
class DotTicker final : public QObject {
public:
  static DotTicker& shared();
  static constexpr int intervalMs = 66;
  static constexpr int ringIntervalMs = 1400 / 6;

  void add(StatusDot* dot);
  void remove(StatusDot* dot);
  // Something else that draws moving dots (the sidebar's rows), ticked with the dots for as long
  // as it is followed; following again replaces its motion and tick.
  void follow(const void* client, DotMotion fastest, std::function<void()> tick);
  void unfollow(const void* client);
  bool isFollowing(const void* client) const { return _clients.contains(client); }
  bool isRunning() const { return _timer.isActive(); }
  int interval() const { return _timer.interval(); }
  // Seconds since the ticker started; a frozen ticker stays at 0 and a manual one at the time
  // it is given (goldens).
  double seconds() const;
  void setFrozen(bool frozen);
  void setManualSeconds(std::optional<double> seconds);

private:
  struct Client {
    DotMotion fastest;
    std::function<void()> tick;
  };
  DotTicker();
  void tick();
  // Starts, stops or paces the timer for what moves now.
  void pace();
  QTimer _timer;
  QElapsedTimer _clock;
  std::set<StatusDot*> _dots;
  std::map<const void*, Client> _clients;
  std::optional<double> _manual;
};

class StatusDot final : public QWidget {
public:
  StatusDot(ossel::AgentStatus status, double size, QWidget* parent = nullptr);
  ~StatusDot() override;

  ossel::AgentStatus status() const { return _status; }
  // A new status starts its own motion from the resting look.
  void setStatus(ossel::AgentStatus status);
  double dotSize() const { return _size; }

  // The look at a moment of the animation: the dot's opacity and the ring's scale and opacity
  // (ring opacity 0 when no ring is drawn).
  struct Look {
    double dotOpacity = 1;
    double ringScale = 1;
    double ringOpacity = 0;
  };
  static Look lookAt(ossel::AgentStatus status, double seconds, bool reduceMotion);

  void tick() { update(); }

protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

private:
  void follow();
  ossel::AgentStatus _status;
  double _size;
  double _start = 0;
};

class StatusPill final : public QWidget {
public:
  explicit StatusPill(ossel::AgentStatus status, QWidget* parent = nullptr);
  void setStatus(ossel::AgentStatus status);
  ossel::AgentStatus status() const { return _dot->status(); }
  QString text() const;

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  StatusDot* _dot;
  ElidedLabel* _label;
};

// The label and colour of each link state.
QString connectionLabel(RelayBridge::Status status);
QColor connectionColor(RelayBridge::Status status);

class ConnectionBadge final : public QWidget {
public:
  explicit ConnectionBadge(RelayBridge::Status status, QWidget* parent = nullptr);
  void setStatus(RelayBridge::Status status);
  RelayBridge::Status status() const { return _status; }
  QString text() const;

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  RelayBridge::Status _status;
  QLabel* _label;
};

} // namespace tavrin::window
