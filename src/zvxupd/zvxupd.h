#pragma once

#include "zvxapplication.h"

class ZvxupdPrivate;

// The updater program: checks for a newer installer, downloads and verifies
// it, starts it silently and quits the event loop with one of ExitCode.
class Zvxupd : public ZvxApplication
{
    Q_OBJECT
public:
    // Every path but a started installer or "no update" ends with its own
    // code, so a scheduler can tell what went wrong.
    enum ExitCode {
        Success = 0,          // no update offered, or the installer started
        CheckFailed = 1,      // the update server could not be asked (after the retries)
        DownloadFailed = 2,   // network or HTTP error of the last download attempt
        ChecksumMismatch = 3, // the installer is not the one the checksum names
        WriteFailed = 4,      // the installer could not be saved
        StartFailed = 5,      // the installer could not be started
        OfferRefused = 6,     // bad checksum, or a download address off the update host or not https
        AlreadyRunning = 7,   // another updater holds the lock
    };
    Q_ENUM(ExitCode)

    static constexpr const char *ProgramVersion = "2025.04.0.883";
    static constexpr const char *DefaultUpdateUrl = "https://update.zorvex.invalid/update?version=%1&id=%2";

    Zvxupd(QObject *application, QObject *parent = nullptr);
    ~Zvxupd() override;

public Q_SLOTS:
    // The base's init (configuration directory, log, proxy), then the first check.
    bool init() override;

private:
    ZvxupdPrivate *d;
};
