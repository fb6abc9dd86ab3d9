#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>

class QTcpServer;
class QTcpSocket;

// Stands in for one of the maker's Modbus TCP devices: holding registers,
// the maker's codes 100 to 104, the property iterator and the device mutex,
// on a raw TCP server. Settings and the request log may be used from any
// thread; the server itself lives in the simulator's thread.
class ModbusDeviceSimulator : public QObject
{
    Q_OBJECT
public:
    struct Property
    {
        quint16 number = 0;
        QString name;
        QString type;
        QString meta; // value-type letter, then four access flags ('w'/'x' writable)
        quint32 value = 0;
        QString text; // value of string properties (meta "s...")

        bool isString() const { return meta.startsWith(QLatin1Char('s')); }
        bool isWritable() const;
    };

    // Answers that break the rules on purpose.
    enum class Malformed {
        None,
        OddByteCount,      // code 3: byte count one less than the registers sent
        ByteCountTooLarge, // code 3: byte count beyond the data
        MissingRegister,   // code 3: one register fewer than asked, counted right
        ShortAnswer,       // any code: the function code only
        InvalidLength,     // MBAP length field 0
    };

    // What the property iterator yields after the last property number.
    enum class IteratorTail {
        EndMarker, // 0xFFFF, as it should
        Endless,   // further numbers, each new, without end
        Repeat,    // one number again and again
    };

    struct Request
    {
        quint16 transactionIdentifier = 0;
        quint16 protocolIdentifier = 0;
        quint8 unitIdentifier = 0;
        quint8 functionCode = 0;
        QByteArray data;
    };

    explicit ModbusDeviceSimulator(QObject *parent = nullptr);
    ~ModbusDeviceSimulator() override;

    // A small device: serials, version, alarm, set points with their apply
    // property, a handler, texts and the mutex property.
    static QList<Property> defaultProperties(const QString &serial);
    // Properties from a JSON array of {number, name, type, meta, value|text}.
    static QList<Property> propertiesFromJson(const QByteArray &json, QString *error);

    // Call in the simulator's thread.
    bool listen(const QHostAddress &address, quint16 port);
    quint16 serverPort() const;
    void closeConnections();

    void setProperties(const QList<Property> &properties);
    QList<Property> properties() const;
    bool hasProperty(quint16 number) const;
    Property property(quint16 number) const;
    void setValue(quint16 number, quint32 value);
    void setText(quint16 number, const QString &text);
    quint32 value(quint16 number) const;
    QString text(quint16 number) const;
    quint16 mutexToken() const;
    // Whether property 4002 carries the mutex name.
    void setMutexSupported(bool supported);

    // Faults.
    void setSplitAnswers(bool on);      // every answer in two segments
    void setCoalescedAnswers(bool on);  // a stale answer in front, same segment
    void setStaleAnswers(bool on);      // stale and foreign frames first, own segments
    void setSilentRequests(int count);  // the next count requests stay unanswered; -1: all
    void setDropConnection(bool on);    // close the connection instead of answering
    void setException(quint8 functionCode, quint8 exceptionCode); // 0 clears
    void setRefusedMutexTokens(int count); // refuse the next count tokens; -1: all
    void setMalformed(quint8 functionCode, Malformed kind);
    void setAnswerDelay(int milliseconds);
    void setIteratorTail(IteratorTail tail, quint16 repeated = 0);
    void setUnanswered(quint8 functionCode, bool on); // requests with this code are carried out, never answered
    // Writes to the property are answered as taken, but its value stays: a
    // device that silently refuses a set point.
    void setKeepValue(quint16 number, bool on);
    void clearFaults();

    QList<Request> requests() const;
    void clearRequests();
    int connectionCount() const;

Q_SIGNALS:
    void requestReceived(quint8 functionCode);

private:
    struct Faults
    {
        bool split = false;
        bool coalesced = false;
        bool stale = false;
        int silent = 0;
        bool drop = false;
        QHash<quint8, quint8> exceptions;
        QHash<quint8, Malformed> malformed;
        int refusedTokens = 0;
        int delayMs = 0;
        IteratorTail iteratorTail = IteratorTail::EndMarker;
        quint16 repeatedNumber = 0;
        QSet<quint8> unanswered;
        QSet<quint16> keptValues;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket *client);
    void handleFrame(QTcpSocket *client, const QByteArray &frame);
    // The answer PDU (function code and data) to one request.
    QByteArray answer(quint8 functionCode, const QByteArray &data);
    QByteArray readRegisters(const QByteArray &data);
    QByteArray writeRegisters(const QByteArray &data);
    QByteArray readText(quint8 functionCode, const QByteArray &data);
    QByteArray writeText(const QByteArray &data);
    bool readRegister(quint16 address, quint16 *word) const;
    quint8 writeRegister(quint16 address, quint16 word);
    void send(QTcpSocket *client, const QByteArray &header, const QByteArray &pdu, const Faults &faults);

    QTcpServer *m_server = nullptr;
    QHash<QTcpSocket *, QByteArray> m_buffers;

    mutable QMutex m_mutex;
    QMap<quint16, Property> m_properties;
    Faults m_faults;
    QList<Request> m_requests;
    quint16 m_mutexToken = 0;
    quint32 m_iteratorCode = 0;
    int m_iteratorPosition = -1;
    int m_connections = 0;
};
