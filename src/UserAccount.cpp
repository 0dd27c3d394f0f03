#include "UserAccount.h"

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "SystemError.h"

namespace {

constexpr std::size_t kFallbackBufferSize = 16384;

}  // namespace

std::optional<UserAccount> UserAccount::lookup(const std::string& name) {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested)
                                           : kFallbackBufferSize);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int err = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (err == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // getpwnam_r reports "no such user" as success with no entry, or, with some databases,
        // as one of these errors.
        if (found == nullptr &&
            (err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM)) {
            return std::nullopt;
        }
        if (err != 0)
            throw std::runtime_error(errnoMessage("Failed to look up user " + name, err));
        return UserAccount(name, entry.pw_uid, entry.pw_gid);
    }
}

void UserAccount::becomeUser() const {
    const std::string what = "Failed to become user " + name_;
    // Nothing the process runs from here on (a set-user-id program, a file capability) can gain
    // privileges again.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) != 0)
        throw std::runtime_error(errnoMessage(what + ": prctl"));
    // Groups first: once the uid is no longer root, the groups can no longer be changed.
    if (::initgroups(name_.c_str(), gid_) != 0)
        throw std::runtime_error(errnoMessage(what + ": initgroups"));
    if (::setresgid(gid_, gid_, gid_) != 0)
        throw std::runtime_error(errnoMessage(what + ": setresgid"));
    if (::setresuid(uid_, uid_, uid_) != 0)
        throw std::runtime_error(errnoMessage(what + ": setresuid"));
    if (uid_ != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) {
        throw std::runtime_error(what + ": root could be regained");
    }
    if (gid_ != 0 && ::setegid(0) == 0)
        throw std::runtime_error(what + ": group root could be regained");
}
