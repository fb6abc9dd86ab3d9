/*
 * Checks the behaviours that carry one mapped item between the raw property list and its place in
 * the device data tree: values and meta data go from property to item, a pending transaction goes
 * from item to property, and its outcome comes back. A Mapping names the candidate properties and
 * overrides, and each behaviour's map() returns a changed copy of the data. The Mapping is also
 * shared state: value mapping records the property it chose, and a later transaction can rely on
 * that record. The tables compare compact JSON, so key order does not matter.
 */
#include "mappinghelper.h"
#include "parametermetamappingbehavior.h"

#include "mappertestutil.h"

#include <QTest>

using namespace MapperTest;

namespace {

// Keys are given without the leading "deviceData.", which is added here and in the helpers below;
// a key taken from mapping.key() already has it.
Mapping item(const QString &key, const char *spec, const QStringList &flags = {})
{
    return Mapping("deviceData." + key, json(spec), flags);
}

// Looks the item up through itemPath(), the same path rule the behaviours use; paths() checks that
// rule on its own against literal text.
QVariantMap node(const QVariantMap &data, const QString &key)
{
    return MappingHelper::subTree(data, ParameterMappingBehavior::itemPath("deviceData." + key));
}

QVariantMap propertyTransaction(const QVariantMap &data, const QString &name)
{
    return MappingHelper::subTree(data, ParameterMappingBehavior::propertyTransactionPath(name));
}

// The meta node a meta behaviour writes for "settings.item".
QVariantMap metaNode(ValueParameterMetaMappingBehavior &&behavior, const QString &spec, const QVariantMap &properties)
{
    // The mapping is a named, non-const object because map() may record a property in it. The
    // behaviour comes in through its base type, so the number and option tests can pass their
    // derived ones to the same helper.
    Mapping mapping = item("settings.item", spec.toUtf8().constData());
    return node(behavior.map(mapping, device(properties)), "settings.item");
}

// Gives the item a transaction the way a requested change would arrive, and returns the extended
// copy; the caller's own map stays as it was.
QVariantMap withItemTransaction(QVariantMap data, const QString &key, const QVariantMap &transaction)
{
    return MappingHelper::insertTree(data, ParameterMappingBehavior::itemTransactionPath("deviceData." + key),
                                     transaction);
}

} // namespace

class TestMappingBehaviors : public QObject
{
    Q_OBJECT
private slots:
    void paths();
    void valueMappingResolvesAndRecords();
    void valueMappingWithoutProperty();
    void serialNumber_data();
    void serialNumber();
    void transactionWithWriteRedirection();
    void transactionOnlyWhenPending_data();
    void transactionOnlyWhenPending();
    void transactionUsesRecordedProperty();
    void readBackOfSuccess();
    void transactionResult_data();
    void transactionResult();
    void transactionResultOfRedirectedWrite();
    void valueMeta_data();
    void valueMeta();
    void numberMeta_data();
    void numberMeta();
    void companionProperty();
    void optionMeta_data();
    void optionMeta();
    void parseOptions_data();
    void parseOptions();
    void groupToggle();
    void missingSectionIsCreatedTyped();
};

void TestMappingBehaviors::paths()
{
    // A "children" step goes between each pair of key parts, so four parts become seven path
    // elements.
    QCOMPARE(ParameterMappingBehavior::itemPath("deviceData.settings.network.ip"),
             (QStringList{"deviceData", "children", "settings", "children", "network", "children", "ip"}));
    QCOMPARE(ParameterMappingBehavior::propertyTransactionPath("a").join('.'),
             "deviceData.children.properties.children.a.transaction");
}

void TestMappingBehaviors::valueMappingResolvesAndRecords()
{
    Mapping mapping = item("settings.network.ip", R"({"properties": ["ip_addr"]})");
    QVariantMap data = device({{"IP_ADDR", rawProperty("10.0.0.5", "sxxxr____TI")}});
    // Puts an old node with type and properties in the item's place. After the mapping just the
    // new value may be left, which shows that the node is replaced and not merged.
    data = MappingHelper::insertTree(data, ParameterMappingBehavior::itemPath(mapping.key()),
                                     {{"value", "old"}, {"type", "ValueDeviceData"}, {"properties", QVariantMap()}});
    DefaultValueMappingBehavior behavior;
    const QVariantMap result = behavior.map(mapping, data);
    QCOMPARE(compact(node(result, "settings.network.ip")), compact(json(R"({"value": "10.0.0.5"})")));
    // The record holds the name as the mapping spells it, "ip_addr", although the device reported
    // IP_ADDR and the match ignored case.
    QCOMPARE(mapping.overrideProperty("property"), "ip_addr");
    // The property list itself is left as it was.
    QCOMPARE(MappingHelper::subTree(result, "deviceData.children.properties"),
             MappingHelper::subTree(data, "deviceData.children.properties"));
}

