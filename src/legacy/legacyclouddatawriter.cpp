// Device reads to GraphQL data mutations: one per changed value section and
// batches of messages, signed in for the organisation's thing, anonymously
// otherwise; then batches of reports, always with the API key. A section's
// update time advances only once every mutation of that section in the read
// was answered with a time.
#include "jsontext.h"
#include "legacycloudmanager_p.h"
#include "logburst.h"
#include "logger.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

#include <algorithm>

Q_LOGGING_CATEGORY(lcZvxCloudWrite, "zvx.LegacyCloudManager")

namespace {

// The list sets the send order and also selects: the loop in writeSections visits no other
// section, so a value section missing here is not sent. Messages and reports are no value sections
// and follow after the loop. The anonymous list holds the same six names in another order, so a
// new section belongs in both.
const QStringList kRegisteredOrder{QStringLiteral("dashboard"), QStringLiteral("info"), QStringLiteral("maintenance"),
                                   QStringLiteral("parameters"), QStringLiteral("properties"), QStringLiteral("settings")};
const QStringList kAnonymousOrder{QStringLiteral("maintenance"), QStringLiteral("dashboard"), QStringLiteral("properties"),
                                  QStringLiteral("parameters"), QStringLiteral("info"), QStringLiteral("settings")};
// Holds for reports as well as messages, since both go through sendInBatches. Value sections go
// out whole and are split only when the cloud answers 413.
constexpr int kMessageBatch = 50;

// "info" gives "addInfo". The section must not be empty, because the first character is read
// without a check. The result is also the key under which batchAnswered looks for the answer, so
// it has to match the field the mutation calls.
QString mutationOf(const QString &section)
{
    QString name = section;
    name[0] = name.at(0).toUpper();
    return QStringLiteral("add") + name;
}

QString compact(const QVariantMap &map)
{
    return QString::fromUtf8(JsonText::compact(map));
}

// A level that is missing turns into an empty map, so a read without device data simply has no
// sections and nothing is sent for it.
QVariantMap sectionsOf(const DeviceRead &read)
{
    return read.data().value(QStringLiteral("deviceData")).toMap().value(QStringLiteral("children")).toMap();
}

} // namespace

// Turns a section's tree into one entry per leaf, keyed by its dotted path. Each call adds its own
// prefix to what the calls below return: for "info" with child "a" and below it leaf "b" holding 5
// at time 100, the innermost call gives "b", the next "a.b", the outer one "info.a.b" with value
// "5" and tsmodvalue "100". An empty node gives no entry.
QVariantMap LegacyCloudManagerPrivate::flatten(const QString &prefix, const QVariantMap &node)
{
    if (node.isEmpty())
        return {};
    // A branch is a node whose sole key is "children"; a node with any further key is read as a
    // leaf. changedSince makes the same test, and the two must stay alike, or a read would be
    // pruned by another shape than it is sent in.
    if (node.size() == 1 && node.contains(QStringLiteral("children"))) {
        QVariantMap flat;
        const QVariantMap children = node.value(QStringLiteral("children")).toMap();
        for (auto it = children.cbegin(); it != children.cend(); ++it) {
            const QVariantMap inner = flatten(it.key(), it.value().toMap());
            for (auto entry = inner.cbegin(); entry != inner.cend(); ++entry)
                flat.insert(prefix + QLatin1Char('.') + entry.key(), entry.value());
        }
        return flat;
    }
    // The change time is required for a leaf. One without it is left out alone; its siblings still
    // go.
    const QString modified = node.value(QStringLiteral("ts-mod-value")).toString();
    if (modified.isEmpty()) {
        qCWarning(lcZvxCloudWrite).noquote() << prefix + QStringLiteral(" has empty ts mod value, will be skipped and not sent to cloud");
        return {};
    }
    // A list keeps its type, while any other value is sent as text, so the number 5 goes as "5"
    // and true as "true".
    const QVariant value = node.value(QStringLiteral("value"));
    return {{prefix, QVariantMap{{QStringLiteral("value"), value.typeId() == QMetaType::QVariantList ? value : QVariant(value.toString())},
                                 {QStringLiteral("tsmodvalue"), modified}}}};
}

