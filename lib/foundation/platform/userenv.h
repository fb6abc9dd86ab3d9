#pragma once

#include <QString>

// Where the system keeps application data and who the user is, read from the
// environment with fallbacks that exist on this platform.
namespace Platform {

// PROGRAMDATA when set and not empty; otherwise /var/lib for root and the
// user's generic data location for everyone else.
QString programDataDirectory();

// Where stored documents (report PDFs) go unless ZVXDOCUMENTSDIR says
// otherwise: "Kalvo/Zorvex/documents" below the program data directory,
// which only the service's user can write (/var/lib/... for root).
QString documentsDirectory();

// USERNAME, else the login name.
QString userName();
// CLIENTNAME only (set on remote desktop sessions).
QString clientName();
// COMPUTERNAME, else the host name.
QString computerName();

} // namespace Platform