void TestMappingBehaviors::valueMappingWithoutProperty()
{
    Mapping mapping = item("settings.network.ip", R"({"properties": ["ip_addr"]})");
    const QVariantMap data = device({{"other", rawProperty(1)}});
    DefaultValueMappingBehavior behavior;
    // Without a matching property no empty item is created, and nothing is recorded that a later
    // transaction could be sent to.
    QCOMPARE(behavior.map(mapping, data), data);
    QVERIFY(mapping.overrideProperty("property").isEmpty());
}

void TestMappingBehaviors::serialNumber_data()
{
    QTest::addColumn<QVariant>("devSn");
    QTest::addColumn<QVariant>("pcbSn");
    QTest::addColumn<QVariant>("expected"); // invalid: data unchanged

    // The candidates are tried in the order dev_sn, pcb_sn. "SN_not_set" counts as no serial
    // number, so the second one is used.
    QTest::newRow("dev not set") << QVariant("SN_not_set") << QVariant("A123") << QVariant("A123");
    QTest::newRow("dev first") << QVariant("D9") << QVariant("A123") << QVariant("D9");
    // The marker is recognised in lower case too, and with both candidates unusable the item is
    // not written.
    QTest::newRow("lower case not set") << QVariant("sn_not_set") << QVariant("sn_not_set") << QVariant();
    // Text made of blanks counts as empty, so it cannot win over a later candidate or be shown as
    // a serial number.
    QTest::newRow("blanks") << QVariant("   ") << QVariant("") << QVariant();
    QTest::newRow("no values") << QVariant() << QVariant() << QVariant();
}

void TestMappingBehaviors::serialNumber()
{
    QFETCH(QVariant, devSn);
    QFETCH(QVariant, pcbSn);
    QFETCH(QVariant, expected);

    Mapping mapping = item("info.serial", R"({"properties": ["dev_sn", "pcb_sn"]})", {"SerialNumber"});
    // An invalid QVariant makes rawProperty() leave the value out, so the row "no values" has both
    // properties present but without a current value.
    const QVariantMap data = device({{"DEV_SN", rawProperty(devSn, "sxxxr")}, {"PCB_SN", rawProperty(pcbSn, "sxxxr")}});
    SerialNumberValueMappingBehavior behavior;
    const QVariantMap result = behavior.map(mapping, data);
    if (!expected.isValid())
        QCOMPARE(result, data);
    else
        QCOMPARE(node(result, "info.serial").value("value"), expected);
    // The serial behaviour does not record its choice.
    QVERIFY(mapping.overrideProperty("property").isEmpty());
}

// A change may go to another property than the one shown. The item shows pwrbutton_state, but the
// write goes to pwrbutton with the fixed value 1 in place of the requested 0; id and state are
// kept.
void TestMappingBehaviors::transactionWithWriteRedirection()
{
    Mapping mapping = item("settings.pwrbutton",
                           R"({"properties": ["pwrbutton_state"], "type": "Option",
                               "override": {"write": {"property": "pwrbutton", "value": 1}}})");
    QVariantMap data = device({{"pwrbutton_state", rawProperty(0)}, {"pwrbutton", rawProperty(0)}});
    data = withItemTransaction(data, "settings.pwrbutton", {{"id", "X"}, {"state", "Pending"}, {"value", 0}});
    DefaultTransactionBehavior behavior;
    const QVariantMap result = behavior.map(mapping, data);
    QCOMPARE(compact(propertyTransaction(result, "pwrbutton")),
             compact(json(R"({"id": "X", "state": "Pending", "value": 1})")));
    // The shown property must not get a transaction as well, or one request would cause two
    // writes.
    QVERIFY(propertyTransaction(result, "pwrbutton_state").isEmpty());
}

