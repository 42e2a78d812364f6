// The pieces of the USB history phase: the storage devices and all USB
// devices Windows has recorded under its Enum keys, one finding each.
#pragma once

#include <windows.h>
#include <cfgmgr32.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "collectors/finding_builders.h"
#include "collectors/phases.h"
#include "collectors/stop_latch.h"
#include "foundation/finding.h"

// One recorded device instance.
struct UsbDevice {
  std::string source;          // "usbstor" or "usb"
  std::string device;          // the device id, such as VID_0781&PID_5567
  std::string serial;          // the instance id, usually the serial number
  std::string name;            // FriendlyName (usbstor) or DeviceDesc (usb); may be empty
  std::string firstConnected;  // usbstor only; may be empty
  std::string lastConnected;   // usbstor only; may be empty
};

// One device property as the configuration manager answered it: the status
// of the call, the property type and the bytes it wrote.
struct DeviceProperty {
  CONFIGRET status = CR_FAILURE;
  DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
  std::vector<unsigned char> bytes;
};

// Reads one property of a device instance, given by its instance id (such as
// USBSTOR\Disk&Ven_X&Prod_Y&Rev_1.00\0019E06B&0), present or not.
using DevicePropertyCall = std::function<DeviceProperty(const std::wstring& instanceId, const DEVPROPKEY& key)>;

// When Windows first installed the device, i.e. its first connection here
// (pid 101; pid 100, the plain install date, moves on every driver
// reinstall), and when it last arrived (pid 102): FILETIME properties of the
// {83da6326-97a6-4088-9453-a1923f573b29} set.
extern const DEVPROPKEY deviceFirstInstallDate;
extern const DEVPROPKEY deviceLastArrivalDate;

// CM_Locate_DevNodeW (phantom devices too) and CM_Get_DevNode_PropertyW:
// where Windows 8 and later keep device properties.
DeviceProperty configManagerProperty(const std::wstring& instanceId, const DEVPROPKEY& key);
// The time text of a property that is a FILETIME (DEVPROP_TYPE_FILETIME, 8
// bytes, not 0); empty for a failed call or anything else.
std::string devicePropertyTimeText(const DeviceProperty& property);

// Many times the devices a used computer has recorded (a few dozen to some
// hundreds per source), so the cap only bites on keys made to bury the
// upload.
inline constexpr std::size_t usbDevicesCap = 5000;
// The largest FriendlyName or DeviceDesc read, in bytes with the
// terminator: real ones are a few dozen characters, a longer one is no name.
inline constexpr std::size_t usbTextValueLimit = 2048;
// Registry key names have at most 255 characters.
inline constexpr std::size_t usbKeyNameChars = 255;

// The devices one source gave, as far as it was read.
struct UsbDeviceList {
  std::vector<UsbDevice> devices;  // the first `cap` devices read
  std::size_t cap = usbDevicesCap;
  std::uint64_t count = 0;  // every device read, kept or not
  bool stopped = false;     // the stop predicate ended the walk
  bool capped() const { return count > devices.size(); }
};

// Fills the device list of one source and returns an error text, empty when
// the source was read without error; asks `stop` per entry it walks.
using UsbSourceReader = std::function<std::string(UsbDeviceList&, const StopPredicate&)>;

// Runs one source unless the latch is (or now becomes) closed: the summary
// "<id> <count> entries" ("entries cut short" when the stop ended the
// source) and one finding per kept device unless it failed without devices,
// then the error finding and the note "usb history <id>", and the note
// "usb history <id> capped" when devices were left out. A source the stop
// ended closes the latch.
void runUsbSource(const std::string& sourceId, const UsbSourceReader& read, StopLatch& latch,
                  const StopPredicate& stop, std::vector<Finding>& findings, PhaseResult& result);

// Walks one Enum tree: device keys, then their instance keys. Under USB
// (storage false) only "VID_" devices are read. Storage devices get their
// dates from `properties` (the instance id being the last component of
// `subkey`, the device and the instance names), and from the registry
// layout of older systems where it has none. `stop` (none: never) is asked
// before each device key and each instance key; when it answers true the
// walk ends there with `stopped` set. Devices past the list's cap are
// counted, not read.
std::string readUsbKey(const std::string& sourceId, HKEY root, const std::wstring& subkey, bool storage,
                       UsbDeviceList& list, const StopPredicate& stop,
                       const DevicePropertyCall& properties = configManagerProperty);
std::string usbStorSource(UsbDeviceList& list, const StopPredicate& stop);
std::string usbSource(UsbDeviceList& list, const StopPredicate& stop);
// The phase over the given readers of the storage and the USB source: both
// runs, then the note "usb history" when the stop ended either or kept the
// second from starting.
void collectUsbSources(const UsbSourceReader& storage, const UsbSourceReader& all, std::vector<Finding>& findings,
                       const StopPredicate& stop, PhaseResult& result);

// Time text of a device property kept in the registry, the layout of older
// systems ("0065" first install, "0064" install, "0066" last arrival); empty
// when the property is missing, unreadable (Windows 8 and later let only
// SYSTEM read it) or 0.
std::string usbPropertyDate(HKEY instance, const std::wstring& propertyId);
// The reading of the property's default value: a FILETIME stored as
// REG_BINARY, REG_QWORD or the property type itself (0xFFFF0000 |
// DEVPROP_TYPE_FILETIME), after a query that returned `status`.
std::string usbPropertyTimeText(LONG status, DWORD type, const unsigned char* bytes, DWORD size);
// The display part of a DeviceDesc value: an indirect "@file,#id;text"
// reference gives the text after its last ';' (empty without one).
std::string deviceDescText(const std::string& value);
// "usbstor <name> serial <serial> first connected <t> last connected <t>" or
// "usb <device> serial <serial> <name>", "unavailable" for what is missing.
std::string usbDeviceDetail(const UsbDevice& device);
