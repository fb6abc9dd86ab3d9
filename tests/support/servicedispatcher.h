#pragma once

#include <QCoreApplication>
#include <QTest>

// A test main that runs the test under the event dispatcher the connector
// service uses (Qt's own, not GLib's; see the service's main). The two
// serve sockets that are readable at once in orders of their own, so code
// that must keep the order of its clients is tested under the service's.
#define ZVX_TEST_MAIN_WITH_SERVICE_DISPATCHER(TestObject)                                                              \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        qputenv("QT_NO_GLIB", "1");                                                                                    \
        QCoreApplication app(argc, argv);                                                                              \
        TestObject test;                                                                                               \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