void TestMappingBehaviors::transactionOnlyWhenPending_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("handedDown");
    // Pending alone, in this exact spelling, means that a write is still due. Handing down a
    // finished transaction would repeat the write.
    QTest::newRow("pending") << "Pending" << true;
    QTest::newRow("success") << "Success" << false;
    QTest::newRow("failed") << "Failed" << false;
    QTest::newRow("lower case") << "pending" << false;
}

void TestMappingBehaviors::transactionOnlyWhenPending()
{
    QFETCH(QString, state);
    QFETCH(bool, handedDown);
    Mapping mapping = item("settings.mode", R"({"properties": ["mode"]})");
    QVariantMap data = device({{"MODE", rawProperty(1)}});
    data = withItemTransaction(data, "settings.mode", {{"id", "7"}, {"state", state}, {"value", 2}});
    DefaultTransactionBehavior behavior;
    const QVariantMap result = behavior.map(mapping, data);
    if (!handedDown) {
        QCOMPARE(result, data);
        return;
    }
    // The device's spelling of the property is kept.
    QCOMPARE(compact(MappingHelper::subTree(result, "deviceData.children.properties.children.MODE.transaction")),
             compact(json(R"({"id": "7", "state": "Pending", "value": 2})")));
    // Writing under the mapping's spelling would leave two nodes, MODE and mode, for one property.
    QVERIFY(!MappingHelper::subTree(result, "deviceData.children.properties.children").keys().contains("mode"));
}

// Uses one Mapping for two behaviours in turn: the value mapping has to run first, because it
// leaves the record that the transaction then depends on.
void TestMappingBehaviors::transactionUsesRecordedProperty()
{
    Mapping mapping = item("settings.network.ip", R"({"properties": ["ip_addr"]})");
    DefaultValueMappingBehavior value;
    // The returned map is dropped on purpose; the call is made for the property name that it
    // records in the mapping.
    value.map(mapping, device({{"IP_ADDR", rawProperty("10.0.0.5")}}));

    // The cloud's transaction tree carries no property list.
    QVariantMap request;
    request = withItemTransaction(request, "settings.network.ip", {{"id", "1"}, {"state", "Pending"}, {"value", "10.0.0.9"}});
    DefaultTransactionBehavior transaction;
    const QVariantMap result = transaction.map(mapping, request);
    // With no property list to search, the target comes from the record, in the mapping's spelling
    // "ip_addr".
    QCOMPARE(propertyTransaction(result, "ip_addr").value("value"), QVariant("10.0.0.9"));
}

// After a successful write the item's transaction goes down once more, this time so that the
// property can be read back.
void TestMappingBehaviors::readBackOfSuccess()
{
    Mapping mapping = item("settings.pwrbutton",
                           R"({"properties": ["pwrbutton_state"], "override": {"write": {"property": "pwrbutton"}}})");
    DefaultTransactionReadBehavior behavior;
    QVariantMap data = device({{"pwrbutton_state", rawProperty(0)}});
    const QVariantMap success{{"id", "X"}, {"state", "Success"}, {"value", 1}};
    QVariantMap withSuccess = withItemTransaction(data, "settings.pwrbutton", success);
    QVariantMap result = behavior.map(mapping, withSuccess);
    // Read back from the property the item shows, not the write target.
    QCOMPARE(propertyTransaction(result, "pwrbutton_state"), success);
    QVERIFY(propertyTransaction(result, "pwrbutton").isEmpty());

    // A failed write is not read back; the data stays unchanged.
    const QVariantMap failed = withItemTransaction(data, "settings.pwrbutton", {{"id", "X"}, {"state", "Failed"}});
    QCOMPARE(behavior.map(mapping, failed), failed);
}

void TestMappingBehaviors::transactionResult_data()
{
    QTest::addColumn<QVariantMap>("propertyTransaction");
    QTest::addColumn<bool>("carried");
    // Four end states of a write are carried up to the item. The rows have no value, so the
    // comparison also shows that the item's value 2 is dropped and the transaction replaced as a
    // whole.
    for (const char *state : {"Failed", "Success", "Confirmed", "ConfirmationFailed"})
        QTest::newRow(state) << QVariantMap{{"id", "9"}, {"state", state}} << true;
    // While the write is pending there is no outcome yet, and the item already says Pending.
    QTest::newRow("pending") << QVariantMap{{"id", "9"}, {"state", "Pending"}} << false;
    // A property that took no part in the write leaves its item's transaction alone.
    QTest::newRow("no transaction") << QVariantMap{} << false;
}

