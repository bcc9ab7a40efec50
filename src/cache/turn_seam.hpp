// What the fills' turns (cache_dir.cpp) take from outside, gathered here so
// that the C++ tests can stand in for it: the lock call, and the two spans
// that would make a test wait for many seconds. Set before any turn starts;
// nothing else changes them.
#pragma once

#include <sys/file.h>

#include <chrono>

namespace vv::cache::turn_seam {

// flock(2): a test puts a stand-in here to play a file system whose locks
// fail (no locks, a stale handle every time, an I/O error).
inline int (*flock)(int fd, int operation) = ::flock;

// How long a turn tries again while every lock answers ESTALE.
inline std::chrono::milliseconds stale_bound{10'000};

// How long a turn waits for a lock file whose holder nothing here can judge
// (a process of another machine) before it says so.
inline std::chrono::milliseconds warn_after{10'000};

}  // namespace vv::cache::turn_seam
