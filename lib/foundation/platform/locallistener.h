#pragma once

#include <QString>

// A listening Unix domain socket under the name a QLocalSocket connects to
// (a relative name lies in the temporary directory). The server accepts on
// it itself, so that running out of descriptors pauses accepting instead of
// closing the socket for good as QLocalServer does.
namespace Platform {

struct LocalListener
{
    int descriptor = -1;
    QString path;
    // The socket file made, so that closing removes only this one.
    quint64 device = 0;
    quint64 inode = 0;
};

// The file a local socket name stands for.
QString localSocketPath(const QString &name);

// Listens on path, readable and writable by all local users or by the own
// user only; the socket file appears with its final permissions. False with
// an error text when it cannot, also when something exists at path.
bool listenLocal(const QString &path, bool worldAccess, LocalListener *listener, QString *error);

// One waiting client's descriptor (close-on-exec), or -1 with errno's value
// in *error: EAGAIN when none waits.
int acceptLocal(const LocalListener &listener, int *error);

// Closes the descriptor and removes the socket file if it is still this one.
void closeLocal(LocalListener *listener);

} // namespace Platform
