// Modem against pseudo-terminal pairs: the test holds the master side and plays the device.

#include "modem.h"

#include "privatesettings.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {
// A pseudo-terminal pair. The test keeps a slave descriptor of its own so that the master
// stays usable while the Modem closes and reopens the slave, and so that it can read the
// line settings the Modem made.
class PtyPair
{
public:
    PtyPair()
    {
        char name[128] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0)
            path = name;
    }
    ~PtyPair()
    {
        if (master >= 0)
            ::close(master);
        if (slave >= 0)
            ::close(slave);
    }
    bool isValid() const { return !path.isEmpty(); }

    void send(const QByteArray &bytes) const
    {
        QCOMPARE(::write(master, bytes.constData(), size_t(bytes.size())), bytes.size());
    }
    // What the Modem sent, collected until `count` bytes arrived or a second passed.
    QByteArray receive(int count) const
    {
        QByteArray bytes;
        QElapsedTimer clock;
        clock.start();
        while (bytes.size() < count && clock.elapsed() < 1000) {
            pollfd request { master, POLLIN, 0 };
            if (::poll(&request, 1, 50) <= 0)
                continue;
            char chunk[512];
            const ssize_t n = ::read(master, chunk, sizeof chunk);
            if (n > 0)
                bytes.append(chunk, int(n));
        }
        return bytes;
    }
    termios lineSettings() const
    {
        termios settings {};
        tcgetattr(slave, &settings);
        return settings;
    }

    int master = -1;
    int slave = -1;
    QString path;
};

// Reads until `count` bytes came or a second passed; each read must not wait.
QByteArray readAll(Modem &modem, int count)
{
    QByteArray bytes;
    QElapsedTimer clock;
    clock.start();
    while (bytes.size() < count && clock.elapsed() < 1000) {
        if (modem.waitForInput(100) != Modem::WaitResult::Readable)
            continue;
        unsigned char chunk[300];
        const int n = modem.readData(chunk, sizeof chunk);
        bytes.append(reinterpret_cast<const char *>(chunk), n);
    }
    return bytes;
}

QByteArray allByteValues()
{
    QByteArray bytes;
    for (int value = 0; value < 256; ++value)
        bytes.append(char(value));
    return bytes;
}
} // namespace

class ModemTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void closeWithoutOpenPort();
    void openAndCloseSignalTheName();
    void openFailures_data();
    void openFailures();
    void failedConfigurationKeepsThePortHeld();
    void readNeverWaits();
    void readReturnsAtMostMaxLength();
    void writeText();
    void writeByteSendsTheLowEightBits_data();
    void writeByteSendsTheLowEightBits();
    void everyByteValuePassesUnchanged();
    void heldPortIsRefused();
    void heldPortIsRefusedToAnotherProcess();
    void exclusiveOnlyWhileOpen();
    void baudRateRules();
    void lineSettings();
    void waitForInput();
    void destroyingTheModemReleasesThePort();
    void deviceFileFor_data();
    void deviceFileFor();

private:
    std::unique_ptr<PrivateSettings> settingsDir;
};

void ModemTest::initTestCase()
{
    settingsDir = std::make_unique<PrivateSettings>();
}

void ModemTest::closeWithoutOpenPort()
{
    Modem modem;
    QSignalSpy texts(&modem, &Modem::setTtyText);
    QVERIFY(modem.closePort());
    QCOMPARE(texts.count(), 1);
    QCOMPARE(texts.at(0).at(0).toString(), QString("?"));
    QVERIFY(!modem.isOpen());
}

