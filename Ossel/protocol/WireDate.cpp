// ISO-8601 / RFC 3339 formatting and parsing of wire dates.
#include "Ossel/protocol/WireDate.hpp"

#include <cstdio>

namespace ossel {

using namespace std::chrono;

// Converts between clock time points and the wire's date text. Formatting floors to the second,
// splits off the day and prints calendar and clock parts in UTC; parsing checks the fixed columns,
// then the zone, then the calendar, and removes the offset to get back to UTC. Both report a date
// they cannot handle as an absent value.
std::optional<std::string> formatWireDate(WireDate date) {
  auto secs = floor<seconds>(date);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  int y = int(ymd.year());
  if (y < 0 || y > 9999) return std::nullopt;
  hh_mm_ss<seconds> tod{secs - days};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", y, unsigned(ymd.month()),
                unsigned(ymd.day()), int(tod.hours().count()), int(tod.minutes().count()),
                int(tod.seconds().count()));
  return std::string(buf);
}

namespace {

// Takes exactly n decimal digits, so a sign or a space fails; out is set only on success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

} // namespace

std::optional<WireDate> parseWireDate(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS then Z or +HH:MM / -HH:MM
  int y, mo, d, h, mi, se;
  // The shortest form ends in "Z" and has 20 characters; this also keeps the fixed indices below
  // and substr(19) inside the text.
  if (s.size() < 20) return std::nullopt;
  if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  int offsetMinutes = 0;
  std::string_view zone = s.substr(19);
  if (zone == "Z" || zone == "z") {
    offsetMinutes = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The offset is subtracted below: "+02:30" gives 150, so 09:30:00+02:30 becomes 07:00:00 UTC.
    offsetMinutes = (oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt; // a fraction of a second lands here too
  }
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  // Must precede sys_days, which would turn 30 February into a day in March. Second 60 is refused
  // too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) - minutes(offsetMinutes);
  // The clock counts nanoseconds in 64 bits (about 1678...2261); a date beyond that cannot
  // be held, and converting it would overflow.
  constexpr auto kMin = duration_cast<seconds>(system_clock::duration::min()) + seconds(1);
  constexpr auto kMax = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
  if (t.time_since_epoch() < kMin || t.time_since_epoch() > kMax) return std::nullopt;
  return WireDate(duration_cast<system_clock::duration>(t.time_since_epoch()));
}

} // namespace ossel
