/*
 * Looks a text up in the loaded catalogue and logs a miss without changing the result.
 */
#include "checkedtranslator.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcZvxTranslator, "zvxs.translator")

CheckedTranslator::CheckedTranslator(QObject *parent)
    : QTranslator(parent)
{
}

QString CheckedTranslator::translate(const char *context, const char *sourceText, const char *disambiguation,
                                     int n) const
{
    const QString result = QTranslator::translate(context, sourceText, disambiguation, n);
    if (result.isEmpty()) {
        qCDebug(lcZvxTranslator) << "Missing translation for context" << context << "source" << sourceText
                                 << "disambiguation" << disambiguation << "and count" << n;
    }
    // QCoreApplication::translate moves on to the next catalogue only on a null string, so a
    // substitute text here would end its search.
    return result;
}
