#pragma once

#include "httpserver.h"

#include <QPointer>
#include <QTimer>

#include <http_parser.h>

class QTcpSocket;

// One client connection: parses requests as they arrive, hands them to the
// server's handler and writes the responses back in request order.
class HttpConnection : public QObject
{
    Q_OBJECT
public:
    HttpConnection(QTcpSocket *socket, HttpServer::Handler handler, int timeoutMs, QObject *parent);
    ~HttpConnection() override;

    // Writes every finished response at the head of the queue.
    void flush();

private:
    struct Exchange
    {
        HttpRequest *request = nullptr;
        HttpResponse *response = nullptr;
        bool complete = false;  // the whole request has arrived
        bool keepAlive = false;
        bool http10 = false;
        bool head = false;
    };

    void readInput();
    void parseInput();
    void refuse(int status, const QByteArray &reason);
    void timedOut();
    Exchange *current();

    static const http_parser_settings &parserSettings();
    static int onMessageBegin(http_parser *parser);
    static int onUrl(http_parser *parser, const char *at, size_t length);
    static int onHeaderField(http_parser *parser, const char *at, size_t length);
    static int onHeaderValue(http_parser *parser, const char *at, size_t length);
    static int onHeadersComplete(http_parser *parser);
    static int onBody(http_parser *parser, const char *at, size_t length);
    static int onMessageComplete(http_parser *parser);
    void commitHeader();

    QTcpSocket *m_socket;
    HttpServer::Handler m_handler;
    http_parser m_parser;
    QByteArray m_input;
    QList<Exchange> m_queue;
    bool m_inMessage = false;
    QByteArray m_field;
    QByteArray m_value;
    bool m_lastWasValue = false;
    qint64 m_bodySize = 0;
    int m_rejectStatus = 0;   // answer for the current request instead of the handler
    int m_failStatus = 0;     // set by a callback that stops the parser
    bool m_closing = false;   // no more input; close once the queue is written
    bool m_parsing = false;
    bool m_readPaused = false;  // input waits until the queue has room
    // Runs while a request arrives and while the connection idles; stopped
    // while answers are pending.
    QTimer m_timer;
};
