#pragma once

#include "lumosoftdatanode.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

// Decides what one piece of a LumoSoft frame becomes in a device's data:
// meta selectors give item types and properties, value selectors values and
// message rows. One subclass per data format and kind; no state.
class LumoSoftDeviceDataSelector
{
public:
    virtual ~LumoSoftDeviceDataSelector() = default;
    virtual QVariantMap selectRoot(const LumoSoftDataNode &node) const = 0;
    virtual QVariantMap selectValue(const LumoSoftDataNode &node) const = 0;
    virtual QVariantMap selectProperty(const LumoSoftDataNode &node) const = 0;
    virtual QVariantMap selectGroup(const LumoSoftDataNode &node) const = 0;
    virtual QVariantMap selectPropertyGroup(const LumoSoftDataNode &node) const = 0;
    virtual QVariantMap selectMessages(const QVariantList &messages) const = 0;
};

class LumoSoftDeviceDataMetaSelector : public LumoSoftDeviceDataSelector
{
public:
    QVariantMap selectRoot(const LumoSoftDataNode &node) const override;
    QVariantMap selectGroup(const LumoSoftDataNode &node) const override;
    QVariantMap selectPropertyGroup(const LumoSoftDataNode &node) const override;
    QVariantMap selectMessages(const QVariantList &messages) const override;

protected:
    // The node's "properties" as a plain map; empty when it holds no node.
    static QVariantMap propertiesOf(const LumoSoftDataNode &node);
};

class LumoSoftDeviceDataValueSelector : public LumoSoftDeviceDataSelector
{
public:
    QVariantMap selectRoot(const LumoSoftDataNode &node) const override;
    QVariantMap selectValue(const LumoSoftDataNode &node) const override;
    QVariantMap selectProperty(const LumoSoftDataNode &node) const override;
    QVariantMap selectGroup(const LumoSoftDataNode &node) const override;
    QVariantMap selectPropertyGroup(const LumoSoftDataNode &node) const override;
    // Non-empty: the converted rows of its newest entries, as many as a
    // frame's message table keeps; empty: the two "all is well" rows.
    QVariantMap selectMessages(const QVariantList &messages) const override;
    virtual QVariantMap convertMessages(const QVariantList &messages) const = 0;

    static QVariantMap defaultMessages();
};

class LumoSoftSoftwareFormatDataMetaSelector : public LumoSoftDeviceDataMetaSelector
{
public:
    QVariantMap selectValue(const LumoSoftDataNode &node) const override;
    QVariantMap selectProperty(const LumoSoftDataNode &node) const override;
};

class LumoSoftLumoScanFormatDataMetaSelector : public LumoSoftDeviceDataMetaSelector
{
public:
    QVariantMap selectValue(const LumoSoftDataNode &node) const override;
    QVariantMap selectProperty(const LumoSoftDataNode &node) const override;
};

class LumoSoftLumoPlateScanFormatDataMetaSelector : public LumoSoftLumoScanFormatDataMetaSelector
{
};

class LumoSoftSoftwareFormatDataValueSelector : public LumoSoftDeviceDataValueSelector
{
public:
    // Rows from "Code" (the level follows from it) and "Text". Messages
    // without a code get code 1; a list with such messages gives one warning
    // with their count (at most 10 a minute).
    QVariantMap convertMessages(const QVariantList &messages) const override;
};

class LumoSoftLumoScanFormatDataValueSelector : public LumoSoftDeviceDataValueSelector
{
public:
    // Rows from "Signature", "Severity", "Module" and "Text".
    QVariantMap convertMessages(const QVariantList &messages) const override;
};

class LumoSoftLumoPlateScanFormatDataValueSelector : public LumoSoftDeviceDataValueSelector
{
public:
    // Plates carry no messages: always an empty map.
    QVariantMap selectMessages(const QVariantList &messages) const override;
    QVariantMap convertMessages(const QVariantList &messages) const override;
};

// "Info" for 0, "Warning" for -12999 to -10000, "Error" otherwise.
QString messageLevelName(int code);