void TestMappingBehaviors::transactionResult()
{
    QFETCH(QVariantMap, propertyTransaction);
    QFETCH(bool, carried);

    Mapping mapping = item("settings.mode", R"({"properties": ["mode"]})");
    QVariantMap data = device({{"mode", rawProperty(1)}});
    if (!propertyTransaction.isEmpty())
        data = MappingHelper::insertTree(data, ParameterMappingBehavior::propertyTransactionPath("mode"),
                                         propertyTransaction);
    // The item starts out pending with a value of its own, so a result that was not carried over
    // can be told from one that was.
    data = withItemTransaction(data, "settings.mode", {{"id", "9"}, {"state", "Pending"}, {"value", 2}});
    DefaultTransactionResultBehavior behavior;
    const QVariantMap result = behavior.map(mapping, data);
    if (carried)
        QCOMPARE(node(result, "settings.mode").value("transaction").toMap(), propertyTransaction);
    else
        QCOMPARE(result, data);
}

void TestMappingBehaviors::transactionResultOfRedirectedWrite()
{
    // The state is read from pwrbutton_state, a change written to pwrbutton:
    // the write's outcome lies on pwrbutton, the later read-back's on
    // pwrbutton_state, which may still hold an earlier transaction.
    Mapping mapping = item("settings.pwrbutton",
                           R"({"properties": ["pwrbutton_state"], "type": "Option",
                               "override": {"write": {"property": "pwrbutton", "value": 1}}})");
    QVariantMap data = device({{"pwrbutton_state", rawProperty(0)}, {"pwrbutton", rawProperty(0)}});
    const auto withProperty = [](QVariantMap data, const QString &name, const QVariantMap &t) {
        return MappingHelper::insertTree(data, ParameterMappingBehavior::propertyTransactionPath(name), t);
    };
    // An earlier transaction W, already confirmed, still lies on the state property. It must not
    // be taken for the outcome of the current write X.
    data = withProperty(data, "pwrbutton_state", {{"id", "W"}, {"state", "Confirmed"}, {"value", 1}});
    const QVariantMap written{{"id", "X"}, {"state", "Success"}, {"value", 1}};
    // The outcome of X lies on the write target, and this is what the item has to show after the
    // first call.
    data = withProperty(data, "pwrbutton", written);
    data = withItemTransaction(data, "settings.pwrbutton", {{"id", "X"}, {"state", "Pending"}, {"value", 0}});
    DefaultTransactionResultBehavior behavior;
    QVariantMap result = behavior.map(mapping, data);
    QCOMPARE(node(result, "settings.pwrbutton").value("transaction").toMap(), written);

    // The read-back of that write on the state property.
    const QVariantMap confirmed{{"id", "X"}, {"state", "Confirmed"}, {"value", 1}};
    // Continues from the first result, so both properties now hold a transaction with id X:
    // Success on the write target and Confirmed on the state property. The read-back is the later
    // step and wins.
    result = behavior.map(mapping, withProperty(result, "pwrbutton_state", confirmed));
    QCOMPARE(node(result, "settings.pwrbutton").value("transaction").toMap(), confirmed);

    // A pending write leaves the item as it is.
    const QVariantMap pending = withProperty(data, "pwrbutton", {{"id", "X"}, {"state", "Pending"}, {"value", 1}});
    QCOMPARE(behavior.map(mapping, pending), pending);
}

