// The system the tests run on, and the error code they inject where a read or write fails.
#ifndef SITEDROP_TESTS_SUPPORT_SYSTEMERRORS_H
#define SITEDROP_TESTS_SUPPORT_SYSTEMERRORS_H

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

namespace sitedrop::testing {

#ifdef _WIN32
constexpr bool kWindows = true;
// An I/O error in the system's own numbering, for TFaultEnv::FailCall.
constexpr int kIoError = ERROR_WRITE_FAULT;
#else
constexpr bool kWindows = false;
// An I/O error in the system's own numbering, for TFaultEnv::FailCall.
constexpr int kIoError = EIO;
#endif

}  // namespace sitedrop::testing

#endif  // SITEDROP_TESTS_SUPPORT_SYSTEMERRORS_H
