#include "portdescription.h"

#include <vector>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cfgmgr32.h>
#include <initguid.h> // before devguid.h: defines GUID_DEVCLASS_PORTS here
#include <devguid.h>
#include <setupapi.h>

// The system's port list from the device database through SetupAPI: every present device of the
// Ports class with its COM name, friendly name, maker, hardware id and instance ids. Where the
// class is empty or cannot be read (Wine lists its ports in the registry only), nothing is
// described and every port is listed by its name alone.
namespace {

// A text property of a device (SPDRP_FRIENDLYNAME, ...); of a list (SPDRP_HARDWAREID), the
// first entry.
QString deviceProperty(HDEVINFO set, SP_DEVINFO_DATA &device, DWORD property)
{
    DWORD type = 0;
    DWORD size = 0;
    SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, nullptr, 0, &size);
    if (size == 0 || (type != REG_SZ && type != REG_MULTI_SZ))
        return QString();
    // Two more characters: the value need not end in one or two NULs.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type,
                                           reinterpret_cast<BYTE *>(buffer.data()), size, nullptr))
        return QString();
    return QString::fromWCharArray(buffer.data());
}

// The COM name the port's driver gave it, from the device's own registry key.
QString portName(HDEVINFO set, SP_DEVINFO_DATA &device)
{
    const HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE)
        return QString();
    wchar_t name[256] = {};
    DWORD bytes = sizeof(name) - sizeof(wchar_t);
    DWORD type = 0;
    const LONG status = RegQueryValueExW(key, L"PortName", nullptr, &type,
                                         reinterpret_cast<BYTE *>(name), &bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ)
        return QString();
    name[bytes / sizeof(wchar_t)] = L'\0';
    return QString::fromWCharArray(name).trimmed();
}

QString instanceId(DEVINST instance)
{
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Device_IDW(instance, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS)
        return QString();
    return QString::fromWCharArray(id);
}

QString parentInstanceId(DEVINST instance)
{
    DEVINST parent = 0;
    if (CM_Get_Parent(&parent, instance, 0) != CR_SUCCESS)
        return QString();
    return instanceId(parent);
}

WindowsPortIds portIds(HDEVINFO set, SP_DEVINFO_DATA &device)
{
    WindowsPortIds ids;
    ids.portName = portName(set, device);
    ids.friendlyName = deviceProperty(set, device, SPDRP_FRIENDLYNAME);
    ids.deviceDescription = deviceProperty(set, device, SPDRP_DEVICEDESC);
    ids.manufacturer = deviceProperty(set, device, SPDRP_MFG);
    ids.hardwareId = deviceProperty(set, device, SPDRP_HARDWAREID);
    ids.instanceId = instanceId(device.DevInst);
    ids.parentInstanceId = parentInstanceId(device.DevInst);
    return ids;
}

} // namespace

QList<PortDescription> availablePortDescriptions()
{
    QList<PortDescription> descriptions;
    const HDEVINFO set
        = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return descriptions;
    SP_DEVINFO_DATA device {};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        const WindowsPortIds ids = portIds(set, device);
        // The Ports class holds the printer ports (LPT1) as well.
        if (ids.portName.isEmpty() || ids.portName.startsWith("LPT", Qt::CaseInsensitive))
            continue;
        descriptions << describeWindowsPort(ids);
    }
    SetupDiDestroyDeviceInfoList(set);
    return descriptions;
}
