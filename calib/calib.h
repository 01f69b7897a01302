// The calibration factor: its file const.kor and the automatic calibration.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The factor file's path: const.kor in the current directory unless the
// command line names another. Every message about the file uses it.
const std::string& kor_path();
void kor_set_path(std::string path);

// Factor start-up step: reads the factor file, asks about or runs the
// automatic calibration; on return pkor holds the factor to use. A file that
// is there but cannot be read ends the program (kExitKorUnreadable) with one
// message naming it and the cause, the file untouched.
void kor_startup();
// Writes factor to the factor file (13 significant digits, nothing else):
// through a link to its target, keeping an existing file's mode, by a new
// file renamed over the old one, or rewritten in place where no new file
// can be made beside it. Returns false with the cause in err when the file
// could not be replaced; the old file is then left as it was.
bool zap_kor(double factor, std::string* err);
// Automatic calibration window; returns after a key with pkor = 11.48545.
void avtokalibr();

// The text of the first bytes of const.kor converted by the decimal rule;
// nullopt when it gives no positive finite factor or is shorter than 4 bytes.
std::optional<double> kor_parse(std::string_view bytes);
// The factor in the factor file: its first bytes read raw and converted by
// kor_parse; nullopt when no usable factor is there. err is left empty for a
// file that does not exist or holds no factor, and names the cause when the
// file is there but cannot be read (EINTR is retried).
std::optional<double> kor_read(std::string* err = nullptr);
// General notation with sig significant digits, independent of the locale.
std::string general_notation(double value, int sig);
// What zap_kor writes: the factor in general notation with 13 digits, no
// line end, padded with blanks to the 4 characters the reader needs.
std::string kor_text(double factor);

// The automatic calibration's factor from its total pass count, before it
// gives way to 11.48545: 199328046.4 / passes / (7965561 / passes)^4, taken
// once times 10 when below 5.
double avto_factor(double passes);
// The recommended lower limit of measurement, in nanofarads, for that
// factor: 11 / factor with 2 significant digits.
std::string avto_limit(double factor);
// avtokalibr counting against another tick source than biostime(0, 0).
void avtokalibr_ticks(long (*tick)());
