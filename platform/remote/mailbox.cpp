// The mailbox: one lock over the queue, the acknowledgements, the readout
// and the replies. The keyboard's own lock is only ever taken inside it.
#include "platform/remote/mailbox.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/bios/bios.h"
#include "platform/bios/keyboard.h"
#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"

namespace {

static_assert(kMailboxAnnounce == kKeyRemote);
constexpr std::size_t kScreenBytes = static_cast<std::size_t>(kScreenWidth) * kScreenHeight;

struct Mailbox {
  std::mutex mu;
  // Front ends to meter, in order; queued mirrors its size for a cheap look.
  std::deque<RemoteOp> queue;
  std::atomic<std::size_t> queued{0};
  std::uint64_t next_seq = 0;
  // The meter's side: what it put into the keyboard buffer.
  std::uint64_t pushed = 0;          // newest operation put in
  std::uint64_t pushed_arrival = 0;  // ... and its place among the keys
  std::deque<RemoteOp> taken;        // operations whose kKeyRemote is in the buffer
  bool at_key_wait = false;          // the loop's key wait, with nothing for it,
  std::uint64_t key_wait_taken = 0;  // ... and no key taken since
  // Meter to front ends.
  RemoteReadout readout;
  bool loop_ready = false;
  std::uint64_t acked = 0;  // every operation up to this one is carried out
  std::map<std::uint64_t, RemoteReply> replies;
  std::set<std::uint64_t> abandoned;  // replies nobody waits for any more
  bool wake_wanted = false;
  std::vector<int> watchers;
  void (*wake_meter)() = nullptr;
};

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
// Caller holds mu.
bool push_first(Mailbox& m, bool op_ok) {
  if (m.queue.empty()) return false;
  RemoteOp& op = m.queue.front();
  if (keyboard_waiting_before(op.arrival) > 0) return false;
  if (op.key) {
    if (!keyboard_insert(op.key, op.arrival)) return false;
  } else {
    if (!op_ok || !keyboard_insert(kKeyRemote, op.arrival)) return false;
    m.taken.push_back(op);
  }
  m.pushed = op.seq;
  m.pushed_arrival = op.arrival;
  m.queue.pop_front();
  m.queued.store(m.queue.size(), std::memory_order_release);
  m.at_key_wait = false;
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
  m.readout = RemoteReadout{};
  m.loop_ready = false;
  m.replies.clear();
  m.abandoned.clear();
  m.wake_wanted = false;
  m.wake_meter = wake_meter;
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

std::uint64_t mailbox_post(RemoteOp op) {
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
  if (m.loop_ready && m.acked >= seq) return true;
  m.wake_wanted = true;
  return false;
}

RemoteReadout mailbox_readout() {
  Mailbox& m = box();
  std::lock_guard<std::mutex> lock(m.mu);
  return m.readout;
}

bool mailbox_take_reply(std::uint64_t seq, RemoteReply* reply) {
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

void mailbox_abandon(std::uint64_t seq) {
  Mailbox& m = box();
  std::lock_guard<std::mutex> lock(m.mu);
  if (!m.replies.erase(seq)) m.abandoned.insert(seq);
}

bool mailbox_screen_png(const RemoteReply& reply, std::string* png) {
  std::string why;
  png->clear();
  if (reply.bytes.size() != kScreenBytes) return false;
  if (encode_png(reinterpret_cast<const std::uint8_t*>(reply.bytes.data()), png, &why)) return true;
  png->clear();
  return false;
}

// --- The meter's thread ------------------------------------------------------

void mailbox_service() {
  Mailbox& m = box();
  if (m.queued.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> lock(m.mu);
  // An operation only where the loop's own key wait will take it.
  push_first(m, m.at_key_wait && m.key_wait_taken == keyboard_taken());
}

void mailbox_settled(const RemoteReadout& readout, bool at_key_wait) {
  Mailbox& m = box();
  std::vector<int> to_wake;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    m.readout = readout;
    bool changed = !m.loop_ready;  // queries held since start-up may go on
    m.loop_ready = true;
    // An operation whose kKeyRemote another wait took (a key typed at the
    // same moment opened the help page, say) is announced again.
    if (!m.taken.empty() && keyboard_waiting_before(m.taken.front().arrival + 1) == 0)
      keyboard_insert(kKeyRemote, m.taken.front().arrival);
    // Done once nothing it put in is still in the buffer: keys typed after
    // it do not hold the acknowledgement back.
    if (m.taken.empty() && m.acked != m.pushed &&
        keyboard_waiting_before(m.pushed_arrival + 1) == 0) {
      m.acked = m.pushed;
      changed = true;
    }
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

void mailbox_publish(const RemoteReadout& readout) {
  Mailbox& m = box();
  std::lock_guard<std::mutex> lock(m.mu);
  m.readout = readout;
}

std::uint64_t mailbox_acked() {
  Mailbox& m = box();
  std::lock_guard<std::mutex> lock(m.mu);
  return m.acked;
}

bool mailbox_take(RemoteOp* op) {
  Mailbox& m = box();
  {
    std::lock_guard<std::mutex> lock(m.mu);
    if (m.taken.empty()) return false;
    *op = m.taken.front();
    m.taken.pop_front();
  }
  if (op->then_key) keyboard_push(op->then_key);
  if (op->copy_screen) {
    // Only a copy here; the front end's thread encodes it.
    RemoteReply r;
    r.bytes.assign(reinterpret_cast<const char*>(surface_pixels()), kScreenBytes);
    mailbox_reply(op->seq, std::move(r));
  }
  return true;
}

void mailbox_reply(std::uint64_t seq, RemoteReply reply) {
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
