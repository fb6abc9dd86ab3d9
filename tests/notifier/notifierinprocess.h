#pragma once

#include "zvxnotifier.h"
#include "zvxnotifier_p.h"

#include <QDesktopServices>
#include <QTest>
#include <QUrl>

#include <memory>

// The browser of a notifier running in the test process: every address the
// notifier opens (http and https) lands in urls.
class CapturedBrowser : public QObject
{
    Q_OBJECT
public:
    CapturedBrowser()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
    }
    ~CapturedBrowser() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    }

    QList<QUrl> urls;

public Q_SLOTS:
    void open(const QUrl &url) { urls << url; }
};

// Builds the notifier's application object for the arguments (after the
// program name) and waits until it has set itself up, as it does once the
// event loop runs. Null when it did not.
inline ZvxNotifierPrivate *startNotifier(std::unique_ptr<ZvxNotifier> &notifier, const QStringList &arguments)
{
    QList<QByteArray> storage{QByteArray("ZorvexNotifier")};
    for (const QString &argument : arguments)
        storage << argument.toLocal8Bit();
    QList<char *> argv;
    for (QByteArray &argument : storage)
        argv << argument.data();
    int argc = int(argv.size());
    notifier.reset();
    notifier = std::make_unique<ZvxNotifier>(argc, argv.data());
    auto *d = notifier->findChild<ZvxNotifierPrivate *>();
    if (!d || !QTest::qWaitFor([d] { return d->tray != nullptr; }, 5000))
        return nullptr;
    return d;
}
