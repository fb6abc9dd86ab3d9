#pragma once

#include "modbustcpmaster.h"

#include <QString>
#include <QVariant>

class KalvoModbusTcpMasterPrivate;

// The Modbus TCP master with the maker's function codes 100 to 104, which
// address property n by 2n (low byte first), and typed property values.
class KalvoModbusTcpMaster : public ModbusTcpMaster
{
    Q_OBJECT
public:
    explicit KalvoModbusTcpMaster(QObject *parent = nullptr);

    QString readPropertyName(quint16 number, bool *error = nullptr);
    QString readPropertyMeta(quint16 number, bool *error = nullptr);
    QString readPropertyType(quint16 number, bool *error = nullptr);
    QString readPropertyString(quint16 number, bool *error = nullptr);
    // Done only when the device answered without an exception. A missing
    // answer leaves the write unconfirmed (error set) but is no connection
    // error: devices exist that never answer it.
    void writePropertyString(quint16 number, const QString &text, bool *error = nullptr);

    // The value of property number, typed by the first letter of meta; an
    // empty meta is fetched from the device first.
    QVariant readProperty(quint16 number, QString meta, bool *error = nullptr);

private:
    QString readText(quint8 functionCode, quint16 number, bool *error);
    Q_DECLARE_PRIVATE(KalvoModbusTcpMaster)
};
