// The mailbox: one lock over the queue, the acknowledgements, the readout
// and the replies. The keyboard's own lock is only ever taken inside it.
#include "platform/mailbox/mailbox.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/automation/automation.h"
#include "platform/bios/bios.h"
#include "platform/bios/keyboard.h"
#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"

namespace {

static_assert(kMailboxAnnounce == kKeyMailbox);
constexpr std::size_t kScreenBytes = static_cast<std::size_t>(kScreenWidth) * kScreenHeight;

struct Mailbox {
  std::mutex mu;
  // Front ends to meter, in order; queued mirrors its size for a cheap look.
  std::deque<MailboxOp> queue;
  std::atomic<std::size_t> queued{0};
  std::uint64_t next_seq = 0;
  // The meter's side: what it put into the keyboard buffer.
  std::uint64_t pushed = 0;          // newest operation put in
  std::uint64_t pushed_arrival = 0;  // ... and its place among the keys
  std::deque<MailboxOp> taken;        // operations whose kKeyMailbox is in the buffer
  bool at_key_wait = false;          // the loop's key wait, with nothing for it,
  std::uint64_t key_wait_taken = 0;  // ... and no key taken since
  bool op_running = false;           // handed out, not yet settled
  std::atomic<bool> unacked{false};  // a key put in, not yet acknowledged
  std::atomic<int> phase{-1};        // the phase last published
  std::atomic<bool> keys_coming{false};  // the script's or the buffer's, at the last look
  // Meter to front ends.
  MailboxReadout readout;
  bool published = false;
  std::uint64_t acked = 0;  // every operation up to this one is carried out
  std::map<std::uint64_t, MailboxReply> replies;
  std::set<std::uint64_t> abandoned;  // replies nobody waits for any more
  bool wake_wanted = false;
  std::vector<int> watchers;
  void (*wake_meter)() = nullptr;
  // Front ends posting the operations of one message: none of those goes
  // to the meter until they are all in, so no cycle runs between them.
  // Operations posted before the hold go on.
  int holds = 0;
  std::uint64_t held_after = 0;  // the newest operation posted before it
};

int (*g_phase)() = nullptr;
MailboxReadout (*g_readout)() = nullptr;

Mailbox& box() {
  // Outlives the program's end, which the front ends' threads may not have reached.
  static Mailbox& m = *new Mailbox;
  return m;
}

// The watchers to wake when one asked; caller holds mu, writes after unlocking.
std::vector<int> take_wake(Mailbox& m) {
  if (!m.wake_wanted) return {};
  m.wake_wanted = false;
  return m.watchers;
}

void wake(const std::vector<int>& fds) {
  for (int fd : fds) {
    std::uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;  // a full counter already wakes it
  }
}

// Puts the queue's first item into the keyboard buffer, behind the keys
// that arrived before it; an operation only where the loop will take it.
// Away from the loop the first key goes, past the operations before it.
// Caller holds mu.
bool push_first(Mailbox& m, bool op_ok) {
  if (m.queue.empty()) return false;
  auto it = m.queue.begin();
  if (!it->key && !op_ok && !m.readout.panel) {
    while (it != m.queue.end() && !it->key) ++it;
    if (it == m.queue.end()) return false;
  }
  MailboxOp& op = *it;
  if (m.holds > 0 && op.seq > m.held_after) return false;
  if (keyboard_waiting_before(op.arrival) > 0) return false;
  if (op.key) {
    if (!keyboard_insert(op.key, op.arrival)) return false;
    m.unacked.store(true, std::memory_order_release);
  } else {
    if (!op_ok || !keyboard_insert(kKeyMailbox, op.arrival)) return false;
    m.taken.push_back(op);
  }
  m.pushed = std::max(m.pushed, op.seq);
  m.pushed_arrival = std::max(m.pushed_arrival, op.arrival);
  m.queue.erase(it);
  m.queued.store(m.queue.size(), std::memory_order_release);
  m.at_key_wait = false;
  return true;
}

// Acknowledges what was put in once none of it is in the buffer or being
// carried out, short of the operations still waiting in the queue. True
// when that moved. Caller holds mu.
bool acknowledge(Mailbox& m) {
  if (!m.taken.empty() || m.op_running || keyboard_waiting_before(m.pushed_arrival + 1) != 0) return false;
  std::uint64_t upto = m.pushed;
  if (!m.queue.empty()) upto = std::min(upto, m.queue.front().seq - 1);
  if (upto <= m.acked) {
    m.unacked.store(m.acked < m.pushed, std::memory_order_release);
    return false;
  }
  m.acked = upto;
  m.unacked.store(m.acked < m.pushed, std::memory_order_release);
  return true;
}

}  // namespace

