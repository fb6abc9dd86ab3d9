/*
 * Builds one SQL statement from one request map and runs nothing itself: the SQL store prepares
 * the text and binds the values in list order. A builder checks the table name, then collects text
 * parts and bindings side by side, so that the n-th placeholder meets the n-th value. The first
 * broken rule leaves through refuse(), which drops whatever was collected. Updates, deletes and
 * selects share whereClause() for their conditions. Columns and conditions held in maps come out
 * in ascending key order, so equal requests give equal text. The only state kept between calls is
 * constant: patterns and the operator list, built at first use.
 */
#include "sqlrequest.h"

#include <QRegularExpression>

namespace {

const QString Where = QStringLiteral("where");

// Text and bindings stay empty. refused() looks at the reason alone, so an empty reason would pass
// for an accepted statement: whoever returns false with a reason must have filled it in.
SqlRequest::Statement refuse(const QString &reason)
{
    SqlRequest::Statement statement;
    statement.refusal = reason;
    return statement;
}

// Adds the quotes but escapes nothing inside, so the name must have passed isIdentifier() before.
// The quotes let SQL keywords such as order or group serve as names.
QString quoted(const QString &identifier)
{
    return QLatin1Char('"') + identifier + QLatin1Char('"');
}

// Names that may be quoted in the refusal reason: long or odd ones are cut.
QString shown(const QString &name)
{
    // The cut comes first and the length test uses the uncut name: 41 letters show as 40 and three
    // dots. Line breaks and other characters outside printable ASCII turn into question marks,
    // which keeps the reason on one log line.
    QString s = name.left(40);
    s.replace(QRegularExpression(QStringLiteral("[^\\x20-\\x7e]")), QStringLiteral("?"));
    return QLatin1Char('\'') + s + (name.size() > 40 ? QStringLiteral("...'") : QStringLiteral("'"));
}

// Comparison operators, normalised to upper case and single blanks.
QString normalisedOperator(const QString &op)
{
    // The operator goes into the statement as text, since SQL cannot bind one, so only entries of
    // this list get through. An empty result means not allowed: "is   not" gives IS NOT, while
    // "not glob" gives nothing.
    static const QStringList allowed = {
        QStringLiteral("="),  QStringLiteral("=="), QStringLiteral("!="), QStringLiteral("<>"),
        QStringLiteral("<"),  QStringLiteral("<="), QStringLiteral(">"),  QStringLiteral(">="),
        QStringLiteral("IS"), QStringLiteral("IS NOT"), QStringLiteral("LIKE"),
        QStringLiteral("NOT LIKE"), QStringLiteral("GLOB"),
    };
    const QString normal = op.simplified().toUpper();
    return allowed.contains(normal) ? normal : QString();
}

// Like normalisedOperator(): " and " gives AND, and anything but the two words gives an empty
// string, which whereClause() refuses.
QString normalisedConnector(const QString &connector)
{
    const QString normal = connector.simplified().toUpper();
    return normal == QLatin1String("AND") || normal == QLatin1String("OR") ? normal : QString();
}

// A type name of words with an optional size, such as INTEGER, TEXT,
// "UNSIGNED BIG INT" or VARCHAR(255).
bool isColumnType(const QString &type)
{
    // The type also enters the statement unquoted, so the pattern limits its characters: letters,
    // blanks, and one pair of brackets with one or two numbers, as in DECIMAL(10, 2). The words
    // are not looked up in a list of types. The end is \z because $ would also accept a line break
    // after the type.
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z]+( [A-Za-z]+)*\\s*(\\(\\s*[0-9]+\\s*(,\\s*[0-9]+\\s*)?\\))?\\z"));
    return pattern.match(type).hasMatch();
}

// Callers write literals as SQL text ("NULL", "\"id\"", "'text'", 42). They
// become bound values: a quoted literal its inner text, NULL a null value,
// anything else stays as it is.
QVariant boundValue(const QVariant &value)
{
    // Numbers and other types that are not text pass through unchanged; only text can hold a
    // written literal.
    if (value.metaType().id() != QMetaType::QString && value.metaType().id() != QMetaType::QByteArray)
        return value;
    const QString text = value.toString().trimmed();
    // Tested before the quotes are taken off, so NULL in any letter case becomes a null, while
    // 'NULL' in quotes stays the four-letter text.
    if (text.compare(QLatin1String("NULL"), Qt::CaseInsensitive) == 0)
        return QVariant::fromValue(nullptr);
    // A lone quote character would otherwise count as both the opening and the closing one.
    if (text.size() >= 2) {
        const QChar quote = text.front();
        if ((quote == QLatin1Char('"') || quote == QLatin1Char('\'')) && text.back() == quote) {
            // 'it''s' becomes it's. Text such as 'a'b' has a single quote left once the doubled
            // ones are removed, so it is no literal and is bound whole, with its outer quotes and
            // any blanks around it.
            const QString inner = text.mid(1, text.size() - 2);
            const QString doubled = QString(2, quote);
            // Inside, the quote may only appear doubled.
            if (!QString(inner).remove(doubled).contains(quote))
                return QString(inner).replace(doubled, QString(quote));
        }
    }
    return value;
}

