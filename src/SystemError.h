// The one way the bridge turns a failed system call into text.
//
// Call it right after the failing call, before anything else can change errno. Thread-safe: it
// uses strerror_r on a local buffer.
#pragma once

#include <string>

// Returns what + ": " + the description of the current errno.
std::string errnoMessage(const std::string& what);

// Returns what + ": " + the description of error number err.
std::string errnoMessage(const std::string& what, int err);
