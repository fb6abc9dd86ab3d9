#pragma once

#include <QString>

// Where a named local server lives. Most names are shared by all local users
// (a socket under the temporary directory, open to everyone): the connector
// runs as a service account and its clients as the desktop user. The
// notifier's own server is per user, so that one user's notifier never
// reaches, or shuts down, another user's.
namespace Platform {

// True for the names whose server only its own user may reach.
bool isPerUserLocalServer(const QString &name);

// The address to listen on or connect to: a per-user name becomes a socket in
// the user's runtime directory (XDG_RUNTIME_DIR when it is a directory owned
// by the user), else a name carrying the user id under the temporary
// directory; decided on the first call and kept for the process. Other names
// are returned unchanged.
QString localServerAddress(const QString &name);

} // namespace Platform
