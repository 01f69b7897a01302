// Listening sockets for the network front ends: "[ADDR:]PORT" parsed and
// bound the same way for each, loopback told apart, addresses written as
// users type them.
#pragma once

#include <sys/socket.h>

#include <string>

// Opens a TCP socket listening on where ("PORT" or "ADDR:PORT"; the address
// is 127.0.0.1 unless named, IPv6 in brackets), non-blocking and
// close-on-exec. -1 with "OPTION: ..." in err when where is malformed (err
// names the forms the option takes) or cannot be listened on.
int net_listen(const std::string& where, const char* option, const char* forms, std::string* err);
// True when where ("PORT" or "ADDR:PORT") names a loopback address, as
// net_listen would bind it.
bool net_where_is_loopback(const std::string& where);
// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.x.
bool net_is_loopback(const sockaddr* a);
// "127.0.0.1:5025", "[::1]:5025".
std::string net_address_text(const sockaddr* a);
// The address without its port: "127.0.0.1", "::1".
std::string net_host_text(const sockaddr* a);
// The port fd is bound to; 0 when unknown.
int net_bound_port(int fd);
// The address fd is bound to, as net_is_loopback judges it.
bool net_bound_loopback(int fd);

// A client beyond loopback shows the meter's token first (one for every
// front end). A fresh one: 32 hex digits from the kernel's random source,
// empty when it gives none.
std::string net_made_token();
// a equals the token b, in a time independent of where they differ; an
// empty token matches nothing.
bool net_same_token(const std::string& a, const std::string& b);

// What a front end says once it listens ("scpi: listening on ..."), held
// until every front end has started and then said in order, one line each
// on standard error; dropped when one fails to start, so that a failed start
// says nothing but its error. The owner's thread.
void net_note_listening(const std::string& line);
void net_say_listening();
void net_drop_listening();
// where ("PORT" or "ADDR:PORT") is one net_listen can try; else false with
// its error in err, as net_listen says it. Nothing is bound.
bool net_where_valid(const std::string& where, const char* option, const char* forms,
                     std::string* err);
