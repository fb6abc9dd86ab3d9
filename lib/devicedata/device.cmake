# The device side of the data model: records, state, typed items, the worker
# and the facade.
target_sources(zvx_devicedata PRIVATE
    devicetypes.h
    abstractdevice.h
    devicestate.cpp devicestate.h devicestate_p.h
    devicedatamodset.cpp devicedatamodset.h
    deviceread.cpp deviceread.h
    parameterdevicedata.cpp parameterdevicedata.h parameterdevicedata_p.h
    tabledevicedata.cpp tabledevicedata.h tabledevicedata_p.h
    rowcommits.cpp rowcommits.h rowsinflight.cpp rowsinflight.h
    tablerowcap.cpp tablerowcap.h unstoredrows.cpp unstoredrows.h keptrows.cpp keptrows.h windowend.h
    deviceworker.cpp deviceworker.h deviceworker_p.h deviceworkerstore.cpp deviceworkerstore.h
    device.cpp device.h device_p.h
    framemerge.cpp framemerge.h framewriter.cpp framewriter.h nodecap.cpp nodecap.h)
