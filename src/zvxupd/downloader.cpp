/*
 * Downloads an installer through an access manager supplied by the caller, compares its SHA-256
 * with the expected checksum and only then writes it to the target directory. start() issues the
 * request, the manager's finished signal leads to onReplyFinished(), and that reports either the
 * saved path or an error. The body stays in memory until it has been verified, so a mismatching
 * download is not written to disk. The outcome is stored before the signal goes out, so a
 * connected slot can read it through lastFailure().
 */
#include "downloader.h"

#include "boundedreply.h"
#include "logger.h"
#include "updatepolicy.h"
#include "wholefile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

Q_LOGGING_CATEGORY(lcDownloader, "zvx.downloader")

class DownloaderPrivate : public QObject
{
public:
    DownloaderPrivate(const QString &url, const QString &checksum, const QString &directory,
                      QNetworkAccessManager *manager, Downloader *q)
        : QObject(q)
        , url(url)
        , directory(directory)
        , checksum(checksum)
        , networkAccessManager(manager)
        , q(q)
    {
    }

    void start();
    void onProgress(qint64 received, qint64 total);
    void onReplyFinished(QNetworkReply *finished);
    void fail(Downloader::Failure failure);
    bool save(const QByteArray &body, const QString &path);

    QString url;
    QString directory;
    QString checksum;
    // Not owned: turns null when the manager is deleted elsewhere, which start() checks for.
    QPointer<QNetworkAccessManager> networkAccessManager;
    QFileInfo fileInfo;
    QPointer<QNetworkReply> reply;
    Downloader *q;
    int transferTimeoutMs = Downloader::DefaultTransferTimeoutMs;
    int deadlineMs = Downloader::DefaultDeadlineMs;
    qint64 maxBytes = Downloader::DefaultMaxBytes;
    Downloader::Failure lastFailure = Downloader::Failure::None;
    bool attached = false;
};

void DownloaderPrivate::start()
{
    if (!networkAccessManager) {
        qCWarning(lcDownloader) << "No access manager is available ";
        return;
    }
    if (!attached) {
        // Once per downloader: each finished reply is handled once however
        // often start() runs.
        connect(networkAccessManager, &QNetworkAccessManager::finished, this,
                &DownloaderPrivate::onReplyFinished);
        attached = true;
    }
    const QUrl address(url, QUrl::TolerantMode);
    fileInfo = QFileInfo(UpdatePolicy::installerFileName(address));
    if (!UpdatePolicy::isAllowedServerUrl(address)) {
        qCWarning(lcDownloader).noquote()
            << QStringLiteral("Refusing to download %1: only https is allowed").arg(Logger::quoted(url));
        // Forgetting an earlier reply makes onReplyFinished() ignore its completion.
        reply = nullptr;
        lastFailure = Downloader::Failure::Network;
        // Queued instead of going through fail(), so the signal arrives after start() has returned
        // and the caller can still connect to it.
        QMetaObject::invokeMethod(q, &Downloader::error, Qt::QueuedConnection);
        return;
    }
    reply = UpdatePolicy::get(networkAccessManager, address, transferTimeoutMs, deadlineMs, maxBytes, &lcDownloader);
    qCInfo(lcDownloader).noquote() << "Start downloading " + Logger::quoted(url);
    connect(reply, &QNetworkReply::downloadProgress, this, &DownloaderPrivate::onProgress);
}

void DownloaderPrivate::onProgress(qint64 received, qint64 total)
{
    // Qt gives a total of -1 when the size is unknown; no percentage is reported then.
    if (total < received || total <= 0)
        return;
    // The cast drops the fraction: 299 of 300 bytes is 99.67 and reports 99. Even 100 only means
    // received, not yet verified or saved.
    const int percent = static_cast<int>(static_cast<float>(received) / static_cast<float>(total) * 100.0f);
    qCInfo(lcDownloader).noquote() << "downloading " + QString::number(percent) + " %";
    emit q->progress(percent);
}

