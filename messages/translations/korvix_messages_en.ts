<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="de">
<context>
    <name>Messages</name>
    <message>
        <source>Zeichen ungueltig</source>
        <translation>not a hex digit</translation>
    </message>
    <message>
        <source>Ziffernzahl ungerade</source>
        <translation>odd number of hex digits</translation>
    </message>
    <message>
        <source>Satz zu kurz</source>
        <translation>record too short</translation>
    </message>
    <message>
        <source>Satzlaenge falsch</source>
        <translation>record length wrong</translation>
    </message>
    <message>
        <source>Pruefsumme falsch</source>
        <translation>checksum wrong</translation>
    </message>
    <message>
        <source>Adresssatz falsch</source>
        <translation>address record wrong</translation>
    </message>
    <message>
        <source>Segmentadresse nicht 0</source>
        <translation>segment address not 0</translation>
    </message>
    <message>
        <source>Startadresssatz falsch</source>
        <translation>start record wrong</translation>
    </message>
    <message>
        <source>Endesatz mit Daten</source>
        <translation>end record with data</translation>
    </message>
    <message>
        <source>Satztyp unbekannt</source>
        <translation>unknown record type</translation>
    </message>
    <message>
        <source>kein Satz, &apos;:&apos; fehlt</source>
        <translation>no record, &apos;:&apos; missing</translation>
    </message>
    <message>
        <source>%1 doppelt</source>
        <translation>%1 conflicting</translation>
    </message>
    <message>
        <source>Satz nach Dateiende</source>
        <translation>record after end of file</translation>
    </message>
    <message>
        <source>Dateiende fehlt</source>
        <translation>no end-of-file record</translation>
    </message>
    <message>
        <source>Datei ist leer</source>
        <translation>empty file</translation>
    </message>
    <message>
        <source>Keine Daten fuer Programmspeicher</source>
        <translation>no data for program memory</translation>
    </message>
    <message>
        <source>Sprung zum Bootloader fehlt (0x20)</source>
        <translation>jump to the boot loader missing (0x20)</translation>
    </message>
    <message>
        <source>Ende %1 ueber %2</source>
        <translation>ends at %1, above %2</translation>
    </message>
    <message>
        <source>Datei groesser als %1 KB</source>
        <translation>file larger than %1 KiB</translation>
    </message>
    <message>
        <source>Keine gewoehnliche Datei</source>
        <translation>not a regular file</translation>
    </message>
    <message>
        <source>Datei nicht gefunden</source>
        <translation>file not found</translation>
    </message>
    <message>
        <source>Keine Leserechte</source>
        <translation>no read permission</translation>
    </message>
    <message>
        <source>Lesefehler</source>
        <translation>read error</translation>
    </message>
    <message>
        <source>Zeile %1: %2</source>
        <translation>line %1: %2</translation>
    </message>
    <message>
        <source>Korvix, Firmware %1</source>
        <translation>Korvix, firmware %1</translation>
    </message>
    <message>
        <source>Korvix mit Firmware %1, zu alt zum Beschreiben (sie braucht zuerst einen neueren Bootloader)</source>
        <translation>Korvix with firmware %1, too old to be written (it needs a newer boot loader first)</translation>
    </message>
    <message>
        <source>keine Antwort</source>
        <translation>no answer</translation>
    </message>
    <message>
        <source>anderes Geraet</source>
        <translation>another device</translation>
    </message>
    <message>
        <source>anderes Geraet (Kennung &quot;%1&quot;)</source>
        <translation>another device (id &quot;%1&quot;)</translation>
    </message>
    <message>
        <source>nimmt keine Daten an (die Abfrage liess sich nicht senden)</source>
        <translation>does not take data (the query could not be sent)</translation>
    </message>
    <message>
        <source>muss nach einem abgebrochenen Schreiben neu starten, nicht gefragt; %1</source>
        <translation>needs a restart after an aborted write, not asked; %1</translation>
    </message>
    <message>
        <source>kein solcher Anschluss</source>
        <translation>no such port</translation>
    </message>
    <message>
        <source>belegt (ein anderes Programm haelt den Anschluss)</source>
        <translation>busy (another program holds the port)</translation>
    </message>
    <message>
        <source>kein Zugriff</source>
        <translation>no permission</translation>
    </message>
    <message>
        <source>kein Zugriff: %1</source>
        <translation>no permission: %1</translation>
    </message>
    <message>
        <source>laesst sich nicht oeffnen</source>
        <translation>could not be opened</translation>
    </message>
    <message>
        <source>in Gruppe %1 eintragen</source>
        <translation>join the group %1 (then log in again)</translation>
    </message>
    <message>
        <source>neu anmelden (%1)</source>
        <translation>log out and in again to use the group %1</translation>
    </message>
    <message>
        <source>vom System gesperrt</source>
        <translation>an access rule of the system refuses it</translation>
    </message>
    <message>
        <source>Dateirechte pruefen</source>
        <translation>the device file&apos;s rights do not let you open it</translation>
    </message>
    <message>
        <source>Kein Zugriff auf %1: %2</source>
        <translation>No access to %1: %2</translation>
    </message>
    <message>
        <source>geschrieben und bestaetigt</source>
        <translation>written and confirmed</translation>
    </message>
    <message>
        <source>keine Antwort!</source>
        <translation>did not answer</translation>
    </message>
    <message>
        <source>getrennt!</source>
        <translation>disconnected</translation>
    </message>
    <message>
        <source>nicht gesendet!</source>
        <translation>not sent in time</translation>
    </message>
    <message>
        <source>abgebrochen!</source>
        <translation>interrupted</translation>
    </message>
    <message>
        <source>falsche Antwort!</source>
        <translation>unexpected reply</translation>
    </message>
</context>
</TS>
