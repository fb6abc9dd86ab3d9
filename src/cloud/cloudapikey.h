#pragma once

#include <QByteArray>

// The cloud service's API key, sent as "x-api-key" by every request that
// carries no access token. It is configuration (environment variable
// ZVXAPIKEY), never built in, and never written to a log.
namespace CloudApiKey {
QByteArray value();
}
