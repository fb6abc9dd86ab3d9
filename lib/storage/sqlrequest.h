#pragma once

#include <QString>
#include <QVariant>

// Turns the request maps of the SQL store into statements. Values only ever
// travel as bound parameters; table and column names must be plain
// identifiers ([A-Za-z_][A-Za-z0-9_]*) and are quoted; operators, connectors,
// sort directions and column types come from fixed forms. A request that
// breaks these rules gives a statement with a refusal reason and no text.
namespace SqlRequest {

struct Statement
{
    QString text;
    QVariantList bindings; // positional, in placeholder order
    QString refusal;       // why the request was refused; empty when accepted
    QString rowKey;        // select: the key of each result row

    bool refused() const { return !refusal.isEmpty(); }
};

// The entry under key when present and convertible to text, else empty.
QString text(const QVariantMap &request, const QString &key);

bool isIdentifier(const QString &name);

// Each returns a refused statement with an empty reason text replaced by
// the reason; callers report -1 for a refusal.
Statement create(const QVariantMap &request);
Statement insert(const QVariantMap &request);
Statement update(const QVariantMap &request);
Statement select(const QVariantMap &request);
// {"table": T, "where": {...}}: the rows the conditions match go. Refused
// without a condition: no request empties a table by mistake.
Statement remove(const QVariantMap &request);
// {"table": T, "columns": [c, ...]}: an index over those columns, created
// when missing, named after the table and its columns.
Statement index(const QVariantMap &request);

} // namespace SqlRequest
