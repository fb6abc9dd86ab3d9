#pragma once

#include <QtGlobal>

// Who is at the other end of a connected local socket.
namespace Platform {

// The user id the peer process had when it connected or started listening.
// False when the descriptor is no local socket or the kernel does not say.
bool localPeerUser(qintptr descriptor, uint *uid);

// The user the connector's service runs as (packaging/systemd runs it as root).
constexpr uint ServiceUser = 0;

} // namespace Platform
