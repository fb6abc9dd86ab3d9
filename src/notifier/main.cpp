#include "zvxapplication.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    ZvxApplication base(&app, QStringLiteral("ZorvexNotifier"));
    base.init();
    qInfo() << "ZorvexNotifier started";
    return 0;
}
