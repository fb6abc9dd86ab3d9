#pragma once

#include <QString>

// Where a named local server lives. Most names are shared by all local users:
// the connector runs as a service account and its clients as the desktop
// user. Their sockets lie in a folder no other user can write, so nobody can
// take a name first: ZVXSOCKETDIR when set, else /run/zorvex (the service's
// runtime directory), else, for a run as a user who cannot use /run/zorvex,
// a folder of the user's own under the temporary directory, when no other
// user can change the folders above it. The sockets
// themselves stay open to everyone. The notifier's own server is per user,
// so that one user's notifier never reaches, or shuts down, another user's.
namespace Platform {

// True for the names whose server only its own user may reach.
bool isPerUserLocalServer(const QString &name);

// The address a client connects to. A path stays as it is. A per-user name
// becomes a socket in the user's runtime directory (XDG_RUNTIME_DIR when it
// is a directory owned by the user), else a name carrying the user id under
// the temporary directory, decided on the first call and kept for the
// process. A shared name becomes a socket in ZVXSOCKETDIR, else in
// /run/zorvex, else in this user's own folder (checked as the server checks
// it, by its real path) when a server of this user listens there and none in
// /run/zorvex; nothing is made or changed.
QString localServerAddress(const QString &name);

// The socket file a server listens on. For a shared name the folder is made
// when it is missing and checked (checkSocketFolder), a user's own one with
// everything above it; the path returned is the real one, so nothing another
// user can change lies on the way. Empty with the reason in *error when no
// folder fits. *fallback tells why a folder of the user's own is used
// instead of /run/zorvex, empty otherwise.
QString localServerListenPath(const QString &name, QString *error, QString *fallback);

// The folder of the shared sockets when this user runs a server but cannot
// use /run/zorvex, as named under the temporary directory.
QString ownLocalSocketFolder();

} // namespace Platform
