/*
 * Makes a new directory with a unique name and deletes it with all it holds on destruction; the
 * constructor tries /dev/shm first, then TMPDIR or else /tmp, and throws if that fails too.
 */
#include "MailboxDir.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace simtest {

namespace {

bool makeUnder(const std::string& base, std::string& path) {
    std::string pattern = base + "/mbx-sim-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable copy that ends in a null
    // character.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        return false;
    path = buffer.data();
    return true;
}

}  // namespace

MailboxDir::MailboxDir() {
    if (::access("/dev/shm", W_OK) == 0 && makeUnder("/dev/shm", path_))
        return;
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    if (!makeUnder(base, path_)) {
        throw std::runtime_error("mkdtemp under " + base + ": " + std::strerror(errno));
    }
}

MailboxDir::~MailboxDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace simtest