void ModemTest::openAndCloseSignalTheName()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    QSettings("VEZ", "Korvix").setValue("ports/COM7", pty.path);

    Modem modem;
    QSignalSpy texts(&modem, &Modem::setTtyText);
    QVERIFY(modem.openPort("COM7"));
    QVERIFY(modem.isOpen());
    QVERIFY(modem.closePort());
    QVERIFY(!modem.isOpen());
    // A device file given directly is reported as given, too.
    QVERIFY(modem.openPort(pty.path));
    QVERIFY(modem.closePort());

    QStringList signalled;
    for (const QList<QVariant> &arguments : texts)
        signalled << arguments.at(0).toString();
    QCOMPARE(signalled, QStringList({ "COM7", "?", pty.path, "?" }));
    QSettings("VEZ", "Korvix").remove("ports");
}

void ModemTest::openFailures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<Modem::OpenError>("error");
    QTest::newRow("empty name") << "" << Modem::OpenError::NotFound;
    QTest::newRow("missing device file") << "/nonexistent/ttyKorvix" << Modem::OpenError::NotFound;
    QTest::newRow("COM name without a device") << "COM51" << Modem::OpenError::NotFound;
}

void ModemTest::openFailures()
{
    QFETCH(QString, name);
    QFETCH(Modem::OpenError, error);
    Modem modem;
    QSignalSpy texts(&modem, &Modem::setTtyText);
    QVERIFY(!modem.openPort(name));
    QVERIFY(!modem.isOpen());
    QCOMPARE(modem.lastOpenError(), error);
    QCOMPARE(texts.count(), 1);
    QCOMPARE(texts.at(0).at(0).toString(), QString("?"));
}

void ModemTest::failedConfigurationKeepsThePortHeld()
{
    // A plain file opens but cannot be configured as a serial line.
    QTemporaryFile file;
    QVERIFY(file.open());
    Modem modem;
    QSignalSpy texts(&modem, &Modem::setTtyText);
    QVERIFY(!modem.openPort(file.fileName()));
    QCOMPARE(modem.lastOpenError(), Modem::OpenError::Configuration);
    QCOMPARE(texts.at(0).at(0).toString(), QString("?"));
    QVERIFY(modem.isOpen());
    QVERIFY(modem.closePort());
    QVERIFY(!modem.isOpen());
}

void ModemTest::readNeverWaits()
{
    PtyPair pty;
    Modem modem;
    unsigned char buffer[16];
    QCOMPARE(modem.readData(buffer, sizeof buffer), 0); // closed

    QVERIFY(modem.openPort(pty.path));
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 100; ++i)
        QCOMPARE(modem.readData(buffer, sizeof buffer), 0);
    QVERIFY2(clock.elapsed() < 500, "readData waited for input");
}

void ModemTest::readReturnsAtMostMaxLength()
{
    PtyPair pty;
    Modem modem;
    QVERIFY(modem.openPort(pty.path));
    const QByteArray sent = QByteArray("0123456789").repeated(3);
    pty.send(sent);
    QCOMPARE(modem.waitForInput(1000), Modem::WaitResult::Readable);
    QTest::qWait(50); // let all 30 bytes reach the line's input queue

    unsigned char buffer[64] = {};
    QCOMPARE(modem.readData(buffer, 20), 20);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(buffer), 20), sent.left(20));
    QCOMPARE(modem.readData(buffer, 20), 10);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(buffer), 10), sent.mid(20));
    QCOMPARE(modem.readData(buffer, 20), 0);
}

void ModemTest::writeText()
{
    PtyPair pty;
    Modem modem;
    QVERIFY(!modem.writeText("@v;")); // closed
    QVERIFY(modem.openPort(pty.path));
    QVERIFY(modem.writeText(""));
    QVERIFY(modem.writeText("@v;"));
    QCOMPARE(pty.receive(4), QByteArray("@v;"));
}

void ModemTest::writeByteSendsTheLowEightBits_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<char>("sent");
    QTest::newRow("0") << 0 << char(0x00);
    QTest::newRow("255") << 255 << char(0xff);
    QTest::newRow("256") << 256 << char(0x00);
    QTest::newRow("511") << 511 << char(0xff);
    QTest::newRow("-1") << -1 << char(0xff);
}

