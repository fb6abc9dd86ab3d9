#pragma once

#include <QString>

// Where a program keeps its files and who and where it runs.
namespace SystemHelper {

// Sets up the configuration base directory once, on the main thread, before
// any other thread exists, making the folders it lacks. Throws
// std::runtime_error when one cannot be made; its text names the directory,
// the folder that failed and why ("The configuration folder /d/Kalvo/Zorvex
// cannot be made: /d/Kalvo: No space left on device").
void initConfigurationBasePath();
// The directory set up by initConfigurationBasePath(); empty before.
QString configurationBasePath();

// Identity of this computer; empty (with a warning) when none can be found.
QString machineId();
// USERNAME@CLIENTNAME.COMPUTERNAME, each separator only between present parts.
QString userIdentity();
// Base directory of downloaded report files: ZVXDOCUMENTSDIR when set (even
// empty), else the platform's default (Platform::documentsDirectory()).
QString documentsDirectory();

QString hostName();
QString productType();
QString productVersion();

} // namespace SystemHelper
