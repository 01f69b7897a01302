// The message exchange: bytes framed into messages, each run through the
// session, answers kept in the output queue until read.
#include "platform/scpi/exchange.h"

#include <deque>
#include <string>

#include "platform/scpi/commands.h"
#include "platform/scpi/private/session.h"
#include "platform/scpi/server.h"
#include "platform/scpi/scpi.h"
#include "platform/scpi/status.h"

namespace {

struct Message {
  std::string text;
  bool overlong = false;  // refused with -363 when its turn comes
};

}  // namespace

struct ScpiExchange {
  ScpiExchangeOptions options;
  Session session;
  std::string in;                // the message begun, not yet ended
  bool discarding = false;       // inside a message longer than kScpiMessageBytes
  std::deque<Message> messages;  // ended, waiting their turn
  std::size_t waiting_bytes = 0;
  bool busy = false;             // session holds a message under way
  std::string out;               // the output queue
  std::deque<std::size_t> ends;  // each response message's length, oldest first
  bool unsent = false;           // the front end holds answers the peer has not taken
  bool overrun_said = false;     // input dropped since the waiting passed its bound
};

namespace {

void queue(ScpiExchange* x, std::string text, bool overlong) {
  x->waiting_bytes += text.size();
  x->messages.push_back({std::move(text), overlong});
}

// Takes every message the buffer now ends; at_end: what is left ends one too.
// Returns how many were ended.
int frame(ScpiExchange* x, bool at_end) {
  int ended = 0;
  for (;;) {
    if (x->discarding) {
      // Inside a message being dropped no string or block can be told: its
      // first line feed ends it.
      std::size_t lf = x->in.find('\n');
      if (lf == std::string::npos) {
        x->in.clear();
        if (at_end) x->discarding = false, ++ended;
        return ended;
      }
      x->in.erase(0, lf + 1);
      x->discarding = false;
      ++ended;
      continue;
    }
    std::size_t lf = scpi_message_end(x->in);
    if (lf == std::string::npos) {
      if (x->in.size() > kScpiMessageBytes) {
        queue(x, {}, true);
        x->in.clear();
        x->discarding = true;
        continue;
      }
      if (at_end && !x->in.empty()) {
        queue(x, std::move(x->in), false);
        x->in.clear();
        ++ended;
      }
      return ended;
    }
    std::string text = x->in.substr(0, lf);
    x->in.erase(0, lf + 1);
    const bool overlong = text.size() > kScpiMessageBytes;
    queue(x, overlong ? std::string() : std::move(text), overlong);
    ++ended;
  }
}

void clear_output(ScpiExchange* x) {
  x->out.clear();
  x->ends.clear();
}

void finish(ScpiExchange* x) {
  Session& s = x->session;
  x->busy = false;
  if (s.any_answer) {
    x->out += s.response;
    x->out += '\n';
    x->ends.push_back(s.response.size() + 1);
  }
  s.response.clear();
  s.any_answer = false;
}

}  // namespace

ScpiExchange* scpi_exchange_open(const ScpiExchangeOptions& options) {
  session_build_table();
  auto* x = new ScpiExchange();
  x->options = options;
  x->session.beyond_loopback = options.beyond_loopback;
  return x;
}

void scpi_exchange_close(ScpiExchange* x) {
  if (!x) return;
  session_abandon(x->session);
  delete x;
}

void scpi_exchange_write(ScpiExchange* x, std::string_view bytes, bool end) {
  if (x->waiting_bytes + x->in.size() >= kScpiInputBytes) {
    // The peer writes on without reading: what comes now is dropped, with
    // the message it belongs to, so the input cannot grow without bound.
    if (!x->overrun_said)
      session_error(x->session, kScpiInputOverrun, "more than 64 KiB of messages waiting");
    x->overrun_said = true;
    x->in.clear();
    x->discarding = !end && (bytes.empty() || bytes.back() != '\n');
    return;
  }
  x->overrun_said = false;
  x->in.append(bytes);
  // A new message while an answer waits unread gives that answer up.
  if (frame(x, end) > 0 && x->options.interrupts && !x->out.empty()) {
    clear_output(x);
    session_error(x->session, kScpiQueryInterrupted, "a new message before the answer was read");
  }
}

bool scpi_exchange_wants_input(const ScpiExchange* x) {
  return x->waiting_bytes + x->in.size() < kScpiInputBytes;
}

bool scpi_exchange_run(ScpiExchange* x) {
  Session& s = x->session;
  for (;;) {
    if (x->busy) {
      s.answer_waiting = !x->out.empty() || x->unsent;
      if (!session_run(s)) {
        // A client that sends a new message before the answer it asked for
        // came has given that answer up.
        if (!x->options.interrupts || !session_waits_for_answer(s) || x->messages.empty())
          return false;
        session_interrupt(s);
        x->busy = false;
        continue;
      }
      finish(x);
    }
    if (x->messages.empty() || x->out.size() > kScpiOutputBytes) return true;
    Message m = std::move(x->messages.front());
    x->messages.pop_front();
    x->waiting_bytes -= m.text.size();
    if (m.overlong) {
      session_error(s, kScpiInputOverrun);
      continue;
    }
    std::string_view line = m.text;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    session_begin(s, line);
    x->busy = true;
  }
}

bool scpi_exchange_idle(const ScpiExchange* x) {
  return !x->busy && x->messages.empty() && x->in.empty() && !x->discarding;
}

bool scpi_exchange_settled(const ScpiExchange* x) { return scpi_settled(x->session); }

bool scpi_exchange_mav(const ScpiExchange* x) { return !x->out.empty(); }

std::size_t scpi_exchange_pending(const ScpiExchange* x) { return x->out.size(); }

std::string scpi_exchange_read(ScpiExchange* x, std::size_t max, bool* end) {
  if (end) *end = false;
  if (x->out.empty() || max == 0) return {};
  std::size_t n = std::min(max, x->ends.front());
  std::string taken = x->out.substr(0, n);
  x->out.erase(0, n);
  x->ends.front() -= n;
  if (x->ends.front() == 0) {
    x->ends.pop_front();
    if (end) *end = true;
  }
  return taken;
}

bool scpi_exchange_read_unasked(ScpiExchange* x) {
  if (!x->out.empty() || x->busy || !x->messages.empty()) return true;
  session_error(x->session, kScpiQueryUnterminated,
                x->in.empty() ? "a read with nothing asked" : "a read before the message ended");
  return false;
}

void scpi_exchange_set_unsent(ScpiExchange* x, bool unsent) { x->unsent = unsent; }

void scpi_exchange_clear(ScpiExchange* x) {
  session_abandon(x->session);
  // A clear starts the exchange afresh, but it stays where it is and keeps
  // its token (and a stranger's own errors and refusals).
  Session fresh;
  fresh.beyond_loopback = x->session.beyond_loopback;
  fresh.token_given = x->session.token_given;
  fresh.own_errors = std::move(x->session.own_errors);
  fresh.refused_lines = x->session.refused_lines;
  x->session = std::move(fresh);
  x->busy = false;
  x->in.clear();
  x->discarding = false;
  x->overrun_said = false;
  x->messages.clear();
  x->waiting_bytes = 0;
  clear_output(x);
}

int scpi_exchange_status_byte(ScpiExchange* x) {
  session_latch_opc(x->session);
  return instrument_status().status_byte(!x->out.empty() || x->unsent);
}

bool scpi_exchange_trusted(const ScpiExchange* x) { return !session_is_stranger(x->session); }

int scpi_exchange_refused(const ScpiExchange* x) { return x->session.refused_lines; }
