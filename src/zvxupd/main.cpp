#include "logger.h"
#include "systemhelper.h"

#include <QCoreApplication>
#include <QLoggingCategory>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Kalvo"));
    QCoreApplication::setApplicationName(QStringLiteral("Zorvex"));
    SystemHelper::initConfigurationBasePath();
    Logger logger;
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=true"));
    qInfo() << "ZorvexUpdater started";
    return 0;
}
