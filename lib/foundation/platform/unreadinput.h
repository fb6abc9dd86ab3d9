#pragma once

#include <QtGlobal>

namespace Platform {

// Bytes a connected socket has received that nobody has read yet (beyond
// what Qt has buffered); 0 for no descriptor or when the kernel does not
// tell.
qint64 unreadInput(qintptr descriptor);

} // namespace Platform
