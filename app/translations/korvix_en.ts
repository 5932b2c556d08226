<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="de">
<context>
    <name>HardwareSearch</name>
    <message>
        <source>Suche HW :</source>
        <translation>Searching HW: </translation>
    </message>
    <message>
        <source>%1 aus- und wieder einschalten</source>
        <translation>Switch %1 off and on again</translation>
    </message>
</context>
<context>
    <name>LumoFWloader</name>
    <message>
        <source>HEX-Datei</source>
        <translation>HEX file</translation>
    </message>
    <message>
        <source>Write Flash</source>
        <translation>Write Flash</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>Exit</translation>
    </message>
</context>
<context>
    <name>Vexofwloader</name>
    <message>
        <source>HW gefunden an: </source>
        <translation>HW found at: </translation>
    </message>
    <message>
        <source>HEX-Datei Laden</source>
        <comment>FileDialog</comment>
        <translation>Load HEX file</translation>
    </message>
    <message>
        <source>HEX-Datei (*.hex)</source>
        <comment>FileDialog</comment>
        <translation>HEX file (*.hex)</translation>
    </message>
    <message>
        <source>Bitte nur eine HEX-Datei ablegen!</source>
        <translation>Drop only one HEX file!</translation>
    </message>
    <message>
        <source>Nur HEX-Dateien (*.hex) ablegen!</source>
        <translation>Drop HEX files (*.hex) only!</translation>
    </message>
    <message>
        <source>Kein Geraet verbunden, Flash nicht beschrieben!</source>
        <translation>No device connected, flash not written!</translation>
    </message>
    <message>
        <source>HEX-Datei zu lang fuer das Geraet, Flash nicht beschrieben!</source>
        <translation>HEX file too long for the device, flash not written!</translation>
    </message>
    <message>
        <source>Geraet erst neu starten, Flash nicht beschrieben!</source>
        <translation>Restart the device first, flash not written!</translation>
    </message>
    <message>
        <source>Flash schreiben starten, bitte warten!</source>
        <translation>Writing flash, please wait!</translation>
    </message>
    <message>
        <source>Flash wird beschrieben!</source>
        <translation>Writing flash!</translation>
    </message>
    <message>
        <source>Flash neu beschrieben!</source>
        <translation>Flash written!</translation>
    </message>
    <message>
        <source>Flash nicht vollstaendig beschrieben, Geraet neu starten!</source>
        <translation>Flash not fully written, restart the device!</translation>
    </message>
    <message>
        <source>Flash wird beschrieben, Beenden erst danach!</source>
        <translation>Writing flash, exit when done!</translation>
    </message>
    <message>
        <source>FW Version ist nicht geeignet!</source>
        <translation>FW version not suitable!</translation>
    </message>
    <message>
        <source>Write Flash ausfuehren!</source>
        <translation>Press Write Flash!</translation>
    </message>
    <message>
        <source>HEX-Datei laden!</source>
        <translation>Load a HEX file!</translation>
    </message>
    <message>
        <source>HEX-Datei Laden, Abbruch!</source>
        <translation>Loading HEX file cancelled!</translation>
    </message>
    <message>
        <source>HEX-Datei OK!! Laenge: %1 Byte</source>
        <translation>HEX file OK!! Length: %1 bytes</translation>
    </message>
    <message>
        <source>HEX-Datei nicht lesbar!</source>
        <translation>HEX file not readable!</translation>
    </message>
    <message>
        <source>HEX-Datei nicht geeignet!!</source>
        <translation>HEX file not suitable!!</translation>
    </message>
    <message>
        <source>FW: unvollstaendig, neu starten!</source>
        <translation>FW: incomplete, restart!</translation>
    </message>
    <message>
        <source>Block: %1 / %2</source>
        <translation>Block: %1 / %2</translation>
    </message>
    <message>
        <source>FW: neu, Exit Programm</source>
        <translation>FW: new, exit program</translation>
    </message>
    <message>
        <source>Neustartmarke nicht speicherbar, Flash nicht beschrieben</source>
        <translation>Cannot record the restart mark, flash not written</translation>
    </message>
    <message>
        <source>Neustartmarke nicht speicherbar, Geraet neu starten</source>
        <translation>Cannot record the restart mark, restart the device</translation>
    </message>
    <message>
        <source>Neustart nicht bestaetigt, ein anderes Programm benutzt %1!</source>
        <translation>Restart not confirmed, another program is using %1!</translation>
    </message>
    <message>
        <source>Neustartmarke nicht entfernbar</source>
        <translation>Cannot remove the restart mark</translation>
    </message>
    <message>
        <source>Abbruch: %1 / %2, %3</source>
        <translation>Aborted: %1 / %2, %3</translation>
    </message>
    <message>
        <source>Geraet neu starten</source>
        <translation>Restart the device</translation>
    </message>
    <message>
        <source>Ja</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>Nein</source>
        <translation>No</translation>
    </message>
    <message>
        <source>Das Geraet an %1 hat einen Flash-Schreibvorgang nicht beendet und muss aus- und wieder eingeschaltet werden.

Ist das Geraet neu gestartet?</source>
        <translation>The device at %1 did not finish a flash write and must be switched off and on again.

Has the device been restarted?</translation>
    </message>
    <message>
        <source>HW getrennt, bitte anschliessen!</source>
        <translation>HW disconnected, please connect!</translation>
    </message>
    <message>
        <source>HW getrennt: </source>
        <translation>HW disconnected: </translation>
    </message>
    <message>
        <source>Kein Geraet gefunden</source>
        <translation>No device found</translation>
    </message>
    <message>
        <source>Kabel, Strom und Rechte pruefen</source>
        <translation>check cable, power and permissions</translation>
    </message>
    <message>
        <source>Geraet antwortet nicht - wirklich neu gestartet?</source>
        <translation>Device does not answer - really restarted?</translation>
    </message>
    <message>
        <source>Neu gestartet</source>
        <translation>Restarted</translation>
    </message>
    <message>
        <source>Geraet an %1 aus- und wieder einschalten, dann hier bestaetigen</source>
        <translation>Switch the device at %1 off and on again, then confirm here</translation>
    </message>
    <message>
        <source>Verlauf nicht gespeichert!</source>
        <translation>History not saved!</translation>
    </message>
    <message>
        <source>Die Antworten des Geraets kamen im Mittel %1 ms zu spaet: der USB-Seriell-Adapter haelt sie zurueck. Abhilfe: Latenz-Timer des Adapters auf 1 ms setzen (Linux: latency_timer bzw. die udev-Regel des Pakets; Windows: Geraete-Manager, Anschluss, Eigenschaften, Erweitert).</source>
        <translation>The device's replies came %1 ms late on average: the USB serial adapter holds them back. Remedy: set the adapter's latency timer to 1 ms (Linux: latency_timer or the package's udev rule; Windows: Device Manager, port, Properties, Advanced).</translation>
    </message>
</context>
</TS>
