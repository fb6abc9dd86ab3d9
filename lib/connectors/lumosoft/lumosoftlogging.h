#pragma once

#include <QLoggingCategory>

// Shared by the connection, frames, nodes, selectors, handlers and manager.
Q_DECLARE_LOGGING_CATEGORY(lcLumoSoft)
