#pragma once
// Which relays feed which.  A relay sends what its sources receive to its
// destination; a destination that reaches the source socket of another
// relay of this daemon feeds that relay, whose destination feeds the next,
// and so on.  A relay whose destination comes back that way to one of its
// own sources turns one datagram into traffic without end (and a fan-out
// through groups into a flood), so it is refused before it is made.
//
// The module keeps, for every relay made, the addresses of its datagram
// endpoints as it opened them, and an index of their source sockets by
// address.  The search compares addresses only and asks no resolver; it
// looks each address up once and reaches each relay at most once, so a
// create costs in proportion to the relays its destination leads to, not
// to all the relays the daemon runs.  The event loop's thread is the only
// user.
#include <netinet/in.h>
#include <sys/socket.h>

#include "rtask.h"

// A datagram endpoint as a numeric address (an IPv4-mapped IPv6 one as
// IPv4); family AF_UNSPEC for none.
union dgram_addr {
    sockaddr sa;
    sockaddr_in in4;
    sockaddr_in6 in6;
};

// The datagram endpoints of a relay: the sockets it reads, its source (a
// routed task's receive address) and its alternate, and its destination.
// A stream source has none.
struct relay_ends {
    dgram_addr in[2];
    dgram_addr out;
};

// Host and port of a datagram endpoint URL (udp, rtp) into rooms of
// URI_PATH_MAX; false for another kind or one without a port.
bool dgram_hostport(const char *url, char *host, char *port) noexcept;
// The address of the datagram endpoint url into *a, its host taken from num
// when num is not empty (the numeric address found for a name): true.
// False, *a unset, for another kind, one without a port, or a host that is
// a name with no address found.
bool dgram_end_addr(const char *url, const char *num, dgram_addr *a) noexcept;

// Notes task t, just made, with the addresses of its datagram endpoints as
// opened: those its source (or route's receive address) and alternate
// sockets are bound to, and its destination.  Replaces what its slot held.
void feeds_note(const rtask *t) noexcept;
// Forgets what the slot of t holds: t is leaving (queued for removal or
// freed) or the slot is being taken anew.
void feeds_forget(const rtask *t) noexcept;

// True when a relay with the endpoints e (dst: its destination as written,
// for the log) would receive what it sends: its destination reaches one of
// its sources, directly or through the relays noted (relaying, suspended
// or in their handshake), where "reaches" is saddr_reaches.  ERR names the
// relays of the chain found.  False when e has no destination or no
// datagram source.
bool feeds_back(const relay_ends &e, const char *dst) noexcept;