void TestMappingBehaviors::valueMeta_data()
{
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QVariantMap>("properties");
    QTest::addColumn<QString>("expected");

    // The base case: one property with a meta string and no overrides. The rows after it change
    // one thing each, and the expected text is the complete node, so an unexpected extra field
    // fails as well.
    QTest::newRow("plain") << R"({"properties": ["ip_addr"]})"
                           << QVariantMap{{"ip_addr", rawProperty("1", "sxxxr____TI")}}
                           << R"({"properties": {"type": "ParameterValue", "enabled": true, "readScope": "User",
                                 "widget": "Input", "writeScope": "Administrator"}, "type": "ValueDeviceData"})";
    // The _Vis companion switches the item off through its meta-value "0"; its current value 1
    // does not count. It is found although its name is spelled in upper case.
    QTest::newRow("hidden") << R"({"properties": ["ip_addr"]})"
                            << QVariantMap{{"ip_addr", rawProperty("1", "sxxxr____TI")},
                                           {"IP_ADDR_Vis", rawProperty(1, "u", "0")}}
                            << R"({"properties": {"type": "ParameterValue", "enabled": false, "readScope": "User",
                                  "widget": "Input", "writeScope": "Administrator"}, "type": "ValueDeviceData"})";
    // The reverse case: the current value is 0, but the meta-value "yes" is not "0", so the item
    // stays enabled.
    QTest::newRow("visible") << R"({"properties": ["ip_addr"]})"
                             << QVariantMap{{"ip_addr", rawProperty("1", "sxxxr____TI")},
                                            {"ip_addr_Vis", rawProperty(0, "u", "yes")}}
                             << R"({"properties": {"type": "ParameterValue", "enabled": true, "readScope": "User",
                                   "widget": "Input", "writeScope": "Administrator"}, "type": "ValueDeviceData"})";
    // The override fixes the write scope whatever the property's own meta string says; read scope
    // and widget still come from that string.
    QTest::newRow("fixed write scope")
        << R"({"properties": ["ip_addr"], "override": {"writeScope": {"value": "Administrator"}}})"
        << QVariantMap{{"ip_addr", rawProperty("1", "sxxrr____TI")}}
        << R"({"properties": {"type": "ParameterValue", "enabled": true, "readScope": "User",
              "widget": "Input", "writeScope": "Administrator"}, "type": "ValueDeviceData"})";
    // A meta string too short to hold the scopes and the widget gives Unknown for them, but the
    // item is still written and stays enabled.
    QTest::newRow("too short") << R"({"properties": ["p"]})" << QVariantMap{{"p", rawProperty("1", "s___")}}
                               << R"({"properties": {"type": "ParameterValue", "enabled": true,
                                     "readScope": "Unknown", "widget": "Unknown", "writeScope": "Unknown"},
                                     "type": "ValueDeviceData"})";
    // Changes go to cmd, so the write scope follows cmd's meta string, while the widget remains
    // the one of the shown property state.
    QTest::newRow("write target's access")
        << R"({"properties": ["state"], "override": {"write": {"property": "cmd"}}})"
        << QVariantMap{{"state", rawProperty(0, "urrrr____TL")}, {"cmd", rawProperty(0, "uxwrr____DB")}}
        << R"({"properties": {"type": "ParameterValue", "enabled": true, "readScope": "User",
              "widget": "Label", "writeScope": "Technician"}, "type": "ValueDeviceData"})";
    // The fixed meta string takes the place of the property's own, which would have made this item
    // a Label.
    QTest::newRow("fixed meta") << R"({"properties": ["p"], "override": {"meta": {"value": "bxxx_1___DS"}}})"
                                << QVariantMap{{"p", rawProperty(0, "urrrr____TL")}}
                                << R"({"properties": {"type": "ParameterValue", "enabled": true,
                                      "readScope": "Administrator", "widget": "SwitchSlider",
                                      "writeScope": "Administrator"}, "type": "ValueDeviceData"})";
}

void TestMappingBehaviors::valueMeta()
{
    QFETCH(QString, spec);
    QFETCH(QVariantMap, properties);
    QFETCH(QString, expected);
    // Both sides pass through compact(), so the spacing and key order of the expected text are
    // free.
    QCOMPARE(compact(metaNode(ValueParameterMetaMappingBehavior(), spec, properties)),
             compact(json(expected.toUtf8().constData())));
}

