zvx_add_test(tst_devicerecords SOURCES tst_devicerecords.cpp LINKS zvx_devicedata)
if(TARGET zvx_storage AND EXISTS ${CMAKE_SOURCE_DIR}/lib/devicedata/devicedata.h)
    zvx_add_test(tst_device SOURCES tst_device.cpp LINKS zvx_devicedata TIMEOUT 180)
endif()
