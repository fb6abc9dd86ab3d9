// DeviceCreator's way in from Pavex discovery. It lives here rather than in
// the device data library because the record and the Pavex items are this
// library's, and this library already links the device data library.
#include "devicecreator.h"

#include "devicedatahelper.h"
#include "pavexdevicedata.h"
#include "pavexinformation.h"

void DeviceCreator::createDeviceFromPavexInfo(const PavexInformation &info)
{
    Device *registered = blankDevice(info.sn);
    Device *device = registered ? registered : newDevice(info.name, info.ipAddress);
    const QVariantMap meta = DeviceDataHelper::mergeMaps(defaultDeviceMetaTree(), pavexDeviceMeta(device, info));
    const ValueWriter writeValues = [info](Device *target, std::function<void()> done) {
        writePavexInformation(target, info, std::move(done));
    };
    if (registered)
        fill(device, meta, writeValues, info.sn);
    else
        setUp(device, meta, writeValues, info.sn);
}
