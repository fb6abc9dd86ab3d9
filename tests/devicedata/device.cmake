zvx_add_test(tst_devicerecords SOURCES tst_devicerecords.cpp LINKS zvx_devicedata)
zvx_add_test(tst_deviceitems SOURCES tst_deviceitems.cpp LINKS zvx_devicedata)
zvx_add_test(tst_device SOURCES tst_device.cpp LINKS zvx_devicedata TIMEOUT 180)
zvx_add_test(tst_framewriter SOURCES tst_framewriter.cpp LINKS zvx_devicedata)
