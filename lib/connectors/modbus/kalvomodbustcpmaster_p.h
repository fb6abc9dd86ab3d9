/*
 * Gives KalvoModbusTcpMaster a private object of its own type, adding nothing to the base class's
 * state.
 */
#pragma once

#include "kalvomodbustcpmaster.h"
#include "modbustcpmaster_p.h"

class KalvoModbusTcpMasterPrivate : public ModbusTcpMasterPrivate
{
    Q_OBJECT
public:
    explicit KalvoModbusTcpMasterPrivate(KalvoModbusTcpMaster *q)
        : ModbusTcpMasterPrivate(q)
    {
    }
};
