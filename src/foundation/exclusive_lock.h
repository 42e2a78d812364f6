// An SRWLOCK held exclusively for a scope. The worker lanes wait and wake
// with Windows' own lock and condition variable (see worker_lane.cpp), so
// they hold it this way rather than through std::mutex.
#pragma once

#include <windows.h>

struct ExclusiveLock {
  SRWLOCK& lock;
  explicit ExclusiveLock(SRWLOCK& lock) : lock(lock) { AcquireSRWLockExclusive(&lock); }
  ~ExclusiveLock() { ReleaseSRWLockExclusive(&lock); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
};
