#pragma once

#include <QObject>
#include <QString>

class QNetworkAccessManager;
class DownloaderPrivate;

// Downloads one installer, compares its SHA-256 with the expected checksum
// and saves it, executable by its owner only, in a private directory.
// start() may run again to download the installer once more.
class Downloader : public QObject
{
    Q_OBJECT
public:
    enum class Failure {
        None,
        Network,          // network or HTTP error, time-out or deadline, too large, refused address or redirect
        ChecksumMismatch, // the body is not the installer the checksum names
        WriteFailed,      // directory not private, or the file not written completely
    };
    Q_ENUM(Failure)

    // manager: lent by the caller, never deleted here. directory: where the
    // installer is saved; created (0700) when missing.
    Downloader(const QString &url, const QString &checksum, const QString &directory,
               QNetworkAccessManager *manager, QObject *parent = nullptr);
    ~Downloader() override;

    // Time limit of a request without any data moving; a server that stops
    // sending counts as a failed download.
    void setTransferTimeout(int ms);
    static constexpr int DefaultTransferTimeoutMs = 30000;
    // Time limit of a whole download, however the data trickles in.
    void setDeadline(int ms);
    static constexpr int DefaultDeadlineMs = 30 * 60 * 1000;
    // The installer is held in memory until its checksum is known; a larger
    // answer fails the download.
    void setMaxSize(qint64 bytes);
    static constexpr qint64 DefaultMaxBytes = qint64(512) * 1024 * 1024;

    // Why the last attempt emitted error(); None before the first failure.
    Failure lastFailure() const;

    // SHA-256 of the file as lower-case hexadecimal text; empty when it
    // cannot be read.
    static QString fileChecksum(const QString &path);

Q_SIGNALS:
    void progress(int progress);
    // The path of the saved installer.
    void finished(const QString &file);
    void error();

public Q_SLOTS:
    void start();

private:
    DownloaderPrivate *d;
};
