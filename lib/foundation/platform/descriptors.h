#pragma once

// The process's file descriptors: every device, store and connection takes
// some, and running out inside Qt or GLib ends the process. So the limit is
// raised at start, and new work checks the headroom before it begins.
namespace Platform {

// Descriptors kept free for new threads, stores and devices: new devices
// and new connections are taken only above it.
constexpr long DescriptorReserve = 128;

// Raises the soft limit of open descriptors to the hard limit; returns the
// soft limit in force afterwards.
long raiseDescriptorLimit();
// Descriptors that can still be opened under the current soft limit.
long freeDescriptors();

} // namespace Platform