void ModemTest::writeByteSendsTheLowEightBits()
{
    QFETCH(int, value);
    QFETCH(char, sent);
    PtyPair pty;
    Modem modem;
    QVERIFY(!modem.writeByte(value)); // closed
    QVERIFY(modem.openPort(pty.path));
    QVERIFY(modem.writeByte(value));
    QCOMPARE(pty.receive(2), QByteArray(1, sent));
}

void ModemTest::everyByteValuePassesUnchanged()
{
    // XON/XOFF, CR/LF and ^C among them: the line must be raw in both directions.
    PtyPair pty;
    Modem modem;
    QVERIFY(modem.openPort(pty.path));
    const QByteArray bytes = allByteValues();
    for (char byte : bytes)
        QVERIFY(modem.writeByte(uchar(byte)));
    QCOMPARE(pty.receive(bytes.size()), bytes);

    pty.send(bytes);
    QCOMPARE(readAll(modem, bytes.size()), bytes);
}

void ModemTest::heldPortIsRefused()
{
    PtyPair pty;
    Modem first;
    Modem second;
    QVERIFY(first.openPort(pty.path));
    QSignalSpy texts(&second, &Modem::setTtyText);
    QVERIFY(!second.openPort(pty.path));
    QCOMPARE(second.lastOpenError(), Modem::OpenError::Busy);
    QVERIFY(!second.isOpen());
    QCOMPARE(texts.at(0).at(0).toString(), QString("?"));

    QVERIFY(first.closePort());
    QVERIFY(second.openPort(pty.path));
}

