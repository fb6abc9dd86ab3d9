/*
 * Carries one updater run from the lock to the exit code. init() takes the lock, reads the time
 * limits and starts the first check; from then on the signals of the checker and the downloader
 * drive each step. A failed check or download is repeated after a random pause until its own retry
 * count is used up. An accepted offer leads to the download, and a saved installer is hashed once
 * more and started detached. Paths that end the run go through finish(), which only queues the
 * exit, so its callers return right after it.
 */
#include "zvxupd.h"
#include "zvxupd_p.h"

#include "downloader.h"
#include "platform/installpath.h"
#include "systemhelper.h"
#include "updatechecker.h"
#include "updatepolicy.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>

Q_LOGGING_CATEGORY(lcZvxupd, "zvxupd")

namespace {

// A positive whole number from the environment, else the fallback.
int positiveSetting(const char *name, int fallback)
{
    // An unset variable or one that is no number leaves ok false; "0" and "-5" parse but are not
    // positive. In all these cases the fallback holds.
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

} // namespace

ZvxupdPrivate::ZvxupdPrivate(Zvxupd *q)
    : QObject(q)
    , q(q)
{
}

void ZvxupdPrivate::init()
{
    // Shorter pauses and time limits only for tests of the retries.
    pauseBaseMs = positiveSetting("ZVXUPDATERETRYPAUSE", 1000);
    transferTimeoutMs = positiveSetting("ZVXUPDATETIMEOUT", UpdateChecker::DefaultTransferTimeoutMs);
    checkDeadlineMs = positiveSetting("ZVXUPDATECHECKDEADLINE", UpdateChecker::DefaultDeadlineMs);
    downloadDeadlineMs = positiveSetting("ZVXUPDATEDOWNLOADDEADLINE", Downloader::DefaultDeadlineMs);

    // Two updaters would write the same installer file. The lock of a
    // process that died is free again, a live one's never (no age limit: a
    // long download must keep it).
    const QString lockPath = SystemHelper::configurationBasePath() + QStringLiteral("/ZorvexUpdater.lock");
    // Kept in a member because the lock must outlive init(): it is held through pauses, download
    // and installer start, and released when this object is destroyed.
    lock = std::make_unique<InstanceLock>(lockPath);
    switch (lock->tryLock()) {
    case InstanceLock::Result::Locked:
        break;
    case InstanceLock::Result::HeldElsewhere:
        qCWarning(lcZvxupd) << "Another updater is running, this one ends.";
        // Nothing has been created yet at this point, so the queued exit is the only thing left
        // for the event loop to do.
        finish(Zvxupd::AlreadyRunning);
        return;
    case InstanceLock::Result::Failed:
        qCWarning(lcZvxupd).noquote() << QStringLiteral("Cannot lock %1: %2. No update will be done.")
                                             .arg(lockPath, lock->errorString());
        finish(Zvxupd::WriteFailed);
        return;
    }

    networkAccessManager = new QNetworkAccessManager(this);
    const QString tmpl = qEnvironmentVariableIsSet("ZVXUPDATE") ? qEnvironmentVariable("ZVXUPDATE")
                                                                 : QString::fromLatin1(Zvxupd::DefaultUpdateUrl);
    // Each arg() fills the lowest numbered place still open: the version goes into %1, then the
    // machine id into %2. An address set through the environment needs its places in the same
    // order.
    updateUrl = tmpl.arg(QString::fromLatin1(Zvxupd::ProgramVersion)).arg(SystemHelper::machineId());

    updateChecker = new UpdateChecker(updateUrl, networkAccessManager, this);
    updateChecker->setTransferTimeout(transferTimeoutMs);
    updateChecker->setDeadline(checkDeadlineMs);
    // Connected before the first check(). The checker is also the context object, so the lambdas
    // cannot run after it is gone.
    connect(updateChecker, &UpdateChecker::failed, updateChecker, [this] { onCheckFailed(); });
    connect(updateChecker, &UpdateChecker::finished, updateChecker,
            [this](bool doUpdate, const QString &url, const QString &checksum) {
                onCheckFinished(doUpdate, url, checksum);
            });
    updateChecker->check();
}

int ZvxupdPrivate::retryPause() const
{
    // The 32-bit random number is widened first, since the product needs up to 64 bits; the shift
    // then scales it to 0 up to just under twice the base. With base 1000 and r = 2^31, 2^31 *
    // 2000 / 2^32 is 1000, so the pause is 2000 ms.
    const quint64 r = QRandomGenerator::global()->generate();
    return pauseBaseMs + static_cast<int>((r * 2u * static_cast<quint64>(pauseBaseMs)) >> 32);
}

void ZvxupdPrivate::onCheckFailed()
{
    qCWarning(lcZvxupd) << "Failed checking for updates. Please review your network connection as well as settings.";
    // Tested before counting up: with MaxRetries 3 the first check and three retries may fail, and
    // the fourth failure ends the run.
    if (checkRetries >= MaxRetries) {
        qCWarning(lcZvxupd) << "Max number of retries reached. No update will be done.";
        finish(Zvxupd::CheckFailed);
        return;
    }
    qCWarning(lcZvxupd) << "An error occured while querying for updates. Retrying.";
    ++checkRetries;
    const int pause = retryPause();
    qCInfo(lcZvxupd).noquote() << QStringLiteral("Next check in %1 ms").arg(pause);
    // The checker is the timer's context, so a pending retry dies with it. The same checker is
    // used again and its connections stay as they are.
    QTimer::singleShot(pause, updateChecker, &UpdateChecker::check);
}

void ZvxupdPrivate::onCheckFinished(bool doUpdate, const QString &url, const QString &checksum)
{
    // An offer without an address or checksum counts as "no update" and ends with Success; only
    // one that is filled in but unacceptable ends with OfferRefused.
    if (!doUpdate || url.trimmed().isEmpty() || checksum.trimmed().isEmpty()) {
        qCInfo(lcZvxupd) << "No update to install, the software is up to date.";
        finish(Zvxupd::Success);
        return;
    }
    // Nothing is fetched, let alone started, unless the offer names one
    // exact file on the update server itself over https.
    expectedChecksum = UpdatePolicy::normalizedChecksum(checksum);
    if (expectedChecksum.isEmpty()) {
        qCWarning(lcZvxupd) << "The offered checksum is not a SHA-256 in hexadecimal digits:" << checksum
                            << "No update will be done.";
        finish(Zvxupd::OfferRefused);
        return;
    }
    // Both addresses are parsed in the same tolerant mode, and the host is compared with that of
    // the address actually asked, including one set through the environment.
    if (!UpdatePolicy::isAllowedDownloadUrl(QUrl(url, QUrl::TolerantMode), QUrl(updateUrl, QUrl::TolerantMode))) {
        qCWarning(lcZvxupd) << "The offered download address" << url
                            << "is not an https address on the update server. No update will be done.";
        finish(Zvxupd::OfferRefused);
        return;
    }
    // Made once per run, since no check follows a finished one. Retries call start() on this same
    // object, so the signals are connected once and lastFailure() tells of the latest attempt.
    downloader = new Downloader(url, expectedChecksum,
                                SystemHelper::configurationBasePath() + QStringLiteral("/updates"),
                                networkAccessManager, this);
    downloader->setTransferTimeout(transferTimeoutMs);
    downloader->setDeadline(downloadDeadlineMs);
    connect(downloader, &Downloader::finished, downloader, [this](const QString &file) { onDownloadFinished(file); });
    connect(downloader, &Downloader::error, downloader, [this] { onDownloadFailed(); });
    downloader->start();
}

void ZvxupdPrivate::onDownloadFailed()
{
    qCWarning(lcZvxupd) << "An error occured during the download. No update will be done.";
    if (downloadRetries >= MaxRetries) {
        qCWarning(lcZvxupd) << "Max number of retries reached. No update will be done.";
        // Only the last attempt decides the code: three network errors followed by a wrong
        // checksum end with ChecksumMismatch.
        switch (downloader->lastFailure()) {
        case Downloader::Failure::ChecksumMismatch:
            finish(Zvxupd::ChecksumMismatch);
            break;
        case Downloader::Failure::WriteFailed:
            finish(Zvxupd::WriteFailed);
            break;
        default:
            finish(Zvxupd::DownloadFailed);
            break;
        }
        return;
    }
    qCWarning(lcZvxupd) << "An error occured during the download. Retrying.";
    ++downloadRetries;
    const int pause = retryPause();
    qCInfo(lcZvxupd).noquote() << QStringLiteral("Next download in %1 ms").arg(pause);
    QTimer::singleShot(pause, downloader, &Downloader::start);
}

QStringList ZvxupdPrivate::installerArguments(const QString &installPath)
{
    QStringList arguments{QStringLiteral("/verysilent"), QStringLiteral("/suppressmsgboxes"),
                          QStringLiteral("/norestart")};
    // The path goes in without quotes because the whole text is one element of the list: "/opt/my
    // zvx" becomes the single argument "/dir=/opt/my zvx". With no known path the option is left
    // out.
    if (!installPath.isEmpty())
        arguments << QStringLiteral("/dir=%1").arg(installPath);
    return arguments;
}

void ZvxupdPrivate::onDownloadFinished(const QString &file)
{
    const QStringList arguments = installerArguments(readInstallPath());
    qCInfo(lcZvxupd).noquote() << QStringLiteral("Download completed successfully, starting the setup: %1 with parameters: %2 ")
                                      .arg(file, arguments.join(QLatin1Char(' ')));

    // The file is hashed again right before it runs: what starts is what
    // the checksum names, whatever happened to it since it was saved.
    const QString onDisk = Downloader::fileChecksum(file);
    // An empty hash means the file could not be read. Case is ignored because fileChecksum()
    // returns lower case while the expected checksum keeps the case the server sent. A mismatch
    // here ends the run without another download.
    if (onDisk.isEmpty() || onDisk.compare(expectedChecksum, Qt::CaseInsensitive) != 0) {
        qCWarning(lcZvxupd).noquote() << QStringLiteral("The saved setup %1 no longer matches its checksum (on disk: %2). It is not started.")
                                             .arg(file, onDisk);
        finish(Zvxupd::ChecksumMismatch);
        return;
    }

    // Started directly with an argument list, never through a shell; a
    // silent installer gets no terminal of ours.
    QProcess installer;
    installer.setProgram(file);
    installer.setArguments(arguments);
    installer.setStandardInputFile(QProcess::nullDevice());
    installer.setStandardOutputFile(QProcess::nullDevice());
    installer.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    // The member function is used since it applies the redirections set above. It reports only
    // whether the process started; nobody waits for the setup, so Success says nothing about how
    // the installation went.
    if (!installer.startDetached(&pid)) {
        qCWarning(lcZvxupd).noquote() << QStringLiteral("The setup %1 could not be started: %2").arg(file, installer.errorString());
        finish(Zvxupd::StartFailed);
        return;
    }
    qCInfo(lcZvxupd).noquote() << QStringLiteral("The setup runs as process %1").arg(pid);
    finish(Zvxupd::Success);
}

QString ZvxupdPrivate::readInstallPath() const
{
    const QString path = Platform::installPath();
    qCInfo(lcZvxupd).noquote() << "ZVX is currently installed at: " + path;
    return path;
}

void ZvxupdPrivate::finish(Zvxupd::ExitCode code)
{
    // Returns to its caller as usual, and the code is copied into the lambda because that runs
    // later, from the event loop.
    qCInfo(lcZvxupd).noquote() << QStringLiteral("Updater ends with exit code %1").arg(int(code));
    // Queued: exit() before the event loop runs would be lost.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

void ZvxupdPrivate::deinit()
{
    qCInfo(lcZvxupd).noquote() << QStringLiteral("%1 Deinitializing ... ").arg(QLatin1String(Q_FUNC_INFO));
    q->onAboutToQuit();
}

Zvxupd::Zvxupd(QObject *application, QObject *parent)
    : ZvxApplication(application, QStringLiteral("ZorvexUpdater"), parent)
    , d(new ZvxupdPrivate(this))
{
}

// The private object is a QObject child of this one, so the base destructor deletes it, and the
// lock goes with it.
Zvxupd::~Zvxupd() = default;

bool Zvxupd::init()
{
    // Must come first: the lock file lies in the configuration directory that the base sets up.
    if (!ZvxApplication::init())
        return false;
    // A lock that cannot be taken does not make this return false; its exit code is already queued
    // and takes effect once exec() runs.
    d->init();
    return true;
}