QVariant nullValue()
{
    return QVariant::fromValue(nullptr);
}

// "col = literal, col = literal": an assignment list as callers write it.
// Every value must be a literal (number, NULL or quoted text).
bool parseAssignments(const QString &text, QStringList *columns, QVariantList *values, QString *reason)
{
    // \G ties each match to the offset, so text between two assignments fails the match instead of
    // being skipped. Group 1 is the column, group 2 the literal, group 3 the comma or nothing at
    // the end. With a = 1, b = 'x,y' the first match ends at offset 6, just after the comma; the
    // second takes x,y whole, because a comma inside quotes belongs to group 2.
    static const QRegularExpression assignment(QStringLiteral(
        "\\G\\s*([A-Za-z_][A-Za-z0-9_]*)\\s*=\\s*"
        "('(?:[^']|'')*'|\"(?:[^\"]|\"\")*\"|[-+]?[0-9]+(?:\\.[0-9]+)?(?:[eE][-+]?[0-9]+)?|[Nn][Uu][Ll][Ll])"
        "\\s*(,|$)"));
    qsizetype offset = 0;
    while (offset < text.size()) {
        const QRegularExpressionMatch match = assignment.match(text, offset);
        if (!match.hasMatch() || match.capturedLength(0) == 0) {
            *reason = QStringLiteral("assignment list is not of the form column = literal");
            return false;
        }
        *columns << match.captured(1);
        const QString literal = match.captured(2);
        // Quoted text is tested first, since it may contain a dot or an e that would make it look
        // like a floating-point number. After that 2.0 and 1e3 become doubles and 42 a 64-bit
        // integer, so whole numbers are not bound as floating point.
        if (literal.startsWith(QLatin1Char('\'')) || literal.startsWith(QLatin1Char('"')))
            *values << boundValue(literal);
        else if (literal.compare(QLatin1String("NULL"), Qt::CaseInsensitive) == 0)
            *values << nullValue();
        else if (literal.contains(QLatin1Char('.')) || literal.contains(QLatin1Char('e'))
                 || literal.contains(QLatin1Char('E')))
            *values << literal.toDouble();
        else
            *values << literal.toLongLong();
        offset = match.capturedEnd(0);
        if (match.captured(3).isEmpty())
            break;
        // With "a = 1," the match consumes the comma and reaches the end of the text, so the loop
        // would stop there and accept the list.
        if (offset >= text.size()) {
            *reason = QStringLiteral("assignment list ends with a comma");
            return false;
        }
    }
    // Empty text never enters the loop. This is also where an update without a "set" entry ends,
    // as its text is empty.
    if (columns->isEmpty()) {
        *reason = QStringLiteral("empty assignment list");
        return false;
    }
    return true;
}

