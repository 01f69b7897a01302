// Placeholder until the calibration lands.
#include "calib/calib.h"
void kor_startup() {}
// Returns success without writing anything: the factor is dropped and err stays untouched.
bool zap_kor(double, std::string*) { return true; }
void avtokalibr() {}
std::optional<double> kor_parse(std::string_view) { return std::nullopt; }
std::string general_notation(double, int) { return {}; }