// Moves the path from the map key into the entry: "info.a.b" with value and tsmodvalue becomes one
// input with name, value and tsmodvalue. The map is sorted, so the inputs come in the order of
// their paths.
QVariantList LegacyCloudManagerPrivate::valueInputs(const QVariantMap &flattened)
{
    QVariantList inputs;
    for (auto it = flattened.cbegin(); it != flattened.cend(); ++it) {
        QVariantMap input = it.value().toMap();
        input.insert(QStringLiteral("name"), it.key());
        inputs << input;
    }
    return inputs;
}

QVariantList LegacyCloudManagerPrivate::reportInputs(const QVariantList &rows)
{
    // In each pair the first name is the field of the cloud's input, the second the key in the
    // row. They differ in places: tAdd is sent as ts_add. A key the row lacks is sent as empty
    // text, so every input carries all five fields.
    static const QList<QPair<QString, QString>> fields{
        {QStringLiteral("data"), QStringLiteral("reportData")}, {QStringLiteral("ts_add"), QStringLiteral("tAdd")},
        {QStringLiteral("ts_created"), QStringLiteral("insertTimestamp")}, {QStringLiteral("id"), QStringLiteral("id")},
        {QStringLiteral("status"), QStringLiteral("status")}};
    QVariantList inputs;
    for (const QVariant &row : rows) {
        const QVariantMap report = row.toMap().value(QStringLiteral("report")).toMap();
        QVariantMap input;
        for (const auto &field : fields)
            input.insert(field.first, report.value(field.second).toString());
        inputs << input;
    }
    return inputs;
}

QVariantList LegacyCloudManagerPrivate::messageInputs(const QVariantMap &messagesNode)
{
    // Pairs of input field and row key, as in reportInputs. The confirmable flag is not listed
    // because the loop over this table turns everything into text.
    static const QList<QPair<QString, QString>> fields{
        {QStringLiteral("id"), QStringLiteral("id")},         {QStringLiteral("level"), QStringLiteral("level")},
        {QStringLiteral("msg"), QStringLiteral("msg")},       {QStringLiteral("code"), QStringLiteral("code")},
        {QStringLiteral("ts_add"), QStringLiteral("tAdd")},   {QStringLiteral("ts_conf"), QStringLiteral("tConf")},
        {QStringLiteral("ts_rem"), QStringLiteral("tRem")},   {QStringLiteral("alarm_id"), QStringLiteral("alarm_id")},
        {QStringLiteral("ts_mod"), QStringLiteral("modifierTimestamp")},
        {QStringLiteral("ts_created"), QStringLiteral("insertTimestamp")}};
    QVariantList inputs;
    const QVariantList rows = messagesNode.value(QStringLiteral("value")).toList();
    int withoutText = 0;
    for (const QVariant &row : rows) {
        const QVariantMap message = row.toMap().value(QStringLiteral("message")).toMap();
        // No row of the table (an entry of the list last written, read in
        // place of rows that could not be read), or a row without text: the
        // cloud would show an empty message.
        if (message.value(QStringLiteral("msg")).toString().trimmed().isEmpty()) {
            ++withoutText;
            continue;
        }
        QVariantMap input;
        for (const auto &field : fields)
            input.insert(field.first, message.value(field.second).toString());
        // Sent as a boolean, unlike the other fields; a row without the flag counts as not
        // confirmable.
        input.insert(QStringLiteral("confirmable"), message.value(QStringLiteral("confirmable")).toBool());
        inputs << input;
    }
    // Static, so that the limit on this warning spans calls and devices instead of starting anew
    // with each read. It is asked only when rows were dropped.
    static SharedLogBurst lines;
    if (withoutText > 0 && lines.admit("message without text", lcZvxCloudWrite()))
        qCWarning(lcZvxCloudWrite).noquote()
            << QStringLiteral("%1 of %2 messages have no text; they are not sent to the cloud")
                   .arg(withoutText)
                   .arg(rows.size());
    return inputs;
}

