// Modem against pseudo-terminal pairs: the test holds the master side and plays the device.

#include "modem.h"

#include "linefiller.h"
#include "privatesettings.h"
#include "serialline.h"
#include "uucplock.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <linux/serial.h>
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

// Fills what the kernel buffers between the two sides of the pair: afterwards nothing more
// goes out until the test reads from the master. Returns the bytes the line took.
QByteArray fillTheLine(SerialLine &line)
{
    QByteArray taken;
    const QByteArray chunk(4096, 'x');
    for (;;) {
        const int count
            = line.write(reinterpret_cast<const unsigned char *>(chunk.constData()), 4096, 20);
        taken.append(chunk.left(count));
        if (count < chunk.size())
            return taken;
    }
}

// Everything the master has been sent, without waiting for more.
QByteArray drainMaster(int master)
{
    QByteArray bytes;
    for (;;) {
        pollfd request { master, POLLIN, 0 };
        if (::poll(&request, 1, 100) <= 0)
            return bytes;
        char chunk[4096];
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n <= 0)
            return bytes;
        bytes.append(chunk, int(n));
    }
}

// Interrupts the test's system calls every few milliseconds while it lives, as a busy
// program's timers or child processes would.
class SignalStorm
{
public:
    SignalStorm()
    {
        struct sigaction action
        {
        };
        action.sa_handler = [](int) {
        };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART: interrupted calls fail with EINTR
        sigaction(SIGALRM, &action, &previous);
        const itimerval every5ms { { 0, 5000 }, { 0, 5000 } };
        setitimer(ITIMER_REAL, &every5ms, nullptr);
    }
    ~SignalStorm()
    {
        const itimerval off {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous, nullptr);
    }

private:
    struct sigaction previous
    {
    };
};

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
    void lowLatencyRequestIsBestEffort();
    void readReturnsAtMostMaxLength();
    void writeText();
    void writeByteSendsTheLowEightBits_data();
    void writeByteSendsTheLowEightBits();
    void everyByteValuePassesUnchanged();
    void heldPortIsRefused();
    void heldPortIsRefusedToAnotherProcess();
    void exclusiveOnlyWhileOpen();
    void anotherProgramsExclusiveMode();
    void uucpLocks_data();
    void uucpLocks();
    void baudRateRules();
    void lineSettings();
    void waitForInput();
    void writeStopsAtItsLimit_data();
    void writeStopsAtItsLimit();
    void stuckLineRecovers();
    void closeIsBounded_data();
    void closeIsBounded();
    void lineSettingsHandedBack_data();
    void lineSettingsHandedBack();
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

