#pragma once

namespace Platform {

// Keeps OpenSSL from cleaning up its shared state at exit. That clean-up
// races with a network thread that has just ended and may still be freeing
// its own per-thread part (QThread::wait() returns before the thread's last
// destructors have run), which aborts with a double free. The process ends
// anyway, so the system takes that memory back. Call it first in main(),
// before Qt loads its TLS backend.
void keepTlsStateAtExit();

} // namespace Platform