void TestMappingBehaviors::numberMeta_data()
{
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QVariantMap>("properties");
    QTest::addColumn<QString>("expected");

    // One decimal gives the step "0.1". The limit comes from the meta-value of temp_Max and stays
    // text, while a missing minimum is null. With temp_SetL alone the green range runs from 20 to
    // the default end 100.
    QTest::newRow("celsius with companions")
        << R"({"properties": ["temp"]})"
        << QVariantMap{{"temp", rawProperty(21.5, "Cxxxr2.1_TS")},
                       {"temp_Max", rawProperty(90, "u", "90")},
                       {"temp_SetL", rawProperty(20, "u", "20")}}
        << R"({"properties": {"type": "ParameterNumber", "enabled": true, "readScope": "User", "widget": "Spinbox",
              "writeScope": "Administrator", "max": "90", "min": null, "precision": 1, "unit": "°C",
              "ranges": [{"end": 100, "start": 20, "type": "green"}], "step": "0.1"},
              "type": "NumberDeviceData"})";
    // Without companions both limits are null and the ranges are empty. The step of this Label is
    // the number 0, whereas a Spinbox gets its step as text.
    QTest::newRow("integer label")
        << R"({"properties": ["cnt"]})" << QVariantMap{{"cnt", rawProperty(3, "uxxxr____TL")}}
        << R"({"properties": {"type": "ParameterNumber", "enabled": true, "readScope": "User", "widget": "Label",
              "writeScope": "Administrator", "max": null, "min": null, "precision": 0, "unit": "",
              "ranges": [], "step": 0}, "type": "NumberDeviceData"})";
    // The override supplies the unit "h" directly, so no unit companion is needed.
    QTest::newRow("fixed unit")
        << R"({"properties": ["care_timenext"], "override": {"unit": {"value": "h"}}})"
        << QVariantMap{{"care_timenext", rawProperty(3, "txxxr____TL")}}
        << R"({"properties": {"type": "ParameterNumber", "enabled": true, "readScope": "User", "widget": "Label",
              "writeScope": "Administrator", "max": null, "min": null, "precision": 0, "unit": "h",
              "ranges": [], "step": 0}, "type": "NumberDeviceData"})";
    // Companions may belong to a shortened name: the unit is found at press_Unit and the step at
    // press_set_Step, though the property is press_set_1. The ranges take the meta-values 2 to 6
    // for green; yellow has no lower bound and starts at 0, and so does red, whose "x" is not a
    // number. The fixed minimum stays the number 0.
    QTest::newRow("all ranges, unit and step companions")
        << R"({"properties": ["press_set_1"], "override": {"min": {"value": 0}}})"
        << QVariantMap{{"press_set_1", rawProperty(3, "uxxxr____TS")},
                       {"press_set_1_SetL", rawProperty(0, "u", "2")}, {"press_set_1_SetH", rawProperty(0, "u", "6")},
                       {"press_set_1_WarnH", rawProperty(0, "u", "8")},
                       {"press_set_1_CritL", rawProperty(0, "u", "x")}, {"press_set_1_CritH", rawProperty(0, "u", "12")},
                       {"press_Unit", rawProperty(0, "s", "bar")}, {"press_set_Step", rawProperty(0, "u", "2")}}
        << R"({"properties": {"type": "ParameterNumber", "enabled": true, "readScope": "User", "widget": "Spinbox",
              "writeScope": "Administrator", "max": null, "min": 0, "precision": 0, "unit": "bar",
              "ranges": [{"start": 2, "end": 6, "type": "green"}, {"start": 0, "end": 8, "type": "yellow"},
                         {"start": 0, "end": 12, "type": "red"}], "step": "2"}, "type": "NumberDeviceData"})";
    // With no decimals and no step companion a Spinbox still needs a usable step, so it gets "1".
    QTest::newRow("integer spinbox")
        << R"({"properties": ["lvl"]})" << QVariantMap{{"lvl", rawProperty(3, "pxxxr____TS")}}
        << R"({"properties": {"type": "ParameterNumber", "enabled": true, "readScope": "User", "widget": "Spinbox",
              "writeScope": "Administrator", "max": null, "min": null, "precision": 0, "unit": "%",
              "ranges": [], "step": "1"}, "type": "NumberDeviceData"})";
}

void TestMappingBehaviors::numberMeta()
{
    QFETCH(QString, spec);
    QFETCH(QVariantMap, properties);
    QFETCH(QString, expected);
    // Compared as text, so "90" and 90, or "1" and 1, count as different: the table also fixes
    // which fields are strings.
    QCOMPARE(compact(metaNode(NumberParameterMetaMappingBehavior(), spec, properties)),
             compact(json(expected.toUtf8().constData())));
}