void mailbox_open(void (*wake_meter)()) {
  Mailbox& m = box();
  std::lock_guard<std::mutex> lock(m.mu);
  m.queue.clear();
  m.queued = 0;
  m.next_seq = m.pushed = m.pushed_arrival = m.acked = 0;
  m.taken.clear();
  m.at_key_wait = false;
  m.op_running = false;
  m.unacked = false;
  m.phase = -1;
  m.keys_coming = true;  // until the meter's first look says otherwise
  m.readout = MailboxReadout{};
  m.published = false;
  m.replies.clear();
  m.abandoned.clear();
  m.wake_wanted = false;
  m.wake_meter = wake_meter;
  m.holds = 0;
  m.held_after = 0;
}

void mailbox_set_look(int (*phase)(), MailboxReadout (*readout)()) {
  g_phase = phase;
  g_readout = readout;
}

// --- The front ends' threads -------------------------------------------------

void mailbox_watch(int wake_fd) {
  Mailbox& m = box();
  std::lock_guard<std::mutex> lock(m.mu);
  m.watchers.push_back(wake_fd);
}

void mailbox_unwatch(int wake_fd) {
  Mailbox& m = box();
  std::lock_guard<std::mutex> lock(m.mu);
  m.watchers.erase(std::remove(m.watchers.begin(), m.watchers.end(), wake_fd), m.watchers.end());
}

std::uint64_t mailbox_post(MailboxOp op) {
  Mailbox& m = box();
  void (*wake_meter)();
  {
    std::lock_guard<std::mutex> lock(m.mu);
    op.seq = ++m.next_seq;
    op.arrival = keyboard_arrival();
    m.queue.push_back(op);
    m.queued.store(m.queue.size(), std::memory_order_release);
    wake_meter = m.wake_meter;
  }
  if (wake_meter) wake_meter();
  return op.seq;
}

void mailbox_hold() {
  Mailbox& m = box();
  std::lock_guard<std::mutex> lock(m.mu);
  if (m.holds++ == 0) m.held_after = m.next_seq;
}

void mailbox_release() {
  Mailbox& m = box();
  void (*wake_meter)();
  {
    std::lock_guard<std::mutex> lock(m.mu);
    if (m.holds > 0) --m.holds;
    wake_meter = m.holds == 0 && !m.queue.empty() ? m.wake_meter : nullptr;
  }
  if (wake_meter) wake_meter();
}

bool mailbox_full() {
  Mailbox& m = box();
  std::lock_guard<std::mutex> lock(m.mu);
  if (m.queue.size() < kMailboxQueueCap) return false;
  m.wake_wanted = true;
  return true;
}

bool mailbox_done(std::uint64_t seq) {
  Mailbox& m = box();
  std::lock_guard<std::mutex> lock(m.mu);
  if (m.published && m.acked >= seq) return true;
  m.wake_wanted = true;
  return false;
}

MailboxReadout mailbox_readout() {
  Mailbox& m = box();
  std::lock_guard<std::mutex> lock(m.mu);
  return m.readout;
}

bool mailbox_take_reply(std::uint64_t seq, MailboxReply* reply) {
  Mailbox& m = box();
  std::lock_guard<std::mutex> lock(m.mu);
  auto it = m.replies.find(seq);
  if (it == m.replies.end()) {
    m.wake_wanted = true;
    return false;
  }
  *reply = std::move(it->second);
  m.replies.erase(it);
  return true;
}

bool mailbox_has_reply(std::uint64_t seq) {
  Mailbox& m = box();
  std::lock_guard<std::mutex> lock(m.mu);
  if (m.replies.count(seq)) return true;
  m.wake_wanted = true;
  return false;
}