// "WHERE a op ? OR b op ?" from the "where" map, keys in ascending order.
// Conditions that are not maps with an operator and a value add nothing.
bool whereClause(const QVariantMap &request, QString *clause, QVariantList *bindings, QString *reason)
{
    // A missing "where", or one that is not a map, gives an empty map and so an empty clause,
    // which counts as success. remove() refuses that; update() and select() then cover every row
    // of the table. As the column is the map key, a column can carry one condition at most.
    const QVariantMap conditions = request.value(Where).toMap();
    QStringList parts;
    for (auto it = conditions.cbegin(); it != conditions.cend(); ++it) {
        if (!it.value().canConvert<QVariantMap>())
            continue;
        const QVariantMap condition = it.value().toMap();
        const QVariant op = condition.value(QStringLiteral("operator"));
        const QVariant value = condition.value(QStringLiteral("value"));
        // Passed over before the name and operator checks, so an incomplete condition is ignored
        // and does not refuse the request.
        if (!op.isValid() || !op.canConvert<QString>() || !value.isValid() || !value.canConvert<QString>())
            continue;
        if (!SqlRequest::isIdentifier(it.key())) {
            *reason = QStringLiteral("column name %1 is not a plain name").arg(shown(it.key()));
            return false;
        }
        const QString normalOp = normalisedOperator(op.toString());
        if (normalOp.isEmpty()) {
            *reason = QStringLiteral("operator %1 is not allowed").arg(shown(op.toString()));
            return false;
        }
        QString connector;
        // "connect" joins a condition to the one after it, so the last key's entry is not even
        // looked at. Without the entry the conditions are joined by OR; one that is present but
        // wrong refuses the request.
        if (std::next(it) != conditions.cend()) {
            const QVariant connect = condition.value(QStringLiteral("connect"));
            connector = connect.isValid() && connect.canConvert<QString>()
                            ? normalisedConnector(connect.toString())
                            : QStringLiteral("OR");
            if (connector.isEmpty()) {
                *reason = QStringLiteral("connector %1 is not AND or OR").arg(shown(connect.toString()));
                return false;
            }
        }
        // Placeholder and value are added together to keep them in step. For a = 1 with connect
        // "and", then b < 'x', the clause is WHERE "a" = ? AND "b" < ? and the values 1 and x are
        // appended. They go behind what the list already holds, which update() relies on.
        parts << QStringLiteral("%1 %2 ? %3").arg(quoted(it.key()), normalOp, connector);
        *bindings << boundValue(value);
    }
    // A condition left out at the end leaves its predecessor's connector
    // standing, and the database refuses the statement.
    *clause = parts.isEmpty() ? QString() : QStringLiteral("WHERE %1").arg(parts.join(QLatin1Char(' ')));
    return true;
}

} // namespace

// A missing entry, one that cannot become text and an empty text look the same to the caller; the
// builders treat an empty table name as missing.
QString SqlRequest::text(const QVariantMap &request, const QString &key)
{
    const QVariant value = request.value(key);
    return value.isValid() && value.canConvert<QString>() ? value.toString() : QString();
}

bool SqlRequest::isIdentifier(const QString &name)
{
    // With $ in place of \z a name ending in a line break would pass. Names such as 2nd, a-b or an
    // empty one do not match.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*\\z"));
    return pattern.match(name).hasMatch();
}

// The columns stand under a key that is the table's own name. Table dev with id (type INTEGER,
// key, autoincrement) and name (no type) gives CREATE TABLE "dev"("id" INTEGER PRIMARY KEY
// AUTOINCREMENT, "name" TEXT); there is no IF NOT EXISTS, so SQLite fails it when the table is
// there already.
SqlRequest::Statement SqlRequest::create(const QVariantMap &request)
{
    const QString table = text(request, QStringLiteral("table"));
    const QVariantMap columns = table.isEmpty() ? QVariantMap() : request.value(table).toMap();
    if (table.isEmpty() || columns.isEmpty())
        return refuse(QStringLiteral("create without table name or columns"));
    if (!isIdentifier(table))
        return refuse(QStringLiteral("table name %1 is not a plain name").arg(shown(table)));

    QStringList definitions;
    for (auto it = columns.cbegin(); it != columns.cend(); ++it) {
        if (!isIdentifier(it.key()))
            return refuse(QStringLiteral("column name %1 is not a plain name").arg(shown(it.key())));
        const QVariantMap spec = it.value().toMap();
        // A column whose entry is not a map, or names no type, becomes TEXT.
        const QString type = it.value().canConvert<QVariantMap>() ? text(spec, QStringLiteral("type")) : QString();
        if (!type.isEmpty() && !isColumnType(type))
            return refuse(QStringLiteral("column type %1 is not a type name").arg(shown(type)));
        QString definition = QStringLiteral("%1 %2").arg(quoted(it.key()), type.isEmpty() ? QStringLiteral("TEXT") : type);
        // The order of the two additions matters: SQLite accepts AUTOINCREMENT only after PRIMARY
        // KEY.
        const QVariant key = spec.value(QStringLiteral("key"));
        if (key.canConvert<bool>() && key.toBool())
            definition = QStringLiteral("%1 PRIMARY KEY").arg(definition);
        const QVariant autoincrement = spec.value(QStringLiteral("autoincrement"));
        if (autoincrement.canConvert<bool>() && autoincrement.toBool())
            definition = QStringLiteral("%1 AUTOINCREMENT").arg(definition);
        definitions << definition;
    }
    Statement statement;
    statement.text = QStringLiteral("CREATE TABLE %1(%2);").arg(quoted(table), definitions.join(QStringLiteral(", ")));
    return statement;
}

