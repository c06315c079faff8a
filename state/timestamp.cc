/*
 * Converts Timestamp to and from RFC 3339 text using integer date arithmetic on the proleptic
 * Gregorian calendar. ToRFC3339 shifts the UTC seconds by the stored offset, splits them into days
 * and seconds of the day with floor division, and turns the days into a date. ParseRFC3339 reads
 * fixed-width fields with Digits and Expect, checks their ranges, and goes back through
 * DaysFromCivil less the offset.
 */
#include "state/timestamp.h"

#include <chrono>

#include "base/strings.h"
#include "platform/os/local_time.h"

namespace vx {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as the end of the year before, so a leap day falls last in a year
  // that starts on March 1.
  y -= m <= 2;
  // An era is 400 years (146097 days). Subtracting 399 makes the division round down for negative
  // years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // doy counts days since March 1. For January 1, the shifted month is 10 and (1530+2)/5 gives
  // 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Tracing 1970-01-01: y=1969, era=4, yoe=369, doe=135080, and 584388+135080-719468 gives 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

// Rounds toward negative infinity. FloorDiv(-1, 86400) is -1 where plain division gives 0, so one
// second before the epoch lands on the previous day at 86399.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits at `*p`.
bool Digits(std::string_view text, size_t* p, size_t n, int* out) {
  if (*p + n > text.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[*p + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *p += n;
  *out = v;
  return true;
}

bool Expect(std::string_view text, size_t* p, char c) {
  if (*p >= text.size() || text[*p] != c) return false;
  ++*p;
  return true;
}

}  // namespace

Timestamp Timestamp::Now() {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  Timestamp t;
  t.unixSeconds = FloorDiv(ns, 1'000'000'000);
  t.nanos = static_cast<int32_t>(ns - t.unixSeconds * 1'000'000'000);
  t.offsetSeconds = LocalOffsetSeconds(t.unixSeconds);
  return t;
}

std::string Timestamp::ToRFC3339() const {
  // The offset is added before splitting, so the date and clock fields are the local ones.
  const int64_t local = unixSeconds + offsetSeconds;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secOfDay = local - days * kSecondsPerDay;
  int64_t year;
  int month, day;
  CivilFromDays(days, &year, &month, &day);

  std::string out =
      StrFormat("%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(year), month, day,
                static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                static_cast<int>(secOfDay % 60));
  if (nanos != 0) {
    char frac[10];
    int32_t v = nanos;
    // Fills nine places right to left with leading zeros, so 1200 becomes "000001200" and is
    // trimmed to "0000012". Because nanos is non-zero, the trim stops before length 0.
    for (int i = 8; i >= 0; --i, v /= 10) frac[i] = static_cast<char>('0' + v % 10);
    size_t len = 9;
    while (frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, len);
  }
  if (offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    const int32_t abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    // Only hours and minutes of the offset are written, and any leftover seconds are not shown.
    out += StrFormat("%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  }
  return out;
}

Result<Timestamp> Timestamp::ParseRFC3339(std::string_view text) {
  auto bad = [&] {
    return Fail(Error::New(
        StrFormat("data invalida: \"%.*s\"", static_cast<int>(text.size()), text.data())));
  };
  size_t p = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, &p, 4, &year) || !Expect(text, &p, '-') || !Digits(text, &p, 2, &month) ||
      !Expect(text, &p, '-') || !Digits(text, &p, 2, &day) || !Expect(text, &p, 'T') ||
      !Digits(text, &p, 2, &hour) || !Expect(text, &p, ':') || !Digits(text, &p, 2, &minute) ||
      !Expect(text, &p, ':') || !Digits(text, &p, 2, &second)) {
    return bad();
  }
  // February 29 passes only in leap years, and a second of 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad();
  }
  int32_t nanos = 0;
  if (p < text.size() && text[p] == '.') {
    ++p;
    size_t digits = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
      if (++digits > 9) return bad();
      nanos = nanos * 10 + (text[p++] - '0');
    }
    if (digits == 0) return bad();
    // Scales to nanoseconds, so ".5" becomes 500000000.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (Expect(text, &p, 'Z')) {
    offset = 0;
  } else if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
    const bool negative = text[p++] == '-';
    int oh, om;
    if (!Digits(text, &p, 2, &oh) || !Expect(text, &p, ':') || !Digits(text, &p, 2, &om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return bad();
  }
  if (p != text.size()) return bad();

  Timestamp t;
  // Subtracting the offset turns local time into UTC: midnight at -03:00 is 10800 seconds after
  // midnight UTC.
  t.unixSeconds = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
                  second - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

}  // namespace vx
