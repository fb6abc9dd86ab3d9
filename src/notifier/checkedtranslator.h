#pragma once

#include <QTranslator>

// A catalogue that reports every text it lacks (at debug level) and then lets
// the application fall through to the next catalogue or the source text.
class CheckedTranslator : public QTranslator
{
    Q_OBJECT
public:
    explicit CheckedTranslator(QObject *parent = nullptr);

    QString translate(const char *context, const char *sourceText, const char *disambiguation = nullptr,
                      int n = -1) const override;
};
