#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "collectors/phases.h"
#include "collectors/registry_fixture.h"
#include "collectors/shares_fixture.h"
#include "collectors/usb_history.h"
#include "foundation/text_utils.h"

namespace {

using registry_fixture::fileTimeBytes;
using registry_fixture::ScopedDenied;
using registry_fixture::ScopedKey;
using registry_fixture::testKeyPath;
using shares_fixture::FakeClock;
using shares_fixture::OneSource;
using namespace std::chrono_literals;

// 2020-01-02T03:04:05.678Z and 2021-06-07T08:09:10.000Z as FILETIMEs.
constexpr unsigned long long firstValue = 0x01d5c1194b2b74e0ull;
const char* const firstText = "2020-01-02T03:04:05.678Z";
constexpr unsigned long long lastValue = 132675269500000000ull;
const char* const lastText = "2021-06-07T08:09:10.000Z";

const wchar_t* const propertySet = L"Properties\\{83da6326-97a6-4088-9453-a1923f573b29}";

const StopPredicate never = [] { return false; };

// A device list that appends the devices it keeps to `devices`.
UsbDeviceList keepingInto(std::vector<UsbDevice>& devices) {
  UsbDeviceList list;
  list.keep = [&devices](const UsbDevice& device) { devices.push_back(device); };
  return list;
}

// readUsbKey without a stop, appending the devices it kept to `devices`.
std::string readAll(const std::string& sourceId, HKEY root, const std::wstring& subkey, bool storage,
                    std::vector<UsbDevice>& devices, const DevicePropertyCall& properties = configManagerProperty) {
  UsbDeviceList list = keepingInto(devices);
  OneSource source;
  const std::string error = readUsbKey(sourceId, root, subkey, storage, list, source.shares, properties);
  EXPECT_EQ(list.count, list.kept);
  EXPECT_FALSE(list.stopped);
  return error;
}

std::wstring propertyKey(const std::wstring& instance, const std::wstring& id) {
  return instance + L"\\" + propertySet + L"\\" + id + L"\\00000000";
}

TEST(DeviceDescText, KeepsTheDisplayPartOfIndirectStrings) {
  const std::pair<const char*, const char*> cases[] = {
      {"@usb.inf,%usb.mass.storage%;USB Mass Storage Device", "USB Mass Storage Device"},
      {"@oem12.inf,%dev%;Gaming Mouse;Pro", "Pro"},  // after the last ';'
      {"@input.inf,%hid.devicedesc%", ""},
      {"@;", ""},
      {"Plain Name; with semicolon", "Plain Name; with semicolon"},
      {"Ma\xC3\xBCs", "Ma\xC3\xBCs"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(deviceDescText(c.first), c.second) << c.first;
}

TEST(UsbDeviceDetail, NamesStorageAndOtherDevicesWithUnavailableForGaps) {
  const UsbDevice stick{"usbstor", "Disk&Ven_Kingston&Prod_DT&Rev_1.00", "0019E06B&0", "Kingston DT USB Device",
                        firstText, lastText};
  EXPECT_EQ(usbDeviceDetail(stick), std::string("usbstor Kingston DT USB Device serial 0019E06B&0 first connected ") +
                                        firstText + " last connected " + lastText);
  const UsbDevice bare{"usbstor", "Disk&Ven_X", "", "", "", ""};
  EXPECT_EQ(usbDeviceDetail(bare),
            "usbstor unavailable serial  first connected unavailable last connected unavailable");
  const UsbDevice mouse{"usb", "VID_046D&PID_C52B", "5&2a3b&0&1", "Gaming Mouse", "", ""};
  EXPECT_EQ(usbDeviceDetail(mouse), "usb VID_046D&PID_C52B serial 5&2a3b&0&1 Gaming Mouse");
  const UsbDevice unnamed{"usb", "", "", "", firstText, ""};
  EXPECT_EQ(usbDeviceDetail(unnamed), "usb  serial  unavailable");
}

// How Windows 8 and later type a device property value in the registry:
// the property type with the high 16 bits set (DEVPROP_TYPE_FILETIME here).
constexpr DWORD registryFiletimeType = 0xFFFF0010u;

TEST(UsbPropertyTimeText, ReadsBinaryQwordOrPropertyTypedFiletimes) {
  const std::vector<unsigned char> stamp = fileTimeBytes(firstValue);
  const std::vector<unsigned char> zero(8, 0);
  EXPECT_EQ(usbPropertyTimeText(ERROR_SUCCESS, REG_BINARY, stamp.data(), 8), firstText);
  EXPECT_EQ(usbPropertyTimeText(ERROR_SUCCESS, REG_QWORD, stamp.data(), 8), firstText);
  EXPECT_EQ(usbPropertyTimeText(ERROR_SUCCESS, registryFiletimeType, stamp.data(), 8), firstText);
  EXPECT_EQ(usbPropertyTimeText(ERROR_SUCCESS, 0xFFFF0007u, stamp.data(), 8), "");  // a UINT32 property
  EXPECT_EQ(usbPropertyTimeText(ERROR_SUCCESS, 0xFFFF0009u, stamp.data(), 8), "");  // a UINT64 property
  EXPECT_EQ(usbPropertyTimeText(ERROR_SUCCESS, 0x00000010u, stamp.data(), 8), "");  // no flag: not a property type
  EXPECT_EQ(usbPropertyTimeText(ERROR_SUCCESS, REG_DWORD, stamp.data(), 8), "");
  EXPECT_EQ(usbPropertyTimeText(ERROR_SUCCESS, REG_SZ, stamp.data(), 8), "");
  EXPECT_EQ(usbPropertyTimeText(ERROR_MORE_DATA, REG_BINARY, stamp.data(), 8), "");
  EXPECT_EQ(usbPropertyTimeText(ERROR_SUCCESS, REG_BINARY, stamp.data(), 7), "");
  EXPECT_EQ(usbPropertyTimeText(ERROR_SUCCESS, registryFiletimeType, stamp.data(), 7), "");
  EXPECT_EQ(usbPropertyTimeText(ERROR_SUCCESS, REG_BINARY, zero.data(), 8), "");
}

DeviceProperty answer(CONFIGRET status, DEVPROPTYPE type, std::vector<unsigned char> bytes) {
  DeviceProperty property;
  property.status = status;
  property.type = type;
  property.bytes = std::move(bytes);
  return property;
}

// What the configuration manager answers for a FILETIME property, byte for
// byte, and every way an answer can fail to be one.
TEST(DevicePropertyTimeText, TakesOnlyEightByteFiletimeProperties) {
  const std::vector<unsigned char> stamp = fileTimeBytes(lastValue);
  std::vector<unsigned char> longer = stamp;
  longer.push_back(0);
  struct Case {
    const char* what;
    DeviceProperty property;
    const char* text;
  };
  const Case cases[] = {
      {"filetime", answer(CR_SUCCESS, DEVPROP_TYPE_FILETIME, stamp), lastText},
      {"never set", answer(CR_SUCCESS, DEVPROP_TYPE_FILETIME, std::vector<unsigned char>(8, 0)), ""},
      {"no such value", answer(CR_NO_SUCH_VALUE, DEVPROP_TYPE_EMPTY, {}), ""},
      {"no such device", answer(CR_NO_SUCH_DEVNODE, DEVPROP_TYPE_FILETIME, stamp), ""},
      {"too small a buffer", answer(CR_BUFFER_SMALL, DEVPROP_TYPE_FILETIME, stamp), ""},
      {"uint64", answer(CR_SUCCESS, DEVPROP_TYPE_UINT64, stamp), ""},
      {"binary", answer(CR_SUCCESS, DEVPROP_TYPE_BINARY, stamp), ""},
      {"registry form of the type", answer(CR_SUCCESS, 0xFFFF0010u, stamp), ""},
      {"filetime array", answer(CR_SUCCESS, DEVPROP_TYPE_FILETIME | DEVPROP_TYPEMOD_ARRAY, stamp), ""},
      {"seven bytes", answer(CR_SUCCESS, DEVPROP_TYPE_FILETIME, {stamp.begin(), stamp.end() - 1}), ""},
      {"nine bytes", answer(CR_SUCCESS, DEVPROP_TYPE_FILETIME, longer), ""},
      {"no bytes", answer(CR_SUCCESS, DEVPROP_TYPE_FILETIME, {}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(devicePropertyTimeText(c.property), c.text) << c.what;
}

TEST(DevicePropertyKeys, AreTheDocumentedFirstInstallAndLastArrivalDates) {
  // {83da6326-97a6-4088-9453-a1923f573b29}, pids 101 and 102.
  const GUID set = {0x83da6326, 0x97a6, 0x4088, {0x94, 0x53, 0xa1, 0x92, 0x3f, 0x57, 0x3b, 0x29}};
  EXPECT_TRUE(IsEqualGUID(deviceFirstInstallDate.fmtid, set));
  EXPECT_EQ(deviceFirstInstallDate.pid, 101u);
  EXPECT_TRUE(IsEqualGUID(deviceLastArrivalDate.fmtid, set));
  EXPECT_EQ(deviceLastArrivalDate.pid, 102u);
}

// The real configuration manager of the test platform. Wine keeps no
// property store for devices it never saw, so every answer here must at
// most be a time or nothing; an empty id never reaches the call (it would
// name the root of the device tree).
TEST(ConfigManagerProperty, AnswersForUnknownDevicesAreNoTime) {
  EXPECT_NE(configManagerProperty(L"", deviceFirstInstallDate).status, static_cast<CONFIGRET>(CR_SUCCESS));
  const DeviceProperty unknown =
      configManagerProperty(L"USBSTOR\\Disk&Ven_Dravik&Prod_None&Rev_0.00\\NOSUCH&0", deviceFirstInstallDate);
  EXPECT_NE(unknown.status, static_cast<CONFIGRET>(CR_SUCCESS));
  EXPECT_EQ(devicePropertyTimeText(unknown), "");
}

// A stand-in for the configuration manager that answers from a table and
// records what it was asked.
struct FakeManager {
  struct Entry {
    std::wstring instanceId;
    ULONG pid;
    DeviceProperty property;
  };
  std::vector<Entry> answers;
  std::vector<std::pair<std::wstring, ULONG>> asked;

  DevicePropertyCall call() {
    return [this](const std::wstring& instanceId, const DEVPROPKEY& key) {
      asked.emplace_back(instanceId, key.pid);
      for (const Entry& entry : answers) {
        if (entry.instanceId == instanceId && entry.pid == key.pid) return entry.property;
      }
      return answer(CR_NO_SUCH_DEVNODE, DEVPROP_TYPE_EMPTY, {});
    };
  }
};

// An Enum tree under HKEY_CURRENT_USER: the walk takes any root.
TEST(ReadUsbKey, ReadsStorageInstancesWithNamesAndDates) {
  const ScopedKey root(HKEY_CURRENT_USER, testKeyPath(L"usbstor"));
  const std::wstring stick = L"Disk&Ven_Kingston&Prod_DT&Rev_1.00\\0019E06B&0";
  root.setText(stick, L"FriendlyName", L"Kingston DT \u00e4 USB Device");
  root.setBinary(propertyKey(stick, L"0064"), L"", fileTimeBytes(firstValue));
  const unsigned long long last = lastValue;
  root.set(propertyKey(stick, L"0066"), L"", REG_QWORD, &last, sizeof last);
  const std::wstring bare = L"Disk&Ven_Generic&Prod_Flash&Rev_8.07\\AA00&0";
  root.addSubkey(bare);  // no name, no properties
  const std::wstring odd = L"Disk&Ven_Generic&Prod_Flash&Rev_8.07\\BB00&0";
  root.setText(odd, L"FriendlyName", L"Odd");
  root.setBinary(propertyKey(odd, L"0064"), L"", std::vector<unsigned char>(12, 1));  // longer than a FILETIME
  const DWORD small = 7;
  root.set(propertyKey(odd, L"0066"), L"", REG_DWORD, &small, sizeof small);

  std::vector<UsbDevice> devices;
  EXPECT_EQ(readAll("usbstor", HKEY_CURRENT_USER, root.path(), true, devices), "");
  ASSERT_EQ(devices.size(), 3u);
  const UsbDevice* kingston = nullptr;
  const UsbDevice* generic = nullptr;
  const UsbDevice* oddOne = nullptr;
  for (const UsbDevice& d : devices) {
    EXPECT_EQ(d.source, "usbstor");
    if (d.serial == "0019E06B&0") kingston = &d;
    if (d.serial == "AA00&0") generic = &d;
    if (d.serial == "BB00&0") oddOne = &d;
  }
  ASSERT_TRUE(kingston && generic && oddOne);
  EXPECT_EQ(kingston->device, "Disk&Ven_Kingston&Prod_DT&Rev_1.00");
  EXPECT_EQ(kingston->name, "Kingston DT \xC3\xA4 USB Device");
  EXPECT_EQ(kingston->firstConnected, firstText);
  EXPECT_EQ(kingston->lastConnected, lastText);  // REG_QWORD reads like REG_BINARY
  EXPECT_EQ(generic->device, "Disk&Ven_Generic&Prod_Flash&Rev_8.07");
  EXPECT_EQ(generic->name, "");
  EXPECT_EQ(generic->firstConnected, "");
  EXPECT_EQ(generic->lastConnected, "");
  EXPECT_EQ(oddOne->firstConnected, "");
  EXPECT_EQ(oddOne->lastConnected, "");
  EXPECT_EQ(usbPropertyDate(HKEY_CURRENT_USER, L"nothing"), "");
}

// The dates come from the configuration manager, asked with the instance id
// the Enum path spells; the registry properties only stand in where it has
// no time: the first install date ("0065") before the install date
// ("0064"), each stored as REG_BINARY or as the property type itself.
TEST(ReadUsbKey, TakesDatesFromTheConfigurationManagerThenTheRegistry) {
  const ScopedKey root(HKEY_CURRENT_USER, testKeyPath(L"enum") + L"\\USBSTOR");
  const std::wstring device = L"Disk&Ven_SanDisk&Prod_Cruzer_Blade&Rev_1.00";
  const std::wstring managed = device + L"\\4C530001230516115094&0";
  const std::wstring older = device + L"\\OLDER&0";
  const std::wstring mixed = device + L"\\MIXED&0";
  const std::wstring oldest = device + L"\\OLDEST&0";
  // 2019-05-06T07:08:09.000Z: an install date later than the first one.
  constexpr unsigned long long reinstalled = 132016000890000000ull;
  const char* const reinstalledText = "2019-05-06T07:08:09.000Z";
  for (const std::wstring& instance : {managed, older, mixed}) {
    root.set(propertyKey(instance, L"0064"), L"", registryFiletimeType, fileTimeBytes(reinstalled).data(), 8);
    root.set(propertyKey(instance, L"0065"), L"", registryFiletimeType, fileTimeBytes(firstValue).data(), 8);
    root.set(propertyKey(instance, L"0066"), L"", registryFiletimeType, fileTimeBytes(reinstalled).data(), 8);
  }
  root.setBinary(propertyKey(oldest, L"0064"), L"", fileTimeBytes(firstValue));  // the first layout: 0064 alone

  FakeManager manager;
  const std::wstring managedId = L"USBSTOR\\" + managed;
  const std::wstring mixedId = L"USBSTOR\\" + mixed;
  manager.answers = {
      {managedId, 101, answer(CR_SUCCESS, DEVPROP_TYPE_FILETIME, fileTimeBytes(lastValue))},
      {managedId, 102, answer(CR_SUCCESS, DEVPROP_TYPE_FILETIME, fileTimeBytes(lastValue))},
      // A time of the wrong type is no time: the registry stands in.
      {mixedId, 101, answer(CR_SUCCESS, DEVPROP_TYPE_UINT64, fileTimeBytes(lastValue))},
      {mixedId, 102, answer(CR_SUCCESS, DEVPROP_TYPE_FILETIME, fileTimeBytes(lastValue))},
  };

  std::vector<UsbDevice> devices;
  EXPECT_EQ(readAll("usbstor", HKEY_CURRENT_USER, root.path(), true, devices, manager.call()), "");
  ASSERT_EQ(devices.size(), 4u);
  std::sort(devices.begin(), devices.end(), [](const UsbDevice& a, const UsbDevice& b) { return a.serial < b.serial; });
  EXPECT_EQ(devices[0].serial, "4C530001230516115094&0");
  EXPECT_EQ(devices[0].firstConnected, lastText);  // the manager's answers win over the registry
  EXPECT_EQ(devices[0].lastConnected, lastText);
  EXPECT_EQ(devices[1].serial, "MIXED&0");
  EXPECT_EQ(devices[1].firstConnected, firstText);
  EXPECT_EQ(devices[1].lastConnected, lastText);
  EXPECT_EQ(devices[2].serial, "OLDER&0");
  EXPECT_EQ(devices[2].firstConnected, firstText);  // 0065, not the later 0064
  EXPECT_EQ(devices[2].lastConnected, reinstalledText);
  EXPECT_EQ(devices[3].serial, "OLDEST&0");
  EXPECT_EQ(devices[3].firstConnected, firstText);
  EXPECT_EQ(devices[3].lastConnected, "");

  // Two questions per instance, first install then last arrival, each with
  // the instance id of the device.
  std::vector<std::pair<std::wstring, ULONG>> asked = manager.asked;
  std::sort(asked.begin(), asked.end());
  std::vector<std::pair<std::wstring, ULONG>> expected = {
      {managedId, 101}, {managedId, 102}, {mixedId, 101}, {mixedId, 102},
      {L"USBSTOR\\" + older, 101}, {L"USBSTOR\\" + older, 102},
      {L"USBSTOR\\" + oldest, 101}, {L"USBSTOR\\" + oldest, 102},
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(asked, expected);

  // Devices that are not storage devices are never asked.
  const ScopedKey usb(HKEY_CURRENT_USER, testKeyPath(L"enum") + L"\\USB");
  usb.setText(L"VID_0781&PID_5567\\4C530001230516115094", L"DeviceDesc", L"USB Mass Storage Device");
  manager.asked.clear();
  devices.clear();
  EXPECT_EQ(readAll("usb", HKEY_CURRENT_USER, usb.path(), false, devices, manager.call()), "");
  EXPECT_EQ(devices.size(), 1u);
  EXPECT_TRUE(manager.asked.empty());
}

TEST(ReadUsbKey, ReadsOnlyVendorDevicesUnderUsb) {
  const ScopedKey root(HKEY_CURRENT_USER, testKeyPath(L"usb"));
  root.setText(L"VID_046D&PID_C52B\\5&2a3b&0&1", L"DeviceDesc", L"@input.inf,%hid%;Gaming Mouse");
  root.setText(L"VID_046D&PID_C52B\\5&2a3b&0&2", L"DeviceDesc", L"@input.inf,%hid%");
  root.setText(L"VID_046D&PID_C52B\\5&2a3b&0&2", L"FriendlyName", L"not used under USB");
  root.setText(L"vid_1234&pid_5678\\1", L"DeviceDesc", L"lower case");
  root.setText(L"ROOT_HUB30\\4&1&0", L"DeviceDesc", L"USB Root Hub");
  root.setBinary(propertyKey(L"VID_046D&PID_C52B\\5&2a3b&0&1", L"0064"), L"", fileTimeBytes(firstValue));
  // Names longer than the ones listed before them still fit: the length is
  // reset for every index.
  const std::string longSerial(250, 'S');
  root.setText(L"VID_046D&PID_C52B\\" + toWide(longSerial), L"DeviceDesc", L"Long");
  const std::string longDevice = "VID_FFFF&PID_" + std::string(200, 'F');
  root.setText(toWide(longDevice) + L"\\1", L"DeviceDesc", L"Longer");

  std::vector<UsbDevice> devices;
  EXPECT_EQ(readAll("usb", HKEY_CURRENT_USER, root.path(), false, devices), "");
  ASSERT_EQ(devices.size(), 4u);
  std::sort(devices.begin(), devices.end(),
            [](const UsbDevice& a, const UsbDevice& b) { return a.device + a.serial < b.device + b.serial; });
  EXPECT_EQ(devices[2].serial, longSerial);
  EXPECT_EQ(devices[2].name, "Long");
  EXPECT_EQ(devices[3].device, longDevice);
  EXPECT_EQ(devices[3].name, "Longer");
  devices.resize(2);
  EXPECT_EQ(devices[0].source, "usb");
  EXPECT_EQ(devices[0].device, "VID_046D&PID_C52B");
  EXPECT_EQ(devices[0].name, "Gaming Mouse");
  EXPECT_EQ(devices[0].firstConnected, "");  // dates belong to storage devices only
  EXPECT_EQ(devices[1].name, "");
  EXPECT_EQ(usbDeviceDetail(devices[1]), "usb VID_046D&PID_C52B serial 5&2a3b&0&2 unavailable");
}

TEST(ReadUsbKey, ReportsMissingAndDeniedKeys) {
  std::vector<UsbDevice> devices;
  EXPECT_EQ(readAll("usbstor", HKEY_CURRENT_USER, testKeyPath(L"usb-missing"), true, devices),
            "usbstor: not present");

  const ScopedKey root(HKEY_CURRENT_USER, testKeyPath(L"usb-denied"));
  root.addSubkey(L"VID_0001&PID_0001\\A");
  root.addSubkey(L"VID_0002&PID_0002\\B");
  root.addSubkey(L"VID_0003&PID_0003\\C");
  {
    const ScopedDenied device(HKEY_CURRENT_USER, root.path() + L"\\VID_0002&PID_0002");
    EXPECT_EQ(readAll("usb", HKEY_CURRENT_USER, root.path(), false, devices),
              "usb: RegOpenKeyEx failed 0x00000005 access denied");
    EXPECT_EQ(devices.size(), 2u);  // the devices around it are read
  }
  {
    const ScopedDenied top(HKEY_CURRENT_USER, root.path());
    devices.clear();
    EXPECT_EQ(readAll("usb", HKEY_CURRENT_USER, root.path(), false, devices),
              "usb: RegOpenKeyEx failed 0x00000005 access denied");
    EXPECT_TRUE(devices.empty());
  }
}

// A name may be as long as a value can be; only what a real name needs is
// read, and a longer one is no name.
TEST(ReadUsbKey, ReadsNamesUpToTheValueLimit) {
  const ScopedKey root(HKEY_CURRENT_USER, testKeyPath(L"usb-long-names"));
  const std::size_t fits = usbTextValueLimit / sizeof(wchar_t) - 1;  // with its terminator
  root.setText(L"Disk&Ven_A\\fits", L"FriendlyName", std::wstring(fits, L'a'));
  root.setText(L"Disk&Ven_A\\over", L"FriendlyName", std::wstring(fits + 1, L'b'));
  root.setText(L"Disk&Ven_A\\huge", L"FriendlyName", std::wstring(200000, L'c'));
  const std::wstring bare(fits, L'd');  // stored without a terminator
  root.set(L"Disk&Ven_A\\bare", L"FriendlyName", REG_SZ, bare.data(), bare.size() * sizeof(wchar_t));

  std::vector<UsbDevice> devices;
  EXPECT_EQ(readAll("usbstor", HKEY_CURRENT_USER, root.path(), true, devices, DevicePropertyCall()), "");
  ASSERT_EQ(devices.size(), 4u);
  std::sort(devices.begin(), devices.end(), [](const UsbDevice& a, const UsbDevice& b) { return a.serial < b.serial; });
  EXPECT_EQ(devices[0].serial, "bare");
  EXPECT_EQ(devices[0].name, std::string(fits, 'd'));
  EXPECT_EQ(devices[1].serial, "fits");
  EXPECT_EQ(devices[1].name, std::string(fits, 'a'));
  EXPECT_EQ(devices[2].serial, "huge");
  EXPECT_EQ(devices[2].name, "");
  EXPECT_EQ(devices[3].serial, "over");
  EXPECT_EQ(devices[3].name, "");
}

// Each loop over keys the player can multiply asks the stop predicate per
// entry and ends right there, keeping what it read; a stop that answered
// true is not asked again.
TEST(ReadUsbKey, StopEndsTheWalkAtTheEntryItAnswersFor) {
  struct Case {
    const char* what;
    int devices;
    int instancesPerDevice;
    int stopAfter;  // devices read; -1: never
  };
  const Case cases[] = {
      {"instances of one device", 1, 5, 2},
      {"device keys", 5, 1, 2},
      {"before the first device", 3, 1, 0},
      {"never", 5, 1, -1},
  };
  int index = 0;
  for (const Case& c : cases) {
    const ScopedKey root(HKEY_CURRENT_USER, testKeyPath(L"usb-stop-" + std::to_wstring(index++)));
    for (int d = 0; d < c.devices; ++d) {
      for (int n = 0; n < c.instancesPerDevice; ++n) {
        root.setText(L"Disk&Ven_" + std::to_wstring(d) + L"\\" + std::to_wstring(n), L"FriendlyName", L"Stick");
      }
    }
    std::vector<UsbDevice> devices;
    UsbDeviceList list = keepingInto(devices);
    bool stopped = false;
    int asksAfterStop = 0;
    OneSource source([&] {
      if (stopped) ++asksAfterStop;
      stopped = c.stopAfter >= 0 && devices.size() >= static_cast<std::size_t>(c.stopAfter);
      return stopped;
    });
    EXPECT_EQ(readUsbKey("usbstor", HKEY_CURRENT_USER, root.path(), true, list, source.shares, DevicePropertyCall()),
              "")
        << c.what;
    const std::uint64_t read = c.stopAfter >= 0 ? static_cast<std::uint64_t>(c.stopAfter) : 5u;
    EXPECT_EQ(list.count, read) << c.what;
    EXPECT_EQ(devices.size(), read) << c.what;
    EXPECT_EQ(list.stopped, c.stopAfter >= 0) << c.what;
    EXPECT_EQ(asksAfterStop, 0) << c.what;
  }
}

// A stop inside the first source: its devices so far are reported, then its
// summary says how far it got, the second source never starts and the
// phase's note follows. A source past its cap is counted whole and noted.
TEST(CollectUsbSources, StopInsideASourceAndTheDeviceCap) {
  const ScopedKey root(HKEY_CURRENT_USER, testKeyPath(L"usbstor-sources"));
  for (const wchar_t* serial : {L"1", L"2", L"3"}) {
    root.setText(std::wstring(L"Disk&Ven_A\\") + serial, L"FriendlyName", L"S");
  }
  std::size_t cap = usbDevicesCap;
  const UsbSourceReader storage = [&](UsbDeviceList& list, SourceShares& source) {
    list.cap = cap;
    return readUsbKey("usbstor", HKEY_CURRENT_USER, root.path(), true, list, source, DevicePropertyCall());
  };
  int usbReads = 0;
  const UsbSourceReader usb = [&](UsbDeviceList&, SourceShares&) {
    ++usbReads;
    return std::string();
  };
  const std::string device = "usbstor S serial ";

  std::vector<Finding> findings;
  PhaseResult result;
  collectUsbSources(storage, usb, findings, [&] { return findings.size() >= 2; }, result);
  EXPECT_EQ(usbReads, 0);
  ASSERT_EQ(findings.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(findings[i].detail.rfind(device, 0), 0u) << findings[i].detail;
  EXPECT_EQ(findings[2].detail, "usbstor 2 entries cut short");
  EXPECT_EQ(result.notes, std::vector<std::string>{"usb history"});

  cap = 2;
  findings.clear();
  result.notes.clear();
  collectUsbSources(storage, usb, findings, never, result);
  EXPECT_EQ(usbReads, 1);
  ASSERT_EQ(findings.size(), 4u);
  EXPECT_EQ(findings[0].detail.rfind(device, 0), 0u);
  EXPECT_EQ(findings[1].detail.rfind(device, 0), 0u);
  EXPECT_EQ(findings[2].detail, "usbstor 3 entries") << "every device is counted";
  EXPECT_EQ(findings[3].detail, "usb 0 entries");
  EXPECT_EQ(result.notes, std::vector<std::string>{"usb history usbstor capped"});
}

// A device key flooded with instances ends at its share of the source, the
// next device key is still read, and so is the second source, whatever the
// first holds. Every device read takes a second of the clock.
TEST(CollectUsbSources, AFloodedDeviceKeepsNeitherTheNextDeviceNorTheNextSourceFromBeingRead) {
  const ScopedKey stor(HKEY_CURRENT_USER, testKeyPath(L"usb-shares") + L"\\USBSTOR");
  for (int n = 0; n < 100; ++n) stor.setText(L"Disk&Ven_A\\" + std::to_wstring(n), L"FriendlyName", L"Decoy");
  stor.setText(L"Disk&Ven_B\\1", L"FriendlyName", L"Stick");
  const ScopedKey usb(HKEY_CURRENT_USER, testKeyPath(L"usb-shares") + L"\\USB");
  usb.setText(L"VID_0001&PID_0001\\1", L"DeviceDesc", L"Clicker");
  FakeClock clock;
  const auto ticking = [&clock](const std::wstring& path, bool storage) -> UsbSourceReader {
    return [&clock, path, storage](UsbDeviceList& list, SourceShares& source) {
      const std::function<void(const UsbDevice&)> keep = list.keep;
      list.keep = [&clock, keep](const UsbDevice& device) {
        clock.time += 1s;
        keep(device);
      };
      return readUsbKey(storage ? "usbstor" : "usb", HKEY_CURRENT_USER, path, storage, list, source,
                        DevicePropertyCall());
    };
  };
  const SteadyTime end = SteadyTime{} + 60s;
  std::vector<Finding> findings;
  PhaseResult result;
  collectUsbSources(ticking(stor.path(), true), ticking(usb.path(), false), findings,
                    [&clock, end] { return clock.time >= end; }, result, end, clock.reading());

  // USBSTOR may run until 30 s, its first device key until 15 s.
  std::vector<std::string> details;
  for (const Finding& f : findings) details.push_back(f.detail);
  EXPECT_EQ(std::count(details.begin(), details.end(), "usbstor Decoy serial 1 first connected unavailable last connected unavailable"), 1);
  const std::vector<std::string> last(details.end() - 4, details.end());
  EXPECT_EQ(last, (std::vector<std::string>{
                      "usbstor Stick serial 1 first connected unavailable last connected unavailable",
                      "usbstor 16 entries cut short", "usb VID_0001&PID_0001 serial 1 Clicker", "usb 1 entries"}));
  EXPECT_EQ(findings.size(), 15u + 4u);
  EXPECT_EQ(result.notes, std::vector<std::string>{"usb history"});
}

// A device is in the findings the moment it is read: a stop that fails
// right after it (an error, memory running out) leaves it there.
TEST(CollectUsbSources, ADeviceStaysFoundWhenTheStopFailsAfterIt) {
  const ScopedKey root(HKEY_CURRENT_USER, testKeyPath(L"usb-throw"));
  for (const wchar_t* serial : {L"1", L"2", L"3"}) root.setText(std::wstring(L"Disk&Ven_A\\") + serial, L"FriendlyName", L"S");
  const UsbSourceReader storage = [&](UsbDeviceList& list, SourceShares& source) {
    return readUsbKey("usbstor", HKEY_CURRENT_USER, root.path(), true, list, source, DevicePropertyCall());
  };
  for (const bool outOfMemory : {false, true}) {
    SCOPED_TRACE(outOfMemory ? "bad_alloc" : "runtime_error");
    std::vector<Finding> findings;
    PhaseResult result;
    const StopPredicate stop = [&findings, outOfMemory] {
      if (findings.empty()) return false;
      if (outOfMemory) throw std::bad_alloc();
      throw std::runtime_error("registry gone");
    };
    bool thrown = false;
    try {
      collectUsbSources(storage, storage, findings, stop, result);
    } catch (const std::bad_alloc&) {
      thrown = outOfMemory;
    } catch (const std::runtime_error&) {
      thrown = !outOfMemory;
    }
    EXPECT_TRUE(thrown);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].detail.rfind("usbstor S serial ", 0), 0u) << findings[0].detail;
  }
}

TEST(RunUsbSource, DevicesThenSummaryThenErrorAndNote) {
  const ScopedKey root(HKEY_CURRENT_USER, testKeyPath(L"usbstor-run"));
  root.setText(L"Disk&Ven_A\\1", L"FriendlyName", L"First");
  root.setText(L"Disk&Ven_A\\2", L"FriendlyName", L"Hidden");
  root.setText(L"Disk&Ven_B\\3", L"FriendlyName", L"Third");
  const ScopedDenied deny(HKEY_CURRENT_USER, root.path() + L"\\Disk&Ven_A\\2");

  std::vector<Finding> findings;
  PhaseResult result;
  const UsbSourceReader read = [&root](UsbDeviceList& list, SourceShares& source) {
    return readUsbKey("usbstor", HKEY_CURRENT_USER, root.path(), true, list, source);
  };
  SourceShares shares = shareSources(never, noShareEnd, 1);
  EXPECT_FALSE(runUsbSource("usbstor", read, shares, findings, result));
  ASSERT_EQ(findings.size(), 4u);
  std::vector<std::string> devices = {findings[0].detail, findings[1].detail};
  std::sort(devices.begin(), devices.end());
  EXPECT_EQ(devices[0], "usbstor First serial 1 first connected unavailable last connected unavailable");
  EXPECT_EQ(devices[1], "usbstor Third serial 3 first connected unavailable last connected unavailable");
  EXPECT_EQ(findings[2].detail, "usbstor 2 entries");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(findings[i].severity, "clean");
    EXPECT_EQ(findings[i].module, "usb_history");
    EXPECT_EQ(findings[i].matchKey, "");
    EXPECT_EQ(findings[i].ruleId, "");
    EXPECT_FALSE(findings[i].evidence.present);
  }
  EXPECT_EQ(findings[3].severity, "review");
  EXPECT_EQ(findings[3].module, "usb_history");
  EXPECT_EQ(findings[3].detail, "could not read: usbstor: RegOpenKeyEx failed 0x00000005 access denied");
  EXPECT_EQ(findings[3].error, "usbstor: RegOpenKeyEx failed 0x00000005 access denied");
  EXPECT_EQ(result.notes, std::vector<std::string>{"usb history usbstor"});
}

TEST(RunUsbSource, FailureWithoutDevicesGivesOnlyTheError) {
  std::vector<Finding> findings;
  PhaseResult result;
  SourceShares shares = shareSources(never, noShareEnd, 2);
  int reads = 0;
  runUsbSource("usb", [&reads](UsbDeviceList& list, SourceShares&) {
    ++reads;
    EXPECT_EQ(list.kept, 0u);  // every source starts from an empty list
    EXPECT_EQ(list.count, 0u);
    return std::string("usb: not present");
  }, shares, findings, result);
  runUsbSource("usbstor", [&reads](UsbDeviceList&, SourceShares&) {
    ++reads;
    return std::string();
  }, shares, findings, result);
  EXPECT_EQ(reads, 2);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].detail, "could not read: usb: not present");
  EXPECT_EQ(findings[1].detail, "usbstor 0 entries");
  EXPECT_EQ(result.notes, std::vector<std::string>{"usb history usb"});
}

TEST(CollectUsbHistory, StopAtTheStartReadsNothing) {
  std::vector<Finding> findings;
  PhaseResult result;
  int asks = 0;
  collectUsbHistory(findings, [&asks] { return ++asks > 0; }, result);
  EXPECT_EQ(asks, 1);
  EXPECT_TRUE(findings.empty());
  EXPECT_EQ(result.notes, std::vector<std::string>{"usb history"});
}

TEST(CollectUsbHistory, StopAfterStorageSkipsUsb) {
  std::vector<Finding> findings;
  PhaseResult result;
  int asks = 0;
  collectUsbHistory(findings, [&asks] { return ++asks > 1; }, result);
  EXPECT_EQ(asks, 2);
  ASSERT_FALSE(findings.empty());
  for (const Finding& f : findings) {
    EXPECT_TRUE(f.detail.rfind("usbstor", 0) == 0 || f.detail.rfind("could not read: usbstor", 0) == 0) << f.detail;
  }
  ASSERT_FALSE(result.notes.empty());
  EXPECT_EQ(result.notes.back(), "usb history");
}

// Both sources over fixture devices in the machine's own Enum keys; devices
// the prefix holds already are counted first and otherwise left alone.
TEST(CollectUsbHistory, ReportsStorageThenUsbDevices) {
  const std::string pid = std::to_string(GetCurrentProcessId());
  const std::wstring storRoot = L"SYSTEM\\CurrentControlSet\\Enum\\USBSTOR";
  const std::wstring usbRoot = L"SYSTEM\\CurrentControlSet\\Enum\\USB";
  std::vector<UsbDevice> existing;
  const std::string storBefore = readAll("usbstor", HKEY_LOCAL_MACHINE, storRoot, true, existing);
  const std::size_t storCount = existing.size();
  existing.clear();
  const std::string usbBefore = readAll("usb", HKEY_LOCAL_MACHINE, usbRoot, false, existing);
  const std::size_t usbCount = existing.size();
  // Keys of the prefix that cannot be read would add findings of their own.
  ASSERT_TRUE(storBefore.empty() || storBefore == "usbstor: not present") << storBefore;
  ASSERT_TRUE(usbBefore.empty() || usbBefore == "usb: not present") << usbBefore;

  // The stick's properties as Windows 8 and later store them; the test
  // platform's configuration manager does not know it, so these are read.
  const std::wstring stickDevice = storRoot + L"\\Disk&Ven_Dravik&Prod_P" + toWide(pid) + L"&Rev_1.00";
  const ScopedKey stick(HKEY_LOCAL_MACHINE, stickDevice + L"\\SER" + toWide(pid) + L"&0");
  stick.setText(L"", L"FriendlyName", L"Dravik Test Stick");
  stick.set(std::wstring(propertySet) + L"\\0065\\00000000", L"", registryFiletimeType,
            fileTimeBytes(firstValue).data(), 8);
  stick.set(std::wstring(propertySet) + L"\\0066\\00000000", L"", registryFiletimeType,
            fileTimeBytes(lastValue).data(), 8);
  const ScopedKey mouse(HKEY_LOCAL_MACHINE, usbRoot + L"\\VID_DA00&PID_" + toWide(pid) + L"\\M" + toWide(pid));
  mouse.setText(L"", L"DeviceDesc", L"@input.inf,%hid%;Dravik Test Mouse");
  const ScopedKey hub(HKEY_LOCAL_MACHINE, usbRoot + L"\\ROOT_HUB_DRAVIK" + toWide(pid) + L"\\H");
  hub.setText(L"", L"DeviceDesc", L"Dravik Hub");

  std::vector<Finding> findings;
  PhaseResult result;
  int asks = 0;
  collectUsbHistory(findings, [&asks] { return ++asks < 0; }, result);
  // Before each source, then before each device key and instance key: the
  // stick's, the mouse's and the hub's at least.
  EXPECT_GE(asks, 2 + 5);

  // usbstor devices and summary, then the usb devices and summary.
  ASSERT_EQ(findings.size(), storCount + 2 + usbCount + 2);
  const std::size_t storAt = storCount + 1;
  EXPECT_EQ(findings[storAt].detail, "usbstor " + std::to_string(storCount + 1) + " entries");
  EXPECT_EQ(findings.back().detail, "usb " + std::to_string(usbCount + 1) + " entries");
  const std::string stickDetail = "usbstor Dravik Test Stick serial SER" + pid + "&0 first connected " + firstText +
                                  " last connected " + lastText;
  const std::string mouseDetail = "usb VID_DA00&PID_" + pid + " serial M" + pid + " Dravik Test Mouse";
  bool stickSeen = false;
  bool mouseSeen = false;
  for (std::size_t i = 0; i < findings.size(); ++i) {
    EXPECT_EQ(findings[i].module, "usb_history");
    EXPECT_EQ(findings[i].severity, "clean");
    if (findings[i].detail == stickDetail) stickSeen = i < storAt;
    if (findings[i].detail == mouseDetail) mouseSeen = i > storAt;
    EXPECT_EQ(findings[i].detail.find("Dravik Hub"), std::string::npos);
  }
  EXPECT_TRUE(stickSeen);
  EXPECT_TRUE(mouseSeen);
  EXPECT_TRUE(result.notes.empty());
}

}  // namespace
