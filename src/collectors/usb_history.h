// The pieces of the USB history phase: the storage devices and all USB
// devices Windows has recorded under its Enum keys, one finding each. Each
// source is read under its share of the phase's time, and inside a source
// each device key under its share of the source's.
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
#include "collectors/source_shares.h"
#include "foundation/finding.h"
#include "foundation/memory_budget.h"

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

// Several times the devices a used computer has recorded (a few dozen to
// some hundreds per source), so the cap only bites on keys made to bury the
// upload. With the name limit below a kept device's finding takes at most
// about 3 KiB, so both sources together hold at most about 6 MiB.
inline constexpr std::size_t usbDevicesCap = budget::usbDevices;
// The largest FriendlyName or DeviceDesc read, in bytes with the
// terminator (255 characters, as many as a key name may have): real ones
// are a few dozen characters, a longer one is no name.
inline constexpr std::size_t usbTextValueLimit = 512;
// Registry key names have at most 255 characters.
inline constexpr std::size_t usbKeyNameChars = 255;

// Where one source hands the devices it reads, and how far it got.
struct UsbDeviceList {
  // Takes each device as it is read, the first `cap` of them; later ones
  // are only counted. No rule applies to a device, so nothing past the cap
  // could be a match.
  std::function<void(const UsbDevice&)> keep;
  std::size_t cap = usbDevicesCap;
  std::uint64_t kept = 0;   // devices handed to `keep`
  std::uint64_t count = 0;  // every device read, kept or not
  // The source's share, a device key's share or the phase's stop ended the
  // walk part way.
  bool stopped = false;
  bool capped() const { return count > kept; }
};

// Fills the device list of one source, the running source of `source`, and
// returns an error text, empty when the source was read without error; asks
// the stop of its share per entry it walks.
using UsbSourceReader = std::function<std::string(UsbDeviceList&, SourceShares& source)>;

// Runs the next source of `shares` unless the phase is over: one finding
// per kept device as it is read, then the summary "<id> <count> entries"
// ("entries cut short" when a share or the stop ended the source) unless it
// failed without devices, then the error finding and the note "usb history
// <id>", and the note "usb history <id> capped" when devices were left out.
// True when the source was cut short.
bool runUsbSource(const std::string& sourceId, const UsbSourceReader& read, SourceShares& shares,
                  std::vector<Finding>& findings, PhaseResult& result);

// Walks one Enum tree: device keys, then their instance keys. Under USB
// (storage false) only "VID_" devices are read. Storage devices get their
// dates from `properties` (the instance id being the last component of
// `subkey`, the device and the instance names), and from the registry
// layout of older systems where it has none. Each device key is read under
// its share of the running source of `source`, whose stop is asked before
// each device key and each instance key; when the source's stop answers
// true the walk ends there with `stopped` set, when a device key's share is
// spent the walk goes on with the next device key. Devices past the list's
// cap are counted, not read.
std::string readUsbKey(const std::string& sourceId, HKEY root, const std::wstring& subkey, bool storage,
                       UsbDeviceList& list, SourceShares& source,
                       const DevicePropertyCall& properties = configManagerProperty);
std::string usbStorSource(UsbDeviceList& list, SourceShares& source);
std::string usbSource(UsbDeviceList& list, SourceShares& source);
// The phase over the given readers of the storage and the USB source, each
// under its share of the time until `shareEnd` (read on `now`, empty: the
// steady clock): both runs, then the note "usb history" when a share or the
// stop cut either short or kept the second from starting.
void collectUsbSources(const UsbSourceReader& storage, const UsbSourceReader& all, std::vector<Finding>& findings,
                       const StopPredicate& stop, PhaseResult& result, SteadyTime shareEnd = noShareEnd,
                       std::function<SteadyTime()> now = {});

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
