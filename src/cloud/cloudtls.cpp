/*
 * Decides from a URL's scheme and host whether cloud traffic may go there, and separately extends
 * the process-wide default TLS configuration with extra authorities. The URL check opens no
 * connection and looks at no certificate.
 */
#include "cloudtls.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QProcessEnvironment>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <mutex>

Q_LOGGING_CATEGORY(lcZvxCloudTls, "zvx.cloud.tls")

namespace CloudTls {

bool isAllowed(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        return true;
    if (scheme != QLatin1String("http") && scheme != QLatin1String("ws"))
        return false;
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

void addConfiguredAuthorities()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const QString file = QProcessEnvironment::systemEnvironment().value(QStringLiteral("ZVXCAFILE"));
        if (file.isEmpty())
            return;
        const QList<QSslCertificate> certificates = QSslCertificate::fromPath(file, QSsl::Pem);
        if (certificates.isEmpty()) {
            qCWarning(lcZvxCloudTls) << "ZVXCAFILE names no readable PEM certificate:" << file;
            return;
        }
        // This is a copy, so the additions count only once it is set back as the default; sockets
        // that already exist keep their old configuration.
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(certificates);
        QSslConfiguration::setDefaultConfiguration(configuration);
        qCInfo(lcZvxCloudTls) << "Trusting" << certificates.size() << "additional certificate authorities from" << file;
    });
}

} // namespace CloudTls
