#pragma once

#include <cstddef>

// How much address space a key/value store's map reserves: what its data
// may take at most. It is reserved, not allocated: the file grows with its
// data. ZVXKVMAPSIZE (bytes, at least 64 KiB) replaces the default of
// 4 GiB, for a disk with less room; a value that is no such size is said
// once and ignored. A store at this size refuses writes as MapFull.
namespace KvMapSize {

constexpr std::size_t Default = std::size_t(4) << 30;
constexpr unsigned long long Minimum = 64 * 1024;

// Read at every call (every store opened); any thread.
std::size_t bytes();

} // namespace KvMapSize
