#pragma once

#include <QUrl>

// Transport rules shared by every cloud client.
namespace CloudTls {

// Cloud traffic goes over https/wss; plain http/ws only to a loopback host
// (local test doubles). Anything else is refused before a byte is sent.
bool isAllowed(const QUrl &url);

// Adds the certificates of the PEM file named by ZVXCAFILE to the trusted
// authorities of the application's default TLS configuration (a practice
// behind an inspecting proxy, or a test CA). Verification stays on. Runs
// once per process; later calls do nothing.
void addConfiguredAuthorities();

} // namespace CloudTls
