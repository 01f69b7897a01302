/*
 * Stores what the program writes and hands the transport only MCR values and line formats. DLAB in
 * the stored LCR decides whether offsets 0 and 1 reach the divisor latch. A changed divisor
 * therefore reaches the transport only at the next LCR write with DLAB clear.
 */
#include "platform/serial/uart8250.h"

void Uart8250::write(unsigned offset, std::uint8_t value) {
  const bool dlab = regs_.lcr & kLcrDlab;
  switch (offset) {
    case kUartDll: if (dlab) regs_.dll = value; break;  // else THR: nothing is sent
    case kUartDlm: (dlab ? regs_.dlm : regs_.ier) = value; break;
    case kUartLcr:
      regs_.lcr = value;
      if (!(value & kLcrDlab))
        lines_->set_format(line_format(value, static_cast<std::uint16_t>(regs_.dlm << 8 | regs_.dll)));
      break;
    case kUartMcr:
      regs_.mcr = value;
      lines_->write_mcr(value);
      break;
    case kUartScr: regs_.scr = value; break;
    default: break;  // FCR, LSR and MSR writes change nothing here
  }
}

std::uint8_t Uart8250::read_register(unsigned offset) const {
  const bool dlab = regs_.lcr & kLcrDlab;
  switch (offset) {
    case kUartRbr: return dlab ? regs_.dll : 0;
    case kUartDlm: return dlab ? regs_.dlm : regs_.ier;
    case kUartIir: return kIirNoInterrupt;
    case kUartLcr: return regs_.lcr;
    case kUartMcr: return regs_.mcr;
    case kUartLsr: return kLsrTransmitterIdle;
    case kUartScr: return regs_.scr;
    default: return 0xFF;
  }
}

LineFormat line_format(std::uint8_t lcr, std::uint16_t divisor) {
  LineFormat f;
  // Divisor 12 gives 9600; the division drops any remainder.
  f.baud = divisor ? 115200 / divisor : 0;
  f.data_bits = 5 + (lcr & 0x03);
  f.stop_bits = (lcr & 0x04) ? 2 : 1;  // 1.5 with 5 data bits: the nearest is 2
  static constexpr char kParity[8] = {'N', 'O', 'N', 'E', 'N', 'M', 'N', 'S'};
  // Without bit 3 the index is even and gives 'N'; LCR 0x1B gives index 3, 'E'.
  f.parity = kParity[(lcr >> 3) & 0x07];
  return f;
}
