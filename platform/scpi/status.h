// The instrument's status as SCPI-99 models it: one per instrument, shared
// by every connection and every front end (a client that opens a connection
// per command still reads the error its last one caused).
//
// Each register set runs condition -> transition filters -> event -> enable
// -> summary bit in the status byte:
//   *STB bit 2  error queue not empty
//        bit 3  QUEStionable summary (event & enable)
//        bit 4  MAV: an answer waits to be read (the asking connection's own)
//        bit 5  ESB: standard event status (*ESR & *ESE)
//        bit 6  MSS: any of the others & *SRE (bit 6 of *SRE is never kept)
//        bit 7  OPERation summary (event & enable)
// Errors set the standard event bit of their class: -1xx command (32),
// -2xx execution (16), -3xx device-dependent (8), -4xx query (4).
//
// Every call takes the object's lock: any thread may call any of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/scpi/scpi.h"

// The meter's questionable conditions: the reading shown is not a value.
enum ScpiQuesBit : std::uint16_t {
  kQuesOverRange = 1u << 9,     // an over-range count, or beyond the manual range
  kQuesOpenCircuit = 1u << 10,  // no capacitor: the line never went active
  kQuesLimitLow = 1u << 11,     // limits on, reading below the lower limit
  kQuesLimitHigh = 1u << 12,    // limits on, reading above the upper limit
};

// What the meter is doing.
enum ScpiOperBit : std::uint16_t {
  kOperCalibrating = 1u << 0,
  kOperMeasuring = 1u << 4,
};

// Standard event status bits the instrument sets itself.
enum ScpiEventBit : int {
  kEventOperationComplete = 1,
  kEventQueryError = 4,
  kEventDeviceError = 8,
  kEventExecutionError = 16,
  kEventCommandError = 32,
};

enum class ScpiRegisterSet { questionable, operation };

// One register set's contents, as the STATus queries read them.
struct ScpiRegister {
  std::uint16_t condition = 0;
  std::uint16_t ptransition = 0x7FFF;  // rising edges latch (the preset)
  std::uint16_t ntransition = 0;       // falling edges do not
  std::uint16_t event = 0;
  std::uint16_t enable = 0;
};

class ScpiStatus {
 public:
  // --- Errors ---------------------------------------------------------
  void error(int code, std::string_view detail = {});
  std::string next_error();  // SYST:ERR?
  std::string all_errors();  // SYST:ERR:ALL?
  std::size_t error_count() const;

  // --- Standard event status and the status byte (IEEE 488.2) ---------
  void set_event(int bits);
  int take_event_status();  // *ESR?: reading clears it
  int event_enable() const;
  void set_event_enable(int mask);
  int service_enable() const;
  void set_service_enable(int mask);  // bit 6 dropped
  // mav: whether the asking connection has an answer waiting.
  int status_byte(bool mav) const;

  // --- QUEStionable and OPERation -------------------------------------
  // The meter's conditions now; edges pass the transition filters into
  // the event register.
  void set_condition(ScpiRegisterSet set, std::uint16_t bits);
  ScpiRegister read(ScpiRegisterSet set) const;
  std::uint16_t take_event(ScpiRegisterSet set);  // reading clears it
  void set_enable(ScpiRegisterSet set, std::uint16_t mask);
  void set_ptransition(ScpiRegisterSet set, std::uint16_t mask);
  void set_ntransition(ScpiRegisterSet set, std::uint16_t mask);

  // *CLS: the event registers and the error queue; enables and
  // conditions stay.
  void clear();
  // STAT:PRES: enables cleared, transition filters back to rising edges.
  void preset();
  // As at power-on: everything but the conditions (a new server).
  void power_on();

 private:
  ScpiRegister& reg(ScpiRegisterSet set) { return set == ScpiRegisterSet::questionable ? ques_ : oper_; }
  const ScpiRegister& reg(ScpiRegisterSet set) const {
    return set == ScpiRegisterSet::questionable ? ques_ : oper_;
  }

  mutable std::mutex mu_;
  ScpiErrorQueue errors_;
  int esr_ = 0, ese_ = 0, sre_ = 0;
  ScpiRegister ques_, oper_;
};

// The meter's one instrument status.
ScpiStatus& instrument_status();
