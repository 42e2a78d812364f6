#include "collectors/usb_history.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "collectors/windows_readers.h"
#include "foundation/text_utils.h"
#include "foundation/win_handles.h"

namespace {

const char* const phaseId = "usb_history";

// The device property set that holds the connection times of an instance.
const wchar_t* const propertySetKey = L"Properties\\{83da6326-97a6-4088-9453-a1923f573b29}";

// How the registry marks a value that holds a device property of a type:
// the property type with these high bits set.
constexpr DWORD registryPropertyTypeFlag = 0xFFFF0000u;

const std::string unavailable = "unavailable";

const std::string& orUnavailable(const std::string& text) {
  return text.empty() ? unavailable : text;
}

// The subkey count and longest subkey name of an open key.
bool querySubkeys(HKEY key, DWORD& count, DWORD& longest, LONG& status) {
  status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr);
  return status == ERROR_SUCCESS;
}

// A name buffer for the subkeys of a key, from the longest name it reports
// (which a key's writer does not get to inflate beyond the registry's limit).
std::vector<wchar_t> nameBuffer(DWORD longest) {
  return std::vector<wchar_t>(std::min<std::size_t>(longest, usbKeyNameChars) + 1);
}

bool enumSubkey(HKEY key, DWORD index, std::vector<wchar_t>& buffer, std::wstring& name) {
  DWORD length = static_cast<DWORD>(buffer.size());
  if (RegEnumKeyExW(key, index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  name.assign(buffer.data(), length);
  return true;
}

// The last component of an Enum path: the enumerator ("USBSTOR") that starts
// the instance ids of the devices below it.
std::wstring enumeratorOf(const std::wstring& subkey) {
  const std::size_t slash = subkey.rfind(L'\\');
  return slash == std::wstring::npos ? subkey : subkey.substr(slash + 1);
}

// `device` is the UTF-8 form of `deviceName`, converted once per device.
UsbDevice readInstance(const std::string& sourceId, const std::wstring& enumerator, const std::wstring& deviceName,
                       const std::string& device, const std::wstring& serial, HKEY instance, bool storage,
                       const DevicePropertyCall& properties) {
  UsbDevice found;
  found.source = sourceId;
  found.device = device;
  found.serial = toUtf8(serial);
  if (storage) {
    found.name = readRegString(instance, L"FriendlyName", usbTextValueLimit);
    // Where Windows keeps the dates (the configuration manager), then the
    // registry layout of older systems.
    const std::wstring instanceId = enumerator + L"\\" + deviceName + L"\\" + serial;
    const auto managerTime = [&](const DEVPROPKEY& key) {
      return properties ? devicePropertyTimeText(properties(instanceId, key)) : std::string();
    };
    found.firstConnected = managerTime(deviceFirstInstallDate);
    if (found.firstConnected.empty()) found.firstConnected = usbPropertyDate(instance, L"0065");
    if (found.firstConnected.empty()) found.firstConnected = usbPropertyDate(instance, L"0064");
    found.lastConnected = managerTime(deviceLastArrivalDate);
    if (found.lastConnected.empty()) found.lastConnected = usbPropertyDate(instance, L"0066");
  } else {
    found.name = deviceDescText(readRegString(instance, L"DeviceDesc", usbTextValueLimit));
  }
  return found;
}

}  // namespace

bool runUsbSource(const std::string& sourceId, const UsbSourceReader& read, SourceShares& shares,
                  std::vector<Finding>& findings, PhaseResult& result) {
  if (!startSource(shares)) return false;
  UsbDeviceList list;
  // Each device goes into the findings as it is read: a failure later in
  // the phase cannot lose it. The source's summary follows its devices.
  list.keep = [&findings](const UsbDevice& device) {
    findings.push_back(makeFinding(phaseId, usbDeviceDetail(device), std::string()));
  };
  const std::string error = read(list, shares);
  const bool cutShort = list.stopped || sourceCutShort(shares);
  if (error.empty() || list.count > 0) {
    findings.push_back(makeFinding(
        phaseId, sourceId + " " + std::to_string(list.count) + (cutShort ? " entries cut short" : " entries"),
        std::string()));
  }
  if (!error.empty()) {
    findings.push_back(makeErrorFinding(phaseId, error));
    result.notes.push_back("usb history " + sourceId);
  }
  if (list.capped()) result.notes.push_back("usb history " + sourceId + " capped");
  return cutShort;
}

std::string readUsbKey(const std::string& sourceId, HKEY root, const std::wstring& subkey, bool storage,
                       UsbDeviceList& list, SourceShares& source, const DevicePropertyCall& properties) {
  const std::string prefix = sourceId + ": ";
  OwnedKey top;
  const LONG opened = RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ, top.put());
  if (opened == ERROR_FILE_NOT_FOUND) return prefix + "not present";
  if (opened != ERROR_SUCCESS) return prefix + winErrorText("RegOpenKeyEx", static_cast<std::uint32_t>(opened));

  DWORD deviceCount = 0;
  DWORD longestDevice = 0;
  LONG status = ERROR_SUCCESS;
  if (!querySubkeys(top.get(), deviceCount, longestDevice, status)) {
    return prefix + winErrorText("RegQueryInfoKey", static_cast<std::uint32_t>(status));
  }

  // Whoever can write the Enum keys decides how many entries there are: a
  // device key with countless instances ends at its share and the next
  // device key is still read.
  const StopPredicate sourceStop = sourceStopOf(source);
  SourceShares devices = shareSources(sourceStop, source.sourceEnd, deviceCount, source.now);
  std::string error;
  const std::wstring enumerator = enumeratorOf(subkey);
  std::vector<wchar_t> deviceBuffer = nameBuffer(longestDevice);
  std::wstring deviceName;
  for (DWORD deviceIndex = 0; deviceIndex < deviceCount && startSource(devices); ++deviceIndex) {
    if (!enumSubkey(top.get(), deviceIndex, deviceBuffer, deviceName)) continue;
    const std::string device = toUtf8(deviceName);
    // Hubs and other entries without a vendor id (ROOT_HUB30) are not devices
    // anyone plugged in.
    if (!storage && device.rfind("VID_", 0) != 0) continue;

    OwnedKey deviceKey;
    status = RegOpenKeyExW(top.get(), deviceName.c_str(), 0, KEY_READ, deviceKey.put());
    if (status != ERROR_SUCCESS) {
      error = prefix + winErrorText("RegOpenKeyEx", static_cast<std::uint32_t>(status));
      continue;
    }
    DWORD instanceCount = 0;
    DWORD longestInstance = 0;
    if (!querySubkeys(deviceKey.get(), instanceCount, longestInstance, status)) continue;
    std::vector<wchar_t> instanceBuffer = nameBuffer(longestInstance);
    std::wstring serial;
    for (DWORD instanceIndex = 0; instanceIndex < instanceCount && !sourceOver(devices); ++instanceIndex) {
      if (!enumSubkey(deviceKey.get(), instanceIndex, instanceBuffer, serial)) continue;
      OwnedKey instance;
      status = RegOpenKeyExW(deviceKey.get(), serial.c_str(), 0, KEY_READ, instance.put());
      if (status != ERROR_SUCCESS) {
        error = prefix + winErrorText("RegOpenKeyEx", static_cast<std::uint32_t>(status));
        continue;
      }
      ++list.count;
      // Past the cap a device is only counted: its values and dates are not
      // asked for.
      if (list.kept >= list.cap) continue;
      const UsbDevice found =
          readInstance(sourceId, enumerator, deviceName, device, serial, instance.get(), storage, properties);
      ++list.kept;
      if (list.keep) list.keep(found);
    }
  }
  if (devices.phaseOver || devices.anyShareSpent) list.stopped = true;
  return error;
}

