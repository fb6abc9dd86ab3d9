add_executable(bench_device bench_device.cpp)
target_link_libraries(bench_device PRIVATE zvx_devicedata benchmark::benchmark)