void ModemTest::lowLatencyRequestIsBestEffort()
{
    // A pseudo-terminal knows no serial driver settings: the request for low latency fails,
    // and the port opens and works all the same.
    PtyPair pty;
    const int probe = ::open(pty.path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(probe >= 0);
    serial_struct serial {};
    QVERIFY(ioctl(probe, TIOCGSERIAL, &serial) != 0);
    ::close(probe);

    Modem modem;
    QVERIFY(modem.openPort(pty.path));
    QCOMPARE(modem.lastOpenError(), Modem::OpenError::None);
    QVERIFY(modem.writeText("@v;"));
    pty.send("k");
    QCOMPARE(modem.waitForInput(1000), Modem::WaitResult::Readable);
    unsigned char byte = 0;
    QCOMPARE(modem.readData(&byte, 1), 1);
    QCOMPARE(byte, (unsigned char)'k');
    QVERIFY(modem.closePort());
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
    // Not inherited by programs we start, and never a write that blocks beyond its limit.
    QVERIFY(fcntl(modemFd, F_GETFD) & FD_CLOEXEC);
    QVERIFY(fcntl(modemFd, F_GETFL) & O_NONBLOCK);

    int exclusive = 0;
    QCOMPARE(ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
    QCOMPARE(exclusive, 1);
    // The terminal outlives our descriptor (the test holds another one): the exclusive mode
    // must go with the close, or nobody but root could open the port again.
    QVERIFY(modem.closePort());
    QCOMPARE(ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
    QCOMPARE(exclusive, 0);
}

void ModemTest::anotherProgramsExclusiveMode()
{
    // Another program holds the terminal in exclusive mode. The kernel refuses everybody's
    // open but root's; root must find it busy as well, send nothing and leave the mode as it
    // is, or a later open by a normal user would get in.
    if (geteuid() != 0)
        QSKIP("only root gets past the kernel's own refusal");
    PtyPair pty;
    QVERIFY(pty.isValid());
    QCOMPARE(ioctl(pty.slave, TIOCEXCL), 0);
    const termios before = pty.lineSettings();

    Modem modem;
    QVERIFY(!modem.openPort(pty.path));
    QCOMPARE(modem.lastOpenError(), Modem::OpenError::Busy);
    QVERIFY(!modem.isOpen());
    QVERIFY(!modem.writeText("@v;"));
    QVERIFY(modem.closePort());

    int exclusive = 0;
    QCOMPARE(ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
    QCOMPARE(exclusive, 1);
    const termios after = pty.lineSettings();
    QVERIFY(std::memcmp(&before, &after, sizeof before) == 0);
    QCOMPARE(drainMaster(pty.master), QByteArray());

    // Once the other program lets go, the port is ours, and our own mode goes with our close.
    QCOMPARE(ioctl(pty.slave, TIOCNXCL), 0);
    QVERIFY(modem.openPort(pty.path));
    QVERIFY(modem.closePort());
    QCOMPARE(ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
    QCOMPARE(exclusive, 0);
}

void ModemTest::uucpLocks_data()
{
    QTest::addColumn<QString>("lockName"); // "device", "link", or a name of its own
    QTest::addColumn<bool>("byLink"); // opened through a link, as /dev/serial/by-id names are
    QTest::addColumn<QString>("owner"); // "live", "gone", "self" or "none"
    QTest::addColumn<QString>("form"); // "text", "bare" (no padding, no newline), "binary"
    QTest::addColumn<bool>("busy");

    QTest::newRow("live process") << "device" << false << "live"
                                  << "text" << true;
    QTest::newRow("live process, bare digits") << "device" << false << "live"
                                               << "bare" << true;
    QTest::newRow("live process, binary") << "device" << false << "live"
                                          << "binary" << true;
    QTest::newRow("process gone") << "device" << false << "gone"
                                  << "text" << false;
    QTest::newRow("process gone, binary") << "device" << false << "gone"
                                          << "binary" << false;
    QTest::newRow("no process id in it") << "device" << false << "none"
                                         << "text" << true;
    QTest::newRow("this process") << "device" << false << "self"
                                  << "text" << false;
    QTest::newRow("lock under the link's name") << "link" << true << "live"
                                                << "text" << true;
    QTest::newRow("lock under the device's name, opened by link") << "device" << true << "live"
                                                                  << "text" << true;
    QTest::newRow("another port's lock") << "ttyKorvixOther" << false << "live"
                                         << "text" << false;
}

void ModemTest::uucpLocks()
{
    QFETCH(QString, lockName);
    QFETCH(bool, byLink);
    QFETCH(QString, owner);
    QFETCH(QString, form);
    QFETCH(bool, busy);

    QTemporaryDir locks;
    QVERIFY(locks.isValid());
    qputenv(UucpLock::testFolderVariable, QFile::encodeName(locks.path()));
    const auto unset = qScopeGuard([] { qunsetenv(UucpLock::testFolderVariable); });

    PtyPair pty;
    QVERIFY(pty.isValid());
    const QString link = locks.filePath("ttyKorvixLink");
    QVERIFY(QFile::link(pty.path, link));
    const QString name = lockName == "device" ? QFileInfo(pty.path).fileName()
        : lockName == "link"                  ? QFileInfo(link).fileName()
                                              : lockName;

    qint64 pid = 0;
    if (owner == "live") {
        pid = getppid(); // whoever started the test outlives it
    } else if (owner == "self") {
        pid = getpid();
    } else if (owner == "gone") {
        const pid_t child = fork();
        if (child == 0)
            _exit(0);
        QVERIFY(child > 0);
        QCOMPARE(waitpid(child, nullptr, 0), child);
        pid = child;
    }
    const qint32 binaryPid = qint32(pid);
    QByteArray contents;
    if (owner == "none")
        contents = "printer\n";
    else if (form == "binary")
        contents = QByteArray(reinterpret_cast<const char *>(&binaryPid), sizeof binaryPid);
    else if (form == "bare")
        contents = QByteArray::number(pid);
    else
        contents = QByteArray::number(pid).rightJustified(10, ' ') + '\n';
    QFile lock(locks.filePath("LCK.." + name));
    QVERIFY(lock.open(QIODevice::WriteOnly));
    QCOMPARE(lock.write(contents), qint64(contents.size()));
    lock.close();

    const termios before = pty.lineSettings();
    Modem modem;
    QCOMPARE(modem.openPort(byLink ? link : pty.path), !busy);
    if (busy) {
        QCOMPARE(modem.lastOpenError(), Modem::OpenError::Busy);
        // Not even opened: the line keeps its settings, and nothing went out.
        const termios after = pty.lineSettings();
        QVERIFY(std::memcmp(&before, &after, sizeof before) == 0);
        QCOMPARE(drainMaster(pty.master), QByteArray());
    }
    QVERIFY(modem.closePort());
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

    // A reply that is already waiting counts even when no time is left to wait (the program
    // may have been held up until past its limit).
    pty.send("k");
    QTest::qWait(50);
    QCOMPARE(modem.waitForInput(0), Modem::WaitResult::Readable);
    QCOMPARE(modem.readData(&byte, 1), 1);

    // The device side goes away: the wait reports it at once instead of timing out.
    ::close(pty.master);
    pty.master = -1;
    ::close(pty.slave);
    pty.slave = -1;
    clock.restart();
    QCOMPARE(modem.waitForInput(5000), Modem::WaitResult::Failed);
    QVERIFY(clock.elapsed() < 4000);
}

void ModemTest::writeStopsAtItsLimit_data()
{
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<bool>("interrupted");
    QTest::newRow("no time at all") << 0 << false;
    QTest::newRow("a command's limit") << 100 << false;
    QTest::newRow("a frame's limit") << 1000 << false;
    QTest::newRow("signals keep the deadline") << 300 << true;
}

void ModemTest::writeStopsAtItsLimit()
{
    // The device stopped reading: a large write can never finish. It must come back at its
    // limit, say how much the system took, and those bytes must be exactly the first ones.
    QFETCH(int, limitMs);
    QFETCH(bool, interrupted);
    PtyPair pty;
    SerialLine line;
    QVERIFY(line.open(pty.path.toStdString(), 9600));
    QByteArray data(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + i / 251);

    QElapsedTimer clock;
    int taken = 0;
    {
        std::unique_ptr<SignalStorm> storm(interrupted ? new SignalStorm : nullptr);
        clock.start();
        taken = line.write(reinterpret_cast<const unsigned char *>(data.constData()),
                           int(data.size()), limitMs);
    }
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(taken > 0 && taken < data.size(), QByteArray::number(taken));
    QVERIFY2(elapsed >= limitMs - 5, QByteArray::number(elapsed));
    QVERIFY2(elapsed < limitMs + 1000, QByteArray::number(elapsed));
    QCOMPARE(drainMaster(pty.master), data.left(taken));
}

void ModemTest::stuckLineRecovers()
{
    PtyPair pty;
    // A descriptor of the test's own fills the line, as an earlier exchange would have.
    LineFiller filler;
    QVERIFY(filler.open(pty.path.toStdString()));
    Modem modem;
    QVERIFY(modem.openPort(pty.path));
    QVERIFY(filler.fill());

    // The Modem finds the line full: its write gives up within the limit and reports it.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!modem.writeText("@v;", 100));
    QVERIFY2(clock.elapsed() < 1100, QByteArray::number(clock.elapsed()));

    // Once the device reads again, the same port writes again.
    drainMaster(pty.master);
    QVERIFY(modem.writeText("@v;"));
    QVERIFY(drainMaster(pty.master).endsWith("@v;"));
}

void ModemTest::closeIsBounded_data()
{
    QTest::addColumn<bool>("stuck");
    QTest::newRow("output went out") << false;
    QTest::newRow("device stopped reading") << true;
}

void ModemTest::closeIsBounded()
{
    // A close never waits long, and never throws away bytes the device can still receive:
    // the last bytes of a good exchange (the end marker) must reach it after the close.
    QFETCH(bool, stuck);
    PtyPair pty;
    SerialLine line;
    QVERIFY(line.open(pty.path.toStdString(), 9600));
    if (stuck)
        QVERIFY(!fillTheLine(line).isEmpty());
    else
        QCOMPARE(line.write(reinterpret_cast<const unsigned char *>("@h#####;"), 8, 1000), 8);
    QElapsedTimer clock;
    clock.start();
    line.close();
    QVERIFY2(clock.elapsed() < SerialLine::closeDrainLimitMs + 800,
             QByteArray::number(clock.elapsed()));
    QVERIFY(!line.isOpen());
    if (!stuck)
        QCOMPARE(pty.receive(8), QByteArray("@h#####;"));
}

void ModemTest::lineSettingsHandedBack_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("closePort") << "closePort";
    QTest::newRow("Modem destroyed") << "destroy";
    QTest::newRow("output stuck") << "stuck";
    QTest::newRow("open twice") << "reopen";
}

void ModemTest::lineSettingsHandedBack()
{
    // A serial console or another device on a probed port must find it as it left it.
    QFETCH(QString, how);
    PtyPair pty;
    QVERIFY(pty.isValid());
    termios found = pty.lineSettings();
    found.c_iflag = ICRNL | IXON | IXANY | IMAXBEL;
    found.c_oflag = OPOST | ONLCR;
    found.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
    found.c_cflag |= CSTOPB | HUPCL;
    found.c_cc[VMIN] = 4;
    found.c_cc[VTIME] = 7;
    found.c_cc[VINTR] = 0x05;
    cfsetispeed(&found, B1200);
    cfsetospeed(&found, B1200);
    QCOMPARE(tcsetattr(pty.slave, TCSANOW, &found), 0);
    found = pty.lineSettings(); // as the terminal keeps them

    LineFiller filler;
    QVERIFY(filler.open(pty.path.toStdString()));
    auto modem = std::make_unique<Modem>();
    QVERIFY(modem->openPort(pty.path));
    termios during = pty.lineSettings();
    QCOMPARE(during.c_lflag & ICANON, tcflag_t(0)); // really reconfigured
    QCOMPARE(cfgetospeed(&during), speed_t(B9600));
    if (how == "stuck") {
        // A descriptor of the test's own fills the line; the Modem holds the lock.
        QVERIFY(filler.fill());
        QVERIFY(!modem->writeText("@v;", 50));
    }
    if (how == "reopen") {
        QVERIFY(modem->closePort());
        QVERIFY(modem->openPort(pty.path));
    }
    if (how == "destroy")
        modem.reset();
    else
        QVERIFY(modem->closePort());

    const termios after = pty.lineSettings();
    QCOMPARE(after.c_iflag, found.c_iflag);
    QCOMPARE(after.c_oflag, found.c_oflag);
    QCOMPARE(after.c_cflag, found.c_cflag);
    QCOMPARE(after.c_lflag, found.c_lflag);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(after.c_cc), sizeof after.c_cc),
             QByteArray(reinterpret_cast<const char *>(found.c_cc), sizeof found.c_cc));
    QCOMPARE(cfgetospeed(&after), cfgetospeed(&found));
    QCOMPARE(cfgetispeed(&after), cfgetispeed(&found));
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
