/*
 * Makes a uniquely named directory with mkdtemp, first under /dev/shm and otherwise under the
 * temporary directory, and ties its removal to the lifetime of a MemoryDir.
 */
#include "MemoryDir.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "SystemError.h"

namespace testsupport {
namespace {

bool makeUnder(const std::string& base, std::string& path) {
    std::string pattern = base + "/mbx-test-XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs a writable copy with its own
    // terminating null.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        return false;
    path = buffer.data();
    return true;
}

}  // namespace

std::string makeMemoryDirectory() {
    std::string path;
    if (::access("/dev/shm", W_OK) == 0 && makeUnder("/dev/shm", path))
        return path;
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the pattern would start at the root directory.
    const std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    if (!makeUnder(base, path))
        throw std::runtime_error(errnoMessage("mkdtemp under " + base));
    return path;
}

MemoryDir::MemoryDir() : path_(makeMemoryDirectory()) {}

MemoryDir::~MemoryDir() {
    // With an error_code a failed removal is not thrown out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace testsupport
