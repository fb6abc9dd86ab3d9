#pragma once

#include <QStringList>

namespace Platform {

// An id of this computer for this application: HMAC-SHA256 keyed with the
// system's machine id over a fixed application UUID, written as a lower-case
// GUID. The raw machine id never leaves the host (the id is multicast).
// Empty when no machine-id file can be read.
QString machineId();

// Candidate machine-id files, first readable non-empty one wins.
QStringList machineIdFiles();
void setMachineIdFiles(const QStringList &files);

} // namespace Platform
