#pragma once

#include <QtGlobal>

namespace Platform {

// Bytes a connected socket has received that nobody has read yet (beyond
// what Qt has buffered); 0 for no descriptor or when the kernel does not
// tell.
qint64 unreadInput(qintptr descriptor);

// Bytes handed to a connected socket that its peer has not taken into its
// own buffers yet (sent and unacknowledged, or not sent for want of room
// there); -1 for no descriptor or when the kernel does not tell.
qint64 unsentOutput(qintptr descriptor);

} // namespace Platform
