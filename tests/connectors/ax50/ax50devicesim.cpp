// An Ardenix50 on the wire: a plain HTTP/1.1 server answering the device's
// JSON endpoints and report PDFs, with switches for misbehaving devices.
// Every request is echoed on stdout as "REQ <path and query>"; "READY" once
// it listens. Settings can change while it runs: a line "set <name> <value>"
// on stdin sets the option of that name ("set reports 1-5,9"); "set listen 0"
// refuses connections until "set listen 1".
//
// Slow devices: "slow" delays every answer, "pdf-delay" only PDF answers (ms);
// "trickle" sends answers one byte every so many ms (only to paths that start
// with "trickle-path" when it is set). "endless-list 1" gives a report list
// that never ends: each page holds "page-size" ids counting down from its
// token (from "endless-top" on the first page) and names the next one below.
// "report-special" ("2:404,3:html") spoils single reports: "404", "html",
// "huge" (a 2 MiB answer) or "cut" (the connection drops halfway through the
// body, after the 200 header).
//
// Compressed answers: "gzip-ratio" above 0 pads answers (to paths that start
// with "gzip-path") to "gzip-size" bytes of text that gzip shrinks about that
// ratio to one, and sends them gzip-compressed whatever the request asked
// for. The Accept-Encoding of every request is echoed as "ENC <value>".
#include "gzipsample.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <unistd.h>

namespace {

// Flushes after each line because stdout is fully buffered when it is a pipe; without it a parent
// process waiting for "READY" or "SET" would not see the line in time.
void say(const QString &text)
{
    std::fprintf(stdout, "%s\n", qPrintable(text));
    std::fflush(stdout);
}

// "1-5,9" -> 1 2 3 4 5 9
QList<int> parseIds(const QString &text)
{
    QList<int> ids;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList range = part.split(QLatin1Char('-'));
        // Only a part with exactly one dash is a range. "5-1" adds nothing, "-5" splits into ""
        // and "5" and so counts from 0 to 5, and text that is no number becomes id 0.
        if (range.size() == 2) {
            // The limit counts the whole list, not this range alone, so a range with a huge upper
            // end cannot fill the memory.
            for (int id = range.at(0).toInt(); id <= range.at(1).toInt() && ids.size() < 100000; ++id)
                ids << id;
        } else {
            ids << part.toInt();
        }
    }
    // std::unique only drops neighbouring duplicates, so sorting comes first: "3,1-3" gives 3 1 2
    // 3, then 1 2 3. reportList() also relies on the ascending order when it reverses the list.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// "id:value,id:value"
QMap<int, QString> parsePerId(const QString &text)
{
    QMap<int, QString> map;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const int colon = part.indexOf(QLatin1Char(':'));
        // Skips parts without a colon or without an id before it. Only the first colon separates,
        // and a later entry for the same id replaces the earlier one.
        if (colon > 0)
            map.insert(part.left(colon).toInt(), part.mid(colon + 1));
    }
    return map;
}

// Holds the settings and builds the answers. Settings are looked up when a request has arrived, so
// a change from stdin applies to the next request; both run in the one event loop, so no locking
// is needed.
class Simulator : public QObject
{
public:
    QMap<QString, QString> settings;
    // PDF requests seen so far for each report id, counted by answer() and compared with
    // "pdf-fail". The counts last as long as the process.
    QMap<int, int> pdfRequests;

    // A name without a setting reads as an empty string, and number() turns that, like other text
    // that is no number, into 0.
    QString get(const QString &name) const { return settings.value(name); }
    int number(const QString &name) const { return settings.value(name).toInt(); }

