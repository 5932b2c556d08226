/*
 * Reads the Windows registry's serial-port map for systemPortNames() and asks the DOS device
 * namespace for present(). The registry gives its ports unsorted, and available() sorts them.
 */
#include "systemports.h"

#include <windows.h>

#include <iterator>
#include <string>

namespace SystemPorts {

QStringList systemPortNames()
{
    // Every serial port driver enters its ports here (value: the COM name), USB adapters
    // included; Wine enters the ports it finds itself.
    QStringList names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key)
        != ERROR_SUCCESS)
        return names;
    for (DWORD index = 0;; ++index) {
        wchar_t valueName[256];
        DWORD valueNameLength = DWORD(std::size(valueName));
        wchar_t data[64];
        // One wchar_t is held back so the terminator written after the call always fits, since
        // registry string data need not end with one.
        DWORD dataBytes = sizeof(data) - sizeof(wchar_t);
        DWORD type = 0;
        const LONG status = RegEnumValueW(key, index, valueName, &valueNameLength, nullptr, &type,
                                          reinterpret_cast<BYTE *>(data), &dataBytes);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        // Values that are not strings, and names or data too long for the buffers, are skipped,
        // and enumeration goes on with the next index.
        if (status != ERROR_SUCCESS || type != REG_SZ)
            continue;
        data[dataBytes / sizeof(wchar_t)] = L'\0';
        const QString name = QString::fromWCharArray(data).trimmed();
        if (!name.isEmpty())
            names.append(name);
    }
    RegCloseKey(key);
    return names;
}

bool present(const QString &deviceFile)
{
    wchar_t target[1024];
    const std::wstring name = deviceFile.toStdWString();
    // A buffer too small for the target still means the name exists as a device.
    return QueryDosDeviceW(name.c_str(), target, DWORD(std::size(target))) != 0
        || GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

} // namespace SystemPorts
