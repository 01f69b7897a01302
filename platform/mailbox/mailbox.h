// The mailbox between the meter's thread and the front ends of remote
// control (the SCPI server, VXI-11 and the web page), each on a
// thread of its own.
//
// A front end never touches the meter's state and the meter's thread never
// waits on a front end. What flows:
//  - Operations, front end to meter: mailbox_post puts one at the end of a
//    queue shared by every front end, in the order they arrive, and wakes
//    the meter. What an operation does is the command room's business (kind
//    and its arguments); the mailbox only orders, announces and acknowledges
//    it. A key (MailboxOp::key) goes into the keyboard buffer as if typed, at
//    its place in the arrival order among the window's and the script's
//    keys. Any other operation is announced by kKeyMailbox at the loop's
//    polling step or key wait (never at another wait, such as the help
//    page's), and the key wait hands it out (mailbox_take). While the meter
//    is away from the loop (readout.panel false), a key passes the
//    operations before it, which wait for the loop: a key always reaches
//    the wait that is there.
//  - Acknowledgements: once everything up to an operation is carried out,
//    mailbox_done says so; a query that must see its own connection's
//    commands waits for that.
//  - The readout snapshot, meter to front ends: what the meter shows,
//    published at every polling step, key wait and cycle.
//  - Replies, meter to front end: the answer to one operation (a screen
//    copy, a reading), fetched by the operation's number.
// A front end waiting for any of these watches the mailbox with a descriptor
// of its own (an eventfd): the mailbox writes to every watcher when something
// a watcher asked about moves on.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

// The manual units, in the order of the keys F3, F4, F5.
enum class ManualUnit { uf, nf, pf };

// What the meter shows.
struct MailboxReadout {
  bool measuring = false;
  bool auto_range = true;
  ManualUnit manual_unit = ManualUnit::uf;  // engaged, or the one F2 would engage
  // The indicator's value in farads: NaN when there is no reading (open
  // circuit, nothing measured yet), +infinity after an over-range count.
  double shown_farads = std::numeric_limits<double>::quiet_NaN();
  double factor = 0;  // counts per nanofarad
  int last_key = 0;
  // A reading taken since the last reset or range change.
  bool fresh = false;
  // Where the program is: the room's own code for its phase, and whether
  // the measuring loop is there to carry operations out.
  int phase = 0;
  bool panel = false;
};

struct MailboxOp {
  std::uint64_t seq = 0;      // given by mailbox_post, from 1
  std::uint64_t arrival = 0;  // its place among the keys (keyboard_arrival)
  int kind = 0;               // the command room's own code
  int arg = 0;
  double value = 0;
  // Non-zero: a key typed into the keyboard buffer, never handed out.
  std::uint16_t key = 0;
  // As the meter takes it: the screen is copied into its reply ...
  bool copy_screen = false;
  // ... and this key is typed (a wait the operation opens closes with it).
  std::uint16_t then_key = 0;
};

struct MailboxReply {
  std::string bytes;  // copy_screen: the palette indices, row by row
  double value = 0;
  bool stale = false;  // the answer could not be had as asked
};

// The code that announces an operation in the keyboard buffer: no key
// posted may be it.
constexpr std::uint16_t kMailboxAnnounce = 0xFFFF;

// Operations waiting for the meter, from all front ends together.
constexpr std::size_t kMailboxQueueCap = 256;

// Empties the mailbox for a new run; wake_meter ends the meter's wait when
// an operation arrives (any thread). Before any front end starts.
void mailbox_open(void (*wake_meter)());
// How the meter's thread looks at itself outside the loop's publications:
// phase() is cheap and says where the program is; when it changes at a look
// for a key or a wait for one, readout() is published. Set once, by the
// room.
void mailbox_set_look(int (*phase)(), MailboxReadout (*readout)());

// --- The front ends' threads ---------------------------------------------------
void mailbox_watch(int wake_fd);
void mailbox_unwatch(int wake_fd);
// The operation's number.
std::uint64_t mailbox_post(MailboxOp op);
// The queue is full: post nothing now, the watchers are woken when it has room.
bool mailbox_full();
// Around posting the operations of one message: while held, none of them
// (nor any other) goes to the meter, so they reach it together; released,
// the meter is woken. Never held across a wait for the meter.
void mailbox_hold();
void mailbox_release();
// Every operation up to seq is carried out (and the loop has published);
// when not, the watchers are woken when the meter moves on.
bool mailbox_done(std::uint64_t seq);
MailboxReadout mailbox_readout();
// The reply to operation seq, taken out; false (and a wake later) when it is
// not there yet.
bool mailbox_take_reply(std::uint64_t seq, MailboxReply* reply);
// The same, left in place.
bool mailbox_has_reply(std::uint64_t seq);
// Keys are on their way to the meter: the key script's, the keyboard
// buffer's, or a front end's still queued. A meter away from its loop may
// still get there by them.
bool mailbox_keys_coming();
// Nobody waits for seq's reply any more: it is dropped, now or when it comes.
void mailbox_abandon(std::uint64_t seq);
// A copy_screen reply as a PNG file's bytes; false when it holds no screen.
bool mailbox_screen_png(const MailboxReply& reply, std::string* png);
// The same as a Windows bitmap (BMP, 4-bit run-length encoded).
bool mailbox_screen_bmp(const MailboxReply& reply, std::string* bmp);

// --- The meter's thread --------------------------------------------------------
// At each look for a key and each wait for one: puts the next waiting item
// into the keyboard buffer, where its arrival puts it.
void mailbox_service();
// At a pause or before the calibration's count: a new phase is published,
// and nothing else moves (no key goes into the buffer).
void mailbox_publish_phase();
// At the loop's polling step (at_key_wait false) and key wait (true): the
// last cycle or command is complete. Publishes and acknowledges.
void mailbox_settled(const MailboxReadout& readout, bool at_key_wait);
// Publishes without acknowledging (after a cycle).
void mailbox_publish(const MailboxReadout& readout);
// The newest operation carried out.
std::uint64_t mailbox_acked();
// The operation whose kKeyMailbox the key wait just took.
bool mailbox_take(MailboxOp* op);
void mailbox_reply(std::uint64_t seq, MailboxReply reply);