namespace {

// The part of a section node changed at or after since: what the device
// would read once that time is stored as the section's update time.
QVariantMap changedSince(const QString &section, const QVariantMap &node, qint64 since)
{
    // These two sections are lists of rows that carry their own change time, so they are thinned
    // row by row; the value sections below are thinned leaf by leaf.
    if (section == QLatin1String("messages") || section == QLatin1String("reports")) {
        QVariantList rows;
        for (const QVariant &row : node.value(QStringLiteral("value")).toList()) {
            // A row wraps its fields in one inner map, under "message" or "report". Taking the
            // first entry serves both names, and the check for an empty row must come before it,
            // since an empty map has no first entry.
            const QVariantMap fields = row.toMap().isEmpty() ? QVariantMap() : row.toMap().first().toMap();
            // A row without change time cannot be judged: it stays.
            const QVariant changed = fields.value(QStringLiteral("modifierTimestamp"));
            // The bound is inclusive: with since 1000, a row of 999 goes while one of 1000 stays,
            // because another change may have come in the same millisecond.
            if (!changed.isValid() || changed.toLongLong() >= since)
                rows << row;
        }
        // An empty map means that nothing is left, and withoutConfirmed then removes the section.
        // A node with an empty list would stay in the read instead.
        if (rows.isEmpty())
            return {};
        QVariantMap kept = node;
        kept.insert(QStringLiteral("value"), rows);
        return kept;
    }
    if (node.size() == 1 && node.contains(QStringLiteral("children"))) {
        QVariantMap children;
        const QVariantMap all = node.value(QStringLiteral("children")).toMap();
        for (auto it = all.cbegin(); it != all.cend(); ++it) {
            // The section name is left empty on the way down, so a child that happens to be called
            // "messages" or "reports" is still judged as part of the value tree.
            const QVariantMap child = changedSince(QString(), it.value().toMap(), since);
            if (!child.isEmpty())
                children.insert(it.key(), child);
        }
        // A branch with no child left vanishes as well, so emptiness travels up to the section
        // itself.
        return children.isEmpty() ? QVariantMap() : QVariantMap{{QStringLiteral("children"), children}};
    }
    // A leaf without a readable time counts as 0 and so drops out once since is above 0; flatten
    // would not send one without a time either.
    return node.value(QStringLiteral("ts-mod-value")).toLongLong() >= since ? node : QVariantMap();
}

} // namespace

// Key of confirmedTimes. Serial, cloud id and the way of sending all take part, so a device that
// gets an id or changes between signed in and anonymous starts with no confirmed times. The line
// breaks keep the parts apart: serial "A1" with id "2" does not meet serial "A" with id "12".
QString LegacyCloudManagerPrivate::pathOf(const DeviceRead &read, bool signedIn)
{
    return read.identity().serial + QLatin1Char('\n') + read.id() + QLatin1Char('\n')
        + (signedIn ? QLatin1Char('1') : QLatin1Char('0'));
}

void LegacyCloudManagerPrivate::noteConfirmed(const QString &path, const DeviceDataModSet &set)
{
    const QVariantMap times = set.toMap();
    for (auto it = times.cbegin(); it != times.cend(); ++it) {
        // "ts_info_mod" loses its first three characters, then its last four, and leaves "info".
        // batchAnswered builds the key in this form; another form would file the time under a
        // wrong section.
        const QString section = it.key().mid(3).chopped(4); // "ts_<section>_mod"
        // A path or section seen for the first time is created here with time 0.
        qint64 &time = confirmedTimes[path][section];
        // Answers may come in another order than their reads, so a noted time never moves back:
        // 2000 followed by 1500 stays 2000.
        time = std::max(time, it.value().toLongLong());
    }
}

