#pragma once

#include "http/httpworkqueue.h"

#include <QVariantMap>

#include <functional>

class Device;
class HttpRequest;
class HttpResponse;
class QUrlQuery;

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
    // whole value tree; 404 for a null device. Every read of the device's
    // worker waits its turn in the queue (503 when it is full); a read whose
    // client has gone by then is not made. A read of rows ("updatetime",
    // "clouddiff") that a table does not give within the worker's read time
    // (another process holds it locked) gets 503 with Retry-After, never a
    // tree without them; while it waits it holds no place of the queue.
    static void handleDeviceDataRequest(const HttpRequest *request, HttpResponse *response, Device *device,
                                        HttpWorkQueue *queue);

    // 503 with Retry-After: what was asked for is there, and can be
    // answered later (a registered device still loading, say).
    static void refuseForNow(HttpResponse *response);

    // Status 200 with the map as indented JSON.
    static void answerJson(HttpResponse *response, const QVariantMap &map);
    // Status 200 with a JSON document as it is.
    static void answerJsonDocument(HttpResponse *response, const QByteArray &json);

private:
    // The ways back of a read of a device's rows: made(answer) writes the
    // answer once it has a place again, refused and waits as
    // DeviceWorker::valueTree() tells them.
    struct RowsRead
    {
        std::function<void(const std::function<void(HttpResponse *)> &answer)> made;
        std::function<void(int code)> refused;
        std::function<void(int code)> waits;
    };
    static RowsRead rowsRead(HttpResponse *response, HttpWorkQueue::Ticket ticket);
    // 503 with Retry-After: the device's rows could not be read (code).
    static void refuseUnread(HttpResponse *response, int code);
    static void readDevice(Device *device, const QUrlQuery &query, HttpResponse *response,
                           HttpWorkQueue::Ticket ticket);
};
