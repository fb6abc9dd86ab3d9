#pragma once

#include <QObject>
#include <QString>

class LocalServer;
class SingleApplicationPrivate;

// Owns the program's local server, named after the program, and makes it
// listen only when no other instance of that name answers. A name that
// cannot be taken is logged and tried again until it can.
class SingleApplication : public QObject
{
    Q_OBJECT
public:
    explicit SingleApplication(const QString &name, QObject *parent = nullptr);
    ~SingleApplication() override;

    // True when a local server of that name accepts a connection in time.
    static bool isRunning(const QString &name, int timeoutMs);

    LocalServer *localServer() const;

    static constexpr int DefaultListenRetryMs = 5000;
    // Takes effect from the next try on.
    void setListenRetryInterval(int ms);

private:
    SingleApplicationPrivate *d;
};
