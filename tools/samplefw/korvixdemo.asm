; Demonstration firmware for the Korvix loader: a PIC18F4520 program that walks a light
; pattern from a table over PORTB. It is small on purpose; what matters to the loader is
; the shape of the file gpasm makes of it:
;  - code and a data table below 0xFC00, where the device's own boot code lives;
;  - at 0x20 the jump into that boot code (00 EF 7E F0 in the file), which the loader
;    checks before it accepts an image;
;  - configuration bits at 0x300000 and EEPROM contents at 0xF00000, carried in the file
;    behind extended linear address records, as in every real PIC18 file.
; Rebuild with build.sh.

        list    p=18f4520
        #include <p18f4520.inc>
        ; Every register below is named with its access-bank operand; gpasm still warns.
        errorlevel -302

        CONFIG  OSC = HS, FCMEN = OFF, IESO = OFF
        CONFIG  PWRT = ON, BOREN = OFF, WDT = OFF
        CONFIG  MCLRE = ON, PBADEN = OFF, LVP = OFF, XINST = OFF

BOOT_ENTRY      equ     0xFC00

; Variables in the access bank.
stepCount       equ     0x00
delayOuter      equ     0x01
delayInner      equ     0x02

        org     0x0000
reset_vector:
        goto    start

        org     0x0008
high_interrupt:
        retfie  FAST

        org     0x0018
low_interrupt:
        retfie

        ; The boot code is reached through this fixed jump.
        org     0x0020
boot_jump:
        goto    BOOT_ENTRY

        org     0x0040
start:
        clrf    LATB, ACCESS
        clrf    TRISB, ACCESS           ; PORTB drives the lights
        movlw   0x0F
        movwf   ADCON1, ACCESS          ; all pins digital

next_round:
        movlw   UPPER(pattern)
        movwf   TBLPTRU, ACCESS
        movlw   HIGH(pattern)
        movwf   TBLPTRH, ACCESS
        movlw   LOW(pattern)
        movwf   TBLPTRL, ACCESS
        movlw   PATTERN_LENGTH
        movwf   stepCount, ACCESS

next_step:
        tblrd*+
        movff   TABLAT, LATB
        rcall   delay
        decfsz  stepCount, F, ACCESS
        bra     next_step
        bra     next_round

; Roughly 200 ms at 4 MHz.
delay:
        movlw   0xFF
        movwf   delayOuter, ACCESS
delay_outer:
        movlw   0xFF
        movwf   delayInner, ACCESS
delay_inner:
        decfsz  delayInner, F, ACCESS
        bra     delay_inner
        decfsz  delayOuter, F, ACCESS
        bra     delay_outer
        return

        org     0x0100
pattern:
        db      0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80
        db      0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00
        db      0x81, 0x42, 0x24, 0x18, 0x24, 0x42, 0x81, 0x00
        db      0xFF, 0x00, 0xFF, 0x00, 0xAA, 0x55, 0xAA, 0x55
PATTERN_LENGTH  equ     0x20

        ; A text that names the firmware, so a dumped image can be recognised.
        org     0x0180
firmware_name:
        db      "Korvix demo firmware 1.04", 0

        org     0xF00000
        de      "KX", 0x01, 0x04

        end
