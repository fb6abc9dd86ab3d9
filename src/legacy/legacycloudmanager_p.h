#pragma once

#include "cloudmanager_p.h"
#include "cloudwritebuffer.h"
#include "legacycloudmanager.h"

#include <QTimer>

class LegacyCloudManagerPrivate : public CloudManagerPrivate
{
    Q_OBJECT
public:
    LegacyCloudManagerPrivate(StorageProvider *storage, const QString &appId, CollectSettings settings,
                              LegacyCloudManager *q);

    // The next collect interval: the timeout plus a fresh random delay.
    int drawCollectInterval() const;
    // Logs a cloud operation that cannot go out before the GraphQL client exists.
    void skipWithoutGraphQl(const char *operation) const;

public Q_SLOTS:
    void collect();
    void writeThingData(DeviceRead read);

private:
    void writeRegisteredData(const DeviceRead &read);
    void writeGenericData(const DeviceRead &read);

public:
    CollectSettings settings;
    CloudWriteBuffer *writeBuffer;
    QTimer *collectTimer;
    LegacyCloudManager *lq;
};