// Returns the read itself when nothing was noted for this path or nothing drops out. Otherwise it
// returns a new read with the same identity, time and id, holding only what changed at or after
// each section's confirmed time. The caller's read is not altered.
DeviceRead LegacyCloudManagerPrivate::withoutConfirmed(const DeviceRead &read, const QString &path) const
{
    // A read taken while the device's previous write was still in flight
    // was made against the update times before that write: what the write
    // had carried is left out, so nothing reaches the cloud twice. Only a
    // write that went the same way counts: a device that has just become a
    // thing sends what its registration asks for.
    const auto confirmed = confirmedTimes.constFind(path);
    if (confirmed == confirmedTimes.cend())
        return read;
    QVariantMap data = read.data();
    QVariantMap root = data.value(QStringLiteral("deviceData")).toMap();
    QVariantMap sections = root.value(QStringLiteral("children")).toMap();
    bool pruned = false;
    for (auto it = confirmed->cbegin(); it != confirmed->cend(); ++it) {
        if (!sections.contains(it.key()))
            continue;
        const QVariantMap kept = changedSince(it.key(), sections.value(it.key()).toMap(), it.value());
        // An unchanged node means that this section has nothing to leave out. Only a real
        // difference sets pruned and makes the rebuild below necessary.
        if (kept == sections.value(it.key()).toMap())
            continue;
        pruned = true;
        if (kept.isEmpty())
            sections.remove(it.key());
        else
            sections.insert(it.key(), kept);
    }
    if (!pruned)
        return read;
    // The maps taken out above are copies, so the thinned sections must be put back level by
    // level, or the new read would still hold the old tree.
    root.insert(QStringLiteral("children"), sections);
    data.insert(QStringLiteral("deviceData"), root);
    return DeviceRead(read.identity(), read.time(), {{read.id(), data}});
}

void LegacyCloudManagerPrivate::writeRegisteredData(const DeviceRead &read)
{
    const auto identity = read.identity();
    qCInfo(lcZvxCloudWrite).noquote()
        << QStringLiteral("Send parameter data for %1(sn:%2;cId:%3)").arg(Logger::quoted(identity.name), Logger::quoted(identity.serial), read.id());
    writeSections(read, false);
    // Comes after writeSections, when sendBatch has already told the buffer of the mutations sent
    // there. A read with nothing to send gets here as well, without any mutation reported. The
    // halves of a batch that was too large are reported later, from batchAnswered.
    writeBuffer->markDispatched(read);
}

void LegacyCloudManagerPrivate::writeGenericData(const DeviceRead &read)
{
    const auto identity = read.identity();
    qCInfo(lcZvxCloudWrite).noquote() << QStringLiteral("Send parameter data for %1(sn:%2;cId:%3;no authentication)")
                                             .arg(Logger::quoted(identity.name), Logger::quoted(identity.serial),
                                                  read.id());
    writeSections(read, true);
    writeBuffer->markDispatched(read);
}

// Gives each section that has something to send a SectionWrite of its own, in which the answers to
// its mutations are gathered, so one section can fail while the others advance. It copies
// writingPath as it stands at the call: that must already be the path of this read, or the
// confirmed times are noted under another one.
void LegacyCloudManagerPrivate::writeSections(const DeviceRead &read, bool anonymous)
{
    const QVariantMap sections = sectionsOf(read);
    for (const QString &section : anonymous ? kAnonymousOrder : kRegisteredOrder) {
        // A section the read lacks flattens to nothing: it is still logged, with no keys, and then
        // skipped.
        const QVariantMap flattened = flatten(section, sections.value(section).toMap());
        qCInfo(lcZvxCloudWrite).noquote()
            << QStringLiteral("    %1:%2").arg(section, Logger::quoted(flattened.keys().join(QLatin1Char(',')), 2000));
        if (flattened.isEmpty())
            continue;
        // Shared with the callbacks of its mutations, which keep it alive until the last answer is
        // in.
        auto write = std::make_shared<SectionWrite>();
        write->read = read;
        write->path = writingPath;
        write->section = section;
        // All anonymous value sections use the same mutation. The cloud can tell them apart by the
        // start of each value's name, such as "info.", while the section kept in the write still
        // decides whose update time advances.
        write->mutation = anonymous ? QStringLiteral("addAnonParameters") : mutationOf(section);
        write->anonymous = anonymous;
        sendBatch(write, valueInputs(flattened));
    }
    const QVariantList messages = messageInputs(sections.value(QStringLiteral("messages")).toMap());
    if (!messages.isEmpty()) {
        auto write = std::make_shared<SectionWrite>();
        write->read = read;
        write->path = writingPath;
        write->section = QStringLiteral("messages");
        write->mutation = anonymous ? QStringLiteral("addAnonMessages") : QStringLiteral("addMessages");
        write->anonymous = anonymous;
        sendInBatches(write, messages);
    }
    writeReports(read, sections.value(QStringLiteral("reports")).toMap());
}