    // Serves one request on the connection: collects the header, lets answer() build the body,
    // then sends it after the configured delay. The socket is the context of the connections and
    // timers made here, so they end with it.
    void handle(QTcpSocket *socket)
    {
        QByteArray buffer;
        // The buffer lives inside the lambda, which is mutable so that a header arriving in
        // several pieces adds up over successive readyRead signals.
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer]() mutable {
            buffer += socket->readAll();
            if (buffer.size() > 65536) {
                socket->abort();
                return;
            }
            // The blank line ends the header; until it has arrived the request is incomplete and
            // the next readyRead tries again. Anything after it is ignored.
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
            // One request gets one answer: data arriving later on this connection must not start a
            // second reply.
            disconnect(socket, &QTcpSocket::readyRead, socket, nullptr);
            // value(1) gives an empty target when the request line has no second word, and
            // answer() turns that into a 404.
            const QString target = QString::fromLatin1(requestLine.value(1));
            say(QStringLiteral("REQ ") + target);
            QByteArray acceptEncoding;
            // Splitting at the line feed leaves a carriage return on each line, which trimmed()
            // removes. The name is compared in lower case since header names ignore case; 16 is
            // the length of "accept-encoding:".
            for (const QByteArray &line : buffer.left(end).split('\n')) {
                if (line.toLower().startsWith("accept-encoding:"))
                    acceptEncoding = line.mid(16).trimmed();
            }
            // Also written when the header is absent, with an empty value, so each REQ line is
            // followed by its ENC line.
            say(QStringLiteral("ENC ") + QString::fromLatin1(acceptEncoding));
            int status = 200;
            QByteArray contentType = "application/json";
            QByteArray body = answer(target, &status, &contentType);
            QByteArray encoding;
            // An empty "gzip-path" is a prefix of every target, so the ratio alone then switches
            // compression on. The same holds for "trickle-path" below.
            if (number(QStringLiteral("gzip-ratio")) > 0 && target.startsWith(get(QStringLiteral("gzip-path")))) {
                body = GzipSample::padded(body, number(QStringLiteral("gzip-size")), number(QStringLiteral("gzip-ratio")));
                encoding = "\r\nContent-Encoding: gzip";
            }
            // The length is taken from the final body, after any compression, and stays as it is
            // when the reply is shortened below.
            QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: " + contentType + encoding
                + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            // With a body of 200 bytes the header still announces 200 but only 100 follow, so the
            // client sees the connection end too early. reportSpecial() is empty for other paths,
            // so only single reports are cut.
            if (reportSpecial(target) == QLatin1String("cut"))
                reply.chop(body.size() / 2);
            // The delays add up: "slow" 100 and "pdf-delay" 400 hold a PDF answer back for 500 ms.
            int delay = number(QStringLiteral("slow"));
            if (target.startsWith(QLatin1String("/api/json/reportpdf")))
                delay += number(QStringLiteral("pdf-delay"));
            const int trickle = target.startsWith(get(QStringLiteral("trickle-path"))) ? number(QStringLiteral("trickle")) : 0;
            // The reply is captured by value because it is sent after this handler has returned.
            // With the socket as context, the call is dropped if the client has gone by then.
            QTimer::singleShot(delay, socket, [socket, reply, trickle] {
                if (trickle <= 0) {
                    socket->write(reply);
                    // Closes only after the pending bytes have been written, so the reply is not
                    // cut off here.
                    socket->disconnectFromHost();
                    return;
                }
                auto *timer = new QTimer(socket);
                // The position is shared through a pointer because the lambda is not mutable and
                // could not change a plain captured copy.
                auto sent = std::make_shared<qsizetype>(0);
                QObject::connect(timer, &QTimer::timeout, socket, [socket, reply, sent, timer] {
                    // The close takes a tick of its own after the last byte: 100 bytes at 10 ms
                    // are sent on ticks 1 to 100, and tick 101, after about a second, closes the
                    // connection.
                    if (*sent >= reply.size()) {
                        timer->stop();
                        socket->disconnectFromHost();
                        return;
                    }
                    socket->write(reply.mid((*sent)++, 1));
                });
                timer->start(trickle);
            });
        });
        // Frees the socket once the connection is over, and with it the trickle timer, which is
        // its child.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    // Wraps an answer in the envelope shared by the JSON endpoints: {"name": <kind>, "object":
    // {...}}.
    static QByteArray json(const QString &name, const QJsonObject &object)
    {
        return QJsonDocument(QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("object"), object}})
            .toJson(QJsonDocument::Compact);
    }

    // Switches of one endpoint: "<prefix>-mode" normal, wrong-name, html,
    // array, null, garbage; "<prefix>-status" an HTTP status.
    bool misbehave(const QString &prefix, int *status, QByteArray *contentType, QByteArray *body) const
    {
        // A forced status wins over the mode. 0 means that none is forced.
        const int forced = number(prefix + QStringLiteral("-status"));
        if (forced) {
            *status = forced;
            *body = "{\"error\": true}";
            return true;
        }
        // "huge" pads the answer to 2 MiB, and "garbage" stops inside an open object, so it does
        // not parse. Both say "DeviceInfo" whichever endpoint is asked.
        const QString mode = get(prefix + QStringLiteral("-mode"));
        if (mode == QLatin1String("wrong-name")) {
            *body = json(QStringLiteral("SomethingElse"), {{QStringLiteral("sn"), get(QStringLiteral("sn"))}});
        } else if (mode == QLatin1String("html")) {
            *contentType = "text/html";
            *body = "<html><body>Router login</body></html>";
        } else if (mode == QLatin1String("array")) {
            *body = "[]";
        } else if (mode == QLatin1String("null")) {
            *body = "null";
        } else if (mode == QLatin1String("huge")) {
            *body = "{\"name\": \"DeviceInfo\", \"object\": {\"pad\": \"" + QByteArray(2 * 1024 * 1024, 'x') + "\"}}";
        } else if (mode == QLatin1String("garbage")) {
            *body = "{\"name\": \"DeviceInfo\", \"object\": {";
        } else {
            // "normal" and unknown modes leave the outputs untouched and tell the caller to build
            // its regular answer.
            return false;
        }
        return true;
    }

    // The "report-special" switch of a single report request, empty for others.
    QString reportSpecial(const QString &target) const
    {
        const QUrl url(target);
        // The path must match exactly, as "reportlist" and "reportpdf" start with the same text.
        if (url.path() != QLatin1String("/api/json/report"))
            return QString();
        const int id = QUrlQuery(url).queryItemValue(QStringLiteral("id")).toInt();
        return parsePerId(get(QStringLiteral("report-special"))).value(id);
    }

    // Picks the answer by path. The caller presets status 200 and JSON, so a branch only writes
    // what differs; unknown paths end in a 404. It is not const because it counts PDF requests.
    QByteArray answer(const QString &target, int *status, QByteArray *contentType)
    {
        const QUrl url(target);
        const QString path = url.path();
        const QUrlQuery query(url);
        QByteArray body;
        if (path == QLatin1String("/api/json/deviceinfo")) {
            if (misbehave(QStringLiteral("info"), status, contentType, &body))
                return body;
            QJsonObject object{{QStringLiteral("CPU version"), get(QStringLiteral("cpu"))},
                               {QStringLiteral("MB version"), get(QStringLiteral("mb"))},
                               {QStringLiteral("name"), get(QStringLiteral("name"))},
                               {QStringLiteral("ref"), get(QStringLiteral("ref"))},
                               {QStringLiteral("sn"), get(QStringLiteral("sn"))}};
            return json(QStringLiteral("DeviceInfo"), object);
        }
        if (path == QLatin1String("/api/json/alarms")) {
            if (misbehave(QStringLiteral("alarm"), status, contentType, &body))
                return body;
            QJsonObject object{{QStringLiteral("signature"), get(QStringLiteral("alarm-signature"))},
                               {QStringLiteral("msg"), get(QStringLiteral("alarm-msg"))}};
            // The member is left out when no time is set, rather than sent empty.
            if (!get(QStringLiteral("alarm-time")).isEmpty())
                object.insert(QStringLiteral("creationTime"), get(QStringLiteral("alarm-time")));
            return json(QStringLiteral("Alarm"), object);
        }
        if (path == QLatin1String("/api/json/reportlist")) {
            if (misbehave(QStringLiteral("list"), status, contentType, &body))
                return body;
            // A request without a token gives 0, which reportList() takes as the first page.
            return reportList(query.queryItemValue(QStringLiteral("token")).toInt());
        }
        if (path == QLatin1String("/api/json/report")) {
            const int id = query.queryItemValue(QStringLiteral("id")).toInt();
            // Checked before the list of existing reports, so an id missing from "reports" can be
            // spoiled too. "cut" matches nothing here: the answer is built as usual and shortened
            // in handle().
            const QString special = reportSpecial(target);
            if (special == QLatin1String("huge"))
                return json(QStringLiteral("Report"), {{QStringLiteral("pad"), QString(2 * 1024 * 1024, QLatin1Char('x'))}});
            if (special == QLatin1String("404")) {
                *status = 404;
                return "{}";
            }
            if (special == QLatin1String("html")) {
                *contentType = "text/html";
                return "<html></html>";
            }
            if (!parseIds(get(QStringLiteral("reports"))).contains(id)) {
                *status = 404;
                return "{}";
            }
            return report(id);
        }
        if (path == QLatin1String("/api/json/reportpdf")) {
            const int id = query.queryItemValue(QStringLiteral("id")).toInt();
            // Counts before deciding, starting from 0 for a new id. With "pdf-fail" 2, the first
            // two requests for an id get an empty PDF with status 200 and the third gets the real
            // one.
            const int seen = ++pdfRequests[id];
            const QString mode = get(QStringLiteral("pdf-mode"));
            if (mode == QLatin1String("empty") || seen <= number(QStringLiteral("pdf-fail"))) {
                *contentType = "application/pdf";
                return QByteArray();
            }
            if (mode == QLatin1String("404")) {
                *status = 404;
                return QByteArray();
            }
            *contentType = "application/pdf";
            return "%PDF-1.4\n% report " + QByteArray::number(id) + "\n%%EOF\n";
        }
        *status = 404;
        return "{}";
    }

    // Newest first, "page-size" ids per page; a token starts the page at
    // that id (inclusive); nextToken is the first id of the following page.
    QByteArray reportList(int token) const
    {
        if (get(QStringLiteral("endless-list")) == QLatin1String("1")) {
            // With the defaults the first page holds 2000000000 down to 1999999991 and names
            // 1999999990 as the next token. The "reports" setting plays no part here.
            const int top = token > 0 ? token : number(QStringLiteral("endless-top"));
            // At least one id per page, otherwise the next token would equal the current one and
            // the list would not advance.
            const int pageSize = qMax(1, number(QStringLiteral("page-size")));
            QJsonArray page;
            for (int i = 0; i < pageSize; ++i)
                page.append(top - i);
            return json(QStringLiteral("LastReportList"),
                        QJsonObject{{QStringLiteral("reports"), page}, {QStringLiteral("nextToken"), top - pageSize}});
        }
        QList<int> ids = parseIds(get(QStringLiteral("reports")));
        std::reverse(ids.begin(), ids.end());
        // Of 9 5 4 3 2 1, token 4 leaves 4 3 2 1. A token that is no existing id starts at the
        // next lower one: 7 leaves 5 4 3 2 1.
        if (token > 0)
            ids.erase(std::remove_if(ids.begin(), ids.end(), [token](int id) { return id > token; }), ids.end());
        const int pageSize = qMax(1, number(QStringLiteral("page-size")));
        QJsonArray page;
        for (int i = 0; i < ids.size() && i < pageSize; ++i) {
            if (get(QStringLiteral("ids-as-text")) == QLatin1String("1"))
                page.append(QString::number(ids.at(i)));
            else
                page.append(ids.at(i));
        }
        // The extra entry is sent as text and comes on top of "page-size", on every page.
        if (!get(QStringLiteral("list-extra")).isEmpty())
            page.append(get(QStringLiteral("list-extra")));
        QJsonObject object{{QStringLiteral("reports"), page}};
        // For ids 1 to 25 and a page size of 10, the first page holds 25 to 16 and ids.at(10),
        // which is 15, becomes the token. The last page has none unless "last-token" supplies one.
        if (ids.size() > pageSize)
            object.insert(QStringLiteral("nextToken"), ids.at(pageSize));
        else if (!get(QStringLiteral("last-token")).isEmpty())
            object.insert(QStringLiteral("nextToken"), number(QStringLiteral("last-token")));
        return json(QStringLiteral("LastReportList"), object);
    }

    QByteArray report(int id) const
    {
        QJsonObject object{{QStringLiteral("lot"), id},
                           {QStringLiteral("startTime"), get(QStringLiteral("report-time"))},
                           {QStringLiteral("date"), get(QStringLiteral("report-date"))},
                           {QStringLiteral("programName"), get(QStringLiteral("program-name"))},
                           {QStringLiteral("deviceSn"), get(QStringLiteral("device-sn"))}};
        return json(QStringLiteral("Report"), object);
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Simulator sim;
    // Serves as the list of command line options and their default values at once: a setting needs
    // an entry here to be accepted as an option, because the parser ends the program on unknown
    // ones.
    const QMap<QString, QString> defaults{
        {"address", "192.0.2.2"}, {"port", "80"}, {"sn", "AX50-0001"}, {"ref", "6120000001"},
        {"name", "Ardenix50"}, {"cpu", "1.2.3"}, {"mb", "4.5"}, {"listen", "1"}, {"slow", "0"},
        {"info-mode", "normal"}, {"info-status", "0"}, {"alarm-mode", "normal"}, {"alarm-status", "0"},
        {"alarm-signature", "0x0000"}, {"alarm-msg", ""}, {"alarm-time", ""}, {"list-mode", "normal"},
        {"list-status", "0"}, {"reports", ""}, {"page-size", "10"}, {"ids-as-text", "0"}, {"list-extra", ""},
        {"last-token", ""}, {"report-special", ""}, {"report-time", "20240305143000"},
        {"report-date", "2024-03-05T10:00:00"}, {"program-name", "P1"}, {"device-sn", "AX50-0001"},
        {"pdf-mode", "normal"}, {"pdf-fail", "0"}, {"pdf-delay", "0"}, {"trickle", "0"}, {"trickle-path", ""},
        {"endless-list", "0"}, {"endless-top", "2000000000"}, {"gzip-ratio", "0"}, {"gzip-size", "0"},
        {"gzip-path", ""}};
    QCommandLineParser parser;
    parser.addHelpOption();
    QList<QCommandLineOption> options;
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it)
        options << QCommandLineOption(it.key(), it.key(), QStringLiteral("value"), it.value());
    parser.addOptions(options);
    parser.process(app);
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it)
        sim.settings.insert(it.key(), parser.value(it.key()));

    QTcpServer server;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket *socket = server.nextPendingConnection())
            sim.handle(socket);
    });
    // "listen 0" closes the port: every connection is refused until "listen 1".
    const auto applyListen = [&] {
        if (sim.get("listen") == QLatin1String("0")) {
            server.close();
            return true;
        }
        // An open port is left as it is, so a changed "address" or "port" takes effect only after
        // "listen" has gone to 0 and back to 1.
        return server.isListening() || server.listen(QHostAddress(sim.get("address")), quint16(sim.number("port")));
    };
    if (!applyListen()) {
        say(QStringLiteral("ERR listen ") + server.errorString());
        return 1;
    }

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &input, [&] {
        char chunk[1024];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            // At the end of input the descriptor stays readable, so the notifier would fire
            // without pause. The simulator keeps serving with its last settings.
            input.setEnabled(false);
            return;
        }
        // A read may end in the middle of a line or bring several; the unfinished rest waits here
        // for the next one.
        pending.append(chunk, n);
        qsizetype newline;
        while ((newline = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(newline)).trimmed();
            pending.remove(0, newline + 1);
            const QStringList words = line.split(QLatin1Char(' '));
            if (words.size() >= 2 && words.first() == QLatin1String("set")) {
                // Joining the remaining words keeps blanks inside a value, and "set alarm-msg"
                // without a value clears the setting.
                sim.settings.insert(words.at(1), words.mid(2).join(QLatin1Char(' ')));
                if (words.at(1) == QLatin1String("listen"))
                    applyListen();
                // Written after the change has been applied, so whoever waits for this line can
                // rely on the new setting for its next request.
                say(QStringLiteral("SET ") + words.at(1));
            }
        }
    });
    say(QStringLiteral("READY"));
    return app.exec();
}
