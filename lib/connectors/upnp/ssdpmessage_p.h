/*
 * Holds the state behind one message; parse() derives valid, type and headers from text, which
 * must be set before.
 */
#pragma once

#include <QMap>
#include <QObject>
#include <QString>

class SsdpMessage;

class SsdpMessagePrivate : public QObject
{
    Q_OBJECT
public:
    explicit SsdpMessagePrivate(SsdpMessage *owner);

    void parse();

    bool valid = false;
    int type = 3;
    QMap<QString, QString> headers;
    QString senderAddress;
    int senderPort = 0;
    QString interfaceName;
    SsdpMessage *owner;
    QString text;
};
