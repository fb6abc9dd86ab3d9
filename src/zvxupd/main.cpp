#include "zvxapplication.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    ZvxApplication base(&app, QStringLiteral("ZorvexUpdater"));
    base.init();
    qInfo() << "ZorvexUpdater started";
    return 0;
}
