#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// What the updater accepts from the update server before it downloads or
// starts anything: addresses, checksums, file names and the directory the
// installer is saved in.
namespace UpdatePolicy {

// https with a host; plain http only to a loopback host (local test servers).
bool isAllowedServerUrl(const QUrl &url);
// An address the server may send us to: allowed like the server's own, and on
// the same host.
bool isAllowedDownloadUrl(const QUrl &url, const QUrl &server);
// A redirect keeps the request on https and on the same host.
bool isAllowedRedirect(const QUrl &target, const QUrl &original);

// GET of an allowed address with a transfer time-out, a deadline for the
// whole request and a cap on the size of the answer (BoundedReply); a
// redirect is followed only when isAllowedRedirect() accepts it, otherwise
// the reply is aborted (and finishes with an error) after a warning in the
// given category.
QNetworkReply *get(QNetworkAccessManager *manager, const QUrl &url, int transferTimeoutMs, int deadlineMs,
                   qint64 maxBytes, const QLoggingCategory &(*category)());

// The checksum without surrounding white space, when it is exactly 64
// hexadecimal digits; otherwise empty.
QString normalizedChecksum(const QString &checksum);

// The last segment of the address's path when it is a plain file name
// (letters, digits, ".", "_", "-", no leading dot, at most 128 characters);
// otherwise FallbackFileName. The query never counts.
QString installerFileName(const QUrl &url);
constexpr const char *FallbackFileName = "zorvex-setup";

// Creates the directory when missing (mode 0700 whatever the umask) and makes
// sure only this user can write it: a real directory, not a link, owned by the
// effective user; one of ours is set to 0700. Returns false with *reason set
// otherwise.
bool preparePrivateDirectory(const QString &path, QString *reason);

} // namespace UpdatePolicy
