if(TARGET zvx_storage AND EXISTS ${CMAKE_SOURCE_DIR}/lib/devicedata/devicedata.h)
    add_executable(bench_device bench_device.cpp)
    target_link_libraries(bench_device PRIVATE zvx_devicedata benchmark::benchmark)
endif()