// An absent section returns at once, and an empty list leaves only a debug line. In both cases no
// mutation is sent and the reports' update time stays where it is.
void LegacyCloudManagerPrivate::writeReports(const DeviceRead &read, const QVariantMap &node)
{
    if (node.isEmpty())
        return;
    const QVariantList rows = node.value(QStringLiteral("value")).toList();
    if (rows.isEmpty()) {
        qCDebug(lcZvxCloudWrite).noquote() << QStringLiteral("     \"reports\" : []");
        return;
    }
    qCDebug(lcZvxCloudWrite).noquote() << QStringLiteral("read reports list of size: ") + QString::number(rows.size());
    const QVariantList reports = reportInputs(rows);
    qCInfo(lcZvxCloudWrite).noquote()
        << QStringLiteral("     \"reports\" :")
               + QString::fromUtf8(QJsonDocument(QJsonArray::fromVariantList(reports)).toJson(QJsonDocument::Compact));
    auto write = std::make_shared<SectionWrite>();
    write->read = read;
    write->path = writingPath;
    write->section = QStringLiteral("reports");
    write->mutation = QStringLiteral("addReports");
    // Reports carry the API key on both paths; a device without cloud id
    // is known to the cloud by its serial only.
    write->anonymous = read.id().isEmpty();
    // sendBatch asks for a signed-in request only if this flag is set and the write is not
    // anonymous, so clearing it is what keeps the reports of a device with a cloud id on the API
    // key.
    write->authorized = false;
    sendInBatches(write, reports);
}

// With 120 rows the starts are 0, 50 and 100, giving batches of 50, 50 and 20. All share one
// write, so the section is confirmed after the third answer. This relies on query() not answering
// within the call: otherwise the count would fall to zero after the first batch and the section
// would be confirmed too early.
void LegacyCloudManagerPrivate::sendInBatches(std::shared_ptr<SectionWrite> write, const QVariantList &rows)
{
    // Oldest first, at most 50 to a mutation: none is left out.
    for (int start = 0; start < rows.size(); start += kMessageBatch)
        sendBatch(write, rows.mid(start, kMessageBatch));
}

GraphQLQuery LegacyCloudManagerPrivate::dataMutation(const SectionWrite &write, const QVariantList &values) const
{
    // The read's own time, in milliseconds and as text. Every batch of a read carries the same
    // one, halves included.
    const QString time = QString::number(write.read.time().toMSecsSinceEpoch());
    const auto identity = write.read.identity();
    // Tested first, since reports have a form of their own whatever the anonymous flag says. Here
    // the flag only steers how the answer is handled.
    if (write.section == QLatin1String("reports")) {
        const bool thing = !write.read.id().isEmpty();
        QVariantMap variables{{QStringLiteral("sn"), identity.serial},
                              {QStringLiteral("model"), identity.referenceNumber},
                              {QStringLiteral("reports"), values},
                              {QStringLiteral("ts_mod_latest"), time}};
        if (thing)
            variables.insert(QStringLiteral("thingId"), write.read.id());
        // The thing id is left out of the declaration and the input together: GraphQL refuses a
        // query that declares a variable without using it, or uses one it does not declare.
        return {QStringLiteral("mutation addReports(%1 $sn : String!, $model: String!,  $reports: [ReportsInput] , "
                               "$ts_mod_latest: String!) { addReports(input: { %2 sn: $sn , model: $model , reports: "
                               "$reports, ts_mod_latest: $ts_mod_latest  } ) { sn, model, ts_mod_latest } } ")
                    .arg(thing ? QStringLiteral("$thingId : String, ") : QString(),
                         thing ? QStringLiteral("thingId: $thingId, ") : QString()),
                variables};
    }
    const bool messages = write.section == QLatin1String("messages");
    const QString field = messages ? QStringLiteral("messages") : QStringLiteral("parameters");
    const QString inputType = messages ? QStringLiteral("ThingMessageInput") : QStringLiteral("ValueInput");
    // The third placeholder names the variable and the input field alike, so it must equal the key
    // under which the values are put into the variables: "parameters" for value sections,
    // "messages" for messages.
    if (!write.anonymous) {
        return {QStringLiteral("mutation %1($thingid : ID! , $%3: [%2] , $ts_mod_latest: String!) { %1(input: { "
                               "thingId: $thingid , %3: $%3, ts_mod_latest: $ts_mod_latest  } ) { ts_mod_latest } } ")
                    .arg(write.mutation, inputType, field),
                {{QStringLiteral("thingid"), write.read.id()}, {field, values}, {QStringLiteral("ts_mod_latest"), time}}};
    }
    // The answer is asked for the serial too, because batchAnswered hands the one the cloud names
    // to the signal.
    return {QStringLiteral("mutation %1($sn : String! , $model: String!, $name: String!,  $%3: [%2] , $ts_mod_latest: "
                           "String!) { %1(input: { sn: $sn , model: $model , name: $name, %3: $%3, ts_mod_latest: "
                           "$ts_mod_latest  } ) { sn, ts_mod_latest } } ")
                .arg(write.mutation, inputType, field),
            {{QStringLiteral("sn"), identity.serial},
             {QStringLiteral("model"), identity.referenceNumber},
             {QStringLiteral("name"), identity.name},
             {field, values},
             {QStringLiteral("ts_mod_latest"), time}}};
}

