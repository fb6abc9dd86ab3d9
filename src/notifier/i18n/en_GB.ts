<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_GB">
<context>
    <name>SystemTrayPrivate</name>
    <message>
        <source>Service not running</source>
        <translation>Service not running</translation>
    </message>
    <message>
        <source>Not authorised</source>
        <translation>Not authorised</translation>
    </message>
    <message>
        <source>Cloud disconnected</source>
        <translation>Cloud disconnected</translation>
    </message>
    <message>
        <source>Cloud connected</source>
        <translation>Cloud connected</translation>
    </message>
    <message>
        <source>Trying to refresh authorisation</source>
        <translation>Trying to refresh authorisation</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>Sign out</source>
        <translation>Sign out</translation>
    </message>
    <message>
        <source>Sign in</source>
        <translation>Sign in</translation>
    </message>
    <message>
        <source>Licenses</source>
        <translation>Licenses</translation>
    </message>
</context>
<context>
    <name>tray icon</name>
    <message>
        <source>INFOEVENT</source>
        <translation>All devices are running normally</translation>
    </message>
    <message>
        <source>WARNINGEVENT</source>
        <translation>A device reports a warning</translation>
    </message>
    <message>
        <source>ERROREVENT</source>
        <translation>A device reports an error</translation>
    </message>
</context>
</TS>