SqlRequest::Statement SqlRequest::index(const QVariantMap &request)
{
    const QString table = text(request, QStringLiteral("table"));
    if (table.isEmpty())
        return refuse(QStringLiteral("index without table name"));
    if (!isIdentifier(table))
        return refuse(QStringLiteral("table name %1 is not a plain name").arg(shown(table)));
    QStringList columns;
    QStringList nameParts{table};
    // The list keeps the caller's order, which decides what the index can be used for. An entry
    // that is not text turns into an empty name and refuses the request, whereas select() skips
    // entries it cannot convert.
    for (const QVariant &column : request.value(QStringLiteral("columns")).toList()) {
        const QString name = column.toString();
        if (!isIdentifier(name))
            return refuse(QStringLiteral("column name %1 is not a plain name").arg(shown(name)));
        columns << quoted(name);
        nameParts << name;
    }
    if (columns.isEmpty())
        return refuse(QStringLiteral("index without columns"));
    nameParts << QStringLiteral("idx");
    Statement statement;
    // Table dev with columns ts and id gives the index "dev_ts_id_idx". SQLite goes by that name
    // alone for IF NOT EXISTS, so the same columns in another order make a second index.
    statement.text = QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2(%3);")
                         .arg(quoted(nameParts.join(QLatin1Char('_'))), quoted(table), columns.join(QStringLiteral(", ")));
    return statement;
}

// Takes a single row, a map under the table's own name; insertRows() in the store calls it once
// for each row of a list.
SqlRequest::Statement SqlRequest::insert(const QVariantMap &request)
{
    const QString table = text(request, QStringLiteral("table"));
    const QVariant row = table.isEmpty() ? QVariant() : request.value(table);
    if (table.isEmpty() || !row.canConvert<QVariantMap>())
        return refuse(QStringLiteral("insert without table name or values"));
    if (!isIdentifier(table))
        return refuse(QStringLiteral("table name %1 is not a plain name").arg(shown(table)));

    const QVariantMap values = row.toMap();
    Statement statement;
    QStringList columns;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (!isIdentifier(it.key()))
            return refuse(QStringLiteral("column name %1 is not a plain name").arg(shown(it.key())));
        columns << quoted(it.key());
        // Bound as it comes, without boundValue(): here 'x' keeps its quotes and the text NULL
        // stays text.
        statement.bindings << it.value();
    }
    // "existing": "skip" leaves a row whose key the table holds already as
    // it is: rows sent again after a failed insert, some of which went in.
    const bool skipExisting = text(request, QStringLiteral("existing")) == QLatin1String("skip");
    // The placeholders are counted from the columns, so three columns give ?, ?, ?. In SQLite OR
    // IGNORE passes over a row that breaks a NOT NULL or CHECK rule too, without an error.
    statement.text = QStringLiteral("INSERT %1INTO %2 (%3) VALUES (%4)")
                         .arg(skipExisting ? QStringLiteral("OR IGNORE ") : QString(), quoted(table), columns.join(QStringLiteral(", ")),
                              QStringList(columns.size(), QStringLiteral("?")).join(QStringLiteral(", ")));
    return statement;
}

SqlRequest::Statement SqlRequest::update(const QVariantMap &request)
{
    const QString table = text(request, QStringLiteral("table"));
    if (table.isEmpty())
        return refuse(QStringLiteral("update without table name"));
    if (!isIdentifier(table))
        return refuse(QStringLiteral("table name %1 is not a plain name").arg(shown(table)));

    QStringList columns;
    QVariantList values;
    QString reason;
    const QVariant set = request.value(QStringLiteral("set"));
    // A map's values are bound unchanged, while the text form goes through parseAssignments(),
    // which turns literals into values. A "set" of another type is read as text and refused if
    // that gives no assignment.
    if (set.metaType().id() == QMetaType::QVariantMap) {
        // The safe form: column -> value.
        const QVariantMap assignments = set.toMap();
        for (auto it = assignments.cbegin(); it != assignments.cend(); ++it) {
            columns << it.key();
            values << it.value();
        }
        if (columns.isEmpty())
            return refuse(QStringLiteral("empty assignment list"));
    } else if (!parseAssignments(text(request, QStringLiteral("set")), &columns, &values, &reason)) {
        return refuse(reason);
    }
    QStringList assignments;
    for (const QString &column : std::as_const(columns)) {
        // Needed for the map form, whose keys have not been checked up to here.
        if (!isIdentifier(column))
            return refuse(QStringLiteral("column name %1 is not a plain name").arg(shown(column)));
        assignments << QStringLiteral("%1 = ?").arg(quoted(column));
    }

    Statement statement;
    // The SET values must go in before whereClause() appends its own, as their placeholders come
    // first in the text. Setting n to 5 where id = 7 binds 5, then 7.
    statement.bindings = values;
    QString where;
    if (!whereClause(request, &where, &statement.bindings, &reason))
        return refuse(reason);
    statement.text = QStringLiteral("UPDATE %1 SET %2 %3").arg(quoted(table), assignments.join(QStringLiteral(", ")), where);
    return statement;
}