void LegacyCloudManagerPrivate::sendBatch(std::shared_ptr<SectionWrite> write, const QVariantList &values)
{
    // Nothing outstanding means the first batch of this write, and the sign-in state of that
    // moment holds for all of them. Halves sent from batchAnswered find their parent still counted
    // and leave the epoch alone, so a sign-in change in between is still noticed.
    if (write->outstanding == 0)
        write->signInEpoch = signInEpoch;
    ++write->outstanding;
    writeBuffer->mutationSent(write->read);
    // Handed back with the answer, so that mutationFinished can tell an answer that belongs to a
    // buffer state cleared in the meantime.
    const quint64 generation = writeBuffer->generation(write->read);
    // The callback holds its own copy of the values, which batchAnswered needs to split the batch
    // or to name the refused entry.
    query(dataMutation(*write, values),
          [this, write, values, generation](int code, const QVariantMap &response) {
              batchAnswered(write, values, generation, code, response);
          },
          write->authorized && !write->anonymous);
}

// Handles each answer in three steps: record the outcome in the shared write, tell the buffer,
// and, with the last answer of a section that did not fail, signal the section's new update time.
// A batch that fails does not stop the others, but it keeps the time from advancing, so the
// section is not reported as written.
void LegacyCloudManagerPrivate::batchAnswered(std::shared_ptr<SectionWrite> write, const QVariantList &values,
                                              quint64 generation, int code, const QVariantMap &response)
{
    // An answer without this mutation's entry gives an empty map and counts as failed, even with
    // code 200.
    const QVariantMap result = response.value(QStringLiteral("data")).toMap().value(write->mutation).toMap();
    const QString who = write->anonymous ? QStringLiteral("serial=%1").arg(Logger::quoted(write->read.identity().serial))
                                         : QStringLiteral("thingid=%1").arg(Logger::quoted(write->read.id()));
    if (code == 200 && !result.isEmpty()) {
        bool ok = false;
        // The time is expected as text. If it is no number, the whole write fails, as there is no
        // time to advance to. Among several batches the latest time wins.
        const qint64 latest = result.value(QStringLiteral("ts_mod_latest")).toString().toLongLong(&ok);
        if (ok)
            write->latest = std::max(write->latest, latest);
        else
            write->failed = true;
        if (write->anonymous)
            write->answeredSerial = result.value(QStringLiteral("sn")).toString();
    } else if (code == 413 && values.size() > 1) {
        // Too large: the halves go again before this answer is counted, so
        // the device's next read cannot overtake them.
        qCWarning(lcZvxCloudWrite).noquote() << QStringLiteral("%1 of %2 values is too large, sending it in two halves [%3]")
                                                    .arg(write->mutation)
                                                    .arg(values.size())
                                                    .arg(who);
        // 5 values split into 2 and 3, and a half that is still too large is split again, down to
        // a single entry. The count goes from 1 to 3 here and to 2 below, so it cannot reach zero
        // before both halves are answered.
        const auto half = values.size() / 2;
        sendBatch(write, values.mid(0, half));
        sendBatch(write, values.mid(half));
    } else if (code == 413 && values.size() == 1) {
        // One entry the cloud will never take: sending it again with every
        // later read would resend the whole section for good. It is passed
        // over and the section's time moves on without it.
        const QVariantMap entry = values.first().toMap();
        // The first of these fields that is filled dates the entry, as values, messages and
        // reports name their times differently. It serves the log line only.
        QString time;
        for (const char *field : {"tsmodvalue", "ts_mod", "ts_add", "ts_created"}) {
            time = entry.value(QLatin1String(field)).toString();
            if (!time.isEmpty())
                break;
        }
        qCCritical(lcZvxCloudWrite).noquote()
            << QStringLiteral("%1 refused a single entry as too large; it is left out [table=%2, time=%3, size=%4 bytes, %5]")
                   .arg(write->mutation, write->section, Logger::quoted(time, 40))
                   .arg(JsonText::compact(entry).size())
                   .arg(who);
        // Counts the entry as done up to the read's time, so that latest passes the test below
        // even if this was the section's only entry.
        write->latest = std::max(write->latest, write->read.time().toMSecsSinceEpoch());
    } else {
        // Stays set for the rest of the write: later good answers cannot confirm the section any
        // more.
        write->failed = true;
        const QString data = compact(response);
        if (write->anonymous)
            qCCritical(lcZvxCloudWrite).noquote()
                << QStringLiteral("addAnonParameters response is invalid. [code=%1,data=%2,serial=%3]")
                       .arg(QString::number(code), data, Logger::quoted(write->read.identity().serial));
        else
            qCCritical(lcZvxCloudWrite).noquote() << QStringLiteral("%1 response is invalid. [code=%2,data=%3,thingid=%4]")
                                                         .arg(write->mutation, QString::number(code), data,
                                                              Logger::quoted(write->read.id()));
    }

    --write->outstanding;
    const bool done = write->outstanding == 0;
    // True at most for the answer that brings the count to zero, so a section of three batches is
    // confirmed once, not three times.
    const bool confirmed = done && !write->failed && write->latest >= 0;
    // The signal carries the time the cloud answered, the note below at most the read's own: a
    // read of 1500 answered with 2000 signals 2000 and notes 1500.
    const DeviceDataModSet set(QVariantMap{{QStringLiteral("ts_%1_mod").arg(write->section), write->latest}});
    // Noted before the buffer may release the device's next read, which is
    // written at once. The note never reaches past the read's own time: what
    // changed after it was not in this write, whatever time the cloud answers.
    if (confirmed && write->signInEpoch == signInEpoch)
        noteConfirmed(write->path,
                      DeviceDataModSet(QVariantMap{{QStringLiteral("ts_%1_mod").arg(write->section),
                                                    std::min(write->latest, write->read.time().toMSecsSinceEpoch())}}));
    // Called for failed answers too, as the buffer was told of every mutation sent. A late answer
    // only brings the warning: what it confirms is still signalled below.
    if (!writeBuffer->mutationFinished(write->read, generation)) {
        qCWarning(lcZvxCloudWrite).noquote()
            << QStringLiteral("Mutation %1 for device finished, but buffer was already cleared. This can happen, if the "
                              "previous read finishes after it was declared dead by timeout. [%2]")
                   .arg(write->mutation, who);
    }
    if (!confirmed)
        return;
    // A change of the sign-in set the update times back, so that the new way
    // gets every value: a write made before it must not move them on again.
    // Reports go the same way either way and keep their time then.
    if (write->signInEpoch != signInEpoch && write->section != QLatin1String("reports"))
        return;
    // Every mutation of the section was answered: its time may advance.
    if (write->anonymous)
        Q_EMIT lq->writtenUnregisteredDevice(write->answeredSerial.isEmpty() ? write->read.identity().serial
                                                                              : write->answeredSerial,
                                             set);
    else
        Q_EMIT lq->written(write->read.id(), set);
}
