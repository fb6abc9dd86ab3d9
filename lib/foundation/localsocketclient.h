#pragma once

#include "zvxnotice.h"

#include <QString>

// True when a local server of that name accepts a connection within the time.
bool isLocalServerRunning(const QString &name, int timeoutMs);

// Connects, writes one notice and disconnects; a warning when nobody listens.
void sendLocalNotice(const QString &name, const ZVXNotice &notice, int timeoutMs);
