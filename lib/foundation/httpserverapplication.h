#pragma once

#include "zvxapplication.h"

class HttpServerApplicationPrivate;
class HttpServerWrapper;

// The application base with the loopback HTTP server, listening on
// 127.0.0.1 from init() on.
class HttpServerApplication : public ZvxApplication
{
    Q_OBJECT
public:
    HttpServerApplication(QObject *application, const QString &name, int port, QObject *parent = nullptr);
    ~HttpServerApplication() override;

    // The configured port until init(), then the port listened on (0 after
    // a failed listen).
    int port() const;
    // Routes are registered here before init().
    HttpServerWrapper *httpServer() const;

public Q_SLOTS:
    bool init() override;
    void onAboutToQuit() override;

Q_SIGNALS:
    void started(int port);
    void failedToStart(int port);

private:
    HttpServerApplicationPrivate *d;
};
