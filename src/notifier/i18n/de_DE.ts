<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>SystemTrayPrivate</name>
    <message>
        <source>Service not running</source>
        <translation>Dienst läuft nicht</translation>
    </message>
    <message>
        <source>Not authorised</source>
        <translation>Nicht angemeldet</translation>
    </message>
    <message>
        <source>Cloud disconnected</source>
        <translation>Cloud getrennt</translation>
    </message>
    <message>
        <source>Cloud connected</source>
        <translation>Cloud verbunden</translation>
    </message>
    <message>
        <source>Trying to refresh authorisation</source>
        <translation>Anmeldung wird erneuert</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>Sign out</source>
        <translation>Abmelden</translation>
    </message>
    <message>
        <source>Sign in</source>
        <translation>Anmelden</translation>
    </message>
    <message>
        <source>Licenses</source>
        <translation>Lizenzen</translation>
    </message>
</context>
<context>
    <name>tray icon</name>
    <message>
        <source>INFOEVENT</source>
        <translation>Alle Geräte arbeiten normal</translation>
    </message>
    <message>
        <source>WARNINGEVENT</source>
        <translation>Ein Gerät meldet eine Warnung</translation>
    </message>
    <message>
        <source>ERROREVENT</source>
        <translation>Ein Gerät meldet einen Fehler</translation>
    </message>
</context>
</TS>
