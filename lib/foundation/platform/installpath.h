#pragma once

#include <QString>

namespace Platform {

// Directory the product is installed in, as the installer recorded it: the
// key "InstallPath" of installPathFile(). Empty when the file or the key is
// missing, or when anyone but its owner may write the file (a path that others
// can set would choose where the next installer puts the program).
QString installPath();

// "<configuration base directory>/install.ini".
QString installPathFile();

} // namespace Platform
