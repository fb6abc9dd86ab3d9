# Creation of new devices with their default meta tree and identity.
target_sources(zvx_devicedata PRIVATE devicecreator.cpp devicecreator.h)
# What unauthenticated discovery may create.
target_sources(zvx_devicedata PRIVATE discoveryadmission.cpp discoveryadmission.h
    registeredserials.cpp registeredserials.h)
