/*
 * Checks GraphQL documents by passing them to a node child process, one JSON line out and one JSON
 * line back for each check. The process is started at the first check and reused by later ones;
 * after a check without an answer it is killed, and the next check starts a new one. Calls block
 * until the answer or the deadline, so requests and answers stay paired.
 */
#include "graphqlvalidator.h"

#include "oidcpeer.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

GraphQLValidator::GraphQLValidator()
{
    // The child's error output goes straight to the test program's own, which keeps standard
    // output free for answer lines.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

// Closing the child's input tells it that no more requests follow. It gets 3 seconds to end by
// itself before it is killed.
GraphQLValidator::~GraphQLValidator()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
}

bool GraphQLValidator::available()
{
    return QFileInfo::exists(OidcPeer::peersDir() + QStringLiteral("/node_modules/graphql/package.json"));
}

namespace {
GraphQLValidator *g_shared = nullptr;

void dropShared()
{
    delete g_shared;
    g_shared = nullptr;
}
} // namespace

GraphQLValidator *GraphQLValidator::shared()
{
    const QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return nullptr;
    if (!g_shared) {
        g_shared = new GraphQLValidator;
        // Runs while the application object is being destroyed, so the process does not outlive
        // it. Clearing the pointer lets a later application object get a new validator.
        qAddPostRoutine(dropShared);
    }
    return g_shared;
}

bool GraphQLValidator::ensureRunning()
{
    if (m_process.state() == QProcess::Running)
        return true;
    m_process.start(QStringLiteral("node"),
                    {OidcPeer::peersDir() + QStringLiteral("/graphql-validate.mjs"),
                     TestSupport::sourceDir() + QStringLiteral("/tests/cloud/schema.graphql")});
    return m_process.waitForStarted(TestProcess::WaitMs);
}

QStringList GraphQLValidator::validate(const QString &query, const QVariantMap &variables)
{
    if (!ensureRunning())
        return {QStringLiteral("graphql validator does not run")};
    const QJsonObject request{{QStringLiteral("query"), query},
                              {QStringLiteral("variables"), QJsonObject::fromVariantMap(variables)}};
    // The line feed ends the request. Compact JSON holds no raw line feeds, since those inside the
    // query are escaped, so one request is always one line.
    m_process.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    // Blocking on purpose: the simulator answers only after the check. The
    // first answer comes after node's start, which on a loaded machine takes
    // far longer than a check; the wait ends at the answer.
    QDeadlineTimer deadline(2 * TestProcess::WaitMs);
    while (!m_process.canReadLine()) {
        if (deadline.hasExpired() || !m_process.waitForReadyRead(int(deadline.remainingTime()))) {
            // Its late answer must not pass for the next request's.
            m_process.kill();
            // Waiting for the end matters: ensureRunning starts a new process only once this one
            // no longer counts as running.
            m_process.waitForFinished(3000);
            return {QStringLiteral("graphql validator gave no answer")};
        }
    }
    // A line that is not a JSON object gives an empty object here: "ok" reads as false, the error
    // list stays empty, and the complaint below keeps it from passing as valid.
    const QJsonObject answer = QJsonDocument::fromJson(m_process.readLine()).object();
    if (answer.value(QLatin1String("ok")).toBool())
        return {};
    QStringList errors;
    const QJsonArray list = answer.value(QLatin1String("errors")).toArray();
    for (const QJsonValue &error : list)
        errors << error.toString();
    if (errors.isEmpty())
        errors << QStringLiteral("graphql validator answered nonsense");
    return errors;
}
