// A named pipe a test serves, to see whether anything connects to it: the
// program must never open a pipe that another process's arguments name.
#pragma once

#include <windows.h>

#include <string>

namespace test_files {

class ServedPipe {
 public:
  explicit ServedPipe(const std::wstring& name) : name_(name) {
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    pipe_ = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT,
                             PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
    overlapped_.hEvent = event_;
    if (pipe_ != INVALID_HANDLE_VALUE && !ConnectNamedPipe(pipe_, &overlapped_)) {
      const DWORD error = GetLastError();
      pending_ = error == ERROR_IO_PENDING;
      connectedEarly_ = error == ERROR_PIPE_CONNECTED;
    }
  }
  ~ServedPipe() {
    if (pipe_ != INVALID_HANDLE_VALUE) {
      CancelIo(pipe_);
      CloseHandle(pipe_);
    }
    CloseHandle(event_);
  }
  ServedPipe(const ServedPipe&) = delete;
  ServedPipe& operator=(const ServedPipe&) = delete;

  // Waiting for a client.
  bool listening() const { return pending_; }
  bool connected() const { return connectedEarly_ || WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }
  const std::wstring& name() const { return name_; }

 private:
  std::wstring name_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
  OVERLAPPED overlapped_ = {};
  bool pending_ = false;
  bool connectedEarly_ = false;
};

// A pipe name of this test process: \\.\pipe\dravik-test-<pid><suffix>.
inline std::wstring pipeName(const wchar_t* suffix) {
  return L"\\\\.\\pipe\\dravik-test-" + std::to_wstring(GetCurrentProcessId()) + suffix;
}

}  // namespace test_files
