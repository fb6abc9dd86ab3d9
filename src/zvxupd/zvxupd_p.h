/*
 * Holds the state of one updater run, shared by the signal handlers that move it from check to
 * download to installer start.
 */
#pragma once

#include "zvxupd.h"

#include "instancelock.h"

#include <QObject>
#include <QStringList>

#include <memory>

class Downloader;
class QNetworkAccessManager;
class UpdateChecker;

class ZvxupdPrivate : public QObject
{
    Q_OBJECT
public:
    explicit ZvxupdPrivate(Zvxupd *q);

    void init();
    QString readInstallPath() const;
    // Pause before a retry: base + r * 2 * base / 2^32 ms for a fresh 32-bit r,
    // so 1000 to 2999 ms with the default base.
    int retryPause() const;

    static QStringList installerArguments(const QString &installPath);

public Q_SLOTS:
    void deinit();

private:
    void onCheckFailed();
    void onCheckFinished(bool doUpdate, const QString &url, const QString &checksum);
    void onDownloadFailed();
    void onDownloadFinished(const QString &file);
    void finish(Zvxupd::ExitCode code);

public:
    // Null until an offer has been accepted; onDownloadFailed() relies on it being set.
    Downloader *downloader = nullptr;
    UpdateChecker *updateChecker = nullptr;
    QNetworkAccessManager *networkAccessManager = nullptr;
    int checkRetries = 0;
    int downloadRetries = 0;
    Zvxupd *q;

    QString updateUrl;
    // Trimmed, but in the letter case the server used, so compare it without regard to case.
    QString expectedChecksum;
    std::unique_ptr<InstanceLock> lock;
    // The four limits are replaced by init() before anything uses them.
    int pauseBaseMs = 1000;
    int transferTimeoutMs = 30000;
    int checkDeadlineMs = 60000;
    int downloadDeadlineMs = 30 * 60 * 1000;

    // Retries on top of the first attempt, counted apart for checks and downloads: at most four of
    // each.
    static constexpr int MaxRetries = 3;
};
