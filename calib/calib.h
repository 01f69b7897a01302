// The calibration factor: its file const.kor and the automatic calibration.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The factor file's path: "const.kor" (the current directory) unless set
// otherwise before the start-up step. Every read and save goes through it.
const std::string& kor_path();
void kor_set_path(std::string path);

// Factor start-up step: reads const.kor, asks about or runs the automatic
// calibration; on return pkor holds the factor to use.
void kor_startup();
// Writes factor to const.kor (13 significant digits, nothing else). Returns
// false with the cause in err when the file could not be replaced; the old
// file is then left as it was.
bool zap_kor(double factor, std::string* err);
// Automatic calibration window; returns after a key with pkor = 11.48545.
void avtokalibr();

// The text of the first bytes of const.kor converted by the decimal rule;
// nullopt when it gives no positive finite factor or is shorter than 4 bytes.
std::optional<double> kor_parse(std::string_view bytes);
// The factor in const.kor of the current directory: its first bytes read raw
// and converted by kor_parse; nullopt when no usable factor is there.
std::optional<double> kor_read();
// General notation with sig significant digits, independent of the locale.
std::string general_notation(double value, int sig);

// The automatic calibration's factor from its total pass count, before it
// gives way to 11.48545: 199328046.4 / passes / (7965561 / passes)^4, taken
// once times 10 when below 5.
double avto_factor(double passes);
// The recommended lower limit of measurement, in nanofarads, for that
// factor: 11 / factor with 2 significant digits.
std::string avto_limit(double factor);
// avtokalibr counting against another tick source than biostime(0, 0).
void avtokalibr_ticks(long (*tick)());
