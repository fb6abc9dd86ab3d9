#pragma once

#include "protocoldataunit.h"

#include <QByteArray>

// A protocol data unit wrapped for one transport.
class IApplicationDataUnit
{
public:
    virtual ~IApplicationDataUnit() = default;
    virtual void setPdu(const ProtocolDataUnit &pdu) = 0;
    virtual ProtocolDataUnit pdu() const = 0;
    virtual QByteArray encode() const = 0;
};