void TestMappingBehaviors::companionProperty()
{
    const QVariantMap data = device({{"temp_Max", rawProperty(0, "u", "1")}, {"temp_set_Min", rawProperty(0)}});
    // The name is shortened at its underscores until a companion exists: neither temp_set_1_Max
    // nor temp_set_Max is there, so temp_Max is the match.
    QCOMPARE(NumberParameterMetaMappingBehavior::companionProperty("temp_set_1", "Max", data), "temp_Max");
    // A companion without meta branch does not count.
    QCOMPARE(NumberParameterMetaMappingBehavior::companionProperty("temp_set_1", "Min", data), QString());
    // An empty name finds nothing; shortening has to end there instead of trying "_Max" or running
    // on.
    QCOMPARE(NumberParameterMetaMappingBehavior::companionProperty("", "Max", data), QString());
}

void TestMappingBehaviors::optionMeta_data()
{
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QVariantMap>("properties");
    QTest::addColumn<QString>("options");

    // The property's own name has no enumeration, so mode_state is shortened to mode. mode_enums
    // is followed by mode_enums2, and the search ends at the missing number 3, which is why LOST
    // from mode_enums4 is left out.
    QTest::newRow("unnumbered first")
        << R"({"properties": ["mode_state"], "type": "Option"})"
        << QVariantMap{{"mode_state", rawProperty(0, "uxxxr____DR")}, {"mode_enums", rawProperty(0, "s", "0=OFF,1=ON")},
                       {"mode_enums2", rawProperty(0, "s", "2=AUTO")}, {"mode_enums4", rawProperty(0, "s", "4=LOST")}}
        << R"([{"color": "Green", "label": "OFF", "value": 0}, {"color": "Red", "label": "ON", "value": 1},
              {"color": "Purple", "label": "AUTO", "value": 2}])";
    // The enumeration may also begin at number 1 instead of without a number, and upper case is
    // accepted. The colour goes with the value and not with the position: 5 is second in the list
    // and gets Blue.
    QTest::newRow("numbered first")
        << R"({"properties": ["mode_state"], "type": "Option"})"
        << QVariantMap{{"mode_state", rawProperty(0, "uxxxr____DR")}, {"MODE_enums1", rawProperty(0, "s", "0=OFF")},
                       {"mode_enums2", rawProperty(0, "s", "5=FAST")}}
        << R"([{"color": "Green", "label": "OFF", "value": 0}, {"color": "Blue", "label": "FAST", "value": 5}])";
    // Fixed options need no enumeration property. The blank in front of the first piece is
    // trimmed, and the value 7 has no colour assigned, so it gets NoColor.
    QTest::newRow("fixed options")
        << R"({"properties": ["m"], "override": {"options": {"value": " 1=DEV_MODE_SEMIDRY,2=DEV_MODE_DRY,7=X"}}})"
        << QVariantMap{{"m", rawProperty(0, "uxxxr____DR")}}
        << R"([{"color": "Red", "label": "DEV_MODE_SEMIDRY", "value": 1},
              {"color": "Purple", "label": "DEV_MODE_DRY", "value": 2}, {"color": "NoColor", "label": "X", "value": 7}])";
    // The options can be borrowed from another property: the item still shows m, but its texts
    // come from other_enums.
    QTest::newRow("options of another property")
        << R"({"properties": ["m"], "override": {"options": {"property": "other"}}})"
        << QVariantMap{{"m", rawProperty(0, "uxxxr____DR")}, {"other_enums", rawProperty(0, "s", "3=C")}}
        << R"([{"color": "Orange", "label": "C", "value": 3}])";
    // The option list is empty here but present; the item itself is still written as an option.
    QTest::newRow("no enumeration") << R"({"properties": ["m"]})" << QVariantMap{{"m", rawProperty(0, "uxxxr")}}
                                    << "[]";
}

