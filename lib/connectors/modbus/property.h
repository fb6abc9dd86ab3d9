#pragma once

#include <QVariant>
#include <QVariantMap>

#include <functional>

class KalvoModbusTcpMaster;

// One property record of a Modbus device paired with a check of the values read
// for it. The identity check reads single properties through it and compares
// them with what the record holds.
class Property
{
public:
    using Validator = std::function<bool(const QVariant &)>;

    Property() = default;
    explicit Property(const QVariantMap &record, Validator validator = {});

    const QVariantMap &record() const { return m_record; }
    bool isEmpty() const { return m_record.isEmpty(); }
    QString name() const;
    int number() const;
    void setNumber(int number);
    bool accepts(const QVariant &value) const;

    // Reads the value at the record's number; false without number or when the
    // device gave no usable value.
    bool readRemote(KalvoModbusTcpMaster *master, QVariant *value) const;
    bool storedValueEquals(const QString &text) const;
    // Read, validated and equal (as text) to the stored value.
    bool remoteValueMatches(KalvoModbusTcpMaster *master) const;

private:
    QVariantMap m_record;
    Validator m_validator;
};
