#pragma once

#include <QNetworkRequest>
#include <QUrl>

class QNetworkReply;

// Bounds for outgoing HTTP requests. A transfer time-out alone only catches
// silence: it restarts with every byte, so a peer that trickles its answer
// holds the request for ever. Every request therefore also gets a whole-request
// deadline and a cap on the size of its answer.
namespace BoundedReply {

// A request to a device on the local network: no redirect is followed and the
// transfer has a time limit. Like every bounded request it asks for the
// answer as it is (identity encoding).
QNetworkRequest request(const QUrl &url, int transferTimeoutMs);

// Asks for the identity encoding. Left to itself Qt asks for gzip and deflate
// and inflates the answer before any bound sees it: the size cap would count
// inflated bytes, after the work of inflating them is done.
void askIdentity(QNetworkRequest *request);

// All bounds at once, for a reply that has just been started.
void bound(QNetworkReply *reply, qint64 maxBytes, int deadlineMs);

// Aborts the reply when its answer comes in a content encoding other than
// identity, which no bounded request asks for; the reply then reports
// OperationCanceledError and unaskedEncoding() is true.
void refuseEncoded(QNetworkReply *reply);
bool unaskedEncoding(const QNetworkReply *reply);

// Aborts the reply once its announced or received size passes limit; the
// reply then reports OperationCanceledError and tooLarge() is true.
void limitSize(QNetworkReply *reply, qint64 limit);
bool tooLarge(const QNetworkReply *reply);

// Aborts the reply when it has not finished deadlineMs after this call; the
// reply then reports OperationCanceledError and tooSlow() is true.
void limitTime(QNetworkReply *reply, int deadlineMs);
bool tooSlow(const QNetworkReply *reply);

// Why a bounded reply was cut off, empty when it was not.
QString limitReason(const QNetworkReply *reply);

// The HTTP status, 0 when the reply carries none.
int httpStatus(const QNetworkReply *reply);

} // namespace BoundedReply
