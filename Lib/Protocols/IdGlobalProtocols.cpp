#include "IdGlobalProtocols.h"

#include <cstring>

#include <cmath>
#include <limits>

namespace {
constexpr const char* DayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
constexpr const char* MonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                      "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr const char* DayTexts[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MonthTexts[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// 1899-12-30, day 0 of TDateTime, as a count of days since 1970-01-01.
constexpr int64_t DateOriginFromUnix = -25569;

// 1..12, or 0 when the text is not a three-letter English month name.
int MonthOf(std::string_view S) {
  for (int M = 0; M < 12; ++M)
    if (SameText(S, MonthNames[M])) return M + 1;
  return 0;
}

bool IsDayName(std::string_view S) {
  for (auto* D : DayNames)
    if (SameText(S, D)) return true;
  return false;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t Y, unsigned M, unsigned D) {
  // January and February count as the end of the year before, so the leap day falls last and Doy
  // needs no leap test: 1970-01-01 becomes year 1969, Doy 306.
  Y -= M <= 2;
  const int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
  const unsigned Yoe = unsigned(Y - Era * 400);
  const unsigned Doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const unsigned Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
  return Era * 146097 + int64_t(Doe) - 719468;
}

void CivilFromDays(int64_t Z, int64_t& Y, unsigned& M, unsigned& D) {
  Z += 719468;
  // Subtracting 146096 first makes the division round down for negative counts, so Doe stays
  // within 0..146096.
  const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const unsigned Doe = unsigned(Z - Era * 146097);
  const unsigned Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  const unsigned Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  const unsigned Mp = (5 * Doy + 2) / 153;
  D = Doy - (153 * Mp + 2) / 5 + 1;
  M = Mp < 10 ? Mp + 3 : Mp - 9;
  Y = int64_t(Yoe) + Era * 400 + (M <= 2);
}

bool IsLeap(int64_t Y) { return (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0; }

unsigned DaysInMonth(int64_t Y, unsigned M) {
  static constexpr unsigned Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return M == 2 && IsLeap(Y) ? 29 : Days[M - 1];
}

// The text up to the first Sep (all of it when there is none); S keeps what follows.
std::string Fetch(std::string& S, char Sep) {
  size_t P = S.find(Sep);
  std::string Head = S.substr(0, P);
  S = P == std::string::npos ? std::string() : S.substr(P + 1);
  return Head;
}

void DropBlanks(std::string& S) {
  size_t P = 0;
  while (P < S.size() && (S[P] == ' ' || S[P] == '\t')) ++P;
  S.erase(0, P);
}

template <typename T>
bool ParseDecimal(std::string_view S, T& Out) {
  if (S.empty()) return false;
  size_t I = 0;
  bool Negative = false;
  if (S[0] == '+' || S[0] == '-') {
    Negative = S[0] == '-';
    I = 1;
  }
  if (I == S.size()) return false;
  // Accumulate negatively so the type's minimum fits.
  T Value = 0;
  for (; I < S.size(); ++I) {
    char C = S[I];
    if (C < '0' || C > '9') return false;
    int Digit = C - '0';
    // Tested before multiplying, because signed overflow is undefined. For int32_t, -214748364
    // still takes an 8 but not a 9.
    if (Value < (std::numeric_limits<T>::min() + Digit) / 10) return false;
    Value = T(Value * 10 - Digit);
  }
  if (!Negative) {
    // The minimum has no positive counterpart, so 2147483648 fails as int32_t while -2147483648
    // passes.
    if (Value == std::numeric_limits<T>::min()) return false;
    Value = T(-Value);
  }
  Out = Value;
  return true;
}

int IntDef(std::string_view S, int Default) { return StrToInt32Def(S, Default); }
}  // namespace

int32_t StrToInt32Def(std::string_view S, int32_t ADefault) {
  int32_t V;
  return ParseDecimal(S, V) ? V : ADefault;
}

int64_t StrToInt64Def(std::string_view S, int64_t ADefault) {
  int64_t V;
  return ParseDecimal(S, V) ? V : ADefault;
}

TDateTime HttpDateToGMT(std::string_view AValue) {
  if (AValue.empty()) return 0;
  std::string S = Trim(AValue);

  // Day name: "Sun," is dropped, and "Sun,06" first gets its missing blank.
  if (S.size() >= 3 && IsDayName(S.substr(0, 3))) {
    if (S.size() >= 5 && S[3] == ',' && S[4] != ' ') S = S.substr(0, 4) + " " + S.substr(4);
    Fetch(S, ' ');
    DropBlanks(S);
  }

  size_t Dash = S.find('-'), Space = S.find(' ');
  // RFC 850 joins day, month and year with dashes. Only a dash before the first blank counts, so
  // the one in a -0800 zone does not select this form.
  char Sep = Dash != std::string::npos && Dash >= 1 && Dash < Space ? '-' : ' ';

  int Month, Day;
  std::string DayText;
  if (MonthOf(S.substr(0, S.find(Sep))) > 0) {
    Month = MonthOf(Fetch(S, Sep));
    DropBlanks(S);
    DayText = Fetch(S, Sep);
    DropBlanks(S);
  } else {
    DayText = Fetch(S, Sep);
    DropBlanks(S);
    Month = MonthOf(Fetch(S, Sep));
    DropBlanks(S);
  }
  // A day that is no number counts as 1; an unknown month is 0 and fails the range check below.
  Day = IntDef(DayText, 1);

  // asctime puts the time before the year.
  std::string YearText = Fetch(S, ' ');
  int Year;
  if (!ParseDecimal(YearText, Year)) {
    // With "08:49:37 1994" left, the first piece is the time: the year is taken next and the time
    // put back in front for the parsing below.
    DropBlanks(S);
    std::string TimeText = std::move(YearText);
    YearText = Fetch(S, ' ');
    if (!ParseDecimal(YearText, Year)) return 0;
    S = TimeText + " " + S;
  }
  // Two-digit years: 79 becomes 2079 and 80 becomes 1980.
  if (Year >= 0 && Year < 80)
    Year += 2000;
  else if (Year >= 80 && Year <= 99)
    Year += 1900;
  // Month is tested before DaysInMonth, which indexes its table with M - 1.
  if (Year < 1 || Year > 9999 || Month < 1 || Day < 1 || unsigned(Day) > DaysInMonth(Year, unsigned(Month)))
    return 0;
  TDateTime Result = double(DaysFromCivil(Year, unsigned(Month), unsigned(Day)) - DateOriginFromUnix);

  bool Morning = false, Afternoon = false;
  if (size_t P = S.find("AM"); P != std::string::npos) {
    // Cuts from the marker to the end, so a zone offset behind it is dropped too.
    S.erase(P);
    Morning = true;
  }
  if (size_t P = S.find("PM"); P != std::string::npos) {
    S.erase(P);
    Afternoon = !Morning;
  }
  DropBlanks(S);
  if (S.find(':') != std::string::npos) {
    std::string TimeText = Fetch(S, ' ');
    int Hour = IntDef(Fetch(TimeText, ':'), 0);
    int Minute = IntDef(Fetch(TimeText, ':'), 0);
    int Second = IntDef(Fetch(TimeText, ':'), 0);
    // 12 AM is hour 0, 12 PM stays 12 and 1 PM becomes 13.
    if (Morning && Hour == 12) Hour = 0;
    if (Afternoon && Hour < 12) Hour += 12;
    if (Hour < 0 || Hour > 23 || Minute < 0 || Minute > 59 || Second < 0 || Second > 59) return 0;
    Result += (Hour * 3600.0 + Minute * 60.0 + Second) / 86400.0;
  }

  DropBlanks(S);
  if (S.size() >= 5 && (S[0] == '+' || S[0] == '-')) {
    // -0800 gives 480 / 1440 of a day, added to reach GMT; an offset with a plus is subtracted.
    // "GMT" has no sign and changes nothing.
    double Offset = (IntDef(S.substr(1, 2), 0) * 60.0 + IntDef(S.substr(3, 2), 0)) / 1440.0;
    Result += S[0] == '+' ? -Offset : Offset;
  }
  return Result;
}

TDateTime HttpDateToLocal(std::string_view AValue) {
  TDateTime GMT = HttpDateToGMT(AValue);
  // The failure value must not be shifted, or it would look like a real date.
  return GMT == 0 ? 0 : GMT + LocalOffsetDays(GMT);
}

std::string HttpDateText(TDateTime AValue) {
  // Whole seconds; rounding to milliseconds first keeps 08:49:36.9999999 at :37.
  const long double Millis = std::llroundl((long double)AValue * 86400000.0L);
  int64_t Seconds = int64_t(std::floor(Millis / 1000.0L));
  int64_t Days = Seconds >= 0 ? Seconds / 86400 : -((-Seconds + 86399) / 86400);
  int64_t InDay = Seconds - Days * 86400;
  int64_t Y;
  unsigned M, D;
  CivilFromDays(Days + DateOriginFromUnix, Y, M, D);
  int WeekDay = int(((Days % 7) + 7 + 6) % 7);  // day 0 was a Saturday
  if (Y < 0 || Y > 9999)
    return Format("%s, %02u %s %04lld %02d:%02d:%02d GMT", DayTexts[WeekDay], D, MonthTexts[M - 1],
                  (long long)Y, int(InDay / 3600), int(InDay / 60 % 60), int(InDay % 60));
  // Written by hand: every answer carries one or two dates, and printf's parsing of the
  // format was a visible part of serving a small file.
  char Text[29];
  auto Digits = [&Text](int At, unsigned Value, int Count) {
    for (int I = Count - 1; I >= 0; --I, Value /= 10) Text[At + I] = char('0' + Value % 10);
  };
  std::memcpy(Text, DayTexts[WeekDay], 3);
  std::memcpy(Text + 3, ", ", 2);
  Digits(5, D, 2);
  Text[7] = ' ';
  std::memcpy(Text + 8, MonthTexts[M - 1], 3);
  Text[11] = ' ';
  Digits(12, unsigned(Y), 4);
  Text[16] = ' ';
  Digits(17, unsigned(InDay / 3600), 2);
  Text[19] = ':';
  Digits(20, unsigned(InDay / 60 % 60), 2);
  Text[22] = ':';
  Digits(23, unsigned(InDay % 60), 2);
  std::memcpy(Text + 25, " GMT", 4);
  return std::string(Text, sizeof Text);
}
