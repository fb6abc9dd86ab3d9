/*
 * Declares the two logging categories that the Modbus sources share.
 */
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcModbus)
Q_DECLARE_LOGGING_CATEGORY(lcModbusMutexLocker)