void ModemTest::heldPortIsRefusedToAnotherProcess()
{
    PtyPair pty;
    Modem modem;
    QVERIFY(modem.openPort(pty.path));
    const QByteArray path = pty.path.toLocal8Bit();
    const pid_t child = fork();
    if (child == 0) {
        // A second program of our kind, possibly running as root: TIOCEXCL alone would not
        // stop it, the lock must.
        Modem other;
        _exit(other.openPort(QString::fromLocal8Bit(path)) ? 1 : 0);
    }
    QVERIFY(child > 0);
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

void ModemTest::exclusiveOnlyWhileOpen()
{
    PtyPair pty;
    Modem modem;
    QVERIFY(modem.openPort(pty.path));

    // Find the Modem's own descriptor of the port, beside the test's.
    int modemFd = -1;
    for (const QFileInfo &entry : QDir("/proc/self/fd").entryInfoList(QDir::Files | QDir::System)) {
        const int fd = entry.fileName().toInt();
        if (fd != pty.slave && entry.symLinkTarget() == pty.path)
            modemFd = fd;
    }
    QVERIFY(modemFd >= 0);
    // Not inherited by programs we start, and writes wait until the kernel took every byte.
    QVERIFY(fcntl(modemFd, F_GETFD) & FD_CLOEXEC);
    QCOMPARE(fcntl(modemFd, F_GETFL) & O_NONBLOCK, 0);

    int exclusive = 0;
    QCOMPARE(ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
    QCOMPARE(exclusive, 1);
    // The terminal outlives our descriptor (the test holds another one): the exclusive mode
    // must go with the close, or nobody but root could open the port again.
    QVERIFY(modem.closePort());
    QCOMPARE(ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
    QCOMPARE(exclusive, 0);
}

void ModemTest::baudRateRules()
{
    PtyPair pty;
    Modem modem;
    QCOMPARE(modem.baudRate(), 9600);
    for (int ignored : { 0, -9600, 1200, 19200, 38400, 115201 })
        modem.setBaudRate(ignored);
    QCOMPARE(modem.baudRate(), 9600);

    QVERIFY(modem.openPort(pty.path));
    termios settings = pty.lineSettings();
    QCOMPARE(cfgetospeed(&settings), speed_t(B9600));
    // An open port keeps its rate; the new one applies at the next open.
    modem.setBaudRate(115200);
    QCOMPARE(modem.baudRate(), 115200);
    settings = pty.lineSettings();
    QCOMPARE(cfgetospeed(&settings), speed_t(B9600));
    QVERIFY(modem.closePort());
    QVERIFY(modem.openPort(pty.path));
    settings = pty.lineSettings();
    QCOMPARE(cfgetospeed(&settings), speed_t(B115200));
    QCOMPARE(cfgetispeed(&settings), speed_t(B115200));

    modem.setBaudRate(57600);
    QCOMPARE(modem.baudRate(), 57600);
}

void ModemTest::lineSettings()
{
    PtyPair pty;
    Modem modem;
    QVERIFY(modem.openPort(pty.path));
    const termios settings = pty.lineSettings();
    QCOMPARE(settings.c_cflag & CSIZE, tcflag_t(CS8));
    QCOMPARE(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t(0));
    QCOMPARE(settings.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    QCOMPARE(settings.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), tcflag_t(0));
    QCOMPARE(settings.c_oflag & OPOST, tcflag_t(0));
    QCOMPARE(settings.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), tcflag_t(0));
    QCOMPARE(int(settings.c_cc[VMIN]), 0);
    QCOMPARE(int(settings.c_cc[VTIME]), 0);
}

void ModemTest::waitForInput()
{
    PtyPair pty;
    Modem modem;
    QCOMPARE(modem.waitForInput(10), Modem::WaitResult::Failed); // closed
    QVERIFY(modem.openPort(pty.path));

    QElapsedTimer clock;
    clock.start();
    QCOMPARE(modem.waitForInput(150), Modem::WaitResult::TimedOut);
    QVERIFY(clock.elapsed() >= 100);

    pty.send("k");
    QCOMPARE(modem.waitForInput(5000), Modem::WaitResult::Readable);
    unsigned char byte = 0;
    QCOMPARE(modem.readData(&byte, 1), 1);
    QCOMPARE(byte, uchar('k'));

    // The device side goes away: the wait reports it at once instead of timing out.
    ::close(pty.master);
    pty.master = -1;
    ::close(pty.slave);
    pty.slave = -1;
    clock.restart();
    QCOMPARE(modem.waitForInput(5000), Modem::WaitResult::Failed);
    QVERIFY(clock.elapsed() < 4000);
}

void ModemTest::destroyingTheModemReleasesThePort()
{
    PtyPair pty;
    auto first = std::make_unique<Modem>();
    QVERIFY(first->openPort(pty.path));
    first.reset();
    Modem second;
    QVERIFY(second.openPort(pty.path));
}

void ModemTest::deviceFileFor_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("deviceFile");
    const struct
    {
        const char *name;
        const char *deviceFile; // "" where the open must fail like an absent port
    } cases[] = {
        { "COM1", "/dev/ttyUSB0" },
        { "COM20", "/dev/ttyUSB19" },
        { "COM21", "/dev/ttyACM0" },
        { "COM40", "/dev/ttyACM19" },
        { "COM41", "/dev/ttyS0" },
        { "COM50", "/dev/ttyS9" },
        { "COM7", "/dev/ttyUSB3" }, // mapped in the settings
        { "/dev/pts/4", "/dev/pts/4" }, // a device file as it stands
        { "COM51", "" },
        { "COM0", "" },
        { "com3", "" },
        { "ttyUSB0", "" }, // never a file in the working directory
    };
    for (const auto &row : cases)
        QTest::newRow(row.name) << QString(row.name) << QString(row.deviceFile);
}

void ModemTest::deviceFileFor()
{
    QFETCH(QString, name);
    QFETCH(QString, deviceFile);
    {
        QSettings settings("VEZ", "Korvix");
        settings.setValue("ports/COM7", "/dev/ttyUSB3");
    }
    QCOMPARE(Modem::deviceFileFor(name), deviceFile);
    QSettings("VEZ", "Korvix").remove("ports");
}

QTEST_GUILESS_MAIN(ModemTest)
#include "tst_modem.moc"
