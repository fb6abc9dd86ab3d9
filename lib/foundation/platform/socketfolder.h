#pragma once

#include <QString>

// A folder of shared sockets is checked and then used by its path. So that
// nobody can swap what was checked for something else in between, the path
// is resolved once and every folder on it must keep other users from
// making, replacing or moving names in it.
namespace Platform {

// How far up a socket folder is checked.
enum class FoldersAbove {
    // Chosen by whoever starts the program (ZVXSOCKETDIR, /run/zorvex):
    // taken as they are.
    Trusted,
    // A folder of the user's own that the program picks under the temporary
    // directory: each folder above must be sound too.
    Checked,
};

// Checks the folder at path: the folders above it are resolved to their real
// path and, when asked, each of them from "/" down must be a directory owned
// by root or this user that no other user can write, unless its sticky bit
// keeps them from moving the names of others (as /tmp). The folder itself
// must be a directory, no symbolic link, owned by root or this user and
// writable by no group or other user. With make, a missing folder is made
// (open for all to enter, whatever the umask) and this user must be able to
// make names in it. Empty with the real path of the folder in *resolved when
// it fits, else why not; every later step goes by *resolved.
QString checkSocketFolder(const QString &path, FoldersAbove above, bool make, QString *resolved);

} // namespace Platform
