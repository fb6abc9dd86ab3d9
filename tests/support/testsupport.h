#pragma once

#include <QString>
#include <QStringList>

// Helpers shared by the test programs.
namespace TestSupport {

// True when the test runs inside a network namespace made for it.
bool insideOwnNetworkNamespace();

// Directory of the built programs and of the source tree (set by CTest).
QString buildDir();
QString sourceDir();
QString programPath(const QString &name);

// Reads a whole text file; empty when it cannot be read.
QString readTextFile(const QString &path);

} // namespace TestSupport
