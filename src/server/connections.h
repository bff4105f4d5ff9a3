#pragma once
// The studio's open connections: how many there are, which wait for a request, and since
// when. A new connection always finds a slot: at the limit the connection that has waited
// longest for a request, or whose reply has not been taken for CONNECTION_STALL_MS, is closed
// to make room, so idle, half-open or unread connections cannot lock the page out.
#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

namespace tsl {

// Connection threads at once; a browser opens a handful, so this only stops a runaway client.
inline constexpr size_t MAX_CONNECTIONS = 128;
// A reply still being written after this long goes to a client that does not read it; the
// page's largest replies (previews of a few MB) leave in well under a second on loopback.
inline constexpr int CONNECTION_STALL_MS = 5000;

// Registers a connection (idle until it has a complete request head); the table keeps a
// descriptor of its own on it, so closing a connection never races with its owner's close.
// Returns its id, or 0 when the limit is reached and no connection waits to be closed.
uint64_t connection_opened(const platform::Socket& socket);
void connection_closed(uint64_t id);
// Busy while a request whose body has arrived is handled and answered; idle otherwise (also
// while a head or a body is still awaited).
void connection_busy(uint64_t id, bool busy);
// While a reply is written: a connection that stays in it past CONNECTION_STALL_MS may be
// closed to make room, as an idle one.
void connection_writing(uint64_t id, bool writing);
size_t open_connections();

}  // namespace tsl
