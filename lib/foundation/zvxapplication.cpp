/*
 * Ties a program's start and end to the Qt event loop. The constructor registers a console handler
 * and links aboutToQuit to onAboutToQuit(); init() then prepares the configuration folder, names,
 * logger, log filter and proxy in that order, and stops at the first step if the folder cannot be
 * made. Console events and a failed init() both end the program through the event loop, so cleanup
 * hangs on aboutToQuit.
 */
#include "zvxapplication.h"

#include "logger.h"
#include "platform/consolecontrol.h"
#include "systemhelper.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QPointer>
#include <QSettings>

#include <cstdio>
#include <stdexcept>

class ZvxApplicationPrivate : public QObject
{
public:
    ZvxApplicationPrivate(QObject *application, ZvxApplication *q)
        : QObject(q)
        , application(application)
        , q_ptr(q)
    {
    }

    // Becomes null when the application object is destroyed first, so application() then returns
    // null and no dangling pointer.
    QPointer<QObject> application;
    ZvxApplication *q_ptr;
    // Stays null until init() has got past the configuration folder.
    Logger *logger = nullptr;
};

namespace {

// Without an application instance, before it is created or after it is gone, the event is dropped.
bool quitOnConsoleEvent(Platform::ConsoleEvent event)
{
    switch (event) {
    case Platform::ConsoleEvent::CtrlC:
    case Platform::ConsoleEvent::CtrlBreak:
    case Platform::ConsoleEvent::Close:
        // Queued to the main thread: also a signal that came during
        // start-up, before the event loop runs, ends it once it does.
        if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
        break;
    default:
        break;
    }
    return false; // the handlers registered before this one run too
}

// QSettings reads an unquoted value with commas as a list: keep the text.
QString settingText(const QSettings &settings, const QString &key)
{
    const QVariant value = settings.value(key);
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

} // namespace

ZvxApplication::ZvxApplication(QObject *application, const QString &name, QObject *parent)
    : SingleApplication(name, parent)
    , d(new ZvxApplicationPrivate(application, this))
{
    Platform::addConsoleControlHandler(&quitOnConsoleEvent);
    // The object is known only as a QObject, so the signal is looked up by name at run time. The
    // slot is virtual: an override in a derived class runs.
    if (application)
        connect(application, SIGNAL(aboutToQuit()), this, SLOT(onAboutToQuit()));
}

ZvxApplication::~ZvxApplication() = default;

int ZvxApplication::exec()
{
    return QCoreApplication::exec();
}

QObject *ZvxApplication::application() const
{
    return d->application;
}

bool ZvxApplication::init()
{
    try {
        SystemHelper::initConfigurationBasePath();
    } catch (const std::runtime_error &error) {
        // Thrown on through the event loop it would abort the program.
        std::fprintf(stderr, "%s cannot start: %s\n", qPrintable(QCoreApplication::applicationName()),
                     error.what());
        std::fflush(stderr);
        QCoreApplication::exit(NoConfigurationDirectory);
        return false;
    }
    QCoreApplication::setOrganizationName(QStringLiteral("Kalvo"));
    QCoreApplication::setApplicationName(QStringLiteral("Zorvex"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("kalvo.com"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(ApplicationVersion));
    // A repeated init() keeps the first logger, while the names, filter and proxy are set again.
    if (!d->logger)
        d->logger = new Logger(d);
    QLoggingCategory::setFilterRules(QLatin1String(BaseLogFilterRules));
    applyProxySettings();
    return true;
}

void ZvxApplication::onAboutToQuit()
{
}

// Installs an HTTP proxy for the whole process, or leaves the present one alone. A missing file is
// no QSettings error: it has no keys and ends at the key check below.
void ZvxApplication::applyProxySettings()
{
    QSettings settings(QCoreApplication::applicationDirPath() + QStringLiteral("/proxy-config.ini"),
                       QSettings::IniFormat);
    if (settings.status() != QSettings::NoError)
        return;
    settings.beginGroup(QStringLiteral("proxy-config"));
    QStringList keys = settings.childKeys();
    // Sorted because the comparison with the list below depends on order. One key too many or too
    // few turns the whole file down.
    keys.sort();
    const bool keysMatch = keys == QStringList{QStringLiteral("IP"), QStringLiteral("PASSWORD"),
                                               QStringLiteral("PORT"), QStringLiteral("USERNAME")};
    const QString ip = settingText(settings, QStringLiteral("IP"));
    // Missing or non-numeric text gives 0, which the range check refuses.
    const int port = settings.value(QStringLiteral("PORT")).toInt();
    const QString user = settingText(settings, QStringLiteral("USERNAME"));
    const QString password = settingText(settings, QStringLiteral("PASSWORD"));
    // A port outside 1..65535 would wrap into some other port.
    if (!keysMatch || ip.isEmpty() || port <= 0 || port > 65535)
        return;
    qInfo() << "Proxy settings applied";
    qInfo().noquote().nospace() << "Proxy IP: " << ip;
    // Only address and port are logged; user name and password stay out.
    qInfo().noquote().nospace() << "Proxy Port: " << port;
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, ip, static_cast<quint16>(port), user, password));
}
