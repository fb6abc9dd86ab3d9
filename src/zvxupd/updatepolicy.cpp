#include "updatepolicy.h"

#include "boundedreply.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>

#include <unistd.h>

namespace {

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool sameHost(const QUrl &a, const QUrl &b)
{
    return !a.host().isEmpty() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0;
}

} // namespace

bool UpdatePolicy::isAllowedServerUrl(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https")
        || (scheme == QLatin1String("http") && isLoopbackHost(url.host()));
}

bool UpdatePolicy::isAllowedDownloadUrl(const QUrl &url, const QUrl &server)
{
    return isAllowedServerUrl(url) && sameHost(url, server);
}

bool UpdatePolicy::isAllowedRedirect(const QUrl &target, const QUrl &original)
{
    return target.isValid() && target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
        && sameHost(target, original);
}

QNetworkReply *UpdatePolicy::get(QNetworkAccessManager *manager, const QUrl &url, int transferTimeoutMs,
                                 int deadlineMs, qint64 maxBytes, const QLoggingCategory &(*category)())
{
    QNetworkRequest request = BoundedReply::request(url, transferTimeoutMs);
    // Redirects on the update server itself are followed, each one checked.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    QNetworkReply *reply = manager->get(request);
    // The transfer time-out restarts with every byte: a server that trickles
    // is stopped by the deadline, one that sends too much by the cap.
    BoundedReply::bound(reply, maxBytes, deadlineMs);
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, url, category](const QUrl &target) {
        if (isAllowedRedirect(target, url)) {
            emit reply->redirectAllowed();
            return;
        }
        qCWarning(category).noquote()
            << QStringLiteral("Refusing the redirect of %1 to %2").arg(url.toString(), target.toString());
        reply->abort();
    });
    return reply;
}

QString UpdatePolicy::normalizedChecksum(const QString &checksum)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    const QString trimmed = checksum.trimmed();
    return hex.match(trimmed).hasMatch() ? trimmed : QString();
}

QString UpdatePolicy::installerFileName(const QUrl &url)
{
    // Encoded on purpose: "%2F" or "%3F" never turn into separators or
    // wildcards, they fail the pattern instead.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}$"));
    const QString path = url.path(QUrl::FullyEncoded);
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return plain.match(name).hasMatch() ? name : QString::fromLatin1(FallbackFileName);
}

bool UpdatePolicy::preparePrivateDirectory(const QString &path, QString *reason)
{
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) {
        // Made 0700 from the start: mkpath() would follow the umask (0775
        // under umask 002) and leave a moment in which others may write it.
        // Another process may create it at the same time; what is there is
        // then checked like any existing directory.
        if (!QDir().mkpath(info.absolutePath()) || (!QDir().mkdir(path, ownerOnly) && !QFileInfo(path).isDir())) {
            *reason = QStringLiteral("cannot create the directory");
            return false;
        }
        info.refresh();
    }
    if (info.isSymLink() || !info.isDir()) {
        *reason = QStringLiteral("not a directory");
        return false;
    }
    if (info.ownerId() != ::geteuid()) {
        *reason = QStringLiteral("owned by another user");
        return false;
    }
    // Ours: whatever mode an earlier run or the umask left it in, only we
    // may write it from now on. What others may have put there is never
    // trusted: the installer is written anew and hashed again before it runs.
    if (!QFile::setPermissions(path, ownerOnly)) {
        *reason = QStringLiteral("cannot set its permissions");
        return false;
    }
    info.refresh();
    if (info.isSymLink() || !info.isDir() || info.ownerId() != ::geteuid()
        || (info.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther))) {
        *reason = QStringLiteral("writable by other users");
        return false;
    }
    return true;
}
