#pragma once

#include <QVariantMap>

class Device;
class HttpRequest;
class HttpResponse;

// The loopback HTTP server's inspection routes: the log filter at run time
// and a device's data.
class DebugServerRequestHandler
{
public:
    // "/debug/<rules joined by ;>": installs the rules as the log filter and
    // echoes them as text/plain.
    static void handleLogLevelRequest(const HttpRequest *request, HttpResponse *response);
    // A device's data as JSON, chosen by the query items "updatetime",
    // "clouddiff", "value" or "config" (first present wins), otherwise the
    // whole value tree; 404 for a null device.
    static void handleDeviceDataRequest(const HttpRequest *request, HttpResponse *response, Device *device);

    // Status 200 with the map as indented JSON.
    static void answerJson(HttpResponse *response, const QVariantMap &map);
    // Status 200 with a JSON document as it is.
    static void answerJsonDocument(HttpResponse *response, const QByteArray &json);
};
