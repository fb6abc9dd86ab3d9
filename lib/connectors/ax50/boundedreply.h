#pragma once

#include <QNetworkRequest>
#include <QUrl>

class QNetworkReply;

// Requests to a device on the local network: no redirect is followed, the
// transfer has a time limit, and an answer larger than its cap is cut off.
namespace BoundedReply {

constexpr qint64 JsonSizeLimit = 1024 * 1024;
constexpr qint64 PdfSizeLimit = 64 * 1024 * 1024;
constexpr int JsonTransferTimeoutMs = 15000;
constexpr int PdfTransferTimeoutMs = 120000;

QNetworkRequest request(const QUrl &url, int transferTimeoutMs);

// Aborts the reply once its announced or received size passes limit; the
// reply then reports OperationCanceledError and tooLarge() is true.
void limitSize(QNetworkReply *reply, qint64 limit);
bool tooLarge(const QNetworkReply *reply);

// The HTTP status, 0 when the reply carries none.
int httpStatus(const QNetworkReply *reply);

} // namespace BoundedReply