void DownloaderPrivate::fail(Downloader::Failure failure)
{
    lastFailure = failure;
    emit q->error();
}

void DownloaderPrivate::onReplyFinished(QNetworkReply *finished)
{
    // The manager signals for every request made through it, so replies of its other users and of
    // an earlier start() are skipped here.
    if (!finished || finished != reply)
        return;
    reply = nullptr;
    // Deletion waits for the event loop, because the reply is still read below and the manager is
    // still emitting its signal.
    finished->deleteLater();
    if (finished->error() != QNetworkReply::NoError) {
        const QString limit = BoundedReply::limitReason(finished);
        qCWarning(lcDownloader).noquote()
            << "A network error has occured while trying to download the update from " + Logger::quoted(url) + ":"
                   + (limit.isEmpty() ? finished->errorString() : limit);
        fail(Downloader::Failure::Network);
        return;
    }
    const QByteArray body = finished->readAll();
    const QByteArray received = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
    // Upper and lower case hex digits both match. The computed text has 64 digits, so an empty or
    // shortened checksum fails.
    if (received.compare(checksum.toUtf8(), Qt::CaseInsensitive) != 0) {
        // A single arg() call fills all three places at once, so percent sequences in the URL are
        // not taken for place markers.
        qCWarning(lcDownloader).noquote()
            << QStringLiteral("Downloading %1 completed, but checksum verification failed. (received: %2; expected: %3)")
                   .arg(Logger::quoted(url), QString::fromLatin1(received), checksum);
        fail(Downloader::Failure::ChecksumMismatch);
        return;
    }
    // The name was derived from the URL in start(); fileName() keeps the part after the last
    // slash.
    const QString path = QStringLiteral("%1/%2").arg(directory, fileInfo.fileName());
    if (!save(body, path)) {
        fail(Downloader::Failure::WriteFailed);
        return;
    }
    qCInfo(lcDownloader).noquote() << "Successfully finished downloading " + Logger::quoted(url) + " to " + path;
    lastFailure = Downloader::Failure::None;
    emit q->finished(path);
}

bool DownloaderPrivate::save(const QByteArray &body, const QString &path)
{
    QString reason;
    if (!UpdatePolicy::preparePrivateDirectory(directory, &reason)) {
        qCWarning(lcDownloader).noquote() << QStringLiteral("Cannot save the installer in %1: %2").arg(directory, reason);
        return false;
    }
    // Written completely or not at all: a partly written installer must
    // never be started.
    QString error;
    if (WholeFile::write(path, body, 0700, &error) != 0) {
        qCWarning(lcDownloader).noquote() << QStringLiteral("Cannot write the installer %1: %2").arg(path, error);
        return false;
    }
    // The file is already in place at this point, but a failure still ends the download as
    // WriteFailed.
    if (!QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        qCWarning(lcDownloader).noquote() << QStringLiteral("Cannot make the installer %1 executable").arg(path);
        return false;
    }
    return true;
}

Downloader::Downloader(const QString &url, const QString &checksum, const QString &directory,
                       QNetworkAccessManager *manager, QObject *parent)
    : QObject(parent)
    , d(new DownloaderPrivate(url, checksum, directory, manager, this))
{
}

Downloader::~Downloader() = default;

void Downloader::setTransferTimeout(int ms)
{
    // The timeout, deadline and size limit are read when start() issues its request, so a later
    // change applies to the next start().
    d->transferTimeoutMs = ms;
}

void Downloader::setDeadline(int ms)
{
    d->deadlineMs = ms;
}

void Downloader::setMaxSize(qint64 bytes)
{
    d->maxBytes = bytes;
}

Downloader::Failure Downloader::lastFailure() const
{
    // Holds the previous outcome until the next one is known, since start() does not reset it.
    return d->lastFailure;
}

// Gives the SHA-256 as lower-case hex, feeding the file through the hash without loading it whole.
// The result is empty when the file cannot be opened or read; a file of zero bytes still yields 64
// digits.
QString Downloader::fileChecksum(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

void Downloader::start()
{
    d->start();
}