std::string usbStorSource(UsbDeviceList& list, SourceShares& source) {
  return readUsbKey("usbstor", HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Enum\\USBSTOR", true, list, source);
}

std::string usbSource(UsbDeviceList& list, SourceShares& source) {
  return readUsbKey("usb", HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Enum\\USB", false, list, source);
}

std::string usbPropertyDate(HKEY instance, const std::wstring& propertyId) {
  const std::wstring path = std::wstring(propertySetKey) + L"\\" + propertyId + L"\\00000000";
  OwnedKey key;
  if (RegOpenKeyExW(instance, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return std::string();
  unsigned char buffer[8] = {};
  DWORD type = 0;
  DWORD size = sizeof buffer;
  const LONG status = RegQueryValueExW(key.get(), nullptr, nullptr, &type, buffer, &size);
  return usbPropertyTimeText(status, type, buffer, size);
}

std::string usbPropertyTimeText(LONG status, DWORD type, const unsigned char* bytes, DWORD size) {
  if (status != ERROR_SUCCESS) return std::string();
  if (type != REG_BINARY && type != REG_QWORD && type != (registryPropertyTypeFlag | DEVPROP_TYPE_FILETIME)) {
    return std::string();
  }
  return filetimeTextAt(bytes, size, 0);
}

// {83da6326-97a6-4088-9453-a1923f573b29}, pids 101 and 102, as documented for
// DEVPKEY_Device_FirstInstallDate and DEVPKEY_Device_LastArrivalDate; kept
// here so that no toolchain's GUID library has to provide them.
const DEVPROPKEY deviceFirstInstallDate = {
    {0x83da6326, 0x97a6, 0x4088, {0x94, 0x53, 0xa1, 0x92, 0x3f, 0x57, 0x3b, 0x29}}, 101};
const DEVPROPKEY deviceLastArrivalDate = {
    {0x83da6326, 0x97a6, 0x4088, {0x94, 0x53, 0xa1, 0x92, 0x3f, 0x57, 0x3b, 0x29}}, 102};

DeviceProperty configManagerProperty(const std::wstring& instanceId, const DEVPROPKEY& key) {
  DeviceProperty property;
  // An empty id would name the root of the device tree.
  if (instanceId.empty()) return property;
  std::wstring id = instanceId;  // the call takes a writable text
  DEVINST node = 0;
  property.status = CM_Locate_DevNodeW(&node, &id[0], CM_LOCATE_DEVNODE_PHANTOM);
  if (property.status != CR_SUCCESS) return property;
  // Room for a FILETIME: anything larger answers CR_BUFFER_SMALL and is no time.
  unsigned char buffer[8] = {};
  ULONG size = sizeof buffer;
  property.status = CM_Get_DevNode_PropertyW(node, &key, &property.type, buffer, &size, 0);
  if (property.status == CR_SUCCESS) {
    property.bytes.assign(buffer, buffer + std::min<ULONG>(size, sizeof buffer));
  }
  return property;
}

std::string devicePropertyTimeText(const DeviceProperty& property) {
  if (property.status != CR_SUCCESS || property.type != DEVPROP_TYPE_FILETIME) return std::string();
  if (property.bytes.size() != sizeof(FILETIME)) return std::string();
  return filetimeTextAt(property.bytes.data(), property.bytes.size(), 0);
}

std::string deviceDescText(const std::string& value) {
  if (value.empty() || value[0] != '@') return value;
  const std::size_t semicolon = value.rfind(';');
  return semicolon == std::string::npos ? std::string() : value.substr(semicolon + 1);
}

std::string usbDeviceDetail(const UsbDevice& device) {
  if (device.source == "usbstor") {
    return "usbstor " + orUnavailable(device.name) + " serial " + device.serial + " first connected " +
           orUnavailable(device.firstConnected) + " last connected " + orUnavailable(device.lastConnected);
  }
  return "usb " + device.device + " serial " + device.serial + " " + orUnavailable(device.name);
}

void collectUsbSources(const UsbSourceReader& storage, const UsbSourceReader& all, std::vector<Finding>& findings,
                       const StopPredicate& stop, PhaseResult& result, SteadyTime shareEnd,
                       std::function<SteadyTime()> now) {
  // Storage devices first: a stick is what could have carried a tool in.
  SourceShares shares = shareSources(stop, shareEnd, 2, std::move(now));
  bool cutShort = runUsbSource("usbstor", storage, shares, findings, result);
  if (runUsbSource("usb", all, shares, findings, result)) cutShort = true;
  if (cutShort || shares.phaseOver) result.notes.push_back("usb history");
}

void collectUsbHistory(std::vector<Finding>& findings, const StopPredicate& stop, PhaseResult& result,
                       SteadyTime shareEnd) {
  collectUsbSources(usbStorSource, usbSource, findings, stop, result, shareEnd);
}
