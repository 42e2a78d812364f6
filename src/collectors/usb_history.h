// The pieces of the USB history phase: the storage devices and all USB
// devices Windows has recorded under its Enum keys, one finding each.
#pragma once

#include <windows.h>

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

// Appends the devices of one source and returns an error text, empty when
// the source was read without error.
using UsbSourceReader = std::function<std::string(std::vector<UsbDevice>&)>;

// Runs one source unless the latch is (or now becomes) closed: the summary
// "<id> <count> entries" and one finding per device unless it failed without
// devices, then the error finding and the note "usb history <id>".
void runUsbSource(const std::string& sourceId, const UsbSourceReader& read, StopLatch& latch,
                  const StopPredicate& stop, std::vector<Finding>& findings, PhaseResult& result);

// Walks one Enum tree: device keys, then their instance keys. Under USB
// (storage false) only "VID_" devices are read.
std::string readUsbKey(const std::string& sourceId, HKEY root, const std::wstring& subkey, bool storage,
                       std::vector<UsbDevice>& devices);
std::string usbStorSource(std::vector<UsbDevice>& devices);
std::string usbSource(std::vector<UsbDevice>& devices);

// Time text of a device property ("0064" first, "0066" last connection);
// empty when the property is missing, unreadable or 0.
std::string usbPropertyDate(HKEY instance, const std::wstring& propertyId);
// The reading of the property's default value: a FILETIME stored as
// REG_BINARY or REG_QWORD, after a query that returned `status`.
std::string usbPropertyTimeText(LONG status, DWORD type, const unsigned char* bytes, DWORD size);
// The display part of a DeviceDesc value: an indirect "@file,#id;text"
// reference gives the text after its last ';' (empty without one).
std::string deviceDescText(const std::string& value);
// "usbstor <name> serial <serial> first connected <t> last connected <t>" or
// "usb <device> serial <serial> <name>", "unavailable" for what is missing.
std::string usbDeviceDetail(const UsbDevice& device);