void TestMappingBehaviors::optionMeta()
{
    QFETCH(QString, spec);
    QFETCH(QVariantMap, properties);
    QFETCH(QString, options);
    const QVariantMap meta = metaNode(OptionParameterMetaMappingBehavior(), spec, properties);
    QCOMPARE(meta.value("type").toString(), "OptionDeviceData");
    QCOMPARE(meta.value("properties").toMap().value("type").toString(), "ParameterOption");
    // The options are an array and compact() takes a map, so the expected text is parsed and
    // printed again here to get the same spacing and key order.
    const QByteArray expected = QJsonDocument::fromJson(options.toUtf8()).toJson(QJsonDocument::Compact);
    QCOMPARE(QJsonDocument::fromVariant(meta.value("properties").toMap().value("options")).toJson(QJsonDocument::Compact),
             expected);
}

void TestMappingBehaviors::parseOptions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected"); // "key:label;..."
    // Pieces are read from left to right, and a repeated key overwrites the earlier label.
    QTest::newRow("later wins") << "1=A,1=B" << "1:B";
    // A piece needs both a key and a label: "1=", "=A", the empty piece and the bare "3" are all
    // dropped.
    QTest::newRow("half pieces") << "1=,=A,,3" << "";
    // A key that is not a number is not dropped but becomes 0, so "x=A" ends up as the option for
    // 0.
    QTest::newRow("not a number") << "x=A" << "0:A";
    QTest::newRow("trimmed") << " 2 = two , 1=one" << "1:one;2:two";
}

void TestMappingBehaviors::parseOptions()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QStringList pairs;
    const QMap<int, QString> options = OptionParameterMetaMappingBehavior::parseOptions(text);
    // A QMap is walked in key order, so the expected text is sorted by number and not by the order
    // of the input.
    for (auto it = options.cbegin(); it != options.cend(); ++it)
        pairs.append(QString::number(it.key()) + ":" + it.value());
    QCOMPARE(pairs.join(';'), expected);
}

void TestMappingBehaviors::groupToggle()
{
    // A toggled group has no property of its own; it hangs on the one named by "depends" and
    // points to its switch with toggleElementId.
    const char *spec = R"({"behavior": ["DontMapValue", "DontMapTransactions"], "depends": "ip_dhcp",
                           "override": {"toggleElementId": {"value": "dhcp"}}, "type": "GroupToggle"})";
    GroupToggleParameterMetaMappingBehavior behavior;

    Mapping mapping = item("settings.network", spec);
    const QVariantMap result = behavior.map(mapping, device({{"IP_DHCP", rawProperty(1, "uxxxr____DS")}}));
    // Both scopes stay Unknown even though IP_DHCP has a meta string: the property decides whether
    // the group is written, not who may use it. The lookup ignores case once more.
    QCOMPARE(compact(node(result, "settings.network")),
             compact(json(R"({"properties": {"type": "GroupToggle", "enabled": true, "readScope": "Unknown",
                              "writeScope": "Unknown", "toggleElementId": "dhcp"}, "type": "GroupToggleDeviceData"})")));
    // The group must not record IP_DHCP as its property, since it has no value to show or to
    // change.
    QVERIFY(mapping.overrideProperty("property").isEmpty());

    // If the device lacks the property the group depends on, the node is not written at all.
    const QVariantMap without = device({{"ip_addr", rawProperty(1)}});
    QCOMPARE(behavior.map(mapping, without), without);
}

void TestMappingBehaviors::missingSectionIsCreatedTyped()
{
    Mapping mapping = item("settings.network.ip", R"({"properties": ["ip_addr"]})");
    ValueParameterMetaMappingBehavior behavior;
    const QVariantMap result = behavior.map(mapping, device({{"ip_addr", rawProperty(1, "sxxxr____TI")}}));
    // The input has no settings section. The groups settings and network on the way to the item
    // are created with it, and each needs the group type to be a proper node.
    QCOMPARE(MappingHelper::subTree(result, "deviceData.children.settings").value("type").toString(),
             "GroupDeviceData");
    QCOMPARE(MappingHelper::subTree(result, "deviceData.children.settings.children.network").value("type").toString(),
             "GroupDeviceData");
    // The "children" level between the two groups is a plain map and must not receive a type,
    // which would read as a child named "type".
    QVERIFY(!MappingHelper::subTree(result, "deviceData.children.settings").value("children").toMap().contains("type"));
}

QTEST_GUILESS_MAIN(TestMappingBehaviors)
#include "tst_mappingbehaviors.moc"
