#include "base/timefmt.h"

#include <fmt/format.h>

#include <ctime>

namespace trovane {

namespace {

struct LocalTime {
  std::tm tm{};
  long offsetSeconds = 0;  // east of UTC
};

// Seconds since the epoch of a calendar time read as UTC.
long long civilSeconds(const std::tm& tm) {
  long long y = tm.tm_year + 1900, m = tm.tm_mon + 1, d = tm.tm_mday;
  y -= m <= 2;
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;
  long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  long long days = era * 146097 + doe - 719468;
  return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

LocalTime toLocal(std::time_t t) {
  LocalTime out;
#ifdef _WIN32
  localtime_s(&out.tm, &t);
#else
  localtime_r(&t, &out.tm);
#endif
  out.offsetSeconds = static_cast<long>(civilSeconds(out.tm) - static_cast<long long>(t));
  return out;
}

}  // namespace

std::string localTimeStamp(std::chrono::system_clock::time_point t) {
  LocalTime lt = toLocal(std::chrono::system_clock::to_time_t(t));
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                     lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
}

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  LocalTime lt = toLocal(system_clock::to_time_t(secs));
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                  lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  if (nanos > 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (lt.offsetSeconds == 0) return out + "Z";
  long off = lt.offsetSeconds;
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

}  // namespace trovane