SqlRequest::Statement SqlRequest::remove(const QVariantMap &request)
{
    const QString table = text(request, QStringLiteral("table"));
    if (table.isEmpty())
        return refuse(QStringLiteral("delete without table name"));
    if (!isIdentifier(table))
        return refuse(QStringLiteral("table name %1 is not a plain name").arg(shown(table)));
    Statement statement;
    QString where;
    QString reason;
    if (!whereClause(request, &where, &statement.bindings, &reason))
        return refuse(reason);
    // Tests the finished clause and not the request, so a "where" whose conditions were all passed
    // over is refused as well.
    if (where.isEmpty())
        return refuse(QStringLiteral("delete without condition"));
    statement.text = QStringLiteral("DELETE FROM %1 %2").arg(quoted(table), where);
    return statement;
}

SqlRequest::Statement SqlRequest::select(const QVariantMap &request)
{
    const QString table = text(request, QStringLiteral("table"));
    if (table.isEmpty())
        return refuse(QStringLiteral("select without table name"));
    if (!isIdentifier(table))
        return refuse(QStringLiteral("table name %1 is not a plain name").arg(shown(table)));

    QStringList columns;
    const QVariantList wanted = request.value(table).toList();
    for (const QVariant &column : wanted) {
        if (!column.canConvert<QString>())
            continue;
        const QString name = column.toString();
        // The star must stay unquoted, because in quotes it would name a column. If no column is
        // listed at all, the statement selects the star too.
        if (name == QLatin1String("*")) {
            columns << name;
        } else if (isIdentifier(name)) {
            columns << quoted(name);
        } else {
            return refuse(QStringLiteral("column name %1 is not a plain name").arg(shown(name)));
        }
    }

    QStringList sort;
    const QVariantMap order = request.value(QStringLiteral("order")).toMap();
    // Sorting follows the column names in ascending order, not the order the caller wrote: time
    // DESC and id sort by id first, then by time. An empty direction leaves SQLite's default,
    // ascending.
    for (auto it = order.cbegin(); it != order.cend(); ++it) {
        if (!it.value().canConvert<QString>())
            continue;
        if (!isIdentifier(it.key()))
            return refuse(QStringLiteral("sort column %1 is not a plain name").arg(shown(it.key())));
        const QString direction = it.value().toString().simplified().toUpper();
        if (!direction.isEmpty() && direction != QLatin1String("ASC") && direction != QLatin1String("DESC"))
            return refuse(QStringLiteral("sort direction %1 is not ASC or DESC").arg(shown(it.value().toString())));
        sort << QStringLiteral("%1 %2").arg(quoted(it.key()), direction);
    }

    Statement statement;
    QString where;
    QString reason;
    if (!whereClause(request, &where, &statement.bindings, &reason))
        return refuse(reason);
    // Used only as the key that readOnce() puts each result row under, never in the SQL, so it
    // need not be a plain name.
    const QString object = text(request, QStringLiteral("object"));
    statement.rowKey = object.isEmpty() ? table : object;
    statement.text = QStringLiteral("SELECT %1 from %2 %3 %4")
                         .arg(columns.isEmpty() ? QStringLiteral("*") : columns.join(QStringLiteral(" , ")),
                              quoted(table), where,
                              sort.isEmpty() ? QString() : QStringLiteral("ORDER BY %1").arg(sort.join(QStringLiteral(" , "))));
    // Optional: at most that many rows (a positive whole number).
    const QVariant limit = request.value(QStringLiteral("limit"));
    if (limit.isValid()) {
        bool ok = false;
        const qlonglong count = limit.toLongLong(&ok);
        // SQLite takes a negative LIMIT as no limit at all, so a count below 1 is refused, as is
        // one that is no number.
        if (!ok || count <= 0)
            return refuse(QStringLiteral("limit %1 is not a positive number").arg(shown(limit.toString())));
        statement.text += QStringLiteral(" LIMIT ?");
        // LIMIT is the last placeholder in the text, so its value has to follow those of the
        // conditions.
        statement.bindings << count;
    }
    return statement;
}
