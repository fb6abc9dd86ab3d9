#pragma once

#include <QLoggingCategory>

// Everything the property reader worker and its property checks log.
Q_DECLARE_LOGGING_CATEGORY(lcPropertyReader)
