#include "localserver.h"
#include "notifierinterface.h"

#include <QLocalSocket>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

QStringList g_log;
QtMessageHandler g_previous = nullptr;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (QByteArray(context.category) == "zvx.legacy.notifierInterface")
        g_log << text;
    if (type != QtDebugMsg && g_previous)
        g_previous(type, context, text);
}

} // namespace

// The connector's end of the notifier link over a real local socket.
class TestNotifierInterface : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void requestsBecomeSignals_data();
    void requestsBecomeSignals();
    void loginSequenceIsConfirmedWithoutLoggingTheVerifier();
    void statesAreSent();
    void newNotifierReplacesTheOldOne();
    void malformedLinesAreIgnored();

private:
    std::unique_ptr<QLocalSocket> connectNotifier();
    static ZVXNotice nextNotice(QLocalSocket &socket);

    std::unique_ptr<LocalServer> m_server;
    std::unique_ptr<NotifierInterface> m_interface;
};

void TestNotifierInterface::initTestCase()
{
    qRegisterMetaType<QLocalSocket *>();
    g_previous = qInstallMessageHandler(capture);
    QLoggingCategory::setFilterRules(QStringLiteral("zvx.legacy.notifierInterface.debug=true"));
}

void TestNotifierInterface::init()
{
    g_log.clear();
    m_server = std::make_unique<LocalServer>(QStringLiteral("ZorvexConnector"));
    m_server->listen();
    QVERIFY(m_server->isListening());
    m_interface = std::make_unique<NotifierInterface>(nullptr);
    connect(m_server.get(), &LocalServer::newConnection, m_interface.get(), &NotifierInterface::setNotifierConnection);
}

void TestNotifierInterface::cleanup()
{
    m_interface.reset();
    m_server.reset();
}

std::unique_ptr<QLocalSocket> TestNotifierInterface::connectNotifier()
{
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(m_server->name());
    if (!socket->waitForConnected(2000))
        return nullptr;
    QSignalSpy accepted(m_server.get(), &LocalServer::newConnection);
    if (!accepted.wait(2000))
        return nullptr;
    return socket;
}

ZVXNotice TestNotifierInterface::nextNotice(QLocalSocket &socket)
{
    if (!QTest::qWaitFor([&] { return socket.canReadLine(); }, 5000))
        return ZVXNotice();
    return ZVXNotice::fromByteArray(socket.readLine());
}

void TestNotifierInterface::requestsBecomeSignals_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("signal");
    QTest::newRow("sign out") << int(ZVXNotice::REQUEST_SIGNOUT) << QByteArray(SIGNAL(signOutRequested()));
    QTest::newRow("cloud state") << int(ZVXNotice::REQUEST_STATE) << QByteArray(SIGNAL(cloudStateRequested()));
    QTest::newRow("worst thing state")
        << int(ZVXNotice::REQUEST_WORST_THINGSTATE) << QByteArray(SIGNAL(worstThingStateRequested()));
}

void TestNotifierInterface::requestsBecomeSignals()
{
    QFETCH(int, type);
    QFETCH(QByteArray, signal);
    auto notifier = connectNotifier();
    QVERIFY(notifier);
    QSignalSpy spy(m_interface.get(), signal.constData());
    notifier->write(ZVXNotice(ZVXNotice::NoticeType(type)).toByteArray());
    QVERIFY(spy.wait(5000));
    QCOMPARE(spy.count(), 1);
}

void TestNotifierInterface::loginSequenceIsConfirmedWithoutLoggingTheVerifier()
{
    auto notifier = connectNotifier();
    QVERIFY(notifier);
    const QString verifier = QStringLiteral("verifier-0123456789-abcdefghijklmnopqrstuvwxyz");
    const QVariantMap data{{QStringLiteral("state"), QStringLiteral("state-1")},
                           {QStringLiteral("challenge"), verifier}};
    QStringList stored;
    connect(m_interface.get(), &NotifierInterface::loginSequenceStarted, this,
            [&](const QString &state, const QString &challenge) { stored << state << challenge; });
    notifier->write(ZVXNotice(ZVXNotice::INIT_LOGIN_SEQUENCE, data).toByteArray());

    const ZVXNotice confirmation = nextNotice(*notifier);
    QCOMPARE(confirmation.type, ZVXNotice::CONFIRM_INIT_LOGN_SEQUENCE);
    QCOMPARE(confirmation.data, data);
    QCOMPARE(stored, (QStringList{QStringLiteral("state-1"), verifier}));
    QVERIFY(!g_log.filter(QStringLiteral("Received notice from notifier:")).isEmpty());
    QVERIFY(g_log.filter(verifier).isEmpty());
}

void TestNotifierInterface::statesAreSent()
{
    auto notifier = connectNotifier();
    QVERIFY(notifier);
    m_interface->sendCloudState(true, false, true);
    ZVXNotice notice = nextNotice(*notifier);
    QCOMPARE(notice.type, ZVXNotice::PROVIDE_STATE);
    QCOMPARE(notice.data.value(QStringLiteral("ZorvexConnector")).toMap(),
             (QVariantMap{{QStringLiteral("isAuth"), false},
                          {QStringLiteral("isConnected"), true},
                          {QStringLiteral("isRefreshTokenEmpty"), true}}));

    m_interface->sendWorstThingState(QStringLiteral("red"));
    notice = nextNotice(*notifier);
    QCOMPARE(notice.type, ZVXNotice::PROVIDE_WORST_THINGSTATE);
    QCOMPARE(notice.data, (QVariantMap{{QStringLiteral("state"), QStringLiteral("red")}}));
}

void TestNotifierInterface::newNotifierReplacesTheOldOne()
{
    auto first = connectNotifier();
    QVERIFY(first);
    auto second = connectNotifier();
    QVERIFY(second);
    QTRY_COMPARE_WITH_TIMEOUT(first->state(), QLocalSocket::UnconnectedState, 5000);

    m_interface->sendWorstThingState(QStringLiteral("green"));
    QCOMPARE(nextNotice(*second).type, ZVXNotice::PROVIDE_WORST_THINGSTATE);

    // The link goes quiet when the notifier leaves; sending then does nothing.
    second->disconnectFromServer();
    QTRY_VERIFY_WITH_TIMEOUT(!g_log.filter(QStringLiteral("Notifier disconnected. Resetting connection.")).isEmpty(),
                             5000);
    m_interface->sendCloudState(false, false, true);
}

void TestNotifierInterface::malformedLinesAreIgnored()
{
    auto notifier = connectNotifier();
    QVERIFY(notifier);
    QSignalSpy state(m_interface.get(), &NotifierInterface::cloudStateRequested);
    notifier->write("not json at all\n{\"type\":\"x\"}\n");
    notifier->write(ZVXNotice(ZVXNotice::REQUEST_STATE).toByteArray());
    QVERIFY(state.wait(5000));
    QCOMPARE(state.count(), 1);
}

QTEST_GUILESS_MAIN(TestNotifierInterface)
#include "tst_notifierinterface.moc"
