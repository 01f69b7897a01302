/*
 * Keeps the error queue, the standard event register and the two SCPI register sets, and works out
 * the status byte from them. Errors and changes of condition latch event bits; these stay until
 * they are read or cleared, and count in the summary only where an enable mask lets them through.
 * One mutex guards all of it, so a read that also clears cannot lose an event set by another
 * thread. Methods take the lock themselves and the mutex is not recursive, so none may call
 * another locking method while holding it.
 */
#include "platform/scpi/status.h"

namespace {

// Bit 15 of a SCPI register is never used: values stay positive in NR1.
constexpr std::uint16_t kRegisterBits = 0x7FFF;

// Picks the class by hundreds: -222 lies between -200 and -300 and gives the execution bit, 16. A
// code outside -100 to -499 gives 0, so it is queued without an event bit.
int class_bit(int code) {
  if (code <= -100 && code > -200) return kEventCommandError;
  if (code <= -200 && code > -300) return kEventExecutionError;
  if (code <= -300 && code > -400) return kEventDeviceError;
  if (code <= -400 && code > -500) return kEventQueryError;
  return 0;
}

}  // namespace

void ScpiStatus::error(int code, std::string_view detail) {
  if (code == kScpiNoError) return;
  std::lock_guard<std::mutex> lock(mu_);
  errors_.push(code, detail);
  esr_ |= class_bit(code);
}

std::string ScpiStatus::next_error() {
  std::lock_guard<std::mutex> lock(mu_);
  return errors_.next();
}

std::string ScpiStatus::all_errors() {
  std::lock_guard<std::mutex> lock(mu_);
  return errors_.all();
}

std::size_t ScpiStatus::error_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return errors_.size();
}

void ScpiStatus::set_event(int bits) {
  std::lock_guard<std::mutex> lock(mu_);
  esr_ |= bits & 0xFF;
}

int ScpiStatus::take_event_status() {
  std::lock_guard<std::mutex> lock(mu_);
  int v = esr_;
  esr_ = 0;
  return v;
}

int ScpiStatus::event_enable() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ese_;
}

void ScpiStatus::set_event_enable(int mask) {
  std::lock_guard<std::mutex> lock(mu_);
  ese_ = mask & 0xFF;
}

int ScpiStatus::service_enable() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sre_;
}

void ScpiStatus::set_service_enable(int mask) {
  std::lock_guard<std::mutex> lock(mu_);
  sre_ = mask & 0xBF;  // 488.2: the summary bit cannot enable itself
}

int ScpiStatus::status_byte(bool mav) const {
  std::lock_guard<std::mutex> lock(mu_);
  int stb = 0;
  if (!errors_.empty()) stb |= 4;
  if (ques_.event & ques_.enable) stb |= 8;
  if (mav) stb |= 16;
  if (esr_ & ese_) stb |= 32;
  if (oper_.event & oper_.enable) stb |= 128;
  // Comes last because it summarises the bits above. With one command error queued and 32 in both
  // enables, stb is 4 + 32 = 36, 36 & 32 is not 0, and the result is 100.
  if (stb & sre_) stb |= 64;
  return stb;
}

void ScpiStatus::set_condition(ScpiRegisterSet set, std::uint16_t bits) {
  std::lock_guard<std::mutex> lock(mu_);
  ScpiRegister& r = reg(set);
  bits &= kRegisterBits;
  // Edges are taken against the old condition, so it is replaced only afterwards. Going from
  // 0x0200 to 0x0400 with the preset filters, 0x0400 rises and is latched, while the fall of
  // 0x0200 is filtered out.
  const std::uint16_t rising = bits & ~r.condition & r.ptransition;
  const std::uint16_t falling = r.condition & ~bits & r.ntransition;
  r.event |= rising | falling;
  r.condition = bits;
}

ScpiRegister ScpiStatus::read(ScpiRegisterSet set) const {
  std::lock_guard<std::mutex> lock(mu_);
  return reg(set);
}

std::uint16_t ScpiStatus::take_event(ScpiRegisterSet set) {
  std::lock_guard<std::mutex> lock(mu_);
  ScpiRegister& r = reg(set);
  std::uint16_t v = r.event;
  r.event = 0;
  return v;
}

void ScpiStatus::set_enable(ScpiRegisterSet set, std::uint16_t mask) {
  std::lock_guard<std::mutex> lock(mu_);
  reg(set).enable = mask & kRegisterBits;
}

void ScpiStatus::set_ptransition(ScpiRegisterSet set, std::uint16_t mask) {
  std::lock_guard<std::mutex> lock(mu_);
  reg(set).ptransition = mask & kRegisterBits;
}

void ScpiStatus::set_ntransition(ScpiRegisterSet set, std::uint16_t mask) {
  std::lock_guard<std::mutex> lock(mu_);
  reg(set).ntransition = mask & kRegisterBits;
}

void ScpiStatus::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  errors_.clear();
  esr_ = 0;
  ques_.event = oper_.event = 0;
}

// Event registers, conditions and the error queue are left as they are.
void ScpiStatus::preset() {
  std::lock_guard<std::mutex> lock(mu_);
  for (ScpiRegister* r : {&ques_, &oper_}) {
    r->enable = 0;
    r->ptransition = kRegisterBits;
    r->ntransition = 0;
  }
}

void ScpiStatus::power_on() {
  std::lock_guard<std::mutex> lock(mu_);
  errors_.clear();
  esr_ = ese_ = sre_ = 0;
  for (ScpiRegister* r : {&ques_, &oper_}) {
    // Carried over the reset: from a condition of 0, the next set_condition would take a state
    // that already held for a rising edge and latch it.
    std::uint16_t condition = r->condition;
    *r = ScpiRegister{};
    r->condition = condition;
  }
}

ScpiStatus& instrument_status() {
  // Built on the first call; C++ makes this initialisation thread-safe, so any front end's thread
  // may be the first.
  static ScpiStatus status;
  return status;
}
