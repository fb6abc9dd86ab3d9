# The device side of the data model: records, state, typed items, the worker
# and the facade.
target_sources(zvx_devicedata PRIVATE
    devicetypes.h
    abstractdevice.h
    devicestate.cpp devicestate.h devicestate_p.h
    devicedatamodset.cpp devicedatamodset.h
    deviceread.cpp deviceread.h)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/devicedata.h)
    target_sources(zvx_devicedata PRIVATE
        parameterdevicedata.cpp parameterdevicedata.h parameterdevicedata_p.h
        tabledevicedata.cpp tabledevicedata.h tabledevicedata_p.h)
endif()

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/devicedata.h AND TARGET zvx_storage)
    target_sources(zvx_devicedata PRIVATE
        deviceworker.cpp deviceworker.h deviceworker_p.h
        device.cpp device.h device_p.h)
endif()

if(TARGET zvx_storage)
    target_link_libraries(zvx_devicedata PUBLIC zvx_storage)
endif()