bool mailbox_keys_coming() {
  Mailbox& m = box();
  if (m.keys_coming.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(m.mu);
  return std::any_of(m.queue.begin(), m.queue.end(), [](const MailboxOp& op) { return op.key != 0; });
}

void mailbox_abandon(std::uint64_t seq) {
  Mailbox& m = box();
  std::lock_guard<std::mutex> lock(m.mu);
  if (!m.replies.erase(seq)) m.abandoned.insert(seq);
}

bool mailbox_screen_png(const MailboxReply& reply, std::string* png) {
  std::string why;
  png->clear();
  if (reply.bytes.size() != kScreenBytes) return false;
  if (encode_png(reinterpret_cast<const std::uint8_t*>(reply.bytes.data()), png, &why)) return true;
  png->clear();
  return false;
}

bool mailbox_screen_bmp(const MailboxReply& reply, std::string* bmp) {
  bmp->clear();
  if (reply.bytes.size() != kScreenBytes) return false;
  encode_bmp(reinterpret_cast<const std::uint8_t*>(reply.bytes.data()), bmp);
  return true;
}

// --- The meter's thread ------------------------------------------------------

void mailbox_service() {
  Mailbox& m = box();
  // Where the loop does not publish (a prompt, the help page, the
  // calibration), a new phase is published here.
  const bool keys = !key_script_done() || !keyboard_empty();
  // The last key gone: whoever waits on one to reach the loop must know.
  const bool keys_gone = m.keys_coming.exchange(keys, std::memory_order_acq_rel) && !keys;
  const int phase = g_phase ? g_phase() : m.phase.load(std::memory_order_relaxed);
  const bool moved = phase != m.phase.load(std::memory_order_relaxed) || keys_gone;
  if (!moved && m.queued.load(std::memory_order_acquire) == 0 && !m.unacked.load(std::memory_order_acquire))
    return;
  // The room's readout is taken outside the lock: it may tell the page too.
  const bool fresh = moved && g_readout;
  MailboxReadout readout;
  if (fresh) readout = g_readout();
  std::vector<int> to_wake;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    bool changed = false;
    if (fresh) {
      m.readout = readout;
      m.phase.store(phase, std::memory_order_relaxed);
      m.published = changed = true;
      if (!m.readout.panel) m.at_key_wait = false;
    }
    // A key taken, the meter at its next look or wait: carried out.
    if (acknowledge(m)) changed = true;
    // An operation only where the loop's own key wait will take it.
    push_first(m, m.at_key_wait && m.key_wait_taken == keyboard_taken());
    if (changed) m.wake_wanted = true;
    to_wake = take_wake(m);
  }
  wake(to_wake);
}

void mailbox_publish_phase() {
  Mailbox& m = box();
  if (!g_phase || !g_readout) return;
  const int phase = g_phase();
  if (phase == m.phase.load(std::memory_order_relaxed)) return;
  const MailboxReadout readout = g_readout();
  std::vector<int> to_wake;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    m.readout = readout;
    m.phase.store(phase, std::memory_order_relaxed);
    m.published = true;
    if (!m.readout.panel) m.at_key_wait = false;
    m.wake_wanted = true;
    to_wake = take_wake(m);
  }
  wake(to_wake);
}

void mailbox_settled(const MailboxReadout& readout, bool at_key_wait) {
  Mailbox& m = box();
  std::vector<int> to_wake;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    m.readout = readout;
    m.phase.store(readout.phase, std::memory_order_relaxed);
    m.op_running = false;
    bool changed = !m.published;  // queries held since start-up may go on
    m.published = true;
    // An operation whose kKeyMailbox another wait took (a key typed at the
    // same moment opened the help page, say) is announced again.
    if (!m.taken.empty() && keyboard_waiting_before(m.taken.front().arrival + 1) == 0)
      keyboard_insert(kKeyMailbox, m.taken.front().arrival);
    // Done once nothing it put in is still in the buffer: keys typed after
    // it do not hold the acknowledgement back.
    if (acknowledge(m)) changed = true;
    if (!push_first(m, true) && at_key_wait && keyboard_empty()) {
      m.at_key_wait = true;
      m.key_wait_taken = keyboard_taken();
    } else if (!at_key_wait) {
      m.at_key_wait = false;
    }
    if (changed) m.wake_wanted = true;
    to_wake = take_wake(m);
  }
  wake(to_wake);
}

void mailbox_publish(const MailboxReadout& readout) {
  Mailbox& m = box();
  std::lock_guard<std::mutex> lock(m.mu);
  m.readout = readout;
}

std::uint64_t mailbox_acked() {
  Mailbox& m = box();
  std::lock_guard<std::mutex> lock(m.mu);
  return m.acked;
}

bool mailbox_take(MailboxOp* op) {
  Mailbox& m = box();
  {
    std::lock_guard<std::mutex> lock(m.mu);
    if (m.taken.empty()) return false;
    *op = m.taken.front();
    m.taken.pop_front();
    m.op_running = true;
  }
  if (op->then_key) keyboard_push(op->then_key);
  if (op->copy_screen) {
    // Only a copy here; the front end's thread encodes it.
    MailboxReply r;
    r.bytes.assign(reinterpret_cast<const char*>(surface_pixels()), kScreenBytes);
    mailbox_reply(op->seq, std::move(r));
  }
  return true;
}

void mailbox_reply(std::uint64_t seq, MailboxReply reply) {
  Mailbox& m = box();
  std::vector<int> to_wake;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    if (m.abandoned.erase(seq)) return;
    m.replies[seq] = std::move(reply);
    m.wake_wanted = true;
    to_wake = take_wake(m);
  }
  wake(to_wake);
}
