// Modem, cross-built for Windows and run under Wine, against the simulated device linked as
// COM7 by tests/windows/windows-tests.sh. The COM names are the system's own here: COM7 is the
// device, every other name leads nowhere. (That a held port refuses a second open is checked by
// wine_serialline on a file-backed port: Wine does not enforce share modes on terminals.)

#include "modem.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

namespace {
constexpr char deviceReply[] = "0Kx1030"; // what the script tells the device to answer

// Everything that arrives within msecs, or until expected bytes are in.
QByteArray receive(Modem &modem, int expected, int msecs)
{
    QByteArray received;
    QElapsedTimer timer;
    timer.start();
    while (received.size() < expected && timer.elapsed() < msecs) {
        if (modem.waitForInput(int(msecs - timer.elapsed())) != Modem::WaitResult::Readable)
            break;
        unsigned char buffer[64];
        const int count = modem.readData(buffer, int(sizeof buffer));
        received.append(reinterpret_cast<const char *>(buffer), count);
    }
    return received;
}
} // namespace

class WineModemTest : public QObject
{
    Q_OBJECT

private slots:
    void theDeviceAnswersOnCom7_data();
    void theDeviceAnswersOnCom7();
    void namesWithoutADeviceDoNotOpen_data();
    void namesWithoutADeviceDoNotOpen();
    void aQuietLineTimesOut();
};

void WineModemTest::theDeviceAnswersOnCom7_data()
{
    // The pty ignores the rate, but each one must be accepted by the Win32 line settings.
    QTest::addColumn<int>("rate");
    QTest::newRow("9600") << 9600;
    QTest::newRow("57600") << 57600;
    QTest::newRow("115200") << 115200;
}

void WineModemTest::theDeviceAnswersOnCom7()
{
    QFETCH(int, rate);
    Modem modem;
    QSignalSpy tty(&modem, &Modem::setTtyText);
    modem.setBaudRate(rate);
    QVERIFY(modem.openPort("COM7"));
    QVERIFY(modem.isOpen());
    QCOMPARE(modem.lastOpenError(), Modem::OpenError::None);
    QCOMPARE(tty.takeFirst().at(0).toString(), QString("COM7"));

    QVERIFY(modem.writeText("@v;"));
    QCOMPARE(receive(modem, int(sizeof deviceReply) - 1, 5000), QByteArray(deviceReply));
    // Nothing beyond the reply.
    QCOMPARE(receive(modem, 1, 300), QByteArray());

    QVERIFY(modem.closePort());
    QVERIFY(!modem.isOpen());
    QCOMPARE(tty.takeFirst().at(0).toString(), QString("?"));
}

void WineModemTest::namesWithoutADeviceDoNotOpen_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("COM1") << "COM1";
    QTest::newRow("COM8") << "COM8";
    QTest::newRow("COM10 (needs the \\\\.\\ prefix)") << "COM10";
    QTest::newRow("COM50") << "COM50";
    QTest::newRow("no COM name") << "printer";
}

void WineModemTest::namesWithoutADeviceDoNotOpen()
{
    QFETCH(QString, name);
    Modem modem;
    QSignalSpy tty(&modem, &Modem::setTtyText);
    QVERIFY(!modem.openPort(name));
    QVERIFY(!modem.isOpen());
    QVERIFY(modem.lastOpenError() != Modem::OpenError::None);
    QCOMPARE(tty.last().at(0).toString(), QString("?"));
    unsigned char buffer[4];
    QCOMPARE(modem.readData(buffer, 4), 0);
    QVERIFY(!modem.writeText("@v;"));
    modem.closePort();
}

void WineModemTest::aQuietLineTimesOut()
{
    Modem modem;
    QVERIFY(modem.openPort("COM7"));
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(modem.waitForInput(300), Modem::WaitResult::TimedOut);
    // Generous margins: the wait must neither return at once nor hang.
    QVERIFY2(timer.elapsed() >= 250, qPrintable(QString::number(timer.elapsed())));
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    modem.closePort();
}

QTEST_GUILESS_MAIN(WineModemTest)
#include "tst_winemodem.moc"
