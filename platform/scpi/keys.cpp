/*
 * Turns a key parameter's text into a 16-bit BIOS code: '#' numbers take the numeric path, the
 * rest a character lookup or the key script parser, and *code is written only on success.
 */
#include "platform/scpi/keys.h"

#include <cmath>
#include <string>
#include <vector>

#include "platform/automation/automation.h"
#include "platform/bios/bios.h"
#include "platform/bios/keycodes.h"
#include "platform/scpi/scpi.h"

namespace {

std::string_view unquoted(std::string_view p) {
  // The length test keeps a lone quote whole, so it still counts as a one-character key.
  if (p.size() >= 2 && (p.front() == '"' || p.front() == '\'') && p.back() == p.front())
    return p.substr(1, p.size() - 2);
  return p;
}

}  // namespace

int scpi_key_name(std::string_view param, std::uint16_t* code) {
  // A non-decimal number is a code: no key's name begins with '#'.
  if (param.size() > 1 && param[0] == '#') return scpi_key_code(param, code);
  std::string_view p = unquoted(param);
  // One character, space and '"' too, is the key that types it.
  std::uint16_t key = 0;
  unsigned mods = 0;
  if (p.size() == 1) {
    if (!key_for_char(p[0], &key, &mods)) return kScpiIllegalParameterValue;
    *code = bios_code(key, mods);
    return kScpiNoError;
  }
  std::vector<ScriptItem> items;
  std::string why;
  // Exactly one key item is accepted, so a parameter cannot yield a sequence.
  if (p.find_first_of(" \t") != std::string_view::npos || !key_script_parse(p, &items, &why) ||
      items.size() != 1 || items[0].kind != ScriptItem::Kind::key)
    return kScpiIllegalParameterValue;
  *code = items[0].code;
  return kScpiNoError;
}

int scpi_key_code(std::string_view param, std::uint16_t* code) {
  double v = 0;
  if (int err = scpi_number(param, ScpiUnitKind::none, &v)) return err;
  // Checked before the cast so nothing is truncated: 15360 passes as 0x3C00, 1.5 and 65536 are
  // refused.
  if (v < 1 || v > 0xFFFF || v != std::floor(v) || v == kKeyMailbox) return kScpiDataOutOfRange;
  *code = static_cast<std::uint16_t>(v);
  return kScpiNoError;
}
