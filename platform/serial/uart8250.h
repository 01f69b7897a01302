// The 8250 UART as the program sees it: its eight registers at base + offset,
// with the divisor latch behind DLAB, over the few lines a transport drives.
//
// The register file (LCR, DLL/DLM, IER, MCR, SCR) lives here; what leaves
// the chip goes to UartLines: each MCR write (RTS and DTR), each MSR read
// (the modem status: DCD, RI, DSR, CTS) and the line format an LCR write
// with DLAB clear selects. The simulated probe and the serial device are two
// such transports; direct port I/O reaches a real chip and needs no model.
#pragma once

#include <cstdint>

// Register offsets from the base address.
constexpr unsigned kUartRbr = 0, kUartThr = 0, kUartDll = 0;  // DLL with DLAB set
constexpr unsigned kUartIer = 1, kUartDlm = 1;                // DLM with DLAB set
constexpr unsigned kUartIir = 2, kUartFcr = 2;                // IIR read, FCR write
constexpr unsigned kUartLcr = 3, kUartMcr = 4, kUartLsr = 5, kUartMsr = 6, kUartScr = 7;

// Bits.
constexpr unsigned char kLcrDlab = 0x80;
constexpr unsigned char kMcrDtr = 0x01, kMcrRts = 0x02;
constexpr unsigned char kMsrCts = 0x10, kMsrDsr = 0x20, kMsrRi = 0x40, kMsrDcd = 0x80;
constexpr unsigned char kIirNoInterrupt = 0x01;
constexpr unsigned char kLsrTransmitterIdle = 0x60;  // THR and shift register empty

// Line format from the UART's LCR and divisor latch.
struct LineFormat {
  int baud = 0, data_bits = 8, stop_bits = 1;
  char parity = 'N';  // N, O, E, M or S
  bool operator==(const LineFormat&) const = default;
};

// The format an LCR value and divisor select (baud = 115200 / divisor; 0
// for divisor 0).
LineFormat line_format(std::uint8_t lcr, std::uint16_t divisor);

struct UartRegisters {
  std::uint8_t lcr = 0, dll = 0, dlm = 0, ier = 0, mcr = 0, scr = 0;
};

// What a transport does with the chip's lines.
class UartLines {
 public:
  // The program wrote MCR (RTS 0x02, DTR 0x01), changed or not.
  virtual void write_mcr(std::uint8_t mcr) = 0;
  // The modem status as MSR bits, at this read.
  virtual std::uint8_t read_msr() = 0;
  // LCR was written with DLAB clear: the format the registers now select.
  virtual void set_format(const LineFormat&) {}

 protected:
  ~UartLines() = default;
};

class Uart8250 {
 public:
  explicit Uart8250(UartLines* lines) : lines_(lines) {}

  void write(unsigned offset, std::uint8_t value);
  // MSR goes to the lines; the rest is the register file (THR reads 0, IIR
  // no interrupt, LSR idle, an offset beyond the eight 0xFF).
  std::uint8_t read(unsigned offset) {
    if (offset == kUartMsr) return lines_->read_msr();
    return read_register(offset);
  }

  const UartRegisters& registers() const { return regs_; }

 private:
  std::uint8_t read_register(unsigned offset) const;

  UartLines* lines_;
  UartRegisters regs_;
};
