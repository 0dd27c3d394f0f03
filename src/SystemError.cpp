#include "SystemError.h"

#include <cerrno>
#include <cstring>

namespace {

// strerror_r comes in two flavours; both overloads below pick the text out of whichever one the
// C library provides.
[[maybe_unused]] const char* pickText(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* pickText(const char* result, const char*) {
    return result;
}

}  // namespace

std::string errnoMessage(const std::string& what) {
    return errnoMessage(what, errno);
}

std::string errnoMessage(const std::string& what, int err) {
    char buffer[256] = {};
    return what + ": " + pickText(strerror_r(err, buffer, sizeof buffer), buffer);
}
